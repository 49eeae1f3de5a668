// Git for the repository rules and the git configuration rules: the hardened runner, hooks and
// risky settings of .git/config, and the checks that say whether git may run on a repository.
#include "scan/rules_git.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/exec.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/git.h"
#include "base/quote.h"
#include "base/re.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "helpers/helpers.h"
#include "helpers/payload.h"
#include "scan/git.h"
#include "scan/repo.h"
#include "scan/rules_hooks.h"

namespace rookhollow::scan {

using findings::Finding;
using findings::Findings;
using findings::Severity;
namespace strs = base::strings;

namespace {

constexpr int64_t kGitConfigFileCap = kMiB;
constexpr size_t kMaxGitError = 4096;  // bytes of git's error output kept in a failure text

base::re::Regex compiled(std::string_view pattern) {
  auto re = base::re::Regex::Compile(pattern);
  return re ? std::move(*re) : base::re::Regex();
}

}  // namespace

std::vector<std::string_view> output_lines(std::string_view text) {
  text = strs::TrimSpace(text);
  if (text.empty()) return {};
  return strs::Split(text, "\n");
}

// --- git runner ---

std::string git_program() { return base::git::Program(); }

base::exec::Command git_command(const std::string& repo, const std::vector<std::string>& args,
                                GitScope scope) {
  // The repository rules read git's output as bytes: the C locale gives the same output and
  // matches -G expressions byte by byte, which is faster. A hook keeps the user's locale.
  if (scope == GitScope::kHook)
    return base::git::Command({.args = args, .repo = repo, .hook = true});
  return base::git::Command({.args = args, .repo = repo, .env = {"LC_ALL=C"}});
}

base::exec::Output run_git(std::chrono::nanoseconds timeout, const std::string& repo,
                           const std::vector<std::string>& args, GitScope scope,
                           const base::exec::Cancellation* cancel, std::optional<std::string> input,
                           size_t output_cap) {
  if (git_program().empty()) {
    base::exec::Output none;
    none.code = base::exec::kCannotStart;
    none.err = "git is not on PATH";
    return none;
  }
  base::exec::Command cmd = git_command(repo, args, scope);
  cmd.timeout = timeout;
  cmd.cancel = cancel;
  cmd.input = std::move(input);
  cmd.output_cap = output_cap;
  return base::exec::Run(cmd);
}

std::string git(std::chrono::nanoseconds timeout, const std::string& repo,
                const std::vector<std::string>& args, const base::exec::Cancellation* cancel) {
  auto out = run_git(timeout, repo, args, GitScope::kRepo, cancel);
  if (!out.started) return "";
  return std::move(out.out);
}

std::string git_command_name(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-c" || a == "--shallow-file") {
      ++i;  // and its value
      continue;
    }
    if (!a.starts_with("-")) return a;
  }
  return "";
}

std::string git_failure(const base::exec::Output& out, const std::vector<std::string>& args,
                        std::chrono::nanoseconds timeout) {
  const std::string what = "git " + git_command_name(args);
  if (out.timed_out) return what + " timed out after " + base::timefmt::DurationString(timeout);
  if (!out.started) return what + " could not start: " + out.err;
  if (out.cut)
    return fmt::format("{} printed more than {} MiB", what, base::exec::kOutputCap >> 20);
  if (out.code == 0) return "";
  if (out.code < 0) return what + " was ended by a signal";
  // Every line git said, not only its last (the cause often comes first).
  std::vector<std::string_view> said;
  for (std::string_view line : output_lines(out.err)) {
    line = strs::TrimSpace(line);
    for (std::string_view prefix : {"fatal: ", "error: "}) line = strs::TrimPrefix(line, prefix);
    if (!line.empty()) said.push_back(line);
  }
  if (said.empty()) return fmt::format("{} failed with exit status {}", what, out.code);
  return what + " failed: " + std::string(strs::CutBytes(strs::Join(said, " | "), kMaxGitError));
}

