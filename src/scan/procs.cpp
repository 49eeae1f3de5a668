// The process and connection checks of the host scanner.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/fs.h"
#include "base/quote.h"
#include "base/strings.h"
#include "findings/reasons.h"
#include "findings/redact.h"
#include "scan/system.h"

namespace rookhollow::scan {
namespace {

using base::strings::CutBytes;
using findings::Finding;
using findings::FindingPtr;
using findings::Findings;

// Programs whose processes are never matched: they only show text to the user.
constexpr std::string_view kDialogTools[] = {
    "zenity", "yad", "kdialog", "xmessage", "osascript", "notify-send", "qarma", "matedialog",
};
// Programs whose mount arguments name host paths rather than what they run.
constexpr std::string_view kSandboxWrappers[] = {"bwrap", "flatpak", "flatpak-bwrap",
                                                 "xdg-dbus-proxy"};
// git options whose argument is a search pattern.
constexpr std::string_view kGitPatternOptions[] = {"-G", "-S",       "--grep",
                                                   "-e", "--author", "--committer"};
// Viewers, pagers, editors and search tools: their operands are files they show or edit and
// patterns they search for. An indicator named there is what the user looks at, not a payload
// that runs, so such a process is reported and never killed.
constexpr std::string_view kReaderTools[] = {
    // viewers
    "cat", "tac", "head", "tail", "nl", "bat", "batcat", "xxd", "hexdump", "od", "strings", "file",
    "wc", "diff", "cmp",
    // pagers
    "less", "more", "most", "pg",
    // editors
    "vi", "vim", "nvim", "gvim", "view", "vim.basic", "vim.tiny", "vim.gtk3", "nano", "pico",
    "micro", "emacs", "emacsclient", "kate", "kwrite", "gedit", "gnome-text-editor", "mousepad",
    "pluma", "xed", "subl", "sublime_text", "code", "code-insiders", "codium", "cursor", "zed",
    "hx", "kak", "joe", "jed", "mcedit", "notepad", "notepad++", "textedit",
    // search tools
    "grep", "egrep", "fgrep", "zgrep", "rg", "ag", "ack", "ack-grep", "ugrep", "pt", "sift",
    "findstr"};

template <size_t N>
bool one_of(const std::string_view (&set)[N], std::string_view s) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

// A fixed expression of this file; an invalid one (a programming error the tests catch)
// matches nothing.
base::re::Regex fixed(std::string_view pattern) {
  auto re = base::re::Regex::Compile(pattern);
  return re ? std::move(*re) : base::re::Regex();
}

const base::re::Regex& bind_mount_args() {
  static const base::re::Regex re =
      fixed(R"(\s--(?:ro-|dev-)?bind(?:-try)?(?:-data)?\s+\S+\s+\S+)");
  return re;
}

const base::re::Regex& sandbox_option_args() {
  static const base::re::Regex re = fixed(
      R"(\s--(?:symlink\s+\S+\s+\S+|(?:tmpfs|dir|chdir|file|ro-bind-data|seccomp|dbus-fd)\s+\S+|(?:filesystem|persist)=\S+))");
  return re;
}

// The line the expressions are matched against.
std::string matching_line(std::string_view name, std::string_view cmd) {
  return strip_git_patterns(name, strip_sandbox_mounts(name, cmd));
}

std::string match_text(const base::re::Regex& re, std::string_view line) {
  return re.FindString(line).value_or(std::string());
}

// A command line as findings show and store it: secrets masked (tokens, keys, passwords after
// their flags) before any cut, so no part of one is left; the rest stays to tell the payload.
std::string shown(std::string_view cmd) {
  static const findings::Redactor mask{};
  return mask.Text(cmd);
}

// Whether a process runs this program's binary: on Linux its /proc entry's exe link names the
// same file as ours. Unknown on other systems.
class OwnBinary {
 public:
  explicit OwnBinary(const platform::Info& p) : p_(p) {
    if (p_.IsLinux()) exe_ = platform::Exe();
  }
  bool operator()(const platform::Proc& proc) const {
    if (exe_.empty() || proc.PID <= 0) return false;
    // host path: the process table's own entry.
    auto link = base::fs::ReadLink(p_.root + "/proc/" + std::to_string(proc.PID) + "/exe");
    return link && *link == exe_;
  }

