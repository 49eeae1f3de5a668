/*
 * Turns a finding into a threat name, a message and a question, and the reply into a `Verdict`.
 * Ask and the console question share BuildMessage, so both show the same text for one finding.
 * Dialog questions are timed here around the native call, because an action pressed too late must
 * not count; the console has no clock and limits the number of tries instead. Nothing here touches
 * the file: the caller acts on the verdict, where kDelete stands for whatever action the label
 * offered.
 */
#include "prompt/prompt.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "base/filepath.h"
#include "base/quote.h"
#include "base/strings.h"
#include "findings/reasons.h"
#include "ui/ui.h"

namespace rookhollow::prompt {

namespace {

namespace strings = base::strings;
using namespace std::chrono_literals;

// Matched on the whole category, first row wins. The declared size must equal the number of rows:
// a larger one would add empty rows, and a finding with an empty category would then get an empty
// name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 29> kThreatNames = {{
    {"config_injection", "Trojan:JS/PolinRider.ConfigInject"},
    {"xor_key", "Trojan:JS/PolinRider.ConfigInject"},
    {"entry_hook", "Trojan:JS/PolinRider.EntryHook"},
    {"fake_font_loader", "Trojan:JS/PolinRider.FakeFont"},
    {"disguised_payload", "Trojan:JS/PolinRider.Disguised"},
    {"vscode_autorun", "Trojan:Script/PolinRider.TaskJacker"},
    {"propagation_script", "Trojan:BAT/PolinRider.AutoPush"},
    {"blockchain_c2", "Trojan:JS/PolinRider.DeadDrop"},
    {"c2_reference", "Trojan:JS/PolinRider.C2"},
    {"telegram_exfil", "Trojan:JS/OmniStealer.Exfil"},
    {"git_hook", "Trojan:Script/PolinRider.GitHook"},
    {"compromised_package", "Trojan:JS/PolinRider.Package"},
    {"malicious_process", "Behavior:Node/PolinRider.Payload"},
    {"c2_connection", "Behavior:Net/PolinRider.C2"},
    {"rat_footprint", "Backdoor:JS/RuntimeDevLink"},
    {"stage4_runtime", "Backdoor:JS/RuntimeDevLink"},
    {"editor_injection", "Trojan:JS/PolinRider.EditorInject"},
    {"gitignore_tampering", "Trojan:Script/PolinRider.Hide"},
    {"autorun_task", "Trojan:Script/Generic.AutoRun"},
    {"download_exec", "Trojan:Script/Generic.Downloader"},
    {"install_script", "Trojan:Script/Generic.Downloader"},
    {"hidden_code", "Trojan:JS/Generic.HiddenCode"},
    {"obfuscated_code", "Trojan:JS/Generic.Obfuscated"},
    {"invisible_code", "Trojan:JS/GlassWorm.Invisible"},
    {"shai_hulud", "Worm:JS/ShaiHulud"},
    {"agent_config", "Trojan:Script/Generic.AgentHook"},
    {"ci_workflow", "Trojan:Script/Generic.CIWorkflow"},
    {"ai_cli_abuse", "Trojan:Script/Generic.AIAbuse"},
    {"interview_dropper", "Trojan:JS/ContagiousInterview.Spy"},
}};

constexpr std::string_view kPersistName = "Backdoor:Script/PolinRider.Persist";
constexpr std::string_view kDefaultName = "Trojan:Script/PolinRider";
// Compared as exact text in BuildMessage, so a caller offering deletion must use this very
// wording, or the message promises that the original is kept.
constexpr std::string_view kDeleteLabel = "Delete the file";
constexpr size_t kMaxEvidence = 8;
constexpr Duration kLateOK = 500ms;

std::string safe(std::string_view s) { return base::EscapeControls(s); }

// The evidence block of a message: the evidence lines (at most 8), else the trimmed details.
std::vector<std::string> evidence_lines(const findings::Finding& f) {
  std::vector<std::string> lines;
  const auto& ev = f.Meta.Evidence;
  if (!ev.empty()) {
    lines.emplace_back("Evidence:");
    for (size_t i = 0; i < ev.size() && i < kMaxEvidence; ++i)
      lines.push_back("  - " + safe(ev[i]));
    // With 11 evidence lines, 8 are listed and this adds "... 3 more".
    if (ev.size() > kMaxEvidence)
      lines.push_back(fmt::format("  - ... {} more", ev.size() - kMaxEvidence));
    return lines;
  }
  std::string_view details = strings::TrimSpace(f.Details);
  if (!details.empty()) lines.push_back(safe(details));
  return lines;
}