// --- git configuration ---

std::vector<cfgEntry> parse_git_config(std::string_view text) {
  static const base::re::Regex header =
      compiled(R"re(^\[\s*([A-Za-z0-9.-]+)(?:\s+"((?:[^"\\]|\\.)*)")?\s*\]\s*(.*)$)re");
  static const base::re::Regex setting = compiled(R"(^([A-Za-z][A-Za-z0-9-]*)\s*(?:=\s*(.*))?$)");
  std::vector<cfgEntry> out;
  std::string section, subsection;
  for (std::string_view raw : strs::Split(text, "\n")) {
    std::string_view line = strs::TrimSpace(strs::TrimRight(raw, "\r"));
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      auto m = header.FindStringSubmatch(line);
      if (m.empty()) continue;
      section = strs::AsciiLower(m[1]);
      subsection = m[2];
      line = strs::TrimSpace(m[3]);
      std::string rest(line);
      if (rest.empty() || rest[0] == '#' || rest[0] == ';') continue;
      auto s = setting.FindStringSubmatch(rest);
      if (s.empty()) continue;
      std::string key =
          section + "." + (subsection.empty() ? "" : subsection + ".") + strs::AsciiLower(s[1]);
      out.push_back({std::move(key), std::string(strs::Trim(strs::TrimSpace(s[2]), "\""))});
      continue;
    }
    auto s = setting.FindStringSubmatch(line);
    if (s.empty() || section.empty()) continue;
    std::string key =
        section + "." + (subsection.empty() ? "" : subsection + ".") + strs::AsciiLower(s[1]);
    out.push_back({std::move(key), std::string(strs::Trim(strs::TrimSpace(s[2]), "\""))});
  }
  return out;
}

ExecKey exec_key(std::string_view key) {
  static const std::set<std::string, std::less<>> keys = {"core.fsmonitor",
                                                          "core.sshcommand",
                                                          "core.pager",
                                                          "core.editor",
                                                          "core.askpass",
                                                          "core.gitproxy",
                                                          "diff.external",
                                                          "sequence.editor",
                                                          "uploadpack.packobjectshook",
                                                          "receive.procreceiverefs",
                                                          "gpg.program",
                                                          "credential.helper",
                                                          "mergetool.cmd",
                                                          "difftool.cmd",
                                                          "filter.clean",
                                                          "filter.smudge",
                                                          "filter.process",
                                                          "textconv.cmd",
                                                          "diff.textconv"};
  auto parts = strs::Split(key, ".");
  if (parts.size() >= 2 && parts[0] == "alias") return {true, true};
  if (parts.size() < 2) return {};
  const std::string pair = std::string(parts.front()) + "." + std::string(parts.back());
  if (!keys.contains(pair)) return {};
  return {true, parts.front() == "credential"};
}

bool GitConfigRunsCode(const RuleContext& repo, const std::string& key, const std::string& value) {
  static const base::re::Regex suspicious = compiled(
      R"((?i)(\b(node|nodejs|bun|deno)(\.exe)?\s+(-e|--eval|-p)\b|\b(powershell|pwsh)(\.exe)?\b|\bcmd(\.exe)?\s+/c\b|\b(mshta|wscript|cscript|certutil|bitsadmin)(\.exe)?\b|\b(curl|wget)\b|\b(eval|atob)\s*\(|\bbase64\s+(-d|--decode)|/tmp/|/dev/shm/|%temp%|\\appdata\\|\.woff2?\b|\bvercel\.app\b|\.vbs\b))");
  static const base::re::Regex fsmonitor =
      compiled(R"((?i)\b(node|nodejs|curl|wget|powershell)(\.exe)?\b|\.js\b|\.woff)");
  if (suspicious.valid() && suspicious.Match(value)) return true;
  if (!repo.I.FindDownloadExec(value).empty()) return true;
  return key == "core.fsmonitor" && fsmonitor.valid() && fsmonitor.Match(value);
}

