// Git for the repository rules: a runner that never lets the scanned repository run code, the
// git configuration parser and the helpers of the history blob scan.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/exec.h"
#include "base/filepath.h"
#include "findings/finding.h"

namespace rookhollow::scan {

// The git program on PATH as an absolute path; empty when there is none.
std::string git_program();

// The git folder of the repository at `repo`: repo/.git.
inline std::string git_path(const std::string& repo) {
  return base::filepath::Join({repo, ".git"});
}
// The lines of git's output with blanks trimmed at either end; none when it is blank.
std::vector<std::string_view> output_lines(std::string_view text);

// Where git may find the repository of a call.
enum class GitScope {
  // In the folder given only: never in a folder above it (GIT_CEILING_DIRECTORIES is the
  // folder's parent), and none of the inherited GIT_DIR, GIT_WORK_TREE or GIT_INDEX_FILE.
  kRepo,
  // In the folder given or above it, with GIT_DIR, GIT_WORK_TREE and GIT_INDEX_FILE kept as git
  // hands them to a hook (check-staged runs as the pre-commit hook).
  kHook,
};

// The command that runs git on `repo` with `args`: the hardened invocation of base::git (no
// hook, monitor, pager, helper, transport or lazy fetch of the repository's choosing), "-C"
// repo, then `args`, in the C locale for GitScope::kRepo. Commands that diff also take
// --no-textconv and --no-ext-diff from their callers.
base::exec::Command git_command(const std::string& repo, const std::vector<std::string>& args,
                                GitScope scope = GitScope::kRepo);

// Runs git on `repo` with `args` under `timeout`, with the settings and environment above; a
// set `cancel` kills it at once. Code 127 and started false when git is absent or cannot start.
// Standard output past `output_cap` bytes is dropped (Output::cut).
base::exec::Output run_git(std::chrono::nanoseconds timeout, const std::string& repo,
                           const std::vector<std::string>& args, GitScope scope = GitScope::kRepo,
                           const base::exec::Cancellation* cancel = nullptr,
                           std::optional<std::string> input = std::nullopt,
                           size_t output_cap = base::exec::kOutputCap);

// run_git's standard output, partial at the deadline, empty when git is absent or cannot start.
// Standard error and the exit status are ignored.
std::string git(std::chrono::nanoseconds timeout, const std::string& repo,
                const std::vector<std::string>& args,
                const base::exec::Cancellation* cancel = nullptr);

// The git command of an argument list: its first argument that is no option (the options
// before it, such as "-c" and its value, are passed over).
std::string git_command_name(const std::vector<std::string>& args);

// Why a finished call counts as failed ("" when it does not): a time-out ("git log timed out
// after 15s"), a start failure, an ending by a signal, output past the runner's cap ("git log
// printed more than 4 MiB"), or a non-zero exit with git's error output, every line of it
// joined by " | " and cut at 4 KiB ("git log failed: bad config line 1 in file .git/config").
std::string git_failure(const base::exec::Output& out, const std::vector<std::string>& args,
                        std::chrono::nanoseconds timeout);

// The budget of the git calls of one repository's rules in a scan (tests shorten it); with the
// history blob scan on, its deadline (below) is added to it.
inline std::chrono::nanoseconds gitRepoBudget = std::chrono::seconds(120);

// The git time of one scan or guard pass, shared by all of its repositories: the time spent in
// git calls adds up, and once the total is used up no further git call of the pass runs. Safe to
// share between threads.
class GitTime {
 public:
  explicit GitTime(std::chrono::nanoseconds total) : total_(total) {}
  std::chrono::nanoseconds Total() const { return total_; }
  std::chrono::nanoseconds Left() const {
    return total_ - std::chrono::nanoseconds(spent_.load(std::memory_order_relaxed));
  }
  void Spend(std::chrono::nanoseconds d) { spent_.fetch_add(d.count(), std::memory_order_relaxed); }