void append(std::vector<std::string>& to, std::vector<std::string> lines) {
  for (auto& l : lines) to.push_back(std::move(l));
}

// The label's first character in lower case.
std::string first_lower(std::string_view label) {
  // Takes a whole UTF-8 character, not a byte, so a label starting with a non-ASCII letter still
  // gives a key that can be typed.
  auto r = strings::DecodeRune(label);
  return strings::ToLower(label.substr(0, static_cast<size_t>(r.size)));
}

// Reads one line (without its line feed); false on a read error or an end before a line feed.
bool read_line(int fd, std::string& line) {
  line.clear();
  for (;;) {
    // One byte per read, so nothing after the line feed is consumed: it stays for the next try or
    // the next question.
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    // A signal that interrupts the read is not an end of input.
    if (n < 0 && errno == EINTR) continue;
    // Text already read is dropped here: "q" followed by the end of input is no answer.
    if (n <= 0) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
}

}  // namespace

// The result holds only fixed text plus ASCII letters and digits taken from the campaign, so the
// messages use it without escaping.
std::string ThreatName(const findings::Finding& f) {
  std::string name(kDefaultName);
  if (std::string_view(f.Category).starts_with("persistence_")) {
    name = kPersistName;
  } else {
    for (const auto& [category, threat] : kThreatNames) {
      if (category == f.Category) {
        name = threat;
        break;
      }
    }
  }
  // Another campaign's indicators: its name in place of PolinRider's ("Shai-Hulud" gives
  // "ShaiHulud").
  if (f.Meta.Campaign.empty()) return name;
  // Names without this word, such as "Worm:JS/ShaiHulud" or the Generic ones, keep their text
  // whatever the campaign is.
  const size_t at = name.find("PolinRider");
  if (at == std::string::npos) return name;
  std::string family;
  bool word_start = true;
  for (char c : f.Meta.Campaign) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Bytes of non-ASCII characters count as separators too: they are dropped, and the next letter
    // starts a word.
    if (!alnum) {
      word_start = true;
      continue;
    }
    // Only a lower-case letter at a word start changes: "glass worm2" gives "GlassWorm2", so
    // "Trojan:JS/PolinRider.C2" becomes "Trojan:JS/GlassWorm2.C2".
    family.push_back(word_start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
    word_start = false;
  }
  // A campaign without an ASCII letter or digit would leave a gap in the name, so the table's name
  // stays.
  if (family.empty()) return name;
  return name.replace(at, std::string_view("PolinRider").size(), family);
}

std::string ShownQuarantine(std::string_view data_dir, std::string_view home) {
  std::string dir = base::filepath::Join({std::string(data_dir), "quarantine"});
  if (!home.empty() && home != "/") {
    const std::string h = base::filepath::Clean(home);
    // The added slash makes the match end at a folder boundary: home "/home/u" shortens
    // "/home/u/data/quarantine" to "~/data/quarantine" but leaves "/home/u2/data/quarantine"
    // alone.
    if (dir.starts_with(h + "/")) dir = "~" + dir.substr(h.size());
  }
  return safe(dir);
}

std::string BuildMessage(const findings::Finding& f, std::string_view label,
                         std::string_view quarantine) {
  std::vector<std::string> lines = {
      "Threat: " + ThreatName(f),
      "File:   " + safe(f.Path),
      "",
      "Why: " + safe(findings::Why(f)),
      "",
  };
  append(lines, evidence_lines(f));
  lines.emplace_back("");
  if (label == kDeleteLabel) {
    lines.push_back(
        fmt::format("{}?  This removes it permanently (a record is kept in {}/index.jsonl).", label,
                    quarantine));
  } else {
    lines.push_back(
        fmt::format("{}?  The original is kept in {} and can be restored.", label, quarantine));
  }
  return strings::Join(lines, "\n");
}

std::string QuarantinedMessage(const findings::Finding& f) {
  std::vector<std::string> lines = {
      "Threat: " + ThreatName(f),
      "File:   " + safe(f.Path),
      "",
      "The file was quarantined and can no longer run.",
      "",
  };
  std::string explain = findings::Explain(f);
  // Split before escaping, so the explanation keeps its line breaks while each line has its
  // control characters escaped.
  for (auto line : strings::Split(explain, "\n")) lines.push_back(safe(line));
  lines.emplace_back("");
  append(lines, evidence_lines(f));
  lines.emplace_back("");
  lines.emplace_back("Remove it permanently, or restore it and allow this exact file?");
  return strings::Join(lines, "\n");
}