namespace {

// A shell alias runs only when the user types it: at most a WARNING that names the command, HIGH
// when it downloads and runs code.
findings::FindingPtr alias_finding(const iocs::IOCs* x, const std::string& root,
                                   const std::string& path, const std::string& key,
                                   const std::string& value) {
  const std::string alias = key.substr(std::string_view("alias.").size());
  const std::string found = x ? x->FindDownloadExec(value) : std::string();
  std::string details = key + " = " + std::string(strs::CutBytes(value, 200)) +
                        "\nIt runs only when you type git " + alias +
                        "; git never starts it by itself.";
  return findings::Make(Finding{
      .Severity = found.empty() ? Severity::kWarning : Severity::kHigh,
      .Category = "git_hook",
      .Title = found.empty() ? "git alias " + alias + " runs a shell command"
                             : "git alias " + alias + " downloads and runs code",
      .Path = path,
      .Details = std::move(details),
      .Remediation = "git -C " + root + " config --unset-all " + key,
      .Meta = {.Matched = std::string(strs::CutBytes(found, 80))},
  });
}

}  // namespace

Findings CheckGitConfig(const RuleContext& repo, const std::string& root) {
  const std::string dotgit = git_path(root);
  const helpers::Fence fence = repo.FenceFor(root);
  // A folder itself, not a link to one.
  if (const helpers::Fence::Spot dot = fence.Locate(dotgit);
      dot.kind != helpers::Fence::Spot::Kind::kFolder || dot.linked) {
    return {};
  }
  const std::string path = base::filepath::Join({dotgit, "config"});
  auto named = fence.Read(path, kGitConfigFileCap);
  if (named.link) return {std::move(named.link)};
  const auto& text = named.text;
  if (!text) return {};
  return ConfigFindings(repo, root, parse_git_config(*text), path);
}

std::vector<cfgEntry> parse_config_list(std::string_view list, const std::string& root) {
  std::vector<cfgEntry> out;
  auto fields = strs::Split(list, std::string_view("\0", 1));
  for (size_t i = 0; i + 2 < fields.size(); i += 3) {
    const std::string_view scope = fields[i], origin = fields[i + 1], item = fields[i + 2];
    if (scope != "local" && scope != "worktree") continue;
    const size_t nl = item.find('\n');
    cfgEntry e{std::string(item.substr(0, nl)),
               nl == std::string_view::npos ? std::string() : std::string(item.substr(nl + 1)),
               {}};
    if (origin.starts_with("file:")) {
      const std::string file(origin.substr(5));
      e.origin = base::filepath::Clean(
          base::filepath::IsAbs(file) ? file : base::filepath::Join({root, file}));
    }
    out.push_back(std::move(e));
  }
  return out;
}

Findings ConfigFindings(const RuleContext& repo, const std::string& root,
                        const std::vector<cfgEntry>& entries, const std::string& path) {
  static const std::set<std::string, std::less<>> harmless = {
      "true", "false", "builtin", "1", "0", "yes", "no", "on", "off", ""};
  Findings out;
  for (const auto& e : entries) {
    const ExecKey k = exec_key(e.key);
    if (!k.runs || e.value.empty()) continue;
    if (e.key == "core.fsmonitor" && harmless.contains(strs::AsciiLower(e.value))) continue;
    if (k.bang_only && e.value[0] != '!') continue;
    if (e.value.starts_with("git-lfs") || e.value.find("git-lfs ") != std::string::npos) continue;
    if (!GitConfigRunsCode(repo, e.key, e.value)) continue;
    if (e.key.starts_with("alias.")) {
      out.push_back(alias_finding(&repo.I, root, path, e.key, e.value));
      continue;
    }
    out.push_back(findings::Make(Finding{
        .Severity = Severity::kCritical,
        .Category = "git_hook",
        .Title = e.key == "core.fsmonitor" ? "core.fsmonitor runs a script on every git command"
                                           : "git setting " + e.key + " runs a command",
        .Path = e.origin.empty() ? path : e.origin,
        .Details = e.key + " = " + std::string(strs::CutBytes(e.value, 200)),
        .Remediation = "git -C " + root + " config --unset-all " + e.key,
    }));
  }
  return out;
}