 private:
  const platform::Info& p_;
  std::string exe_;
};

std::set<int64_t> own_tree(const platform::Info& p, const std::vector<platform::Proc>& procs) {
  OwnBinary same(p);
  return own_process_tree(procs, getpid(), [&](const platform::Proc& proc) { return same(proc); });
}

std::string block_command(std::string_view os, std::string_view ip) {
  if (os == "darwin") return fmt::format("echo 'block drop out to {}' | sudo pfctl -ef -", ip);
  if (os == "windows") {
    return fmt::format(
        "netsh advfirewall firewall add rule name=\"PolinRider C2\" dir=out action=block "
        "remoteip={}",
        ip);
  }
  return fmt::format("sudo iptables -A OUTPUT -d {} -j DROP", ip);
}

}  // namespace

std::set<int64_t> own_process_tree(const std::vector<platform::Proc>& procs, int64_t self,
                                   const std::function<bool(const platform::Proc&)>& same_binary) {
  std::set<int64_t> own = {self};
  for (const auto& p : procs) {
    if (same_binary && same_binary(p)) own.insert(p.PID);
  }
  std::map<int64_t, std::vector<int64_t>> children;
  for (const auto& p : procs) children[p.PPID].push_back(p.PID);

  std::vector<int64_t> stack(own.begin(), own.end());
  while (!stack.empty()) {
    int64_t pid = stack.back();
    stack.pop_back();
    auto it = children.find(pid);
    if (it == children.end()) continue;
    for (int64_t child : it->second) {
      if (own.insert(child).second) stack.push_back(child);
    }
  }
  return own;
}

std::string program_base_name(std::string_view name) {
  if (name.size() > 3 && name.ends_with(".exe")) name.remove_suffix(4);
  return base::strings::ToLower(name);
}

bool reader_tool(std::string_view name) { return one_of(kReaderTools, program_base_name(name)); }

namespace {

constexpr std::string_view kBlank = " \t";

// The program a command line starts with: a quoted first word, else the first word.
std::string_view leading_program(std::string_view cmd) {
  while (!cmd.empty() && kBlank.find(cmd.front()) != std::string_view::npos) cmd.remove_prefix(1);
  if (!cmd.empty() && (cmd.front() == '"' || cmd.front() == '\'')) {
    const size_t close = cmd.find(cmd.front(), 1);
    return cmd.substr(1, close == std::string_view::npos ? close : close - 1);
  }
  return cmd.substr(0, cmd.find_first_of(kBlank));
}

// The program of an application bundle a command line starts with, whose folders may hold
// blanks ("/Applications/Sublime Text.app/Contents/MacOS/sublime_text"); empty for others.
std::string_view bundle_program(std::string_view cmd) {
  constexpr std::string_view kInBundle = ".app/Contents/MacOS/";
  if (!cmd.starts_with('/')) return {};
  const size_t at = cmd.find(kInBundle);
  if (at == std::string_view::npos) return {};
  const std::string_view folders = cmd.substr(0, at);
  if (folders.find(" /") != std::string_view::npos ||
      folders.find(" -") != std::string_view::npos) {
    return {};
  }
  return cmd.substr(0, cmd.find_first_of(kBlank, at + kInBundle.size()));
}

bool reader_path(std::string_view program) {
  if (const size_t sep = program.find_last_of("/\\"); sep != std::string_view::npos) {
    program.remove_prefix(sep + 1);
  }
  return !program.empty() && reader_tool(program);
}

// Whether the process is a viewer, pager, editor or search tool: its reported name is one, and
// so is the program its command line starts with. A process may set its own name (Linux keeps
// it writable), so a payload run as "node" under a reader's name is no reader.
bool reader_process(std::string_view name, std::string_view cmd) {
  return reader_tool(name) &&
         (reader_path(leading_program(cmd)) || reader_path(bundle_program(cmd)));
}

}  // namespace

std::string strip_sandbox_mounts(std::string_view name, std::string_view cmd) {
  if (!one_of(kSandboxWrappers, program_base_name(name))) return std::string(cmd);
  std::string line = bind_mount_args().ReplaceAll(cmd, " ");
  return sandbox_option_args().ReplaceAll(line, " ");
}

std::string strip_git_patterns(std::string_view name, std::string_view cmd) {
  if (program_base_name(name) != "git") return std::string(cmd);
  auto words = base::strings::Fields(cmd);
  std::vector<std::string_view> kept;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (one_of(kGitPatternOptions, w)) {
      kept.push_back(w);
      while (i + 1 < words.size() && !words[i + 1].starts_with('-')) ++i;
      continue;
    }
    if (auto eq = w.find('=', 1);
        eq != std::string_view::npos && one_of(kGitPatternOptions, w.substr(0, eq))) {
      kept.push_back(w.substr(0, eq));
      continue;
    }
    if (w.size() >= 3 && (w.starts_with("-G") || w.starts_with("-S"))) {
      kept.push_back(w.substr(0, 2));
      continue;
    }
    kept.push_back(w);
  }
  return base::strings::Join(kept, " ");
}