Verdict Dialog(const platform::Info& info, std::string_view title, std::string_view text,
               std::string_view ok_label, std::string_view cancel_label, Duration timeout) {
  // The steady clock is unaffected by changes to the system time. It starts before the dialog tool
  // does, so the tool's start-up counts towards the time-out.
  auto start = std::chrono::steady_clock::now();
  Verdict v = NativeDialog(info, title, text, ok_label, cancel_label, timeout);
  // Only the acting button is overruled; keep, timeout and unavailable pass through. With a
  // time-out of 30 s, an OK returned after 29.4 s stands and one after 29.5 s becomes a time-out.
  if (v == kDelete && std::chrono::steady_clock::now() - start >= timeout - kLateOK) {
    return Verdict(kTimeout);
  }
  return v;
}

Verdict Ask(const platform::Info& info, const findings::Finding& f, std::string_view label,
            Duration timeout, std::string_view quarantine) {
  std::string title =
      fmt::format("Rookhollow: {} - {}", findings::String(f.Severity), safe(f.Title));
  return Dialog(info, title, BuildMessage(f, label, quarantine), label, "Keep", timeout);
}

Verdict AskQuarantined(const platform::Info& info, const findings::Finding& f, Duration timeout) {
  // Restoring is never the default: Enter, Esc and closing press the button that leaves the
  // copy in the quarantine, and only the button of its own restores.
  auto start = std::chrono::steady_clock::now();
  Verdict v = NativeChoice(info, "Rookhollow: threat quarantined - " + ThreatName(f),
                           QuarantinedMessage(f), kRemoveLabel, kRestoreAllowLabel,
                           kLeaveQuarantinedLabel, timeout);
  // NativeChoice knows no late rule, so it is applied here, and to both actions: restoring changes
  // things as much as removing does. A late "keep" stays "keep".
  if ((v == kDelete || v == kAllow) &&
      std::chrono::steady_clock::now() - start >= timeout - kLateOK) {
    return Verdict(kTimeout);
  }
  return v;
}

Verdict AskTerminal(const findings::Finding& f, std::string_view label,
                    std::string_view quarantine) {
  // Answers are read from the descriptor, not through std::cin, so input that std::cin has already
  // buffered is not seen.
  return AskTerminalOn(STDIN_FILENO, std::cout, f, label, quarantine);
}

Verdict AskTerminalOn(int in_fd, std::ostream& out, const findings::Finding& f,
                      std::string_view label, std::string_view quarantine) {
  // Tested before any output, so piped or redirected input can never answer the question.
  if (::isatty(in_fd) != 1) return Verdict(kUnavailable);
  std::string key = first_lower(label);
  // Beside the offered quarantine, deleting for good is a choice of its own.
  const bool for_good = label == kQuarantineLabel;
  std::string choices = fmt::format("[{}] {}", key, label);
  std::string keys = key;
  if (for_good) {
    choices += " / [d] delete permanently";
    keys += ", d";
  }
  choices += " / [a] allow / [k] keep (default)";
  keys += ", a";
  out << "\n" << ui::Prefix("warn") << BuildMessage(f, label, quarantine) << "\n";
  out << "  k leaves the file as it is and it is reported again by the next scan; a allows this "
         "exact content: it is not flagged again while it stays unchanged (see rookhollow "
         "history --allowed).\n";
  for (int tries = 0; tries < kTerminalTries; ++tries) {
    if (tries > 0)
      out << fmt::format("  Please answer {} or k (or press Enter to keep it).\n", keys);
    out << "  " << choices << " > ";
    // The prompt ends without a line feed, so it could otherwise sit in the buffer while the read
    // waits.
    out.flush();
    std::string line;
    if (!read_line(in_fd, line)) return Verdict(kUnavailable);
    // Trimming also removes the carriage return of a CRLF line, which read_line leaves in place.
    std::string answer = strings::ToLower(strings::TrimSpace(line));
    // The label's key is tested first and wins over the fixed letters. "Delete the file" has the
    // key "d", which therefore means the offered action; a label beginning with "a" or "k" would
    // hide allow or keep.
    if (answer == key) return Verdict(kDelete);
    if (for_good && answer == "d") return Verdict(kDeleteForGood);
    if (answer == "a") return Verdict(kAllow);
    if (answer.empty() || answer == "k") return Verdict(kKeep);
  }
  // Reached only after the last wrong answer; kNoAnswer stays distinct from kKeep because the user
  // chose nothing.
  out << "  No valid answer: the file is left as it is.\n";
  out.flush();
  return Verdict(kNoAnswer);
}

// Needs no late rule, since the box offers no action that could be pressed too late.
base::Status ShowInfo(const platform::Info& info, std::string_view title, std::string_view text,
                      Duration timeout) {
  return NativeInfo(info, title, text, timeout);
}

}  // namespace rookhollow::prompt