// --- hooks ---

Findings CheckGitHooks(const RuleContext& repo, const std::string& root) {
  Findings out = GitHooks(repo, root);
  Findings cfg = CheckGitConfig(repo, root);
  out.insert(out.end(), cfg.begin(), cfg.end());
  return out;
}

// --- the git checks of one repository ---

namespace {

constexpr int64_t kGitLinkFileCap = 4096;  // a .git file or a commondir file
constexpr int kMaxIncludeDepth = 10;       // as git itself
constexpr size_t kMaxIncludes = 100;

// What a special file is, by its mode: "FIFO", "socket" or "device".
std::string special_of(const struct stat& st) {
  if (S_ISFIFO(st.st_mode)) return "FIFO";
  if (S_ISSOCK(st.st_mode)) return "socket";
  return "device";
}

// What a path is as the fence finds it, following links inside it: "" when nothing is there (or
// it cannot be looked at), "outside" for a link out of the fence, else "file", "folder", "FIFO",
// "socket" or "device".
std::string kind_of(const helpers::Fence& fence, const std::string& path) {
  using Kind = helpers::Fence::Spot::Kind;
  const helpers::Fence::Spot spot = fence.Locate(path);
  switch (spot.kind) {
    case Kind::kMissing:
      return "";
    case Kind::kOutside:
      return "outside";
    case Kind::kFile:
      return "file";
    case Kind::kFolder:
      return "folder";
    case Kind::kSpecial:
      break;
  }
  struct stat st {};
  return helpers::StatAt(spot.fd(), spot.name.c_str(), st) ? special_of(st) : "device";
}

// The folder named by a ".git" or "commondir" file: "gitdir: <path>" or the bare path, relative
// to `base`; "" when the file cannot be read through the fence or names nothing.
std::string linked_dir(const helpers::Fence& fence, const std::string& file,
                       const std::string& base, bool gitfile) {
  auto text = fence.Read(file, kGitLinkFileCap).text;
  if (!text) return "";
  std::string_view v = strs::TrimSpace(*text);
  if (gitfile) {
    if (!v.starts_with("gitdir:")) return "";
    v = strs::TrimSpace(v.substr(7));
  }
  if (v.empty() || v.find('\n') != std::string_view::npos) return "";
  const std::string p(v);
  return base::filepath::Clean(base::filepath::IsAbs(p) ? p : base::filepath::Join({base, p}));
}

// An include path as git expands it: "~" and "~/..." below $HOME, "~user" and "~user/..."
// below that user's home in the password database; "" when git cannot expand it.
std::string expand_user(const std::string& path) {
  if (!path.starts_with("~")) return path;
  const size_t slash = path.find('/');
  const std::string user =
      path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const std::string rest = slash == std::string::npos ? "" : path.substr(slash);
  if (user.empty()) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return "";
    return home + rest;
  }
  struct passwd pw {
  }, *found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      pw.pw_dir == nullptr) {
    return "";
  }
  return pw.pw_dir + rest;
}

// What a file outside the fence that a setting names is, looked at and never opened: "" when
// nothing is there, else as kind_of says.
std::string host_kind_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";  // host path: a file a setting names, outside
  if (S_ISREG(st.st_mode)) return "file";
  if (S_ISDIR(st.st_mode)) return "folder";
  return special_of(st);
}

