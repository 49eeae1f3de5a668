// The GitHub clean-up as its front ends use it: the identities found on this machine (tokens in
// the environment, `gh` logins, SSH logins), the clean-up session that drives the repository
// fixer over chosen repositories with progress events and totals, the repository filter of the
// token path, and the per-repository digest of remembered progress.
//
// Tokens are never printed or logged here; they travel only inside the records.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "github/github.h"
#include "iocs/iocs.h"
#include "journal/journal.h"
#include "platform/platform.h"
#include "remediate/remediate.h"

namespace rookhollow::ghclean {

// The github client's view of a clean-up context.
github::Context GitHubContext(const remediate::Context& ctx);

// ---------------------------------------------------------------------------------------------
// Accounts and tokens

// One GitHub identity found on the machine.
struct Account {
  std::string Login;    // GitHub account name; empty for a bare token
  std::string Source;   // where it was found, shown to the user
  std::string Token;    // access token; empty for an SSH account
  std::string SSHHost;  // ssh alias through which the login was reached; empty for a token

  bool operator==(const Account&) const = default;
};

// The deadline of each `gh` call: a `gh` that never answers (a keyring prompt, a hung network
// check) counts as one that gave no token. Tests shorten it.
inline std::chrono::milliseconds GHDeadline = std::chrono::seconds(30);

// Makes the process non-dumpable (no core file, no ptrace by the same user) for the rest of its
// life; called as soon as a GitHub token is held. A no-op where the OS has no such switch.
void KeepTokenOutOfDumps();

struct FoundToken {
  std::string Token;
  std::string Source;  // "$GITHUB_TOKEN", "$GH_TOKEN", "`gh auth token`", or empty
};

// The first token of GITHUB_TOKEN, GH_TOKEN (trimmed) and `gh auth token --hostname <h>`, h
// being the `gh` host of the API base.
FoundToken FindToken(std::string_view api);

// The token accounts: the environment's, then those of every `gh` login on the API's host (or
// gh's token for that host when it lists no login).
std::vector<Account> Accounts(std::string_view api);

// The token accounts followed by the SSH accounts (the latter only for the public service).
std::vector<Account> AllAccounts(const remediate::Context& ctx, std::string_view api);

// The GitHub logins the user's SSH keys open, one per login, probed through every GitHub alias
// of ~/.ssh/config at once (at most 15 s).
std::vector<Account> SSHAccounts(const remediate::Context& ctx);

// The host (with its port when one is written) of an API base URL; the public API host when
// the text has none.
std::string APIHost(std::string_view api);

// The ssh command line git uses for a run over an SSH account: GIT_SSH_COMMAND, else git's
// global core.sshCommand (read by the hardened git under a deadline and ctx), else "ssh";
// followed by " -o BatchMode=yes".
std::string BatchSSH(const remediate::Context& ctx);

// --- internals, public for the package's tests ---

// The `gh` host of an API base: APIHost with the public API host replaced by the web host.
std::string gh_host(std::string_view api);
// The logins of `gh auth status --json hosts` for one host, the active one first.
std::vector<std::string> parse_gh_accounts(std::string_view output, std::string_view host);
// The aliases of an ssh client configuration that lead to the public GitHub web host, always
// ending with (or holding) that host. Aliases that could be read as ssh options (beginning
// with "-") are left out.
std::vector<std::string> ssh_github_hosts(std::string_view config);
// The login GitHub greets over `ssh -T git@<alias>`; empty when none.
std::string ssh_login(const remediate::Context& ctx, std::string_view alias);

// ---------------------------------------------------------------------------------------------
// The clean-up session

// Progress events of a pass.
struct RepoStarted {
  int Index = 0;  // 0-based place of the repository in the pass
  int Total = 0;  // repositories in the pass
  github::Repo Repo;
};
struct Log {
  std::string Msg;  // one progress line of the fixer
};
struct BranchDone {
  std::string Repo;  // the repository's full name
  remediate::Branch Branch;
};
struct RepoDone {
  remediate::Result Result;
};
using Event = std::variant<RepoStarted, Log, BranchDone, RepoDone>;
using EventFunc = std::function<void(const Event&)>;

// Runs one repository: (context, full name, clone URL, default branch).
using FixFunc = std::function<remediate::Result(const remediate::Context&, const std::string&,
                                                const std::string&, const std::string&)>;

// One configured clean-up over chosen repositories; filled once by a front end, any number of
// passes.
struct Session {
  std::string Token;                  // access token for HTTPS clone URLs; empty for SSH
  std::string API;                    // API base; its host keys the remembered progress
  std::string SSHCommand;             // ssh command line for git; empty for a token pass
  std::string Author;                 // "Name <email>" of fix commits; empty: git's identity
  std::string Version;                // the program's version
  std::vector<std::string> Branches;  // branch globs; empty: every branch
  std::string WorkDir;                // folder in which every clone stays; empty: none
  remediate::StatePtr State;          // remembered progress and kept clones
  int64_t CloneMaxBytes = 0;          // largest clone kept between runs
  journal::JournalPtr Journal;        // one event per branch; null: none
  platform::Info P;
  iocs::IOCsPtr I;
  std::string DataDir;

