/*
 * Builds the plain-language text for a finding: why it matters, and what was or would be done
 * about it. Explain joins the two halves: Why picks a sentence by category, severity and title,
 * WhyAction reads the Action text and the Meta facts, and both quote the evidence that Because
 * selects. In Why and WhyAction the first matching test wins, so the order of the tests is part of
 * the result. The choices hang on exact wordings in Action, Title and Evidence, so a phrase
 * changed where those are written moves a finding to another sentence without any error. Findings
 * are only read here.
 */
#include "findings/reasons.h"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <utility>

#include "base/re.h"
#include "base/strings.h"

namespace rookhollow::findings {

namespace {

// Categories that start with this share one sentence in CategorySentence and the start-up entry
// wording in WhyAction, so a new one needs no table row.
constexpr std::string_view kPersistencePrefix = "persistence_";

// Searched from the top for an exact category name. The declared size must be kept in step with
// the rows: one row too many does not compile, while a size too large adds empty pairs at the end.
// Why replaces the word "PolinRider" in these sentences when the finding belongs to another
// campaign, so a sentence that should follow the campaign must spell it exactly like that.
constexpr std::array<std::pair<std::string_view, std::string_view>, 45> kCategorySentences = {{
    {"config_injection",
     "A framework config file carries PolinRider loader code; it runs on every build or "
     "dev-server start."},
    {"xor_key",
     "The file holds the XOR key PolinRider uses to unpack its second stage; only the loader "
     "needs it."},
    {"entry_hook",
     "The app entry file decodes a URL from the environment and evals what it downloads: "
     "PolinRider stage 1."},
    {"fake_font_loader",
     "A .woff2/.ttf that is JavaScript, not font data; PolinRider hides its loader behind a font "
     "name."},
    {"disguised_payload",
     "An image or dictionary file that contains code instead of data: a disguised PolinRider "
     "payload."},
    {"vscode_autorun",
     "A VS Code task or setting that runs a command the moment the folder opens: the PolinRider "
     "entry point."},
    {"propagation_script",
     "The script PolinRider uses to rewrite git history and force-push the backdoor to every "
     "branch."},
    {"blockchain_c2",
     "Code reads its command server address from a blockchain contract, PolinRider's dead-drop "
     "resolver."},
    {"c2_reference", "The file references a known PolinRider command-and-control host or path."},
    {"telegram_exfil",
     "Credential-stealing code that uploads to a Telegram bot: the OmniStealer stage of the "
     "campaign."},
    {"git_hook",
     "A git hook, or a git setting such as fsmonitor or a pager, runs a command whenever git "
     "does; malware uses it to persist."},
    {"compromised_package",
     "A dependency pinned to a version known to ship the PolinRider loader."},
    {"malicious_process", "A running process's command line matches a PolinRider indicator."},
    {"c2_connection",
     "A live network connection to an IP address on the PolinRider command-and-control list."},
    {"rat_footprint",
     "Files or directories left by the runtimedev-link remote access tool that PolinRider "
     "installs."},
    {"stage4_runtime",
     "The runtimedev-link remote access tool, PolinRider's final stage, is present."},
    {"stage4_python", "Python remote access tool components from the campaign are present."},
    {"editor_injection",
     "Code injected into an editor's own files, so it runs every time the editor starts."},
    {"gitignore_tampering",
     ".gitignore lists the files PolinRider drops, so they never show up in git status."},
    {"credential_exposure",
     "A secrets file the stealer reads; on an infected machine treat every value in it as "
     "leaked."},
    {"hosts_tampering",
     "The hosts file redirects a security or package host, a technique used to block updates."},
    {"shell_injection", "A shell start-up file downloads and runs code on every new terminal."},
    {"known_malicious_file", "The file's hash matches a confirmed PolinRider sample."},
    {"history_payload",
     "Commits in this repository's history added or touched PolinRider payload code."},
    {"forged_timestamp",
     "Commits whose committer date is far before the author date: PolinRider backdates its "
     "pushes."},
    {"git_tampering",
     "The reflog shows amends and forced updates, the pattern PolinRider leaves when it rewrites "
     "history."},
    {"file_anomaly",
     "A config file has a suspiciously long line, the shape of a payload hidden after "
     "whitespace."},
    {"git_unchecked",
     "Git could not read this repository safely, so its history was not checked; a .git folder "
     "made to stall or fool git is one way to hide a backdoor from scanners."},
    {"payload_companions",
     "These files arrived in the same commit as the loader; PolinRider ships fonts and configs as "
     "camouflage."},
    {"lifecycle_script",
     "A package.json lifecycle script runs code on install, a common PolinRider hook."},
    {"php_node_exec",
     "PHP code shells out to node on a non-script file, the way PolinRider chains into its "
     "loader."},
    {"autorun_task",
     "A task that runs by itself when the folder is opened fetches code from the internet and "
     "executes it."},
    {"download_exec",
     "A git hook downloads code from the internet and runs it on your git commands."},
    {"install_script",
     "An install script downloads or unpacks code and runs it the moment the package is "
     "installed."},
    {"ci_workflow",
     "A GitHub Actions workflow that sends your secrets out, installs a runner someone else "
     "controls, or runs a stranger's pull request with secrets."},
    {"agent_config",
     "An AI coding tool's config or rules file runs a hidden command or hides text from you; the "
     "tool obeys it when you open the folder."},
    {"shai_hulud",
     "A file or install script used by the Shai-Hulud npm worm, which steals tokens and "
     "republishes packages."},
    {"ai_cli_abuse",
     "An install script starts an AI coding tool with its safety checks off, so it can search "
     "your files for secrets (the s1ngularity attack)."},
    {"interview_dropper",
     "A keylogger and a screen grabber used together: the dependency set of fake job-interview "
     "projects that spy on developers."},
    {"invisible_code",
     "A line made of characters that draw nothing, which GlassWorm-style loaders use to hide a "
     "payload from editors and diffs."},
    {"hidden_code",
     "Code is pushed past the edge of the editor with whitespace so nobody sees it, and it can "
     "run code."},
    {"obfuscated_code",
     "A hand-written file is machine-obfuscated and can run code; malware loaders look like "
     "this."},
    {"outside_link",
     "A project file is a link that leads out of the scanned folder; the scan does not follow it, "
     "so what it leads to was not checked."},
    {"unscanned_folder", "The scan could not enter this folder, so nothing below it was checked."},
    {"unscanned_file", "The scan could not read this file, so it was not checked."},
}};

constexpr std::string_view kPersistenceSentence =
    "A start-up entry (service, launch agent, scheduled task, cron, autostart) that relaunches "
    "the malware.";

// Takes the place of the table's sentence below HIGH, since that one tells the reader to treat the
// values as leaked.
constexpr std::string_view kLowCredentialSentence =
    "A secrets file is present; nothing read it as far as the scanner knows, but rotate if this "
    "host was infected.";

// A declared range that admits a poisoned release, with nothing showing that one is installed.
constexpr std::string_view kLowPackageSentence =
    "A declared dependency range admits a release known to be poisoned; only a fresh install "
    "without a lockfile could pick it.";

// A compromised-package finding on a declared range rather than an exact version.
constexpr std::string_view kPackageRangeSentence =
    "A dependency range that admits a version known to ship the PolinRider loader.";

// An editor's task file carrying the loader: the editor runs it, not a build.
constexpr std::string_view kTaskFileSentence =
    "An editor task file carries PolinRider loader code; the editor runs it when the folder is "
    "opened.";

// Whether `spec` names one exact version ("1.2.3", "=1.2.3", "v1.2.3-beta.1"), not a range.
bool ExactVersion(std::string_view spec) {
  // "=" goes before "v", so "=v1.2.3" is exact, while "v=1.2.3" keeps its "=" and fails at the
  // first number.
  if (spec.starts_with('=')) spec.remove_prefix(1);
  if (spec.starts_with('v')) spec.remove_prefix(1);
  int parts = 0;
  size_t i = 0;
  // Wants three runs of digits with dots between them. "^1.2.3" fails because its first run is
  // empty, "1.2" because no dot follows the 2, and "1.x" because the second run is empty.
  while (parts < 3) {
    const size_t start = i;
    while (i < spec.size() && spec[i] >= '0' && spec[i] <= '9') ++i;
    if (i == start) return false;
    ++parts;
    if (parts < 3) {
      if (i >= spec.size() || spec[i] != '.') return false;
      ++i;
    }
  }
  if (i == spec.size()) return true;
  // After the third number only a pre-release or build suffix may follow. "1.2.3 - 2.0.0" stops
  // here at the blank and counts as a range.
  if (spec[i] != '-' && spec[i] != '+') return false;
  // The suffix may hold only letters, digits, dots, "-" and "+". "1.2.3-beta.1" passes; "1.2.3-1
  // || 2.0.0" fails at its first blank.
  for (char c : spec.substr(i + 1)) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '.' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

// A package.json declaration "name@spec" whose spec is a range that admits a listed version.
bool IsDeclaredRange(const Finding& f) {
  constexpr std::string_view kPrefix = "Compromised npm package: ";
  if (!std::string_view(f.Title).starts_with(kPrefix)) return false;
  const std::string_view decl = std::string_view(f.Title).substr(kPrefix.size());
  // The last "@" is the separator, because a scoped name starts with one: "@scope/pkg@^1.2.0"
  // splits into "@scope/pkg" and "^1.2.0", a range.
  const size_t at = decl.rfind('@');
  // `at > 0` rules out "@scope/pkg" without a version, where the only "@" belongs to the name. A
  // declaration without any "@" is no range either.
  return at != std::string_view::npos && at > 0 && !ExactVersion(decl.substr(at + 1));
}

bool IsTaskFile(const Finding& f) {
  const std::string_view p = f.Path;
  // The name must be the whole path or follow a separator of either kind, so "mytasks.json" does
  // not count.
  return p == "tasks.json" || p.ends_with("/tasks.json") || p.ends_with("\\tasks.json");
}

// An entry file that decodes an environment value and runs nothing.
constexpr std::string_view kLowEntryHookSentence =
    "The entry file decodes a value from the environment, but nothing in it runs the result.";

// A documentation file quoting an indicator, as the content rule titles it.
constexpr std::string_view kQuotedSentence =
    "A documentation file quotes a published indicator; prose is not run, so it is a note to "
    "check, not an infection.";

bool IsQuotedIndicator(const Finding& f) {
  // From HIGH upwards the title is ignored and the category's own sentence stays.
  return f.Severity < Severity::kHigh && f.Title.starts_with("Documentation quotes ");
}

// A scan report of this program, as the content rule titles its findings.
constexpr std::string_view kOwnReportSentence =
    "A scan report written by rookhollow quotes what its scan found; a JSON report runs "
    "nothing.";

bool IsOwnReportQuote(const Finding& f) {
  return f.Severity < Severity::kHigh && f.Title.starts_with("Rookhollow scan report quotes ");
}

// A git alias: it runs only when typed, so it is no start-up entry.
constexpr std::string_view kAliasSentence =
    "A git alias runs a shell command when you type it; git never starts it by itself.";

// Because looks for a quoted value only in evidence lines that start with one of these, so a
// quotation in some other line is not taken for the matched text.
constexpr std::array<std::string_view, 7> kEvidencePrefixes = {
    "literal signature ", "campaign marker ",    "payload XOR key ",       "strict kill marker ",
    "stage-1 hook ",      "environment decode ", "command line contains ",
};

std::string_view SeverityMeaning(Severity s) {
  switch (s) {
    case Severity::kCritical:
      return "Confirmed malware artifact or activity.";
    case Severity::kHigh:
      return "Strong indicator that needs a human decision.";
    case Severity::kWarning:
      return "Context worth checking; not malicious on its own.";
    case Severity::kInfo:
      return "Informational.";
  }
  // Reached only by a value outside the four names. The text is then empty, unlike String, which
  // calls such a value INFO.
  return "";
}

// The category's sentence; empty when the category has no row.
std::string_view CategorySentence(std::string_view category) {
  // Table rows come before the prefix test, so a persistence category that is given a row of its
  // own gets that sentence and not the shared one.
  for (const auto& [name, sentence] : kCategorySentences) {
    if (name == category) return sentence;
  }
  if (category.starts_with(kPersistencePrefix)) return kPersistenceSentence;
  return "";
}

// Line breaks become blanks, carriage returns go; longer than n bytes: the first n and "...".
std::string short_text(std::string_view text, size_t n) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      s.push_back(' ');
    } else if (c != '\r') {
      s.push_back(c);
    }
  }
  // The length is measured after the clean-up, so dropped carriage returns do not count. With n =
  // 100, a text of 100 bytes stays whole and one of 101 becomes 103: its first 100 bytes and three
  // dots.
  if (n >= s.size()) return s;
  s.resize(n);
  s.append("...");
  return s;
}