// Walks the configuration files git would read for the repository, stopping at the first one
// that is not a regular file. Files are read through the fence; one outside it (a file an
// include names) is only looked at: git reads it, the scan does not.
class ConfigCheck {
 public:
  ConfigCheck(std::string root, const helpers::Fence& fence)
      : root_(std::move(root)), fence_(fence) {}

  // What the file at `path` is (kind_of), and for one outside the fence what it leads to.
  std::string Kind(const std::string& path) const {
    const std::string kind = kind_of(fence_, path);
    return kind == "outside" ? host_kind_of(path) : kind;
  }

  // The reason the file at `path` (absent is fine) or one it includes is unsafe, or "".
  std::string File(const std::string& path, int depth = 0) {
    if (!seen_.insert(path).second) return "";
    if (seen_.size() > kMaxIncludes) return "the configuration includes more than 100 files";
    const std::string inside = kind_of(fence_, path);
    const std::string kind = inside == "outside" ? host_kind_of(path) : inside;
    if (kind.empty()) return "";
    if (kind != "file") return Shown(path) + " is a " + kind + ", not a regular file";
    if (inside == "outside") return "";  // not read: what it includes is git's to read
    const helpers::Fence::Named named = fence_.Read(path, kGitConfigFileCap);
    if (!named.text) {
      return Shown(path) + (named.link ? " is larger than 1 MiB" : " cannot be read");
    }
    if (depth >= kMaxIncludeDepth) return "";  // git refuses to go deeper itself
    for (const auto& e : parse_git_config(*named.text)) {
      const bool include =
          e.key == "include.path" || (e.key.starts_with("includeif.") && e.key.ends_with(".path"));
      if (!include || e.value.empty()) continue;
      std::string target = expand_user(e.value);
      if (target.empty()) continue;  // git cannot expand it either, and fails
      if (!base::filepath::IsAbs(target)) {
        target = base::filepath::Join({base::filepath::Dir(path), target});
      }
      target = base::filepath::Clean(target);
      const std::string what = Kind(target);
      if (!what.empty() && what != "file") {
        return Shown(path) + " includes " + Shown(target) + ", a " + what;
      }
      if (auto why = File(target, depth + 1); !why.empty()) return why;
    }
    return "";
  }

  // The path relative to the repository when it lies in it.
  std::string Shown(const std::string& path) const {
    const std::string prefix = root_ + "/";
    return path.starts_with(prefix) ? path.substr(prefix.size()) : path;
  }

 private:
  std::string root_;
  const helpers::Fence& fence_;
  std::set<std::string> seen_;
};

// What an entry of a folder listing is, for a reason text: "FIFO", "socket" or "device".
std::string special_kind(int dir_fd, const std::string& name) {
  struct stat st {};
  if (!helpers::StatAt(dir_fd, name.c_str(), st)) return "device";
  return special_of(st);
}

// Walks the folders git reads for a repository (its git folder, the common folder, alternate
// object folders) by the kinds their listings give, opening no file: the first entry that would
// block a reader (a FIFO, socket or device, also behind a link) is the reason. Links to folders
// are walked when they lead inside the scan's fence.
class GitFolderWalk {
 public:
  GitFolderWalk(const ConfigCheck& names, const helpers::Fence& fence)
      : names_(names), fence_(fence) {}

