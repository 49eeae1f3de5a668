/*
 * Pins, word for word, the English text that explains a finding to the user: why it matters and
 * what was done about it. Table-driven tests build Finding values, pass them to one function and
 * compare the whole returned string, so a wording change in the library has to be matched here.
 * Text picked from the evidence reappears inside the sentences that quote it, and Explain joins
 * the Why and WhyAction texts under "Why: " and "Response: " labels. The sentence constants hold
 * wording that the Why and Explain tables assemble with Cat. The tests share no mutable state, so
 * they can run in any order.
 */
#include "findings/reasons.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace rookhollow::findings {
namespace {

// A hand-written copy of the expected sentence rather than a value taken from the library, so a
// wording change there shows up as a failing comparison.
constexpr std::string_view kConfigRow =
    "A framework config file carries PolinRider loader code; it runs on every build or "
    "dev-server start.";
// Expected for credential_exposure at severity 2 and 3. Lower severities expect kLowCredential,
// which does not claim that anything read the file.
constexpr std::string_view kCredentialRow =
    "A secrets file the stealer reads; on an infected machine treat every value in it as leaked.";
constexpr std::string_view kLowCredential =
    "A secrets file is present; nothing read it as far as the scanner knows, but rotate if this "
    "host was infected.";
// Shared by categories that start with "persistence_", such as persistence_cron and
// persistence_systemd. The bare name "persistence" lacks the underscore and falls back to the
// general severity text.
constexpr std::string_view kPersistRow =
    "A start-up entry (service, launch agent, scheduled task, cron, autostart) that relaunches "
    "the malware.";
constexpr std::string_view kPackageRow =
    "A dependency pinned to a version known to ship the PolinRider loader.";
// Expected for compromised_package at severity 1, where a range merely admits a bad release; at 2
// and 3 the wording switches to kPackageRow.
constexpr std::string_view kLowPackage =
    "A declared dependency range admits a release known to be poisoned; only a fresh install "
    "without a lockfile could pick it.";
constexpr std::string_view kHookRow =
    "A git hook, or a git setting such as fsmonitor or a pager, runs a command whenever git "
    "does; malware uses it to persist.";
// Expected for git_hook at severity 1 and 2, with kHookRow only at 3. The switch therefore falls
// between 2 and 3, not between 1 and 2 as for credentials and packages.
constexpr std::string_view kAlias =
    "A git alias runs a shell command when you type it; git never starts it by itself.";
// Follows the category sentence after one space at severity 1.
constexpr std::string_view kWarningMeaning = "Context worth checking; not malicious on its own.";
// Follows the category sentence at severity 2; for a category without a sentence of its own it is
// the whole text.
constexpr std::string_view kHighMeaning = "Strong indicator that needs a human decision.";

// Joins the parts with nothing between them, so callers pass the " " separators themselves. The
// views may point into temporaries such as std::string(100, 'x'), which live until the end of the
// full expression; the bytes are copied into s before that.
std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s.append(p);
  return s;
}

