// The GitHub repository fixer: bare clones, one worktree per branch, a scan of each worktree,
// reversible fixes through the protector, one normal commit per infected branch pushed without
// force, and the remembered progress (github-clean-state.json) with its kept clones.
//
// Every git call against a possibly hostile repository goes through one runner (`git`): hooks
// point at an empty private folder, the file-system monitor and the ext transport are off, git
// never prompts, messages come in the C locale, and an access token travels only through the
// environment, to this program's own askpass answer, never through an argument, a log or an
// error text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "findings/finding.h"
#include "iocs/iocs.h"
#include "journal/journal.h"
#include "platform/platform.h"
#include "ui/ui.h"

namespace rookhollow::protect {
class Protector;
}

namespace rookhollow::remediate {

// ---------------------------------------------------------------------------------------------
// Cancellation

// The cancellation signal of one clean-up run, shared by the run and every child it starts (git,
// the scanner's git, gh, ssh). Cancel may be called from any thread (also a signal waiter); a
// running child is killed within a few milliseconds.
using Context = base::exec::Cancellation;

// A context that is never cancelled.
const Context& Background();

// ---------------------------------------------------------------------------------------------
// Records

// Branch statuses.
inline constexpr std::string_view kClean = "clean";
inline constexpr std::string_view kManual = "manual";
inline constexpr std::string_view kInfected = "infected";
inline constexpr std::string_view kPushed = "pushed";
inline constexpr std::string_view kPushFailed = "push-failed";
inline constexpr std::string_view kError = "error";
// Stopped by the user's interrupt before it was done (never stored, checked again next run).
inline constexpr std::string_view kInterrupted = "interrupted";

// The outcome of one branch.
struct Branch {
  std::string Name{};                // "name"
  std::string Status{};              // "status"
  findings::Findings Findings{};     // "findings": WARNING and above, paths relative to the branch
  std::vector<std::string> Fixed{};  // "fixed": "<rel path>: <short action>" per acted finding
  std::string Commit{};              // "commit": short id of the fix commit
  std::string Error{};               // "error"
  std::string SHA{};                 // "sha": the scanned tip or the pushed fix commit
  bool Resumed = false;              // "resumed": taken from the state without checking
  std::string At{};                  // "checked_at": when a resumed outcome was stored
};

// Numbers of branches by outcome; Failed counts "error" and "push-failed".
struct Counts {
  int64_t Clean = 0;
  int64_t Infected = 0;
  int64_t Pushed = 0;
  int64_t Failed = 0;
  int64_t Manual = 0;
};

// The outcome of one repository.
struct Result {
  std::string Repo{};              // "repo": owner/name
  std::string Clone{};             // "clone", left out when empty: the kept clone's folder
  std::vector<Branch> Branches{};  // "branches", null when empty
  findings::Findings History{};    // "history", left out when empty
  std::string Error{};             // "error", left out when empty
  bool Interrupted = false;        // "interrupted", left out when false: stopped by the user
                                   // before its branches were checked (Error says so too)
  double Duration = 0;             // "duration_s": seconds of Run