  std::string Folder(const std::string& dir) {
    // Opened through the fence: a folder swapped for a link out of it is not walked.
    const helpers::Fence::Spot spot = fence_.Locate(dir);
    if (spot.kind == helpers::Fence::Spot::Kind::kMissing && spot.err == 0) {
      return "";  // gone: git finds nothing there either
    }
    if (spot.kind != helpers::Fence::Spot::Kind::kFolder || spot.err != 0) {
      return names_.Shown(dir) + " cannot be opened";
    }
    if (!seen_.insert(spot.real).second) return "";
    struct Level {
      base::fs::Fd fd;
      std::string path;
      std::vector<base::fs::DirEntry> entries;
      size_t next = 0;
    };
    std::vector<Level> stack;
    auto enter = [&](base::fs::Fd fd, std::string path) -> std::string {
      auto entries = base::fs::ReadDirAt(fd.get(), path);
      if (!entries) return names_.Shown(path) + " cannot be listed";
      entries_ += entries->size();
      if (entries_ > kMaxGitEntries) {
        return fmt::format("the git folders hold more than {} entries", kMaxGitEntries);
      }
      stack.push_back({std::move(fd), std::move(path), std::move(*entries), 0});
      return "";
    };
    base::fs::Fd top(::fcntl(spot.fd(), F_DUPFD_CLOEXEC, 0));
    if (top.get() < 0) return names_.Shown(dir) + " cannot be opened";
    if (auto why = enter(std::move(top), dir); !why.empty()) return why;
    std::vector<std::string> linked;
    while (!stack.empty()) {
      Level& level = stack.back();
      if (level.next == level.entries.size()) {
        stack.pop_back();
        continue;
      }
      const base::fs::DirEntry& e = level.entries[level.next++];
      const std::string path = level.path + "/" + e.name;
      switch (e.kind) {
        case base::fs::Kind::kRegular:
          break;
        case base::fs::Kind::kDirectory: {
          if (stack.size() > static_cast<size_t>(kMaxWalkDepth)) {
            return names_.Shown(path) + fmt::format(" is more than {} folders deep", kMaxWalkDepth);
          }
          base::fs::Fd fd(helpers::OpenFolderAt(level.fd.get(), e.name.c_str()));
          if (fd.get() < 0) return names_.Shown(path) + " cannot be opened";
          if (auto why = enter(std::move(fd), path); !why.empty()) return why;
          break;
        }
        case base::fs::Kind::kSymlink: {
          // Where it leads, as the fence finds it: never followed out of the fence.
          using Kind = helpers::Fence::Spot::Kind;
          const helpers::Fence::Spot to = fence_.Locate(path);
          if (to.kind == Kind::kMissing || to.kind == Kind::kFile) break;  // dangling, or a file
          if (to.kind == Kind::kOutside) {
            // Looked at where it leads, never opened: a file there is git's to read.
            const std::string k = host_kind_of(path);
            if (k.empty() || k == "file") break;
            if (k == "folder") return names_.Shown(path) + " links outside the scanned folder";
            return names_.Shown(path) + " is a link to a " + k;
          }
          if (to.kind == Kind::kFolder) {
            linked.push_back(path);
            break;
          }
          return names_.Shown(path) + " is a link to a " + special_kind(to.fd(), to.name);
        }
        default:
          return names_.Shown(path) + " is a " + special_kind(level.fd.get(), e.name) +
                 ", not a regular file";
      }
    }
    for (const auto& l : linked) {
      if (auto why = Folder(l); !why.empty()) return why;
    }
    return "";
  }

  // The object folders that `objects`/info/alternates names, each inside the fence and walked,
  // and theirs in turn (as deep as git follows them).
  std::string Alternates(const std::string& objects, int depth = 0) {
    const std::string file = objects + "/info/alternates";
    const helpers::Fence::Named named = fence_.Read(file, kGitConfigFileCap);
    if (!named.text) {
      // Absent (its kind was checked by the walk), or too large.
      if (!named.link) return "";
      return names_.Shown(file) + (named.link->Category == "outside_link"
                                       ? " links outside the scanned folder"
                                       : " is larger than 1 MiB");
    }
    if (depth >= kMaxAlternateDepth) return "";
    for (std::string_view line : strs::Split(*named.text, "\n")) {
      line = strs::TrimRight(line, "\r");
      if (line.empty() || line[0] == '#') continue;
      std::string alt(line);
      if (!base::filepath::IsAbs(alt)) alt = base::filepath::Join({objects, alt});
      alt = base::filepath::Clean(alt);
      const helpers::Fence::Spot at = fence_.Locate(alt);
      if (at.kind == helpers::Fence::Spot::Kind::kMissing && !fence_.Has(alt)) continue;
      if (at.kind == helpers::Fence::Spot::Kind::kOutside) {
        return names_.Shown(file) + " points outside the scanned folder (" + alt +
               "); scan that folder too";
      }
      if (auto why = Folder(alt); !why.empty()) return why;
      if (auto why = Alternates(alt, depth + 1); !why.empty()) return why;
    }
    return "";
  }