// Covers the order of choice: Matched wins when set, then the first evidence line that starts with
// a known prefix and has a complete quoted part, then the first evidence line as it stands, and an
// empty string when there is no evidence.
TEST(Because, PicksTheMatchedText) {
  struct Case {
    std::string name;
    Meta meta;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, ""},
      {"matched wins", {.Evidence = {R"(literal signature "sig")"}, .Matched = "m"}, "m"},
      {"prefixed line later in the list wins over a plain first line",
       {.Evidence = {"- plain line", R"(campaign marker "a\"b" in file)"}},
       R"(a"b)"},
      {"escapes undone",
       {.Evidence = {R"(payload XOR key "k\tz\n\\q\x41" present)"}},
       "k\tz\n\\qx41"},
      {"first quoted part of the line",
       {.Evidence = {R"x(strict kill marker "one" present (/"two"/))x"}},
       "one"},
      {"every prefix counts", {.Evidence = {R"(command line contains "node -e")"}}, "node -e"},
      {"stage-1 hook", {.Evidence = {R"x(stage-1 hook "eval(atob(x))")x"}}, "eval(atob(x))"},
      {"empty quoted part", {.Evidence = {R"(literal signature "")", "other"}}, ""},
      {"prefix without a quoted part does not count",
       {.Evidence = {"literal signature abc", R"(literal signature "x)"}},
       "literal signature abc"},
      {"prefix must start the line",
       {.Evidence = {R"(- literal signature "x")"}},
       R"(- literal signature "x")"},
      {"invalid UTF-8 inside the quotes is kept",
       {.Evidence = {"campaign marker \"a\xff"
                     "b\""}},
       "a\xff"
       "b"},
  };
  for (const auto& c : cases) {
    // Only Meta is filled in; severity, category and action keep their defaults, so the expected
    // text must come from Meta alone.
    Finding f;
    f.Meta = c.meta;
    EXPECT_EQ(Because(f), c.want) << c.name;
  }
}

// The text is built in a fixed order: category sentence, severity meaning, then the matched text.
// A known category gets a meaning only at 1 and 2, so 0, 3 and 7 give the bare sentence. An
// unknown category relies on the severity text alone, and at 9 the result is empty.
TEST(Why, CategoryBySeverity) {
  struct Case {
    std::string category;
    // Kept as a plain integer so that rows can hold values such as 7 and 9 that have no severity
    // text; the loop casts it to Severity.
    int64_t severity;
    // When empty, no "Found:" part is expected.
    std::string matched;
    std::string want;
  };
  // Longer than the 100 characters that Why shows: 150 x's come back as 100 followed by "...",
  // while the row with exactly 100 y's comes back whole and without dots.
  const std::string long_text(150, 'x');
  // Matched text is normally wrapped in double quotes, but say "hi" already contains some and is
  // shown bare. Line breaks are flattened to single spaces, with \r\n counting as one break, so
  // "a\r\nb\nc" becomes "a b c".
  const std::vector<Case> cases = {
      {"config_injection", 1, "", Cat({kConfigRow, " ", kWarningMeaning})},
      {"config_injection", 2, "", Cat({kConfigRow, " ", kHighMeaning})},
      {"config_injection", 3, "", std::string(kConfigRow)},
      {"config_injection", 0, "", std::string(kConfigRow)},
      {"config_injection", 7, "", std::string(kConfigRow)},
      {"persistence_cron", 1, "", Cat({kPersistRow, " ", kWarningMeaning})},
      {"persistence_systemd", 3, "", std::string(kPersistRow)},
      {"persistence", 3, "", "Confirmed malware artifact or activity."},
      {"no_such_rule", 2, "", std::string(kHighMeaning)},
      {"no_such_rule", 2, "eval", Cat({kHighMeaning, " Found: \"eval\"."})},
      {"no_such_rule", 0, "", "Informational."},
      {"no_such_rule", 9, "", ""},
      {"credential_exposure", 1, "", Cat({kLowCredential, " ", kWarningMeaning})},
      {"credential_exposure", 0, "", std::string(kLowCredential)},
      {"credential_exposure", 2, "", Cat({kCredentialRow, " ", kHighMeaning})},
      {"credential_exposure", 3, "", std::string(kCredentialRow)},
      // A range that merely admits a poisoned release is not a pinned one.
      {"compromised_package", 1, "", Cat({kLowPackage, " ", kWarningMeaning})},
      {"compromised_package", 2, "", Cat({kPackageRow, " ", kHighMeaning})},
      {"compromised_package", 3, "", std::string(kPackageRow)},
      // A git alias runs only when typed: not a setting git runs by itself.
      {"git_hook", 1, "", Cat({kAlias, " ", kWarningMeaning})},
      {"git_hook", 2, "", Cat({kAlias, " ", kHighMeaning})},
      {"git_hook", 3, "", std::string(kHookRow)},
      {"c2_reference", 3, "evil.example",
       "The file references a known PolinRider command-and-control host or path. Found: "
       "\"evil.example\"."},
      {"xor_key", 3, long_text,
       Cat({"The file holds the XOR key PolinRider uses to unpack its second stage; only the "
            "loader needs it. Found: \"",
            std::string(100, 'x'), "...\"."})},
      {"xor_key", 3, std::string(100, 'y'),
       Cat({"The file holds the XOR key PolinRider uses to unpack its second stage; only the "
            "loader needs it. Found: \"",
            std::string(100, 'y'), "\"."})},
      {"no_such_rule", 3, R"(say "hi")",
       R"(Confirmed malware artifact or activity. Found: say "hi".)"},
      {"no_such_rule", 3, "a\r\nb\nc", "Confirmed malware artifact or activity. Found: \"a b c\"."},
      {"obfuscated_code", 1, "",
       Cat({"A hand-written file is machine-obfuscated and can run code; malware loaders look "
            "like this. ",
            kWarningMeaning})},
  };
  for (const auto& c : cases) {
    Finding f{.Severity = static_cast<Severity>(c.severity), .Category = c.category};
    f.Meta.Matched = c.matched;
    // The rows have no name, so category and severity identify a failing one.
    EXPECT_EQ(Why(f), c.want) << c.category << " at " << c.severity;
  }
}

// Guards against a category that is missing its sentence or shares one with another category in
// the list.
TEST(Why, EveryCategoryHasItsOwnSentence) {
  // A new category has to be added here to be checked. Only one "persistence_" name may appear,
  // because those names share kPersistRow and a second would fail the uniqueness check.
  const std::vector<std::string> categories = {"config_injection",
                                               "xor_key",
                                               "entry_hook",
                                               "fake_font_loader",
                                               "disguised_payload",
                                               "vscode_autorun",
                                               "propagation_script",
                                               "blockchain_c2",
                                               "c2_reference",
                                               "telegram_exfil",
                                               "git_hook",
                                               "compromised_package",
                                               "malicious_process",
                                               "c2_connection",
                                               "rat_footprint",
                                               "stage4_runtime",
                                               "stage4_python",
                                               "editor_injection",
                                               "gitignore_tampering",
                                               "credential_exposure",
                                               "hosts_tampering",
                                               "shell_injection",
                                               "known_malicious_file",
                                               "history_payload",
                                               "forged_timestamp",
                                               "git_tampering",
                                               "git_unchecked",
                                               "file_anomaly",
                                               "payload_companions",
                                               "lifecycle_script",
                                               "php_node_exec",
                                               "autorun_task",
                                               "download_exec",
                                               "install_script",
                                               "ci_workflow",
                                               "agent_config",
                                               "shai_hulud",
                                               "ai_cli_abuse",
                                               "interview_dropper",
                                               "invisible_code",
                                               "hidden_code",
                                               "obfuscated_code",
                                               "persistence_launchd"};
  std::set<std::string> seen;
  for (const auto& c : categories) {
    // Critical severity with no matched text leaves the category sentence alone, with no meaning
    // or "Found:" part after it. It is also the level at which an unknown category gives exactly
    // the fallback compared on the next line.
    std::string s = Why(Finding{.Severity = Severity::kCritical, .Category = c});
    EXPECT_NE(s, "Confirmed malware artifact or activity.") << c;
    EXPECT_TRUE(s.ends_with(".")) << c;
    // insert reports false in second when the sentence is already in the set, which makes the
    // later of two equal categories fail.
    EXPECT_TRUE(seen.insert(s).second) << c;
  }
}

// Holds a whole Finding, since the result depends on category, severity, action and Meta together.
struct ActionCase {
  std::string name;
  Finding f;
  std::string want;
};

// Builds a finding in one expression for the tables. Designated initializers must follow the
// declaration order of the members, here and in the Meta values that callers write. An omitted
// meta means that no facts are known, so the category, severity and action text decide the result.
Finding With(std::string category, Severity sev, std::string action, Meta meta = {}) {
  return Finding{.Severity = sev,
                 .Category = std::move(category),
                 .Action = std::move(action),
                 .Meta = std::move(meta)};
}

// The action text sets the tense and the outcome: a lowercase "would" at the start gives the
// dry-run wording, and text reporting a failure, such as "kill failed: denied" or "crontab could
// not be read safely", is quoted in parentheses. Category and Meta facts choose which sentence is
// used. Where several facts are set, their order of precedence matters, and several rows exist to
// hold it.
TEST(WhyAction, ByCategoryFactsAndAction) {
  constexpr auto C = Severity::kCritical;
  constexpr auto W = Severity::kWarning;
  // Shared by several connection rows. It needs a positive PID; with no PID, or with -3, the
  // process counts as unknown and the text suggests blocking the address instead, even if the
  // action says "killed".
  const std::string kill_done =
      "Killed PID 42: it had an open connection to 1.2.3.4, a known PolinRider command server.";
  const std::string quarantine_done =
      "Quarantined: the file is executable malware, not data; moved out so it cannot run, "
      "restorable. Evidence: \"m\".";
  // The "at byte 1234" part comes from Cut. The row without Cut expects the same sentence with
  // that part left out, and the dry-run sentence does not mention the offset.
  const std::string strip_done =
      "Payload stripped: \"p\" was appended after the legitimate code at byte 1234, so only that "
      "tail was removed; original kept.";
  // Has no evidence part; the row that sets Matched appends " Evidence: " and the quoted text to
  // it.
  const std::string persist_done =
      "Start-up entry disabled and quarantined so the malware no longer relaunches at sign-in.";
  const Meta conn{.PID = 42, .IP = "1.2.3.4"};
  // Used with fake_font_loader to reach the quarantine sentences, and with rat_footprint to show
  // that a start-up category keeps its own wording even when Quarantine is set.
  const Meta quarantine{.Quarantine = true, .Matched = "m"};
  // Cleanable leads to the strip sentences, yet an empty action or a "no decision" action takes
  // precedence over it, so those rows expect text saying that nothing was changed.
  const Meta cleanable{.Cleanable = true, .Cut = 1234, .Matched = "p"};

  // Precedence shown by rows that set competing facts: "kept (allowed)" beats Cleanable and
  // StripLines, and MidFileInjection beats Cleanable. Command-line text is cut at 80 bytes, so 81
  // a's give 80 plus "...". Evidence goes through the same unescaping and quoting as elsewhere:
  // literal signature "s\"q" yields s"q, which contains a quote and is therefore shown without
  // surrounding ones. For "no decision (timeout); left in place", the reason in parentheses is
  // carried into the sentence. An action that no rule covers is returned unchanged.
  const std::vector<ActionCase> cases = {
      // Connections and processes get their kill sentence whatever the action says.
      {"c2 unknown process", With("c2_connection", C, "", {.IP = "1.2.3.4"}),
       "Not killed: the process talking to 1.2.3.4 is unknown. Block the address with: "
       "rookhollow protect"},
      {"c2 negative pid", With("c2_connection", C, "killed", {.PID = -3, .IP = "9.9.9.9"}),
       "Not killed: the process talking to 9.9.9.9 is unknown. Block the address with: "
       "rookhollow protect"},
      {"c2 killed", With("c2_connection", C, "killed PID 42", conn), kill_done},
      {"c2 no action yet", With("c2_connection", C, "", conn), kill_done},
      {"c2 kept", With("c2_connection", C, "kept", conn), kill_done},
      {"c2 dry run", With("c2_connection", C, "would kill PID 42", conn),
       "Would kill PID 42: it has an open connection to 1.2.3.4, a known PolinRider command "
       "server."},
      {"c2 failed", With("c2_connection", C, "kill failed: denied", conn),
       "PID 42 not killed: the action failed (kill failed: denied)."},
      {"process broad marker, no evidence", With("malicious_process", W, "", {.Kill = false}),
       "Not killed automatically: its command line contains \"\", which matches a broad "
       "PolinRider indicator that legitimate tools can also produce; review it."},
      {"process strict marker",
       With("malicious_process", C, "killed",
            {.Kill = true, .Evidence = {R"(strict kill marker "xyz" present)"}}),
       "Killed: its command line contains \"xyz\", a marker that only the PolinRider payload "
       "uses."},
      {"process dry run",
       With("malicious_process", C, "would kill", {.Kill = true, .Matched = "z"}),
       "Would kill: its command line contains \"z\", a marker that only the PolinRider payload "
       "uses."},
      {"process kill failed",
       With("malicious_process", C, "kill PID 9 failed (permission?)", {.Kill = true}),
       "Not killed: the action failed (kill PID 9 failed (permission?))."},
      {"process shows 80 bytes",
       With("malicious_process", W, "", {.Matched = std::string(81, 'a')}),
       "Not killed automatically: its command line contains \"" + std::string(80, 'a') +
           "...\", which matches a broad PolinRider indicator that legitimate tools can also "
           "produce; review it."},
      // Kept and empty actions.
      {"allowed beats every fact",
       With("gitignore_tampering", C, "kept (allowed)", {.Cleanable = true, .StripLines = {"a"}}),
       "Left in place: you allowed this exact content; it is not flagged again while it stays "
       "unchanged (for 30 days; take it back with: rookhollow history --disallow <path>)."},
      {"kept at the question: still reported",
       With("fake_font_loader", C, "left in place by user (still reported)", quarantine),
       "Left in place at your request: nothing was changed, and it is still reported by every "
       "scan. Answer a to allow this exact content, or run with --fix to strip or quarantine it "
       "(reversible)."},
      {"critical untouched", With("config_injection", C, "", cleanable),
       "Not changed: run with --fix, or answer the dialog, to strip or quarantine it "
       "(reversible)."},
      {"warning untouched", With("config_injection", W, "", quarantine),
       "No automatic action at this severity; see the remediation hint."},
      {"out-of-range severity untouched", With("config_injection", static_cast<Severity>(4), ""),
       "No automatic action at this severity; see the remediation hint."},
      // Strip lines.
      {"strip lines done",
       With("gitignore_tampering", C, "removed 2 lines", {.StripLines = {"a", "b"}}),
       "Removed only the entries a, b; every other line was kept and the original is in "
       "quarantine."},
      {"strip lines failed",
       With("gitignore_tampering", C, "clean failed: entries not found", {.StripLines = {"a"}}),
       "Entries not removed: the action failed (clean failed: entries not found)."},
      {"strip lines dry run",
       With("gitignore_tampering", C, "would remove 2 lines", {.StripLines = {"a", "b"}}),
       "Would remove only the entries a, b and keep the original in quarantine."},
      // Mid-file injection comes before the strip of a cleanable file.
      {"mid-file done",
       With("config_injection", C, "quarantined",
            {.Cleanable = true, .MidFileInjection = true, .Matched = "m"}),
       "Whole file quarantined: the payload is woven into the file, so it cannot be stripped "
       "safely. Evidence: \"m\"."},
      {"mid-file failed",
       With("config_injection", C, "quarantine failed: busy",
            {.Cleanable = true, .MidFileInjection = true}),
       "Whole file not quarantined: the action failed (quarantine failed: busy)."},
      {"mid-file dry run without evidence",
       With("config_injection", C, "would quarantine", {.MidFileInjection = true}),
       "Would quarantine the whole file: the payload is woven into it."},
      // Cleanable.
      {"strip done", With("config_injection", C, "stripped", cleanable), strip_done},
      {"strip without cut",
       With("config_injection", C, "stripped", {.Cleanable = true, .Matched = "p"}),
       "Payload stripped: \"p\" was appended after the legitimate code, so only that tail was "
       "removed; original kept."},
      {"strip dry run", With("config_injection", C, "would strip", cleanable),
       "Would strip the payload \"p\" appended after the legitimate code and keep the original "
       "in quarantine."},
      {"strip failed", With("config_injection", C, "strip failed: read-only", cleanable),
       "Payload not stripped: the action failed (strip failed: read-only)."},
      // Quarantine of a whole file.
      {"quarantine done", With("fake_font_loader", C, "quarantined", quarantine), quarantine_done},
      {"quarantine dry run", With("fake_font_loader", C, "would quarantine", quarantine),
       "Would quarantine the file so it cannot run; restorable. Evidence: \"m\"."},
      {"dry run prefix is case-sensitive",
       With("fake_font_loader", C, "Would quarantine", quarantine), quarantine_done},
      {"quarantine failed", With("fake_font_loader", C, "quarantine failed", quarantine),
       "Not quarantined: the action failed (quarantine failed)."},
      {"quarantine evidence quoted text",
       With("fake_font_loader", C, "quarantined",
            {.Quarantine = true, .Evidence = {R"(literal signature "s\"q")"}}),
       "Quarantined: the file is executable malware, not data; moved out so it cannot run, "
       "restorable. Evidence: s\"q."},
      {"deleted", With("fake_font_loader", C, "deleted permanently"),
       "Deleted permanently at your request; a record is kept in the protection history."},
      {"other action passes through", With("c2_reference", C, "reported to the team"),
       "reported to the team"},
      // Start-up entries, including the remote-access-tool categories.
      {"persistence done", With("persistence_cron", C, "removed cron line"), persist_done},
      {"persistence with evidence",
       With("persistence_systemd", C, "disabled", {.Matched = "curl x|sh"}),
       persist_done + " Evidence: \"curl x|sh\"."},
      {"rat footprint dry run", With("rat_footprint", C, "would quarantine", quarantine),
       "Would disable the start-up entry and quarantine it. Evidence: \"m\"."},
      {"stage4 runtime ignores quarantine fact",
       With("stage4_runtime", C, "quarantined", {.Quarantine = true}), persist_done},
      {"persistence failed", With("persistence_launchd", C, "unload failed"),
       "Start-up entry not taken out of service: the action failed (unload failed)."},
      // Nothing happened: no decision, or an action that could not be carried out.
      {"no decision",
       With("config_injection", C, "no decision (unavailable); left in place", cleanable),
       "Left in place: no decision was made (unavailable), so nothing was changed. Run with "
       "--fix, or answer the question, to act on it."},
      {"no decision quarantine",
       With("fake_font_loader", C, "no decision (timeout); left in place", quarantine),
       "Left in place: no decision was made (timeout), so nothing was changed. Run with --fix, "
       "or answer the question, to act on it."},
      {"crontab not read",
       With("persistence_cron", C, "crontab could not be read safely; edit it by hand (rc=1)"),
       "Start-up entry not taken out of service: the action failed (crontab could not be read "
       "safely; edit it by hand (rc=1))."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WhyAction(c.f), c.want) << c.name;
  }
}

// Checks when the "Response:" line appears. With an empty action it is expected at critical
// severity but left out at warning and high, even for malicious_process, where WhyAction does have
// a sentence for an empty action. With an action set, a warning gets the line too.
TEST(Explain, Lines) {
  struct Case {
    std::string name;
    Finding f;
    std::string want;
  };
  // The two lines are separated by a single "\n" with none at the end, and a text without a
  // response is one line. In the last row the matched text "x" appears once, in the "Found:" part
  // that Why adds.
  const std::vector<Case> cases = {
      {"warning without action", With("config_injection", Severity::kWarning, ""),
       Cat({"Why: ", kConfigRow, " ", kWarningMeaning})},
      {"critical without action", With("config_injection", Severity::kCritical, ""),
       Cat({"Why: ", kConfigRow,
            "\nResponse: Not changed: run with --fix, or answer the dialog, to strip or "
            "quarantine it (reversible)."})},
      {"warning with action",
       With("gitignore_tampering", Severity::kWarning, "removed", {.StripLines = {".vscode"}}),
       Cat({"Why: .gitignore lists the files PolinRider drops, so they never show up in git "
            "status. ",
            kWarningMeaning,
            "\nResponse: Removed only the entries .vscode; every other line was kept and the "
            "original is in quarantine."})},
      {"high process without action",
       With("malicious_process", Severity::kHigh, "", {.Matched = "x"}),
       Cat({"Why: A running process's command line matches a PolinRider indicator. ", kHighMeaning,
            " Found: \"x\"."})},
  };
  for (const auto& c : cases) {
    // The whole block is compared, so an unexpected "Response:" line or trailing newline fails as
    // well.
    EXPECT_EQ(Explain(c.f), c.want) << c.name;
  }
}

}  // namespace
}  // namespace rookhollow::findings