  remediate::Counts Counts() const;
};

// JSON forms, keys in field order; every Branch key but "name" and "status" is left out when
// empty.
base::json::Json ToJson(const Branch& b);
base::json::Json ToJson(const Result& r);

// A folder name made from a repository or branch name: every run of characters other than
// ASCII letters, digits, ".", "_" and "-" becomes one "_", and at most 60 bytes are kept.
std::string SafeName(std::string_view name);

// ---------------------------------------------------------------------------------------------
// Clean-up state and kept clones

// One finished branch.
struct BranchState {
  std::string SHA{};                 // "sha"
  std::string Status{};              // "status": "clean", "pushed" or "manual"
  std::string Commit{};              // "commit", left out when empty
  std::vector<std::string> Fixed{};  // "fixed", left out when empty
  findings::Findings Findings{};     // "findings", left out when empty ("manual" only)
  std::string At{};                  // "at": RFC 3339 local time to the second
};

// One repository's remembered progress.
struct RepoState {
  std::map<std::string, BranchState> Branches{};  // "branches"
  findings::Findings History{};                   // "history", left out when empty
  std::string IOCs{};                             // "iocs"
  std::string Ver{};                              // "ver"
  // Branches the last check found infected and no run has fixed since: never resumed from,
  // only shown ("infected", left out when empty).
  std::map<std::string, BranchState> Infected{};
};

using RepoStatePtr = std::shared_ptr<RepoState>;

// One line of the progress digest.
struct Progress {
  std::string Repo{};  // the key: API host "/" owner/name
  int64_t Clean = 0;
  int64_t Pushed = 0;
  int64_t Manual = 0;
  std::string Last{};  // greatest stored "at"
  std::string IOCs{};
  std::string Ver{};
  int64_t Infected = 0;  // branches found infected and not fixed yet
};

inline constexpr std::string_view kStateFile = "github-clean-state.json";
inline constexpr std::string_view kClonesDir = "github-clean-clones";

// The remembered clean-up progress ("github-clean-state.json") and the kept clones beside it
// ("github-clean-clones"). The operations that touch Repos take the state's mutex, so one
// thread may read Progress while another records branches.
class State {
 public:
  std::map<std::string, RepoStatePtr> Repos{};  // "repos"

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Forgets every repository, saves, and removes the clones folder with its content.
  void Reset();
  // The state file's folder joined with "github-clean-clones".
  std::string clones_dir() const;
  // The kept-clone folder of a repository key: SafeName(key) + "-" + 8 hex digits of the
  // key's SHA-256.
  std::string clone_path(std::string_view key) const;
  // Removes kept clones, oldest first, that are older than max_age (when above 0) or while the
  // total exceeds max_bytes (when above 0); then, unless dry run, the folder itself when empty.
  // Returns (clones removed or to be removed, their bytes).
  std::pair<int64_t, int64_t> PruneClones(std::chrono::nanoseconds max_age, int64_t max_bytes,
                                          bool dry_run,
                                          base::timefmt::Time now = base::timefmt::Now());
  // Repositories whose newest branch is older than max_age, or unreadable, are stale; unless
  // dry run they are forgotten (and the file saved when any was). Returns their number.
  int64_t DropStale(std::chrono::nanoseconds max_age, bool dry_run,
                    base::timefmt::Time now = base::timefmt::Now());
  // (folders in the clones folder, their bytes); (0, 0) without the folder.
  std::pair<int64_t, int64_t> Clones() const;
  // The repositories with at least one stored branch (infected ones included), by key in byte
  // order.
  std::vector<remediate::Progress> Progress();

  // --- used by the fixer ---

  // The record under key, replaced by a new empty one (in memory only) when missing, made
  // with other versions, or without a branch map.
  RepoStatePtr repo(const std::string& key, const std::string& iocs_ver,
                    const std::string& prog_ver);
  // Stores a "clean", "pushed" or "manual" outcome that has a SHA, and an "infected" one among
  // the infected branches; deletes the branch otherwise. Saves.
  void record(RepoState& rs, const Branch& b);
  // Forgets branches that are no longer heads, stores the history, saves.
  void keep(RepoState& rs, const std::map<std::string, std::string>& tips,
            const findings::Findings& history);

  // The state file's path.
  const std::string& path() const { return path_; }

 private:
  friend std::shared_ptr<State> LoadState(const std::string& data_dir);
  // Writes the file (one-blank indentation, no final line feed) through "<path>.tmp" and a
  // rename, under the exclusive lock "<path>.lock"; errors ignored. Unless `whole`, the file is
  // read again first and keeps what other processes saved: the repositories recorded or
  // forgotten here since the last save replace or leave what it holds, the others here are
  // added only where it has none, and those it holds that this state lacks join Repos. Called
  // with mu_ held.
  void save(bool whole = false);
  // Notes the repository whose record is `rs` as changed here.
  void changed(const RepoState& rs);

