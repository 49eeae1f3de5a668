// The git history rules that read git's logs: the reflog, backdated commits, commits that touch
// payload code and the files added together with them, and the git checks of one repository
// within its budget (the object scan of the history is rules_history.cpp).
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "helpers/helpers.h"
#include "helpers/payload.h"
#include "scan/git.h"
#include "scan/repo.h"
#include "scan/rules_git.h"
#include "scan/rules_history.h"
#include "scan/rules_hooks.h"

namespace rookhollow::scan {

namespace strs = base::strings;
using findings::Finding;
using findings::Findings;
using findings::Severity;

namespace {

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

std::string size_text(int64_t n) {
  if (n % kMiB == 0) return fmt::format("{} MiB", n / kMiB);
  if (n % 1024 == 0) return fmt::format("{} KiB", n / 1024);
  return fmt::format("{} bytes", n);
}

using Clock = std::chrono::steady_clock;

}  // namespace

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
  for (std::string_view line : output_lines(reflog)) {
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
  for (std::string_view line : output_lines(log)) {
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
  for (std::string_view line : output_lines(log)) {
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
    for (std::string_view line : output_lines(sizes)) {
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
  const helpers::Fence fence = run.Rules.FenceFor(path);
  for (std::string_view line : output_lines(log)) {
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
    for (std::string_view raw : output_lines(shown)) {
      const std::string rel(strs::TrimSpace(raw));
      if (rel.empty()) continue;
      const std::string full = base::filepath::Join({path, rel});
      using Kind = helpers::Fence::Spot::Kind;
      const helpers::Fence::Spot spot = fence.Locate(full);
      if (spot.kind == Kind::kFolder || (spot.kind == Kind::kMissing && !fence.Has(full))) continue;
      if (helpers::IsAllowlistedAt(spot, full, run.Rules.I)) {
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
