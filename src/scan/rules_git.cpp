// Git rules: hooks and risky settings of .git/config, the reflog, backdated commits, commits
// that touch payload code and the files added together with them.
#include "scan/rules_git.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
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
#include "scan/rules_history.h"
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

std::vector<std::string_view> lines(std::string_view text) {
  text = strs::TrimSpace(text);
  if (text.empty()) return {};
  return strs::Split(text, "\n");
}

bool decimal(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string ymd(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return "";
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// (short hash, date, subject) of a "%h|%ad|%s" line; false without three parts.
bool commit_line(std::string_view line, std::vector<std::string_view>& parts) {
  parts = strs::SplitN(line, "|", 3);
  return parts.size() == 3;
}

std::string git_path(const std::string& repo) { return base::filepath::Join({repo, ".git"}); }

std::string size_text(int64_t n) {
  if (n % kMiB == 0) return fmt::format("{} MiB", n / kMiB);
  if (n % 1024 == 0) return fmt::format("{} KiB", n / 1024);
  return fmt::format("{} bytes", n);
}

}  // namespace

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
  for (std::string_view line : lines(out.err)) {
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
  auto info = base::fs::Lstat(dotgit);
  if (!info || info->kind != base::fs::Kind::kDirectory) return {};
  const std::string path = base::filepath::Join({dotgit, "config"});
  auto named = repo.FenceFor(root).Read(path, kGitConfigFileCap);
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

namespace {

// The settings git reads for the budgeted repository at root (its config, config.worktree, the
// common folder's config and every file they include, as git reads them), asked of git; none
// when git is absent or the call failed.
std::optional<std::vector<cfgEntry>> effective_git_config(GitRun& run, const std::string& root) {
  if (git_program().empty()) return std::nullopt;
  const std::string list = run.rule_git(
      std::chrono::seconds(15), root, {"config", "--list", "--show-origin", "--show-scope", "-z"});
  if (!run.Budget || !run.Budget->failure.empty()) return std::nullopt;
  return parse_config_list(list, root);
}

}  // namespace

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

// --- hooks and history ---

Findings CheckGitHooks(const RuleContext& repo, const std::string& root) {
  Findings out = GitHooks(repo, root);
  Findings cfg = CheckGitConfig(repo, root);
  out.insert(out.end(), cfg.begin(), cfg.end());
  return out;
}

Findings CheckGitHistory(GitRun& run, const std::string& root) {
  using std::chrono::seconds;
  Findings out;
  const std::string name = base::filepath::Base(root);

  const std::string reflog =
      strs::AsciiLower(run.rule_git(seconds(15), root, {"reflog", "--all", "-40"}));
  // Only git's own records count, never a commit subject that holds the word ("enforce"): a line
  // is "<hash> <ref>@{n}: <action>: <message>", an amend's action is "commit (amend)" and a
  // forced update is a fetch or pull whose whole message is "forced-update".
  int amends = 0, forces = 0;
  for (std::string_view line : lines(reflog)) {
    const size_t sel = line.find(": ");
    if (sel == std::string_view::npos) continue;
    const std::string_view subject = line.substr(sel + 2);
    const size_t colon = subject.find(": ");
    const std::string_view action = subject.substr(0, colon);
    const std::string_view message =
        colon == std::string_view::npos ? std::string_view() : subject.substr(colon + 2);
    if (action.ends_with("(amend)")) ++amends;
    if ((action.starts_with("fetch") || action.starts_with("pull")) &&
        strs::TrimSpace(message) == "forced-update")
      ++forces;
  }
  if (amends > 2 || forces >= 1) {
    out.push_back(findings::Make(Finding{
        .Severity = Severity::kWarning,
        .Category = "git_tampering",
        .Title =
            fmt::format("Suspicious reflog in {} ({} amends, {} force refs)", name, amends, forces),
        .Path = git_path(root),
        .Details = "PolinRider amends commits in place and force-pushes.",
        .Remediation = "git -C " + root + " reflog --all -40   # look for commits you didn't make",
    }));
  }

  // HEAD with --ignore-missing: a repository without commits yet is no failure.
  const std::string log =
      run.rule_git(seconds(15), root,
                   {"log", "-30", "--format=%H|%at|%ct|%s", "--ignore-missing", "HEAD", "--"});
  std::vector<std::string> backdated;
  for (std::string_view line : lines(log)) {
    auto parts = strs::SplitN(line, "|", 4);
    if (parts.size() < 4) continue;
    int64_t at = 0, ct = 0;
    if (!decimal(parts[1], at) || !decimal(parts[2], ct) || parts[0].size() < 10) continue;
    if (ct >= at || at - ct <= 604800) continue;
    backdated.push_back(fmt::format("{} committer date {} is before author date {}",
                                    parts[0].substr(0, 10), ymd(ct), ymd(at)));
  }
  if (!backdated.empty()) {
    std::vector<std::string> shown(backdated.begin(),
                                   backdated.begin() + std::min<size_t>(5, backdated.size()));
    std::string details = strs::Join(shown, "\n");
    if (backdated.size() >= 6) details += "\n...";
    details += "\nPolinRider sets GIT_COMMITTER_DATE to hide when the backdoor was really pushed.";
    out.push_back(findings::Make(Finding{
        .Severity = Severity::kHigh,
        .Category = "forged_timestamp",
        .Title = "Backdated commits in " + name,
        .Path = git_path(root),
        .Details = std::move(details),
        .Remediation = "git -C " + root +
                       " log --format='%h %ad %cd %s' --date=iso   # compare author vs committer "
                       "dates",
    }));
  }
  return out;
}

std::vector<std::string> HistoryPayloadLogArgs(const std::string& regex) {
  return {"log", "--no-textconv", "--no-ext-diff",      "--all",       "-n", "1000", "--text", "-E",
          "-G",  regex,           "--format=%h|%ad|%s", "--date=short"};
}

Findings HistoryPayloadFindings(std::string_view log, const std::string& path) {
  std::vector<std::string> list;
  size_t commits = 0;
  std::vector<std::string_view> parts;
  for (std::string_view line : lines(log)) {
    if (!commit_line(line, parts)) continue;
    ++commits;
    if (commits <= 10) {
      list.push_back(std::string(parts[0]) + " " + std::string(parts[1]) + " " +
                     std::string(strs::CutBytes(parts[2], 60)));
    } else if (commits == 11) {
      list.push_back("...");
    }
  }
  if (commits == 0) return {};
  std::string name = base::filepath::Base(path);
  if (name == "repo.git") name = "this repository's";
  return {findings::Make(Finding{
      .Severity = Severity::kWarning,
      .Category = "history_payload",
      .Title =
          fmt::format("{} commit(s) in {} history touch PolinRider payload code", commits, name),
      .Path = git_path(path),
      .Details = strs::Join(list, "\n") +
                 "\nCheck each one: commit messages are often decoys that add the loader rather "
                 "than remove it.",
      .Remediation = "git -C " + path +
                     " show --stat <commit>   # then audit every branch that "
                     "contains it",
  })};
}

namespace {

// A history log's arguments for the repository at `path`: as given when it holds no object over
// historyLogCap; otherwise without --text and with git's big-file threshold at the cap, so that
// git never reads such a blob whole (it and binary files are passed over, which a note says).
std::vector<std::string> bounded_log(GitRun& run, const std::string& path,
                                     std::vector<std::string> args) {
  std::optional<int64_t>* known =
      run.Budget && run.Budget->repo == path ? &run.Budget->big : nullptr;
  int64_t big = 0;
  if (known && known->has_value()) {
    big = **known;
  } else {
    const std::string sizes = run.rule_git(
        std::chrono::seconds(60), path,
        {"cat-file", "--batch-all-objects", "--batch-check=%(objectsize)", "--unordered"});
    for (std::string_view line : lines(sizes)) {
      int64_t size = 0;
      if (decimal(strs::TrimSpace(line), size) && size > historyLogCap) ++big;
    }
    if (known) {
      *known = big;
      if (big > 0) {
        run.git_note(fmt::format(
            "{} object{} over {} in the repository {} not searched for payload "
            "code, nor were binary files",
            big, big == 1 ? "" : "s", size_text(historyLogCap), big == 1 ? "was" : "were"));
      }
    }
  }
  if (big == 0) return args;
  // Git then takes larger blobs for binary without reading them, and a search without --text
  // passes binary files over.
  std::erase(args, std::string("--text"));
  args.insert(args.begin(), {"-c", fmt::format("core.bigFileThreshold={}", historyLogCap)});
  return args;
}

}  // namespace

std::string TreeBombReason(const TreeCount& n) {
  if (n.unlisted) return "";
  if (!n.error.empty()) {
    return "the trees of its history could not be counted (" + n.error +
           "), so commits were not searched for payload code";
  }
  if (n.paths <= kMaxTreePaths) return "";
  return fmt::format(
      "a commit's tree holds more than {} paths (few objects can name one folder many times "
      "over), so commits were not searched for payload code",
      kMaxTreePaths);
}

namespace {

// Why the history logs must not diff the repository at `path` (a commit's tree past
// kMaxTreePaths, or trees that could not be counted), or ""; counted once per path.
std::string tree_bomb(GitRun& run, const std::string& path) {
  if (auto it = run.TreeBombs.find(path); it != run.TreeBombs.end()) return it->second;
  std::string why;
  if (run.Budget && run.Budget->repo == path && !run.Budget->failure.empty()) return "";
  std::string limit;
  const auto allowed = run.git_allowance(std::chrono::seconds(60), limit);
  if (allowed > std::chrono::nanoseconds::zero() && !git_program().empty()) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const TreeCount n = CountTrees(path, {"--all"}, kMaxTreePaths, 0, start + allowed, run.Cancel);
    if (run.Time && run.Budget) run.Time->Spend(Clock::now() - start);
    why = TreeBombReason(n);
  }
  run.TreeBombs[path] = why;
  return why;
}

// A history log that does not run on `path` for `why`: a note of the budgeted repository, or
// outside CheckGitRepository a git_unchecked finding.
Findings log_skipped(GitRun& run, const std::string& path, const std::string& why) {
  if (run.Budget && run.Budget->repo == path) {
    if (std::find(run.Budget->notes.begin(), run.Budget->notes.end(), why) ==
        run.Budget->notes.end()) {
      run.git_note(why);
    }
    return {};
  }
  return {git_unchecked_finding(path, "git checks incomplete: " + why)};
}

// The payload_companions findings of the companions log of the repository at `path`.
Findings companion_findings(GitRun& run, const std::string& path, std::string_view log);

}  // namespace

namespace {

constexpr int kPayloadCommits = 1000, kCompanionCommits = 200;

// The payload log and the companions log out of one run of the payload log that names, after
// each commit's "\x01%h|%ad|%s" line, the status of every file whose change matched: a commit
// with an added one is a companions commit. Nothing of the companions log when the run was
// stopped by its -n and listed fewer than its own -n of them (later commits might count).
struct PayloadLogs {
  std::string payloads;
  std::optional<std::string> companions;
};

PayloadLogs split_payload_log(std::string_view log) {
  PayloadLogs out;
  std::string companions;
  int commits = 0, added = 0;
  bool counted = true;  // the current commit is already a companions commit (or there is none)
  std::string_view commit;
  for (std::string_view line : strs::Split(log, "\n")) {
    if (line.starts_with('\x01')) {
      commit = line.substr(1);
      out.payloads.append(commit).push_back('\n');
      ++commits;
      counted = false;
    } else if (!counted && line.starts_with("A\t")) {
      counted = true;
      if (added++ < kCompanionCommits) companions.append(commit).push_back('\n');
    }
  }
  if (commits < kPayloadCommits || added >= kCompanionCommits) {
    out.companions = std::move(companions);
  }
  return out;
}

}  // namespace

Findings CheckHistoryPayloads(GitRun& run, const std::string& path) {
  const iocs::IOCs& x = run.Rules.I;
  if (x.HistoryPayloadRegex.empty()) return {};
  if (auto why = tree_bomb(run, path); !why.empty()) return log_skipped(run, path, why);
  std::vector<std::string> args = HistoryPayloadLogArgs(x.HistoryPayloadRegex);
  if (!run.Budget || run.Budget->repo != path) {
    return HistoryPayloadFindings(
        run.rule_git(std::chrono::seconds(60), path, bounded_log(run, path, args)), path);
  }
  // Within the repository's checks the same log also finds the companions commits, so that
  // the history is diffed once.
  std::replace(args.begin(), args.end(), std::string("--format=%h|%ad|%s"),
               std::string("--format=%x01%h|%ad|%s"));
  args.push_back("--name-status");
  bool cut = false;
  const std::string log =
      run.rule_git(std::chrono::seconds(60), path, bounded_log(run, path, args), &cut);
  if (cut) {  // the file names took too much room: the payload log alone
    return HistoryPayloadFindings(
        run.rule_git(std::chrono::seconds(60), path,
                     bounded_log(run, path, HistoryPayloadLogArgs(x.HistoryPayloadRegex))),
        path);
  }
  PayloadLogs logs = split_payload_log(log);
  if (run.Budget->failure.empty()) run.Budget->companions = std::move(logs.companions);
  return HistoryPayloadFindings(logs.payloads, path);
}

Findings CheckPayloadCompanions(GitRun& run, const std::string& path) {
  const iocs::IOCs& x = run.Rules.I;
  if (x.HistoryPayloadRegex.empty()) return {};
  if (auto why = tree_bomb(run, path); !why.empty()) return log_skipped(run, path, why);
  if (run.Budget && run.Budget->repo == path && run.Budget->companions) {
    return companion_findings(run, path, *run.Budget->companions);
  }
  return companion_findings(
      run, path,
      run.rule_git(
          std::chrono::seconds(60), path,
          bounded_log(run, path,
                      {"log", "--no-textconv", "--no-ext-diff", "--all", "-n",
                       std::to_string(kCompanionCommits), "--diff-filter=A", "--text", "-E", "-G",
                       x.HistoryPayloadRegex, "--format=%h|%ad|%s", "--date=short"})));
}

namespace {

Findings companion_findings(GitRun& run, const std::string& path, std::string_view log) {
  Findings out;
  std::set<std::string> handled;
  std::vector<std::string_view> parts;
  for (std::string_view line : lines(log)) {
    if (out.size() >= 3) break;
    if (!commit_line(line, parts)) continue;
    const std::string hash(parts[0]);
    if (!handled.insert(hash).second) continue;
    if (hash.empty() || hash[0] == '-') continue;  // never an option to git

    const std::string shown = run.rule_git(std::chrono::seconds(30), path,
                                           {"show", "--no-textconv", "--no-ext-diff",
                                            "--format=", "--name-only", "--diff-filter=A", hash});
    std::vector<std::string> kept;
    bool allowed = false;
    for (std::string_view raw : lines(shown)) {
      const std::string rel(strs::TrimSpace(raw));
      if (rel.empty()) continue;
      const std::string full = base::filepath::Join({path, rel});
      if (!base::fs::Exists(full) || base::fs::IsDir(full)) continue;
      if (helpers::IsAllowlisted(full, run.Rules.I)) {
        allowed = true;
        break;
      }
      kept.push_back(rel);
    }
    if (allowed || kept.empty()) continue;

    std::map<std::string, int> per_dir;
    for (const auto& rel : kept) {
      const size_t slash = rel.rfind('/');
      ++per_dir[slash == std::string::npos ? "." : rel.substr(0, slash)];
    }
    std::vector<std::string> file_lines;
    for (size_t i = 0; i < kept.size() && i < 25; ++i) file_lines.push_back("  " + kept[i]);
    if (kept.size() > 25) file_lines.push_back(fmt::format("... and {} more", kept.size() - 25));
    std::vector<std::string> dirs;
    for (const auto& [dir, n] : per_dir)
      if (n >= 3 && dir != ".") dirs.push_back(dir + "/");
    std::sort(dirs.begin(), dirs.end());
    std::string remediation =
        dirs.empty() ? "Review each file; delete the ones you did not add."
                     : "If these folders were not yours, delete them: " + strs::Join(dirs, " ") +
                           "\n  Then review the remaining files.";
    out.push_back(findings::Make(Finding{
        .Severity = Severity::kWarning,
        .Category = "payload_companions",
        .Title = fmt::format(
            "{} file(s) still present were added by commit {} together with PolinRider payload",
            kept.size(), hash),
        .Path = git_path(path),
        .Details = fmt::format("Commit {} ({}) {} added:\n{}\nPolinRider amends your latest "
                               "commit, so some of these may be yours.",
                               hash, parts[1], base::Quote(strs::CutBytes(parts[2], 50)),
                               strs::Join(file_lines, "\n")),
        .Remediation = std::move(remediation),
    }));
  }
  return out;
}

}  // namespace

// --- the git checks of one repository ---

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kGitLinkFileCap = 4096;  // a .git file or a commondir file
constexpr int kMaxIncludeDepth = 10;       // as git itself
constexpr size_t kMaxIncludes = 100;

// What a path is, following a link at its end: "" when nothing is there (or it cannot be
// looked at), else "file", "folder", "FIFO", "socket" or "device".
std::string kind_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  if (S_ISREG(st.st_mode)) return "file";
  if (S_ISDIR(st.st_mode)) return "folder";
  if (S_ISFIFO(st.st_mode)) return "FIFO";
  if (S_ISSOCK(st.st_mode)) return "socket";
  return "device";
}