 private:
  std::chrono::nanoseconds total_;
  std::atomic<int64_t> spent_{0};
};

// The git time of one scan or guard pass: 15 minutes, and one hour more with the history blob
// scan on (tests shorten them).
inline std::chrono::nanoseconds gitScanBudget = std::chrono::minutes(15);
inline std::chrono::nanoseconds gitHistoryScanBudget = std::chrono::minutes(60);
std::shared_ptr<GitTime> NewGitTime(bool history);

// The most paths one commit's tree may expand to before git is asked to diff or check it out:
// a tree that names one folder ten times, seven levels deep, is ten objects and 10^7 paths.
inline constexpr int64_t kMaxTreePaths = 100000;
// The most bytes of file content a checked-out tree may expand to.
inline constexpr int64_t kMaxTreeBytes = int64_t{1} << 30;

// What the root trees of some commits expand to, every file counted once for each path it is
// met under (files, links and submodule entries).
struct TreeCount {
  int64_t paths = 0;      // of the largest tree, saturating just past the cap
  int64_t bytes = 0;      // of the largest tree by content (when asked), saturating past the cap
  std::string error;      // why the trees could not be counted ("" when they were)
  bool unlisted = false;  // git could not list the commits at all (not a repository, a failure)
};

// Counts the root trees of the commits `git log <revs>` lists in the repository at `repo`
// (each distinct folder listing is read once, through one cat-file process), stopping as soon
// as a tree is past `path_cap` paths (or `byte_cap` bytes, when it is above 0) or `deadline`
// or `cancel` ends it.
TreeCount CountTrees(const std::string& repo, const std::vector<std::string>& revs,
                     int64_t path_cap, int64_t byte_cap,
                     std::chrono::steady_clock::time_point deadline,
                     const base::exec::Cancellation* cancel = nullptr);

namespace testing {
// Called for each object the history readers take from git (blob reading and tree counting),
// on the reading thread; a test makes it throw as an allocation that fails there would.
inline std::function<void()> OnHistoryObject;
}  // namespace testing

// Why a count of a repository's history forbids diffing it ("" when it does not): the trees
// could not be counted, or a commit's tree is past kMaxTreePaths. Commits git could not list
// are no reason: the log that would diff them fails the same way and says so itself.
std::string TreeBombReason(const TreeCount& n);

// The WARNING git_unchecked finding of the repository at root with `title`: git's checks of it
// were not done whole, so it is not reported clean.
findings::FindingPtr git_unchecked_finding(const std::string& root, std::string title);

// One setting of a git configuration file.
struct cfgEntry {
  std::string key;          // section (lower-cased), subsection as written, name (lower-cased)
  std::string value;        // trimmed, double quotes at either end removed
  std::string origin = {};  // the file it was read from, when git said so
  bool operator==(const cfgEntry&) const = default;
};

// The repository's own settings (scopes local and worktree, the files they include among them)
// from `git config --list --show-origin --show-scope -z`, origins made absolute against `root`.
std::vector<cfgEntry> parse_config_list(std::string_view list, const std::string& root);

// The settings of a git configuration file in file order; unparsable lines are skipped.
std::vector<cfgEntry> parse_git_config(std::string_view text);

struct ExecKey {
  bool runs = false;       // the key makes git run a command
  bool bang_only = false;  // only a value beginning with "!" runs one
};
ExecKey exec_key(std::string_view key);

// Blobs over this size are never read whole by the history logs of the git rules (tests lower
// it).
inline int64_t historyLogCap = 8 * 1024 * 1024;

// The one deadline of the history blob scan for both git processes (tests shorten it).
inline std::chrono::nanoseconds historyDeadline = std::chrono::seconds(1200);

// One file version of the history that carries a campaign indicator.
struct historyHit {
  std::string blob;  // full object hash
  std::string path;  // repository path, "/"-separated
};

// Lockfiles, dependency folders, media and archives, minified scripts.
bool history_skip(std::string_view path);

// The history-payload rule in two halves, for callers that run git themselves: the arguments
// of its git log, and the finding made from that log's output for the repository at path.
std::vector<std::string> HistoryPayloadLogArgs(const std::string& regex);
findings::Findings HistoryPayloadFindings(std::string_view log, const std::string& path);

}  // namespace rookhollow::scan