 private:
  static constexpr size_t kMaxGitEntries = 1000000;
  static constexpr int kMaxAlternateDepth = 5;  // as git itself
  const ConfigCheck& names_;
  const helpers::Fence& fence_;
  std::set<std::string> seen_;
  size_t entries_ = 0;
};

}  // namespace

std::string GitPreflight(const RuleContext& repo, const std::string& root) {
  const helpers::Fence fence = repo.FenceFor(root);
  ConfigCheck check(root, fence);
  const std::string dotgit = git_path(root);
  std::string gitdir = dotgit;
  using Kind = helpers::Fence::Spot::Kind;
  const helpers::Fence::Spot dot = fence.Locate(dotgit);
  if (dot.kind == Kind::kOutside) {
    return ".git points outside the scanned folder (" + gitdir + "); scan that folder too";
  }
  if (dot.kind == Kind::kMissing && !fence.Has(dotgit)) return ".git cannot be read";
  if (dot.kind == Kind::kFile && !dot.linked) {
    gitdir = linked_dir(fence, dotgit, root, true);
    if (gitdir.empty()) return ".git is a file that names no git folder";
  } else if (dot.kind == Kind::kSpecial && !dot.linked) {
    return ".git is a " + kind_of(fence, dotgit) + ", not a folder";
  }
  if (gitdir != dotgit && !fence.Inside(gitdir)) {
    return ".git points outside the scanned folder (" + gitdir + "); scan that folder too";
  }
  if (const std::string k = kind_of(fence, gitdir); k != "folder") {
    return check.Shown(gitdir) + (k.empty() ? " does not exist" : " is a " + k + ", not a folder");
  }
  const std::string head = base::filepath::Join({gitdir, "HEAD"});
  if (const std::string k = kind_of(fence, head); k != "file") {
    return k.empty() ? check.Shown(gitdir) + " has no HEAD file"
                     : check.Shown(head) + " is a " + k + ", not a regular file";
  }
  std::vector<std::string> configs = {base::filepath::Join({gitdir, "config"}),
                                      base::filepath::Join({gitdir, "config.worktree"})};
  std::vector<std::string> folders = {gitdir};  // the git folder, then the common one
  // A linked worktree's own folder names the repository's common folder.
  const std::string commondir = base::filepath::Join({gitdir, "commondir"});
  if (const std::string k = kind_of(fence, commondir); !k.empty()) {
    if (k != "file") return check.Shown(commondir) + " is a " + k + ", not a regular file";
    const std::string common = linked_dir(fence, commondir, gitdir, false);
    if (common.empty()) return check.Shown(commondir) + " names no folder";
    if (!fence.Inside(common)) {
      return check.Shown(commondir) + " points outside the scanned folder (" + common +
             "); scan that folder too";
    }
    configs.push_back(base::filepath::Join({common, "config"}));
    folders.push_back(common);
  }
  for (const auto& c : configs) {
    if (auto why = check.File(c); !why.empty()) return why;
  }
  // Every file git may read in the git folders: refs, packed-refs, logs, objects, packs and
  // their indexes, shallow, info/grafts, alternates.
  GitFolderWalk walk(check, fence);
  for (const auto& dir : folders) {
    if (auto why = walk.Folder(dir); !why.empty()) return why;
  }
  return walk.Alternates(folders.back() + "/objects");
}

}  // namespace rookhollow::scan