// The folder named by a ".git" or "commondir" file: "gitdir: <path>" or the bare path, relative
// to `base`; "" when the file cannot be read or names nothing.
std::string linked_dir(const std::string& file, const std::string& base, bool gitfile) {
  auto text = base::fs::ReadCapped(file, kGitLinkFileCap);
  if (!text || text->truncated) return "";
  std::string_view v = strs::TrimSpace(text->data);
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

// Walks the configuration files git would read for the repository, stopping at the first one
// that is not a regular file.
class ConfigCheck {
 public:
  explicit ConfigCheck(std::string root) : root_(std::move(root)) {}

  // The reason the file at `path` (absent is fine) or one it includes is unsafe, or "".
  std::string File(const std::string& path, int depth = 0) {
    if (!seen_.insert(path).second) return "";
    if (seen_.size() > kMaxIncludes) return "the configuration includes more than 100 files";
    const std::string kind = kind_of(path);
    if (kind.empty()) return "";
    if (kind != "file") return Shown(path) + " is a " + kind + ", not a regular file";
    auto text = base::fs::ReadCapped(path, kGitConfigFileCap);
    if (!text) return Shown(path) + " cannot be read";
    if (text->truncated) return Shown(path) + " is larger than 1 MiB";
    if (depth >= kMaxIncludeDepth) return "";  // git refuses to go deeper itself
    for (const auto& e : parse_git_config(text->data)) {
      const bool include =
          e.key == "include.path" || (e.key.starts_with("includeif.") && e.key.ends_with(".path"));
      if (!include || e.value.empty()) continue;
      std::string target = expand_user(e.value);
      if (target.empty()) continue;  // git cannot expand it either, and fails
      if (!base::filepath::IsAbs(target)) {
        target = base::filepath::Join({base::filepath::Dir(path), target});
      }
      target = base::filepath::Clean(target);
      const std::string what = kind_of(target);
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
  std::set<std::string> seen_;
};

// What an entry of a folder listing is, for a reason text: "FIFO", "socket" or "device".
std::string special_kind(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "device";
  if (S_ISFIFO(st.st_mode)) return "FIFO";
  if (S_ISSOCK(st.st_mode)) return "socket";
  return "device";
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
    auto real = base::fs::RealPath(dir);
    if (!real) return "";  // gone: git finds nothing there either
    if (!seen_.insert(*real).second) return "";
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
    base::fs::Fd top(::open(real->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
          base::fs::Fd fd(::openat(level.fd.get(), e.name.c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
          if (fd.get() < 0) return names_.Shown(path) + " cannot be opened";
          if (auto why = enter(std::move(fd), path); !why.empty()) return why;
          break;
        }
        case base::fs::Kind::kSymlink: {
          struct stat st {};
          if (::fstatat(level.fd.get(), e.name.c_str(), &st, 0) != 0) break;  // dangling
          if (S_ISREG(st.st_mode)) break;
          if (S_ISDIR(st.st_mode)) {
            if (!fence_.Inside(path)) {
              return names_.Shown(path) + " links outside the scanned folder";
            }
            linked.push_back(path);
            break;
          }
          return names_.Shown(path) + " is a link to a " +
                 (S_ISFIFO(st.st_mode)   ? "FIFO"
                  : S_ISSOCK(st.st_mode) ? "socket"
                                         : "device");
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
    auto text = base::fs::ReadCapped(file, kGitConfigFileCap);
    if (!text) return "";  // absent (its kind was checked by the walk)
    if (text->truncated) return names_.Shown(file) + " is larger than 1 MiB";
    if (depth >= kMaxAlternateDepth) return "";
    for (std::string_view line : strs::Split(text->data, "\n")) {
      line = strs::TrimRight(line, "\r");
      if (line.empty() || line[0] == '#') continue;
      std::string alt(line);
      if (!base::filepath::IsAbs(alt)) alt = base::filepath::Join({objects, alt});
      alt = base::filepath::Clean(alt);
      if (!base::fs::Exists(alt)) continue;
      if (!fence_.Inside(alt)) {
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
  ConfigCheck check(root);
  const helpers::Fence fence = repo.FenceFor(root);
  const std::string dotgit = git_path(root);
  std::string gitdir = dotgit;
  auto info = base::fs::Lstat(dotgit);
  if (!info) return ".git cannot be read";
  if (info->kind == base::fs::Kind::kRegular) {
    gitdir = linked_dir(dotgit, root, true);
    if (gitdir.empty()) return ".git is a file that names no git folder";
  } else if (info->kind != base::fs::Kind::kDirectory && info->kind != base::fs::Kind::kSymlink) {
    return ".git is a " + kind_of(dotgit) + ", not a folder";
  }
  if (gitdir != dotgit || info->kind == base::fs::Kind::kSymlink) {
    if (!fence.Inside(gitdir)) {
      return ".git points outside the scanned folder (" + gitdir + "); scan that folder too";
    }
  }
  if (const std::string k = kind_of(gitdir); k != "folder") {
    return check.Shown(gitdir) + (k.empty() ? " does not exist" : " is a " + k + ", not a folder");
  }
  const std::string head = base::filepath::Join({gitdir, "HEAD"});
  if (const std::string k = kind_of(head); k != "file") {
    return k.empty() ? check.Shown(gitdir) + " has no HEAD file"
                     : check.Shown(head) + " is a " + k + ", not a regular file";
  }
  std::vector<std::string> configs = {base::filepath::Join({gitdir, "config"}),
                                      base::filepath::Join({gitdir, "config.worktree"})};
  std::vector<std::string> folders = {gitdir};  // the git folder, then the common one
  // A linked worktree's own folder names the repository's common folder.
  const std::string commondir = base::filepath::Join({gitdir, "commondir"});
  if (const std::string k = kind_of(commondir); !k.empty()) {
    if (k != "file") return check.Shown(commondir) + " is a " + k + ", not a regular file";
    const std::string common = linked_dir(commondir, gitdir, false);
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

std::shared_ptr<GitTime> NewGitTime(bool history) {
  return std::make_shared<GitTime>(history ? gitScanBudget + gitHistoryScanBudget : gitScanBudget);
}

std::chrono::nanoseconds GitRun::git_allowance(std::chrono::nanoseconds timeout,
                                               std::string& limit) const {
  using std::chrono::nanoseconds;
  limit.clear();
  if (!Budget) return timeout;
  const auto repo_left = std::chrono::duration_cast<nanoseconds>(Budget->deadline - Clock::now());
  const nanoseconds scan_left = Time ? Time->Left() : nanoseconds::max();
  nanoseconds allowed = timeout;
  if (repo_left < allowed) {
    allowed = repo_left;
    limit =
        " within the " + base::timefmt::DurationString(gitRepoBudget) + " allowed per repository";
  }
  if (scan_left < allowed) {
    allowed = scan_left;
    limit = " within the " + base::timefmt::DurationString(Time->Total()) +
            " of git time allowed per scan";
  }
  return allowed;
}

void GitRun::git_note(std::string note) {
  if (Budget && !note.empty()) Budget->notes.push_back(std::move(note));
}

std::string GitRun::rule_git(std::chrono::nanoseconds timeout, const std::string& repo,
                             const std::vector<std::string>& args, bool* cut) {
  if (!Budget || Budget->repo != repo) return git(timeout, repo, args, Cancel);
  GitBudget& b = *Budget;
  if (!b.failure.empty() || git_program().empty()) return "";
  std::string limit;
  const auto allowed = git_allowance(timeout, limit);
  if (allowed <= std::chrono::nanoseconds::zero()) {
    b.failure = "git " + git_command_name(args) + " could not start" + limit;
    return "";
  }
  const auto start = Clock::now();
  auto out = run_git(allowed, repo, args, GitScope::kRepo, Cancel);
  if (Time) Time->Spend(Clock::now() - start);
  if (cut) *cut = out.cut && !out.timed_out;
  b.failure = out.timed_out && !limit.empty()
                  ? "git " + git_command_name(args) + " did not finish" + limit
              : cut && *cut ? ""
                            : git_failure(out, args, timeout);
  return std::move(out.out);
}

Findings CheckGitRepository(GitRun& run, const std::string& root) {
  const RuleContext& rules = run.Rules;
  Findings out = GitHooks(rules, root);
  std::string why = GitPreflight(rules, root);
  std::vector<std::string> notes;
  if (!run.Time) run.Time = NewGitTime(rules.History);
  // Without git nothing of the history is read: the repository is not reported clean.
  if (why.empty() && git_program().empty()) why = "git is not installed or not on PATH";
  if (why.empty() && run.Time->Left() <= std::chrono::nanoseconds::zero() &&
      !git_program().empty()) {
    why = "the " + base::timefmt::DurationString(run.Time->Total()) +
          " of git time allowed per scan was used up before this repository";
  }
  if (why.empty()) {
    const auto budget = rules.History ? gitRepoBudget + historyDeadline : gitRepoBudget;
    run.Budget = GitBudget{root, Clock::now() + budget, {}, {}, {}, {}};
    // The settings as git reads them; our own reading of .git/config when git cannot tell.
    auto settings = effective_git_config(run, root);
    Findings cfg = settings ? ConfigFindings(rules, root, *settings, git_path(root) + "/config")
                            : CheckGitConfig(rules, root);
    out.insert(out.end(), cfg.begin(), cfg.end());
    using Rule = Findings (*)(GitRun&, const std::string&);
    for (Rule rule :
         {&CheckGitHistory, &CheckHistoryPayloads, &CheckHistoryBlobs, &CheckPayloadCompanions}) {
      Findings more = rule(run, root);
      out.insert(out.end(), more.begin(), more.end());
    }
    why = std::move(run.Budget->failure);
    notes = std::move(run.Budget->notes);
    run.Budget.reset();
  } else {
    Findings cfg = CheckGitConfig(rules, root);
    out.insert(out.end(), cfg.begin(), cfg.end());
  }
  if (why.empty() && notes.empty()) return out;
  std::string title = why.empty() ? "git checks incomplete: " : "git checks could not run: " + why;
  if (!notes.empty()) title += (why.empty() ? "" : "; ") + strs::Join(notes, "; ");
  out.push_back(git_unchecked_finding(root, std::move(title)));
  return out;
}

findings::FindingPtr git_unchecked_finding(const std::string& root, std::string title) {
  return findings::Make(Finding{
      .Severity = Severity::kWarning,
      .Category = "git_unchecked",
      .Title = std::move(title),
      .Path = git_path(root),
      .Details = "Some or all of the checks that ask git about this repository's history (reflog, "
                 "backdated commits, payload commits) were not done, so it is not reported clean.",
      .Remediation = "Look at " + git_path(root) +
                     " before you run git in this folder (a .git made to stall git or to run "
                     "commands is a sign of tampering), then scan it again.",
  });
}

}  // namespace rookhollow::scan
