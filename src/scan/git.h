// Git for the repository rules: a runner that never lets the scanned repository run code, the
// git configuration parser and the helpers of the history blob scan.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/exec.h"
#include "findings/finding.h"

namespace rookhollow::scan {

// The git program on PATH as an absolute path; empty when there is none.
std::string gitProgram();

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
// repo, then `args`. Commands that diff also take --no-textconv and --no-ext-diff from their
// callers.
base::exec::Command gitCommand(const std::string& repo, const std::vector<std::string>& args,
                               GitScope scope = GitScope::kRepo);

// Runs git on `repo` with `args` under `timeout`, with the settings and environment above; a
// set `cancel` kills it at once. Code 127 and started false when git is absent or cannot start.
base::exec::Output runGit(std::chrono::nanoseconds timeout, const std::string& repo,
                          const std::vector<std::string>& args, GitScope scope = GitScope::kRepo,
                          const base::exec::Cancellation* cancel = nullptr);

// runGit's standard output, partial at the deadline, empty when git is absent or cannot start.
// Standard error and the exit status are ignored.
std::string git(std::chrono::nanoseconds timeout, const std::string& repo,
                const std::vector<std::string>& args,
                const base::exec::Cancellation* cancel = nullptr);

// Why a finished call counts as failed ("" when it does not): a time-out ("git log timed out
// after 15s"), a start failure, an ending by a signal, output past the runner's cap ("git log
// printed more than 4 MiB"), or a non-zero exit with git's last line
// of error output ("git log failed: bad config line 1 in file .git/config").
std::string gitFailure(const base::exec::Output& out, const std::vector<std::string>& args,
                       std::chrono::nanoseconds timeout);

// The budget of the git calls of one repository's rules in a scan (tests shorten it); the
// history blob scan has its own deadline below.
inline std::chrono::nanoseconds gitRepoBudget = std::chrono::seconds(120);

// One setting of a git configuration file.
struct cfgEntry {
  std::string key;    // section (lower-cased), subsection as written, name (lower-cased)
  std::string value;  // trimmed, double quotes at either end removed
  bool operator==(const cfgEntry&) const = default;
};

// The settings of a git configuration file in file order; unparsable lines are skipped.
std::vector<cfgEntry> parseGitConfig(std::string_view text);

struct ExecKey {
  bool runs = false;       // the key makes git run a command
  bool bang_only = false;  // only a value beginning with "!" runs one
};
ExecKey execKey(std::string_view key);

// The one deadline of the history blob scan for both git processes (tests shorten it).
inline std::chrono::nanoseconds historyDeadline = std::chrono::seconds(1200);

// One file version of the history that carries a campaign indicator.
struct historyHit {
  std::string blob;  // full object hash
  std::string path;  // repository path, "/"-separated
};

// Lockfiles, dependency folders, media and archives, minified scripts.
bool historySkip(std::string_view path);

// The history-payload rule in two halves, for callers that run git themselves: the arguments
// of its git log, and the finding made from that log's output for the repository at path.
std::vector<std::string> HistoryPayloadLogArgs(const std::string& regex);
findings::Findings HistoryPayloadFindings(std::string_view log, const std::string& path);

}  // namespace rookhollow::scan