  std::string path_;
  std::mutex mu_;
  std::set<std::string> changed_;               // repositories recorded since the last save
  std::map<std::string, std::string> dropped_;  // forgotten as stale -> their newest time then
};

using StatePtr = std::shared_ptr<State>;

// Reads data_dir/github-clean-state.json; a missing or malformed file gives an empty state.
// Never null; writes nothing.
StatePtr LoadState(const std::string& data_dir);

// The total size of every entry below `dir` that is not a folder; unreadable entries skipped.
int64_t tree_size(const std::string& dir);

// ---------------------------------------------------------------------------------------------
// The fixer

// Settings of one fixer.
struct Options {
  bool Apply = false;                   // false: dry run, nothing changes on the remote
  std::string Token{};                  // access token for HTTPS remotes; empty for SSH
  std::string AskPass{};                // askpass program for git (this program's executable)
  std::string Author{};                 // "Name <email>" of fix commits; empty: git's identity
  std::vector<std::string> Branches{};  // branch globs; empty: every branch
  std::string WorkDir{};                // folder for clones; empty: the system temp folder
  bool KeepClones = false;              // keep each clone in WorkDir and name it in the result
  std::string Version{};                // program version (commit message, state)
  std::string SSHCommand{};             // GIT_SSH_COMMAND value; empty for HTTPS
  std::function<void(const std::string&)> Log{};                           // one progress line
  std::function<void(const std::string& repo, const Branch&)> OnBranch{};  // after each branch
  StatePtr State{};           // remembered progress; null: none
  std::string Host{};         // GitHub API host; state key = Host "/" full name
  int64_t CloneMaxBytes = 0;  // largest kept clone; 0 or less: no limit
  // An HTTPS clone, fetch or push that receives less than a byte a second for this long fails.
  std::chrono::seconds StallTime{60};
};

// The cap on each output stream of a clean-up git call: a repository with very many branches
// lists them all (a ref list cut short would pass for the whole).
inline constexpr size_t kGitOutputCap = size_t{64} << 20;

// The failure of one git call: the caller's arguments (without the fixed options), its
// standard error with the token masked, and the cause.
struct GitError {
  std::vector<std::string> args{};
  std::string stderr_text{};
  std::string cause{};

  // "git " + args[0] + ": " + the last 3 lines of the error output (or of the cause).
  std::string Error() const;
};

// What a git call takes beyond its arguments.
struct GitExtra {
  std::vector<std::string> env{};      // more "NAME=value" entries
  std::optional<std::string> input{};  // standard input
  bool discard_stdout = false;
};

// Output of one git call; `error` is set when it failed (the output is kept either way).
struct GitOutput {
  std::string out{};
  std::optional<GitError> error{};
  bool ok() const { return !error.has_value(); }
};

class Remediator {
 public:
  Options Opts{};
  platform::Info P{};
  iocs::IOCsPtr I{};
  std::string DataDir{};
  journal::JournalPtr Journal{};  // null: no events; set by the caller after New

  Remediator(Options opts, platform::Info p, iocs::IOCsPtr i, std::string data_dir);
  Remediator(Remediator&&) noexcept;
  Remediator& operator=(Remediator&&) noexcept;
  ~Remediator();

  // Cleans one repository; never fails as a call: every failure is inside the result.
  Result Run(const Context& ctx, const std::string& name, const std::string& clone_url,
             const std::string& default_branch);

  // --- internals, public for the package's tests ---