// short_text wrapped in double quotes, unless it holds a double quote itself.
std::string show(std::string_view text, size_t n) {
  std::string s = short_text(text, n);
  // Tested on the shortened text: a double quote that was cut off no longer prevents the wrapping.
  if (s.find('"') != std::string::npos) return s;
  return "\"" + s + "\"";
}

// Undoes \n, \t and \<char> escapes; a lone final backslash is dropped.
std::string unquote(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= text.size()) break;
    // Stepping over the escaped character together with its backslash keeps a doubled backslash
    // from starting another escape: backslash, backslash, n gives a backslash and an n, not a line
    // break.
    char next = text[++i];
    if (next == 'n') {
      out.push_back('\n');
    } else if (next == 't') {
      out.push_back('\t');
    } else {
      out.push_back(next);
    }
  }
  return out;
}

const base::re::Regex& QuotedText() {
  // Compiled once, on the first call. The group takes either a character that is neither quote nor
  // backslash, or a backslash with the character after it, so an escaped quote does not end the
  // match. If compiling failed, a default Regex is kept and QuotedPart turns it away with valid().
  static const base::re::Regex re =
      base::re::Regex::Compile(R"re("((?:[^"\\]|\\.)*)")re").value_or(base::re::Regex{});
  return re;
}

// The first quoted part of `line`, escapes kept; false when there is none.
bool QuotedPart(std::string_view line, std::string& out) {
  const auto& re = QuotedText();
  if (!re.valid()) return false;
  auto m = re.FindSubmatch(line);
  if (!m || m->size() < 2 || !(*m)[1]) return false;
  // Group 1 is the text between the quotes, and its offsets count from the start of `line`. `out`
  // is written only here, so it is unchanged whenever the result is false.
  const auto& g = *(*m)[1];
  out.assign(line.substr(g.begin, g.size()));
  return true;
}

bool HasEvidencePrefix(std::string_view line) {
  for (auto p : kEvidencePrefixes) {
    if (line.starts_with(p)) return true;
  }
  return false;
}

// The sentence for a compromised package: the PolinRider loader, or the compromise the
// indicator file names for it.
std::string PackageSentence(const Finding& f) {
  // Why calls this from HIGH upwards only; lower findings have their own sentence. With a campaign
  // named X and an exact version the result is "A dependency pinned to a version listed as
  // compromised: X."
  const bool range = IsDeclaredRange(f);
  if (f.Meta.Campaign.empty()) {
    return std::string(range ? kPackageRangeSentence : CategorySentence("compromised_package"));
  }
  return (range ? "A dependency range that admits a version listed as compromised: "
                : "A dependency pinned to a version listed as compromised: ") +
         f.Meta.Campaign + ".";
}

bool IsStartupEntryCategory(std::string_view category) {
  // WhyAction uses this near its end: these categories are described as a disabled start-up entry
  // whether or not Meta.Quarantine is set.
  return category.starts_with(kPersistencePrefix) || category == "rat_footprint" ||
         category == "stage4_runtime";
}

}  // namespace

std::string Because(const Finding& f) {
  // Sources in order of preference: the recorded match, the first quoted value in a recognised
  // evidence line, the first evidence line as it stands, and nothing.
  if (!f.Meta.Matched.empty()) return f.Meta.Matched;
  for (const auto& line : f.Meta.Evidence) {
    if (!HasEvidencePrefix(line)) continue;
    std::string quoted;
    // A recognised line without a quoted part does not end the search. With the lines `seen in
    // a.js` and `literal signature "a\tb"` the answer is a, a tab and b, although the other line
    // comes first.
    if (QuotedPart(line, quoted)) return unquote(quoted);
  }
  if (!f.Meta.Evidence.empty()) return f.Meta.Evidence.front();
  return "";
}

std::string Why(const Finding& f) {
  std::string_view row = CategorySentence(f.Category);
  // `row` is only a view, so a sentence built at run time needs an owner that lives until it has
  // been copied into `out`.
  std::string own;
  if (f.Category == "credential_exposure" && f.Severity < Severity::kHigh) {
    row = kLowCredentialSentence;
  } else if (f.Category == "compromised_package" && f.Severity < Severity::kHigh) {
    row = kLowPackageSentence;
  } else if (f.Category == "compromised_package") {
    // Only HIGH and above get here; the severity test has to stand before this one or its sentence
    // could not be reached.
    own = PackageSentence(f);
    row = own;
  } else if (f.Category == "config_injection" && IsTaskFile(f)) {
    row = kTaskFileSentence;
  } else if (f.Category == "git_hook" && f.Severity < Severity::kCritical) {
    // The limit is CRITICAL here, not HIGH as in the neighbouring cases, so a HIGH finding gets
    // the alias sentence too.
    row = kAliasSentence;
  } else if (f.Category == "entry_hook" && f.Severity < Severity::kHigh) {
    row = kLowEntryHookSentence;
  } else if (IsQuotedIndicator(f)) {
    // The title tests stand after the category tests, so an entry_hook finding below HIGH keeps
    // its own sentence whatever its title says.
    row = kQuotedSentence;
  } else if (IsOwnReportQuote(f)) {
    row = kOwnReportSentence;
  }
  std::string out;
  if (row.empty()) {
    // Without a row the severity's meaning is the whole sentence; the branch below, which would
    // add it a second time, is skipped.
    out = SeverityMeaning(f.Severity);
  } else {
    out = row;
    // Another campaign's indicators are named as that campaign's.
    if (!f.Meta.Campaign.empty()) {
      // The search goes on behind the inserted name, since a campaign name that itself contained
      // the word would otherwise be found again without end. This runs before the evidence is
      // appended, so quoted evidence is never rewritten.
      for (size_t at = out.find("PolinRider"); at != std::string::npos;
           at = out.find("PolinRider", at + f.Meta.Campaign.size())) {
        out.replace(at, std::string_view("PolinRider").size(), f.Meta.Campaign);
      }
    }
    // Only WARNING and HIGH get the meaning added. The sentence's own full stop is removed first
    // because ". " puts one back; otherwise two would stand in a row.
    if (f.Severity == Severity::kWarning || f.Severity == Severity::kHigh) {
      while (out.ends_with('.')) out.pop_back();
      out.append(". ").append(SeverityMeaning(f.Severity));
    }
  }
  if (std::string b = Because(f); !b.empty()) {
    // At most 100 bytes of the evidence are shown: for the match eval( this adds Found: "eval("
    // and a full stop.
    out.append(" Found: ").append(show(b, 100)).append(".");
  }
  return out;
}

std::string WhyAction(const Finding& f) {
  const std::string& a = f.Action;
  const std::string b = Because(f);
  // Starts with a blank so that it can be appended straight to a finished sentence, and adds
  // nothing when there is no evidence.
  const std::string evidence = b.empty() ? std::string() : " Evidence: " + show(b, 100) + ".";
  // The sentence for what happened: done, previewed in a dry run, or not done because the
  // action failed (`undone` names what did not happen).
  auto pick = [&a](std::string done, std::string dry, std::string_view undone) {
    // The preview is tested first, then the two failure phrases, and any other text counts as
    // done. With `undone` "Not killed" and the action "kill failed" the result is "Not killed: the
    // action failed (kill failed)."
    if (a.starts_with("would")) return dry;
    if (a.find("failed") != std::string::npos || a.find("could not") != std::string::npos) {
      return std::string(undone) + ": the action failed (" + a + ").";
    }
    return done;
  };

  if (f.Category == "c2_connection") {
    // A PID below 1 means no process is known for the connection, so the Action text is not
    // consulted and blocking the address is suggested.
    if (f.Meta.PID < 1) {
      return fmt::format(
          "Not killed: the process talking to {} is unknown. Block the address with: rookhollow "
          "protect",
          f.Meta.IP);
    }
    return pick(fmt::format("Killed PID {}: it had an open connection to {}, a known PolinRider "
                            "command server.",
                            f.Meta.PID, f.Meta.IP),
                fmt::format("Would kill PID {}: it has an open connection to {}, a known "
                            "PolinRider command server.",
                            f.Meta.PID, f.Meta.IP),
                fmt::format("PID {} not killed", f.Meta.PID));
  }
  if (f.Category == "malicious_process") {
    const std::string s = show(b, 80);
    for (const auto& line : f.Meta.Evidence) {
      // Tested before Meta.Kill: one such evidence line settles the wording, whatever that flag
      // says.
      if (std::string_view(line).starts_with(kReaderOperandEvidence)) {
        return "Not killed: " + s +
               " is only a file this viewer, editor or search tool shows or a pattern it "
               "searches for, and it runs nothing it names; review what it reads.";
      }
    }
    // Without the flag the answer does not depend on Action, so `pick` below serves only findings
    // marked for killing.
    if (!f.Meta.Kill) {
      return "Not killed automatically: its command line contains " + s +
             ", which matches a broad PolinRider indicator that legitimate tools can also "
             "produce; review it.";
    }
    return pick("Killed: its command line contains " + s +
                    ", a marker that only the PolinRider payload uses.",
                "Would kill: its command line contains " + s +
                    ", a marker that only the PolinRider payload uses.",
                "Not killed");
  }
  // This text and the next are compared whole, and before the Meta facts are looked at: such a
  // finding may still carry Cleanable or StripLines, and those branches would describe a removal
  // of its own.
  if (a == kGoneWithPayload) {
    return "Handled: it lay in the payload that was removed; the file, checked again, no longer "
           "shows it.";
  }
  if (a == kGoneBeforeResponse) {
    return "Nothing left to do: the file was no longer there when the response came (removed "
           "meanwhile, or handled by another response).";
  }
  if (a.starts_with("kept")) {
    return "Left in place: you allowed this exact content; it is not flagged again while it "
           "stays unchanged (for 30 days; take it back with: rookhollow history --disallow "
           "<path>).";
  }
  // Must stand before the next test, which looks for "left in place" anywhere and would report the
  // user's choice as a missing decision.
  if (a.starts_with("left in place by user")) {
    return "Left in place at your request: nothing was changed, and it is still reported by "
           "every scan. Answer a to allow this exact content, or run with --fix to strip or "
           "quarantine it (reversible).";
  }
  if (a.find("left in place") != std::string::npos) {
    // No decision was made (no answer, no dialog): nothing happened to the file.
    std::string why;
    // Takes the reason out of the brackets. For "no decision (timeout): left in place" `open` is
    // 12 and `close` is 20, so 7 characters from 13 give "timeout". `open` needs no check of its
    // own because the required prefix contains the bracket. Without that prefix `why` stays empty.
    if (const size_t open = a.find('('), close = a.find(')');
        a.starts_with("no decision (") && close != std::string::npos && close > open) {
      why = " (" + a.substr(open + 1, close - open - 1) + ")";
    }
    return "Left in place: no decision was made" + why +
           ", so nothing was changed. Run with --fix, or answer the question, to act on it.";
  }
  // Has to come before the branches on Meta facts: `pick` takes an empty action for a finished
  // one, so a finding with StripLines would read "Removed only the entries ...".
  if (a.empty()) {
    if (f.Severity == Severity::kCritical) {
      return "Not changed: run with --fix, or answer the dialog, to strip or quarantine it "
             "(reversible).";
    }
    return "No automatic action at this severity; see the remediation hint.";
  }
  // From here on the facts go from narrow to broad: single entries, a payload woven into the file,
  // a cut-off tail, then the file as a whole. The first one that is set decides the sentence.
  if (!f.Meta.StripLines.empty()) {
    const std::string lines = base::strings::Join(f.Meta.StripLines, ", ");
    return pick(fmt::format("Removed only the entries {}; every other line was kept and the "
                            "original is in quarantine.",
                            lines),
                fmt::format("Would remove only the entries {} and keep the original in "
                            "quarantine.",
                            lines),
                "Entries not removed");
  }
  // Stands before Cleanable, so a file that carries both marks is described as quarantined whole
  // and not as stripped.
  if (f.Meta.MidFileInjection) {
    return pick(
        "Whole file quarantined: the payload is woven into the file, so it cannot be stripped "
        "safely." +
            evidence,
        "Would quarantine the whole file: the payload is woven into it." + evidence,
        "Whole file not quarantined");
  }
  if (f.Meta.Cleanable) {
    const std::string s = show(b, 80);
    // A Cut of 0 means no offset is known and the position is left out. With Cut 812 the sentence
    // says "at byte 812"; the preview mentions no offset.
    const std::string at = f.Meta.Cut > 0 ? fmt::format(" at byte {}", f.Meta.Cut) : "";
    return pick("Payload stripped: " + s + " was appended after the legitimate code" + at +
                    ", so only that tail was removed; original kept.",
                "Would strip the payload " + s +
                    " appended after the legitimate code and keep the original in quarantine.",
                "Payload not stripped");
  }
  if (a.starts_with("deleted")) {
    // The longer prefix separates a deletion by policy from one the user asked for. Its bracket is
    // left open, so whatever follows inside makes no difference.
    return a.starts_with("deleted (delete policy")
               ? "Deleted permanently by the delete policy (no question was asked); a record is "
                 "kept in the protection history."
               : "Deleted permanently at your request; a record is kept in the protection history.";
  }
  // "delete failed" does not start with "deleted", so it passes the test above. Left to the
  // branches below, it could be reported as "Not quarantined".
  if (a.starts_with("delete failed")) return "Not deleted: the action failed (" + a + ").";
  if (!IsStartupEntryCategory(f.Category)) {
    if (f.Meta.Quarantine) {
      return pick(
          "Quarantined: the file is executable malware, not data; moved out so it cannot run, "
          "restorable." +
              evidence,
          "Would quarantine the file so it cannot run; restorable." + evidence, "Not quarantined");
    }
    // No fact describes what was done, so the action's own text is the answer. It cannot be empty,
    // because that case returned earlier.
    return a;
  }
  // Only the categories of IsStartupEntryCategory are left at this point.
  return pick(
      "Start-up entry disabled and quarantined so the malware no longer relaunches at sign-in." +
          evidence,
      "Would disable the start-up entry and quarantine it." + evidence,
      "Start-up entry not taken out of service");
}

std::string Explain(const Finding& f) {
  std::string out = "Why: " + Why(f);
  // A finding without an action gets a response line only when it is CRITICAL, where the line says
  // how to act on it. For lower severities the output ends after Why, so WhyAction's "No automatic
  // action" sentence appears only when that function is called directly.
  if (!f.Action.empty() || f.Severity == Severity::kCritical) {
    if (std::string r = WhyAction(f); !r.empty()) out.append("\nResponse: ").append(r);
  }
  return out;
}

}  // namespace rookhollow::findings
