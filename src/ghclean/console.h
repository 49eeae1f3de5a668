// What the clean-up's command line needs beside the session: lines of standard input that give
// up when the run is cancelled, the repository pick typed as numbers, error texts with the
// token hidden, and the result file.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "github/github.h"
#include "remediate/remediate.h"

namespace rookhollow::ghclean {

// Lines of standard input through one buffer for the whole command (token, selection, fix
// question).
class StdinLines {
 public:
  // One line without its line feed; the rest of the input at its end; nullopt at the end of
  // the input with nothing read, on a read error, or once `cancel` is cancelled.
  std::optional<std::string> Line(const remediate::Context* cancel);

 private:
  std::string buf_;
  bool eof_ = false;
};

// The one reader of standard input of the process.
StdinLines& Stdin();

// While it lives, `ctx` is the run whose cancelling ends the command's questions.
class PublishedRun {
 public:
  explicit PublishedRun(const remediate::Context& ctx);
  ~PublishedRun();
  PublishedRun(const PublishedRun&) = delete;
  PublishedRun& operator=(const PublishedRun&) = delete;
  // The run published now; nullptr outside one.
  static const remediate::Context* Current();
};

// The repositories named with --repo, in their order; each must allow a push.
base::Result<std::vector<github::Repo>> NamedRepos(const remediate::Context& ctx,
                                                   const github::Client& client,
                                                   const std::vector<std::string>& names);

// "3,1 2", "2-4", ... into 1-based numbers within 1..n, in order of first mention.
base::Result<std::vector<int>> ParseSelection(std::string_view text, int n);

// Error texts from outside pass through here before they are printed: the token never shows.
std::string HideToken(std::string text, const std::string& token);

// One pass of a run, as the result file records it.
struct Pass {
  std::vector<remediate::Result> results;
  base::timefmt::Time started{};
  std::chrono::nanoseconds took{0};
  bool apply = false;
};

// The branches earlier runs verified (clean, pushed or left to a person), and in how many
// repositories.
struct Verified {
  int64_t Branches = 0;
  int64_t Repos = 0;
};
Verified VerifiedBefore(remediate::State& state);

// The infected branches a pass found and the repositories that hold them, in the pass's order.
struct ToFix {
  int64_t Branches = 0;
  std::vector<github::Repo> Repos;
};
ToFix InfectedOf(const Pass& pass, const std::vector<github::Repo>& repos);

// The result file of --json: written through "<file>.tmp" and a rename; a new file gets 0600,
// an existing one keeps its mode.
std::string ResultJSON(std::string_view version, const std::string& login, const Pass& last);
base::Status WriteResult(const std::string& path, std::string_view version,
                         const std::string& login, const Pass& last);

}  // namespace rookhollow::ghclean
