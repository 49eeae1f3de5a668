// The git history rules: the reflog, backdated commits, commits that touch payload code, the
// files added with them and every file version of the history. They run git on the repository
// (through scan/git.h, never letting it run code) within the time the scan allows its git calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/exec.h"
#include "findings/finding.h"
#include "scan/git.h"
#include "scan/rule.h"

namespace rookhollow::scan {

// The shared deadline of one repository's git calls in CheckGitRepository, and the first
// failure among them.
struct GitBudget {
  std::string repo;
  std::chrono::steady_clock::time_point deadline;
  std::string failure;
  // What git ran on but could not read whole ("3 file versions over 1 MiB were not read").
  std::vector<std::string> notes;
  // The number of objects over historyLogCap, once asked.
  std::optional<int64_t> big;
  // The companions log ("%h|%ad|%s" lines), when the payload log already gave it whole.
  std::optional<std::string> companions;
};

// What the git history rules of a scan are given: the repository's context, the scan's
// cancellation and git time, what they learned of each repository's trees, and within
// CheckGitRepository the budget of the repository whose checks run.
struct GitRun {
  RuleContext Rules;
  // Once set, the running git call is killed and no further one starts. Null: never.
  const base::exec::Cancellation* Cancel = nullptr;
  // The git time of the scan; when unset, CheckGitRepository makes one for this scan alone.
  std::shared_ptr<GitTime>& Time;
  // Why the history logs must not diff the repository at a path ("" when they may), counted
  // once per path.
  std::map<std::string, std::string>& TreeBombs;
  std::optional<GitBudget> Budget = std::nullopt;

  // git for a rule: the output of the call; within CheckGitRepository the call is cut to the
  // budget left, a failure is recorded, and after one no further git call of that repository
  // runs (it gives "").
  // With `cut` given, output past the runner's cap is no failure: *cut says so instead.
  std::string rule_git(std::chrono::nanoseconds timeout, const std::string& repo,
                       const std::vector<std::string>& args, bool* cut = nullptr);
  // The time a git call of the budgeted repository may take: `timeout` cut to the time left to
  // the repository and to the scan; `limit` then says which limit cut it (" within the 2m0s
  // allowed per repository"), else it is empty.
  std::chrono::nanoseconds git_allowance(std::chrono::nanoseconds timeout,
                                         std::string& limit) const;
  // Records a note of the budgeted repository (nothing outside CheckGitRepository).
  void git_note(std::string note);
};

// A reflog with amends or forced updates, then commits backdated by more than seven days.
findings::Findings CheckGitHistory(GitRun& run, const std::string& root);
// Commits of all refs that add or remove a line matching history_payload_regex.
findings::Findings CheckHistoryPayloads(GitRun& run, const std::string& path);
// Files still present that a payload commit added (at most three commits reported).
findings::Findings CheckPayloadCompanions(GitRun& run, const std::string& path);
// With History on: every reachable file version carrying campaign markers.
findings::Findings CheckHistoryBlobs(GitRun& run, const std::string& root);
// The git rules of ScanRepo for a repository: the hooks of root/.git/hooks, then, when the
// repository's git files are safe to hand to git (GitPreflight) and the scan's git time is not
// used up, the settings as git reads them (ConfigFindings) and the four rules that run git,
// under one budget of gitRepoBudget (plus historyDeadline with History on); otherwise
// CheckGitConfig. When the checks are skipped, or a git call fails or times out, a WARNING
// git_unchecked finding "git checks could not run: ..." follows, so the repository is never
// reported clean by git's silence; when git ran but could not read everything, its title is
// "git checks incomplete: ..." with what was left out.
findings::Findings CheckGitRepository(GitRun& run, const std::string& root);

}  // namespace rookhollow::scan