  // Makes the fixer of one pass from its options and the journal. Empty: the repository fixer
  // of the remediate package. Tests put a fake here.
  std::function<FixFunc(remediate::Options, journal::JournalPtr)> NewFixer;

  // Cleans the repositories one after another, sending events synchronously on this thread.
  // A cancelled context ends the pass after the repository in progress. One result per
  // repository started, in order.
  std::vector<remediate::Result> Run(const remediate::Context& ctx,
                                     const std::vector<github::Repo>& repos, bool apply,
                                     const EventFunc& on_event) const;

  // The options of the pass's fixer (without Log and OnBranch).
  remediate::Options FixerOptions(bool apply) const;
};

// The totals of one pass.
struct Summary {
  bool Apply = false;
  int64_t Repos = 0;
  int64_t Clean = 0;
  int64_t Infected = 0;
  int64_t Pushed = 0;  // resumed ones included
  int64_t Failed = 0;  // "error" and "push-failed"
  int64_t Manual = 0;
  int64_t Errors = 0;       // repositories that failed as a whole
  int64_t Interrupted = 0;  // branches and repositories the user's interrupt stopped
  int64_t Earlier = 0;
  int64_t PushedEarlier = 0;
  std::vector<std::string> FailedList;  // sorted in byte order
  std::vector<std::string> ManualList;  // in run order

  // 1 when a branch or a repository failed or was interrupted, a branch needs review (it still
  // holds a HIGH or CRITICAL finding), or a dry run left infected branches; else 0.
  int ExitCode() const;
  // Fixes pushed by this pass.
  int64_t PushedNow() const { return Pushed - PushedEarlier; }
};

Summary Summarize(const std::vector<remediate::Result>& results, bool apply);

struct Listing {
  std::vector<github::Repo> Repos;
  int64_t Hidden = 0;  // listed by the API but left out by the filters
};

// Every repository the token may push to, filtered by owners (case ignored; empty: all),
// forks and archived repositories.
base::Result<Listing> ListRepos(const remediate::Context& ctx, const github::Client& client,
                                const std::vector<std::string>& owners, bool include_forks,
                                bool include_archived);

// The remembered progress of one repository.
struct History {
  int64_t Clean = 0;
  int64_t Pushed = 0;
  int64_t Manual = 0;
  std::string Last;      // newest stored branch time, RFC 3339 local time
  int64_t Infected = 0;  // branches a check found infected and no run has fixed since
};

// Lower-case "owner/name" to the progress stored for the API base's host.
std::map<std::string, History> RepoHistory(const remediate::StatePtr& state, std::string_view api);

// The running program's own executable; empty when it cannot be determined.
std::string SelfExe();

}  // namespace rookhollow::ghclean