System::ProcessMatch System::match_process(std::string_view name, std::string_view cmd) const {
  if (one_of(kDialogTools, program_base_name(name))) return {};
  std::string line = matching_line(name, cmd);
  for (const auto& broad : I.Process) {
    if (!broad.Match(line)) continue;
    for (const auto& strict : I.ProcessKill) {
      if (strict.Match(line)) return {&broad, &strict};
    }
    return {&broad, nullptr};
  }
  return {};
}

System::ProcessMatch System::remembered_match(std::string_view name, std::string_view cmd) const {
  if (Memo == nullptr || name.size() + 1 + cmd.size() > ProcessMemo::kMaxKey) {
    return match_process(name, cmd);
  }
  std::string key;
  key.reserve(name.size() + 1 + cmd.size());
  key.append(name).push_back('\0');
  key.append(cmd);
  auto answer = [&](std::pair<int, int> a) {
    return ProcessMatch{a.first < 0 ? nullptr : &I.Process[static_cast<size_t>(a.first)],
                        a.second < 0 ? nullptr : &I.ProcessKill[static_cast<size_t>(a.second)]};
  };
  if (auto it = Memo->Now.find(key); it != Memo->Now.end()) return answer(it->second);
  if (auto it = Memo->Last.find(key); it != Memo->Last.end()) {
    auto node = Memo->Last.extract(it);
    const auto a = node.mapped();
    Memo->Now.insert(std::move(node));
    return answer(a);
  }
  const ProcessMatch m = match_process(name, cmd);
  Memo->Now.emplace(
      std::move(key),
      std::pair<int, int>(m.broad ? static_cast<int>(m.broad - I.Process.data()) : -1,
                          m.strict ? static_cast<int>(m.strict - I.ProcessKill.data()) : -1));
  return m;
}

FindingPtr process_finding(int64_t pid, int64_t /*ppid*/, std::string_view name,
                           std::string_view cmd, const base::re::Regex& broad,
                           const base::re::Regex* strict, bool windows) {
  std::string line = matching_line(name, cmd);
  const std::string broad_match = shown(match_text(broad, line));
  const std::string strict_match = strict ? shown(match_text(*strict, line)) : std::string();
  const std::string raw(cmd);
  const std::string masked = shown(cmd);
  cmd = masked;

  // What a viewer, editor or search tool names is read, not run: never a confirmed payload.
  const bool reader = reader_process(name, raw);
  const bool confirmed = strict != nullptr && !reader;

  Finding f;
  f.Severity = reader ? findings::Severity::kHigh : findings::Severity::kCritical;
  f.Category = "malicious_process";
  f.Title = fmt::format("Malicious process running: PID {} ({})", pid, name);
  f.Details =
      fmt::format("Pattern: {}\nCmd: {}", CutBytes(broad.pattern(), 50), CutBytes(cmd, 200));
  std::string kill =
      windows ? fmt::format("taskkill /PID {} /F", pid) : fmt::format("kill -9 {}", pid);
  f.Remediation = kill + "\n  Then find its parent and persistence (see persistence findings).";
  f.Meta.PID = pid;
  f.Meta.Kill = confirmed;
  f.Meta.Cmd = std::string(CutBytes(cmd, 500));
  f.Meta.RawCmd = std::string(CutBytes(raw, 500));
  f.Meta.Evidence.push_back(fmt::format("command line contains {} (indicator /{}/)",
                                        base::Quote(CutBytes(broad_match, 80)),
                                        CutBytes(broad.pattern(), 60)));
  if (reader) {
    f.Meta.Evidence.push_back(
        fmt::format("{}{} (a file it shows or a pattern it searches for), which runs nothing it "
                    "names: reported, not killed",
                    findings::kReaderOperandEvidence, program_base_name(name)));
  } else if (strict) {
    f.Meta.Evidence.push_back(
        fmt::format("strict kill marker {} present (/{}/): confirmed payload, auto-killed",
                    base::Quote(CutBytes(strict_match, 80)), CutBytes(strict->pattern(), 60)));
  } else {
    f.Meta.Evidence.push_back("no strict kill marker: broad indicator only, not auto-killed");
  }
  f.Meta.Evidence.push_back(fmt::format("pid {} ({})", pid, name));
  f.Meta.Evidence.push_back(fmt::format("cmd: {}", CutBytes(cmd, 160)));
  f.Meta.Matched = strict ? strict_match : broad_match;
  return findings::Make(std::move(f));
}

