// The clean-up session: one fixer per pass over the chosen repositories, progress events,
// totals and the exit-code rule; the repository filter and the progress digest.
#include <algorithm>
#include <memory>
#include <utility>

#include "base/strings.h"
#include "ghclean/ghclean.h"

namespace rookhollow::ghclean {

namespace strings = base::strings;

// Log and OnBranch are left for Run to fill in. Clones are kept exactly when a work folder is set.
// Host must come from APIHost, as in RepoHistory, or stored progress would not be found under the
// same prefix.
remediate::Options Session::FixerOptions(bool apply) const {
  remediate::Options o;
  o.Apply = apply;
  o.Token = Token;
  o.AskPass = SelfExe();
  o.Author = Author;
  o.Branches = Branches;
  o.WorkDir = WorkDir;
  o.KeepClones = !WorkDir.empty();
  o.Version = Version;
  o.SSHCommand = SSHCommand;
  o.State = State;
  o.Host = APIHost(API);
  o.CloneMaxBytes = CloneMaxBytes;
  return o;
}

std::vector<remediate::Result> Session::Run(const remediate::Context& ctx,
                                            const std::vector<github::Repo>& repos, bool apply,
                                            const EventFunc& on_event) const {
  // Calling an empty std::function throws, so a caller without a listener is handled here. The
  // callbacks below refer to this local, so the fixer must not be used after Run returns.
  auto emit = [&on_event](Event e) {
    if (on_event) on_event(e);
  };
  remediate::Options opts = FixerOptions(apply);
  opts.Log = [&emit](const std::string& line) { emit(Log{line}); };
  opts.OnBranch = [&emit](const std::string& repo, const remediate::Branch& b) {
    emit(BranchDone{repo, b});
  };
  FixFunc fix;
  if (NewFixer) {
    // The options are moved away here, so both callbacks have to be set before this point.
    fix = NewFixer(std::move(opts), Journal);
  } else {
    // std::function needs a copyable callable; the shared pointer lets its copies use the one
    // fixer that serves every repository of the pass.
    auto r =
        std::make_shared<remediate::Remediator>(remediate::New(P, I, DataDir, std::move(opts)));
    r->Journal = Journal;
    fix = [r](const remediate::Context& c, const std::string& name, const std::string& url,
              const std::string& branch) { return r->Run(c, name, url, branch); };
  }

  std::vector<remediate::Result> results;
  const int total = static_cast<int>(repos.size());
  for (int i = 0; i < total; ++i) {
    const github::Repo& repo = repos[static_cast<size_t>(i)];
    // Log and BranchDone events arrive from inside the fix call, thus between RepoStarted and
    // RepoDone of the same repository. A context cancelled beforehand still lets the first
    // repository start, and the fixer receives that context too.
    emit(RepoStarted{i, total, repo});
    results.push_back(fix(ctx, repo.FullName, repo.CloneURL, repo.DefaultBranch));
    emit(RepoDone{results.back()});
    // The context is looked at only between repositories.
    if (ctx.Done()) break;
  }
  return results;
}

// The counts are never negative, so the sum is above 0 as soon as one of them is. A dry run with 5
// clean and 1 infected branch gives 1.
int Summary::ExitCode() const {
  // A branch that needs review still holds a HIGH or CRITICAL finding: not done.
  if (Failed + Errors + Interrupted + Manual > 0) return 1;
  if (!Apply && Infected > 0) return 1;
  return 0;
}

Summary Summarize(const std::vector<remediate::Result>& results, bool apply) {
  Summary s;
  s.Apply = apply;
  s.Repos = static_cast<int64_t>(results.size());
  for (const auto& r : results) {
    // Tested before Error, so an interrupted repository does not also count as failed. In both
    // cases its branches are left out of the totals, while Repos still includes it.
    if (r.Interrupted) {
      ++s.Interrupted;
      continue;
    }
    if (!r.Error.empty()) {
      ++s.Errors;
      s.FailedList.push_back(r.Repo + ": " + r.Error);
      continue;
    }
    for (const auto& b : r.Branches) {
      if (b.Status == remediate::kClean) {
        ++s.Clean;
      } else if (b.Status == remediate::kInfected) {
        ++s.Infected;
      } else if (b.Status == remediate::kPushed) {
        ++s.Pushed;
      } else if (b.Status == remediate::kManual) {
        ++s.Manual;
        s.ManualList.push_back(r.Repo + " @ " + b.Name);
      } else if (b.Status == remediate::kInterrupted) {
        ++s.Interrupted;
      } else if (b.Status == remediate::kError || b.Status == remediate::kPushFailed) {
        ++s.Failed;
        s.FailedList.push_back(r.Repo + " @ " + b.Name + ": " + b.Error);
      }
      // Counted on top of the status, not instead of it: with 5 pushed branches of which 2 are
      // resumed, Pushed is 5, PushedEarlier 2 and PushedNow() 3.
      if (b.Resumed) {
        ++s.Earlier;
        if (b.Status == remediate::kPushed) ++s.PushedEarlier;
      }
    }
  }
  std::sort(s.FailedList.begin(), s.FailedList.end());
  return s;
}

base::Result<Listing> ListRepos(const remediate::Context& ctx, const github::Client& client,
                                const std::vector<std::string>& owners, bool include_forks,
                                bool include_archived) {
  auto all = client.ListRepos(GitHubContext(ctx));
  if (!all) return std::unexpected(all.error());
  Listing out;
  for (auto& r : *all) {
    if (r.Fork && !include_forks) continue;
    if (r.Archived && !include_archived) continue;
    if (!owners.empty()) {
      bool match = false;
      for (const auto& o : owners) match = match || strings::EqualFold(o, r.Owner);
      if (!match) continue;
    }
    out.Repos.push_back(std::move(r));
  }
  // Moving elements out leaves the size of `all` unchanged, so the difference is the number
  // skipped. A repository that is both a fork and archived counts once.
  out.Hidden = static_cast<int64_t>(all->size()) - static_cast<int64_t>(out.Repos.size());
  return out;
}

std::map<std::string, History> RepoHistory(const remediate::StatePtr& state, std::string_view api) {
  std::map<std::string, History> out;
  if (!state) return out;
  const std::string prefix = APIHost(api) + "/";
  for (const auto& p : state->Progress()) {
    // The slash in the prefix keeps a host from matching a longer one that begins with the same
    // text. It is also cut off, leaving "owner/name" as the key.
    if (!p.Repo.starts_with(prefix)) continue;
    out[strings::ToLower(std::string_view(p.Repo).substr(prefix.size()))] =
        History{p.Clean, p.Pushed, p.Manual, p.Last, p.Infected};
  }
  return out;
}

}  // namespace rookhollow::ghclean