  // One git call, the hardened invocation of base::git, under `timeout` and ctx. clone, fetch,
  // push and ls-remote may use the transport of the repository's clone URL (set by Run), every
  // other call none. Output past kGitOutputCap fails the call.
  GitOutput git(const Context& ctx, const std::string& dir, std::chrono::nanoseconds timeout,
                std::vector<std::string> args, const GitExtra& extra = {});
  // The four GIT_AUTHOR_*/GIT_COMMITTER_* entries of fix commits.
  std::vector<std::string> identity(const Context& ctx, const std::string& dir);
  // The environment changes of every git call ("NAME=value", replacing inherited entries).
  std::vector<std::string> git_env() const;
  // The text with every occurrence of the token replaced by "***".
  std::string mask(std::string text) const;
  // Brings the kept clone in `folder` up to date; false when it has to be cloned again.
  bool refresh(const Context& ctx, const std::string& name, const std::string& clone_url,
               const std::string& folder);
  // The repository-wide history check of the bare clone of repository `name` (owner/name), git
  // run through this runner; the finding's path is the repository's name. When the history
  // could not be searched (a tree past the cap, a failed or timed-out log), `failed` says why
  // and a git_unchecked finding is among the findings.
  findings::Findings history_check(const Context& ctx, const std::string& bare,
                                   const std::string& name, std::string& failed);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A fixer; a missing Log or OnBranch becomes one that does nothing. With a data directory the
// empty hooks folder guard/nohooks is (re)made under it.
Remediator New(platform::Info p, iocs::IOCsPtr i, const std::string& data_dir, Options opts);

// The empty hooks folder of every git call, chosen on first use when New had no data directory:
// a new private "rookhollow-nohooks-*" folder in the temp folder, or "/dev/null" (hooks off)
// when none can be made.
std::string no_hooks_dir();
// Re-makes data_dir/guard/nohooks (0700) and stores it when that works.
void set_no_hooks_dir(const std::string& data_dir);

// The last n lines of the trimmed text joined by " | ".
std::string last_lines(std::string_view text, size_t n);
// True when the branch is selected: no globs, a glob matching the whole name ("*" never
// crossing "/"), or equality.
bool match_branch(const std::vector<std::string>& globs, std::string_view name);
// Branch name -> tip from "<sha><sep><refs/heads/name>" lines.
std::map<std::string, std::string> parse_tips(std::string_view out, char sep);
// The selected names in byte order, the default branch first.
std::vector<std::string> select_branches(const std::map<std::string, std::string>& tips,
                                         const std::vector<std::string>& globs,
                                         std::string_view default_branch);
// The protector's action text in short words ("deleted", "payload stripped", ...).
std::string short_action(const findings::Finding& f);
// `path` relative to `base` with "/" separators; unchanged when not below base.
std::string rel(std::string_view path, std::string_view base);
// The "fixed" entries of the findings a response acted on: "<rel path>: <short action>", one
// per file (a file deleted whole says "deleted"); a dry run says what would be done.
std::vector<std::string> fixed_files(const findings::Findings& acted, std::string_view wt,
                                     bool apply);
std::string would_do(const std::string& done);
// A copy of the finding with its path relative to the worktree and the worktree prefix
// removed from its details and remediation.
findings::FindingPtr rel_finding(const findings::Finding& f, std::string_view worktree);
// The fix commit's message.
std::string commit_message(std::string_view version, std::string_view branch,
                           const findings::Findings& acted, std::string_view worktree);
// The commit identity address used when none is configured.
inline constexpr std::string_view kDefaultEmail = "noreply@rookhollow.invalid";

// A commit identity written "Name <email>", split at its last "<" (the text, trimmed, must end
// in ">" and not begin with "<"), both parts trimmed. Nothing when it is not of that shape.
struct Identity {
  std::string Name, Email;
};
std::optional<Identity> ParseAuthor(std::string_view text);
// Whether the text is a whole identity: of that shape, with a name and an address holding an
// "@", neither of them holding "<", ">" or a control character.
bool ValidAuthor(std::string_view text);

// The environment variables that carry the token and its expected host to the askpass answer.
inline constexpr std::string_view kTokenEnv = "ROOKHOLLOW_GIT_TOKEN";
inline constexpr std::string_view kHostEnv = "ROOKHOLLOW_GIT_HOST";

// The host (with port, lower case) a clone URL names: "github.com" for
// "https://github.com/o/r.git"; empty when the URL has no http(s) authority.
std::string url_host(std::string_view url);
// The git host that the API host serves ("github.com" for "api.github.com"); the clone URL's
// host when no API host is known.
std::string git_host(std::string_view api_host, std::string_view clone_url);

// The askpass answer to git's prompt (the program's arguments): "x-access-token" for a user-name
// prompt and the token for a password prompt, each only when the prompt names `host` over https
// (or http on a loopback address); none otherwise.
std::optional<std::string> AskpassAnswer(const std::vector<std::string>& args,
                                         std::string_view token, std::string_view host);

}  // namespace rookhollow::remediate