FindingPtr c2Finding(std::string_view ip, uint32_t port, int64_t pid, std::string_view cmd,
                     std::string_view version, std::string_view os, bool killable) {
  std::string key = fmt::format("{}:{}", ip, port);
  if (pid <= 0) cmd = {};
  const std::string raw(cmd);
  const std::string masked = shown(cmd);
  cmd = masked;

  Finding f;
  f.Severity = findings::Severity::kCritical;
  f.Category = "c2_connection";
  f.Title = "Live connection to PolinRider C2 " + key;
  f.Details = fmt::format("PID: {}", pid);
  f.Remediation = fmt::format("{}\n  Then kill PID {}.  Or: sudo rookhollow protect --install",
                              block_command(os, ip), pid);
  f.Meta.PID = pid;
  f.Meta.Kill = pid > 0 && killable;
  f.Meta.IP = std::string(ip);
  f.Meta.Cmd = std::string(CutBytes(cmd, 500));
  f.Meta.RawCmd = std::string(CutBytes(raw, 500));
  f.Meta.Evidence.push_back("established connection to " + key);
  f.Meta.Evidence.push_back(
      fmt::format("{} is on the PolinRider C2 list (indicators {})", ip, version));
  if (pid < 1) {
    f.Meta.Evidence.push_back("owning process unknown (no permission to read it)");
  } else if (!cmd.empty()) {
    f.Meta.Evidence.push_back(fmt::format("owning process: pid {} {}", pid, CutBytes(cmd, 120)));
  } else {
    f.Meta.Evidence.push_back(fmt::format("owning process: pid {}", pid));
  }
  f.Meta.Matched = key;
  return findings::Make(std::move(f));
}

Findings System::CheckProcesses() const {
  UI.Progress("Checking running processes");
  Findings out;
  auto procs = P.Processes();
  auto own = own_tree(P, procs);
  for (const auto& p : procs) {
    if (own.contains(p.PID)) continue;
    auto m = remembered_match(p.Name, p.Cmd);
    if (!m.broad) continue;
    out.push_back(process_finding(p.PID, p.PPID, p.Name, p.Cmd, *m.broad, m.strict, P.IsWindows()));
  }
  if (Memo) {
    // What no process runs any more is forgotten.
    Memo->Last.swap(Memo->Now);
    Memo->Now.clear();
  }
  return out;
}

Findings System::CheckNetwork() const {
  UI.Progress("Checking network connections");
  Findings out;
  std::unordered_set<std::string_view> c2(I.MaliciousIPs.begin(), I.MaliciousIPs.end());
  std::set<std::string> reported;

  bool listed = false;
  std::map<int64_t, std::string> cmds;
  std::set<int64_t> own;
  std::optional<std::vector<iocs::Resolved>> needed;
  for (const auto& c : P.Connections()) {
    if (!c2.contains(c.IP)) continue;
    if (!needed) needed = Needed ? Needed() : std::vector<iocs::Resolved>{};
    if (!iocs::NeededAddress(c.IP, *needed).empty()) continue;
    if (!reported.insert(fmt::format("{}:{}", c.IP, c.Port)).second) continue;
    if (!listed) {
      auto procs = P.Processes();
      for (const auto& p : procs) cmds.emplace(p.PID, p.Cmd);
      own = own_tree(P, procs);
      listed = true;
    }
    auto it = cmds.find(c.PID);
    std::string_view cmd = it == cmds.end() ? std::string_view() : std::string_view(it->second);
    bool killable = !own.contains(c.PID) && P.KillableOwner(c.PID);
    out.push_back(c2Finding(c.IP, c.Port, c.PID, cmd, I.Version, P.OS, killable));
  }
  return out;
}

}  // namespace rookhollow::scan
