/*
 * Checks a clean-up pass over a list of repositories and the reports made from it. A Session
 * builds one fixer per run, calls it for each repository in turn and sends events as it goes; a
 * fake fixer stands in so that the order of events, the options and cancelling can be seen without
 * cloning. The results then feed Summarize, which turns them into counts, lists and an exit code.
 * Listing repositories is tested against a local API server, and the history against a state kept
 * in a temporary folder. The last test runs the real fixer with a context cancelled beforehand.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "base/fs.h"
#include "ghclean/ghclean.h"
#include "github/api_server.h"

namespace rookhollow::ghclean {
namespace {

using remediate::Branch;
using remediate::Result;

// Splits "o/a" into owner "o" and name "a". The text is expected to hold a slash; without one,
// both would be the whole text.
github::Repo R(const std::string& full) {
  github::Repo r;
  r.FullName = full;
  r.Owner = full.substr(0, full.find('/'));
  r.Name = full.substr(full.find('/') + 1);
  r.CloneURL = "https://github.com/" + full + ".git";
  r.DefaultBranch = "main";
  r.Push = true;
  return r;
}

// The status is taken as text so that a test can also pass one the program does not know, such as
// "odd".
Branch B(std::string name, std::string_view status, bool resumed = false, std::string err = {}) {
  Branch b;
  b.Name = std::move(name);
  b.Status = std::string(status);
  b.Resumed = resumed;
  b.Error = std::move(err);
  return b;
}

// Writes each event as one line, e.g. "started 0/2 o/a", "log cloning o/a".
std::string Describe(const Event& e) {
  // The last line of this function assumes a RepoDone: std::get throws if the event is of a kind
  // not handled before it.
  if (auto* s = std::get_if<RepoStarted>(&e)) {
    return "started " + std::to_string(s->Index) + "/" + std::to_string(s->Total) + " " +
           s->Repo.FullName;
  }
  if (auto* l = std::get_if<Log>(&e)) return "log " + l->Msg;
  if (auto* b = std::get_if<BranchDone>(&e)) return "branch " + b->Repo + " " + b->Branch.Name;
  return "done " + std::get<RepoDone>(e).Result.Repo;
}

// A session whose fixer logs, reports one branch per repository and records what it got.
struct FakePass {
  // The function stored in here captures this object's address, so a FakePass must not be copied
  // or moved: the copy's session would still write to the old one.
  Session s;
  remediate::Options opts;
  journal::JournalPtr journal;
  // Counts the fixers built, to show that one serves a whole run.
  int made = 0;
  std::vector<std::string> runs;
  std::function<void(const std::string&)> during;  // called inside each repository

  FakePass() {
    s.NewFixer = [this](remediate::Options o, journal::JournalPtr j) -> FixFunc {
      ++made;
      // Kept for the test to inspect and for the fixer's own callbacks. Each run overwrites it, so
      // checks made after a second run see that run's options.
      opts = o;
      journal = j;
      return [this](const remediate::Context&, const std::string& name, const std::string& url,
                    const std::string& branch) {
        runs.push_back(name + " " + url + " " + branch);
        // Called without a check, so Run has to supply a working Log and OnBranch even when it is
        // given no event function.
        opts.Log("cloning " + name);
        if (during) during(name);
        Branch b = B("main", remediate::kClean);
        opts.OnBranch(name, b);
        Result r;
        r.Repo = name;
        r.Branches = {b};
        return r;
      };
    };
  }
};

TEST(SessionRun, EmptyListGivesNothing) {
  FakePass p;
  std::vector<std::string> events;
  remediate::Context ctx;
  auto got = p.s.Run(ctx, {}, false, [&](const Event& e) { events.push_back(Describe(e)); });
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(events.empty());
}

TEST(SessionRun, EventsInOrderAndFixerOptions) {
  FakePass p;
  p.s.Token = "tok";
  p.s.API = "https://ghe.example.com/api/v3";
  p.s.Author = "A <a@x>";
  p.s.Version = "0.5.3";
  p.s.Branches = {"main", "release/*"};
  p.s.WorkDir = "/tmp/keep";
  p.s.CloneMaxBytes = 1234;
  p.s.SSHCommand = "ssh -o BatchMode=yes";
  p.s.State = remediate::StatePtr();
  std::vector<std::string> events;
  remediate::Context ctx;
  auto got = p.s.Run(ctx, {R("o/a"), R("o/b")}, true,
                     [&](const Event& e) { events.push_back(Describe(e)); });
  // Must stop the test on a wrong size, as the results are indexed below.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Repo, "o/b");
  // The index counts from 0. What the fixer logs and reports falls between the "started" and
  // "done" of its own repository, and the second one starts after the first is done.
  EXPECT_EQ(events, (std::vector<std::string>{"started 0/2 o/a", "log cloning o/a",
                                              "branch o/a main", "done o/a", "started 1/2 o/b",
                                              "log cloning o/b", "branch o/b main", "done o/b"}));
  EXPECT_EQ(p.runs[0], "o/a https://github.com/o/a.git main");
  // Two repositories, but a single fixer.
  EXPECT_EQ(p.made, 1);
  EXPECT_TRUE(p.opts.Apply);
  EXPECT_EQ(p.opts.Token, "tok");
  EXPECT_FALSE(p.opts.AskPass.empty());
  // The helper file still exists after Run has returned.
  EXPECT_TRUE(base::fs::IsRegular(p.opts.AskPass));
  EXPECT_EQ(p.opts.Author, "A <a@x>");
  EXPECT_EQ(p.opts.Branches, p.s.Branches);
  EXPECT_EQ(p.opts.WorkDir, "/tmp/keep");
  // Follows from WorkDir being set; the second run below, with WorkDir empty, turns it off.
  EXPECT_TRUE(p.opts.KeepClones);
  EXPECT_EQ(p.opts.Version, "0.5.3");
  EXPECT_EQ(p.opts.SSHCommand, "ssh -o BatchMode=yes");
  // Taken from the API address, without its scheme and path.
  EXPECT_EQ(p.opts.Host, "ghe.example.com");
  EXPECT_EQ(p.opts.CloneMaxBytes, 1234);

  // A nil event function is fine; no work folder means no kept clones.
  p.s.WorkDir.clear();
  EXPECT_EQ(p.s.Run(ctx, {R("o/c")}, false, nullptr).size(), 1u);
  EXPECT_FALSE(p.opts.KeepClones);
  EXPECT_FALSE(p.opts.Apply);
  EXPECT_EQ(p.s.FixerOptions(false).Host, "ghe.example.com");
}

TEST(SessionRun, CancelEndsThePassAfterTheRepositoryInProgress) {
  FakePass p;
  remediate::Context ctx;
  // Cancels from inside the second repository, while its fixer is still working.
  p.during = [&](const std::string& name) {
    if (name == "o/2") ctx.Cancel();
  };
  std::vector<std::string> events;
  auto got = p.s.Run(ctx, {R("o/1"), R("o/2"), R("o/3"), R("o/4"), R("o/5")}, false,
                     [&](const Event& e) { events.push_back(Describe(e)); });
  // The fake fixer ignores its context, so o/2 finishes and its result is kept; o/3 to o/5 are not
  // started.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(events.back(), "done o/2");
  // Four events for each of the two repositories: started, log, branch and done.
  EXPECT_EQ(events.size(), 8u);
  EXPECT_EQ(p.runs.size(), 2u);
}

// The error here is that of the whole repository, such as a failed clone; a branch carries its
// own.
Result Res(std::string repo, std::vector<Branch> bs, std::string err = {}) {
  Result r;
  r.Repo = std::move(repo);
  r.Branches = std::move(bs);
  r.Error = std::move(err);
  return r;
}

TEST(Summarize, CountsListsAndExitCodes) {
  std::vector<Result> rs = {
      Res("z/z",
          {B("main", remediate::kPushFailed, false, "rejected"), B("dev", remediate::kManual)}),
      Res("a/broken", {B("main", remediate::kClean), B("x", remediate::kClean)}, "clone failed: x"),
      Res("m/m", {B("main", remediate::kPushed, true), B("b", remediate::kClean, true),
                  B("c", remediate::kInfected), B("d", remediate::kError, false, "boom"),
                  B("e", remediate::kManual), B("f", "odd")}),
  };
  // The repository with an error counts once and its two clean branches are not counted, which
  // leaves Clean at 1, from "b" of m/m. The unknown status "odd" adds to none of the counts.
  Summary s = Summarize(rs, true);
  EXPECT_TRUE(s.Apply);
  EXPECT_EQ(s.Repos, 3);
  EXPECT_EQ(s.Clean, 1);
  EXPECT_EQ(s.Infected, 1);
  EXPECT_EQ(s.Pushed, 1);
  // Together with Errors this makes 3, one for each line of FailedList.
  EXPECT_EQ(s.Failed, 2);
  EXPECT_EQ(s.Manual, 2);
  EXPECT_EQ(s.Errors, 1);
  // "main" and "b" of m/m were resumed from an earlier run.
  EXPECT_EQ(s.Earlier, 2);
  EXPECT_EQ(s.PushedEarlier, 1);
  // One push in total less one from an earlier run.
  EXPECT_EQ(s.PushedNow(), 0);
  // Sorted by text, though z/z came first in the input. ManualList below keeps the order of the
  // input instead.
  EXPECT_EQ(s.FailedList, (std::vector<std::string>{"a/broken: clone failed: x", "m/m @ d: boom",
                                                    "z/z @ main: rejected"}));
  EXPECT_EQ(s.ManualList, (std::vector<std::string>{"z/z @ dev", "m/m @ e"}));
  EXPECT_EQ(s.ExitCode(), 1);

  struct Case {
    std::vector<Result> results;
    bool apply;
    int want;
  };
  // The exit code is 0 when nothing is left to do. An infected branch gives 1 in a plain scan but
  // 0 when applying, while one that needs manual work gives 1 in both modes. Errors, failed pushes
  // and interrupted branches give 1 too.
  for (const auto& c : std::vector<Case>{
           {{}, false, 0},
           // A branch that needs review still holds a HIGH or CRITICAL finding.
           {{Res("o/a", {B("main", remediate::kClean), B("dev", remediate::kManual)})}, false, 1},
           {{Res("o/a", {B("main", remediate::kPushed), B("dev", remediate::kManual)})}, true, 1},
           {{Res("o/a", {B("main", remediate::kInfected)})}, false, 1},
           {{Res("o/a", {B("main", remediate::kPushed)})}, true, 0},
           {{Res("o/a", {B("main", remediate::kInfected)})}, true, 0},
           {{Res("o/a", {B("main", remediate::kPushFailed)})}, true, 1},
           {{Res("o/a", {B("main", remediate::kError)})}, false, 1},
           {{Res("o/a", {}, "clone failed")}, true, 1},
           {{Res("o/a", {B("main", remediate::kClean), B("dev", remediate::kInterrupted)})},
            false,
            1},
       }) {
    EXPECT_EQ(Summarize(c.results, c.apply).ExitCode(), c.want)
        << c.apply << " " << (c.results.empty() ? "" : c.results[0].Repo);
  }
  // Two pushes, one of them resumed, so one is new.
  Summary fresh = Summarize(
      {Res("o/a", {B("main", remediate::kPushed), B("b", remediate::kPushed, true)})}, true);
  EXPECT_EQ(fresh.PushedNow(), 1);

  // What the user's interrupt stopped is counted apart, never as a failure.
  Result stopped = Res("o/b", {}, "interrupted");
  // Res has no parameter for this mark, so it is set by hand.
  stopped.Interrupted = true;
  Summary cut = Summarize(
      {Res("o/a", {B("main", remediate::kClean), B("dev", remediate::kInterrupted)}), stopped},
      false);
  // One for the branch "dev" and one for the repository o/b, which was stopped as a whole.
  EXPECT_EQ(cut.Interrupted, 2);
  EXPECT_EQ(cut.Failed + cut.Errors, 0);
  EXPECT_TRUE(cut.FailedList.empty());
  EXPECT_EQ(cut.Clean, 1);
}

TEST(ListRepos, FiltersAndHiddenCount) {
  github::testing::ApiServer api;
  // Builds one repository as the API would send it, with the owner's login cut from the full name.
  // The text is not escaped, so names must not hold quotes.
  auto repo = [](const std::string& full, bool fork, bool archived) {
    std::string owner = full.substr(0, full.find('/'));
    return R"({"full_name":")" + full + R"(","fork":)" + (fork ? "true" : "false") +
           R"(,"archived":)" + (archived ? "true" : "false") + R"(,"owner":{"login":")" + owner +
           R"("},"permissions":{"push":true}})";
  };
  api.On("/user/repos",
         github::testing::ApiServer::Answer{
             200,
             "[" + repo("octo/a", false, false) + "," + repo("octo/fork", true, false) + "," +
                 repo("octo/old", false, true) + "," + repo("org/b", false, false) + "]",
             {}});
  github::Client c = github::New("t", api.Base());
  remediate::Context ctx;
  // The owner is matched without regard to case. With both switches off, forks and archived
  // repositories are left out.
  auto got = ListRepos(ctx, c, {"OCTO"}, false, false);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->Repos.size(), 1u);
  EXPECT_EQ(got->Repos[0].FullName, "octo/a");
  // The fork, the archived one and org/b, whose owner was not asked for.
  EXPECT_EQ(got->Hidden, 3);
  // An empty owner list means no filter by owner, so with both switches on all four come back.
  got = ListRepos(ctx, c, {}, true, true);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Repos.size(), 4u);
  EXPECT_EQ(got->Hidden, 0);

  // Setting the path again replaces the earlier answer.
  api.On("/user/repos", github::testing::ApiServer::Answer{401, "", {}});
  got = ListRepos(ctx, c, {}, true, true);
  ASSERT_FALSE(got);
  // A 401 is reported as advice the user can act on rather than as a bare status.
  EXPECT_EQ(got.error().message,
            "GitHub rejected the token (401). Check that it is valid and not expired");
}

TEST(RepoHistory, PerAPIHostLowerCase) {
  base::fs::TempDir tmp;
  remediate::StatePtr st = remediate::LoadState(tmp.path());
  // Records branches under one key, which is the API host, a slash and the repository name. The
  // branches come in by value, so setting the SHA changes the copy alone.
  auto store = [&](const std::string& key, std::vector<Branch> bs) {
    auto rs = st->repo(key, "iocs-1", "0.5.3");
    for (auto& b : bs) {
      b.SHA = "0123456789abcdef0123456789abcdef01234567";
      st->record(*rs, b);
    }
  };
  store("api.github.com/Octo/Repo",
        {B("main", remediate::kClean), B("dev", remediate::kPushed), B("x", remediate::kManual)});
  store("ghe.example.com/octo/repo", {B("main", remediate::kClean), B("b", remediate::kClean)});
  store("ghe.example.com/OCTO/REPO", {B("main", remediate::kPushed)});

  auto pub = RepoHistory(st, "https://api.github.com");
  ASSERT_EQ(pub.size(), 1u);
  // The host is cut from the key and the name put in lower case, so "Octo/Repo" is found as
  // "octo/repo".
  ASSERT_TRUE(pub.count("octo/repo"));
  EXPECT_EQ(pub["octo/repo"].Clean, 1);
  EXPECT_EQ(pub["octo/repo"].Pushed, 1);
  EXPECT_EQ(pub["octo/repo"].Manual, 1);
  EXPECT_FALSE(pub["octo/repo"].Last.empty());

  auto ghe = RepoHistory(st, "https://ghe.example.com/api/v3");
  // Two keys that differ only in case fall together into one entry, and those of the public host
  // are left out.
  ASSERT_EQ(ghe.size(), 1u);
  // "OCTO/REPO" sorts before "octo/repo": the later key wins.
  EXPECT_EQ(ghe["octo/repo"].Clean, 2);
  // The push stored under "OCTO/REPO" is gone: the later entry replaces the earlier one as a
  // whole, and counts are not added up.
  EXPECT_EQ(ghe["octo/repo"].Pushed, 0);

  // A null state is allowed and gives an empty history.
  EXPECT_TRUE(RepoHistory(nullptr, "").empty());
}

}  // namespace
}  // namespace rookhollow::ghclean

namespace rookhollow::ghclean {
namespace {

// The real fixer: a pass whose context is already cancelled still starts its first repository,
// which ends at once with the clone failure and no branches.
TEST(SessionRun, RealFixerWithCancelledContext) {
  base::fs::TempDir tmp;
  // The folder is empty, and loading must succeed all the same.
  auto ioc = iocs::Load(tmp.path());
  ASSERT_TRUE(ioc) << ioc.error().message;
  // NewFixer is not set here, which makes Run use the real fixer.
  Session s;
  s.API = "https://api.github.com";
  s.Version = "0.5.3";
  s.DataDir = tmp.path();
  s.State = remediate::LoadState(tmp.path());
  s.P = platform::New();
  s.I = *ioc;
  remediate::Context ctx;
  ctx.Cancel();
  std::vector<std::string> events;
  auto got = s.Run(ctx, {R("o/a"), R("o/b")}, false,
                   [&](const Event& e) { events.push_back(Describe(e)); });
  // One result for two repositories: the first is started although the context is already
  // cancelled, and the pass ends after it.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Repo, "o/a");
  EXPECT_TRUE(got[0].Branches.empty());
  EXPECT_EQ(got[0].Error, "interrupted");
  EXPECT_TRUE(got[0].Interrupted);
  // Guards front() and back(), which must not be called on an empty vector.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "started 0/2 o/a");
  EXPECT_EQ(events.back(), "done o/a");
  // Interrupted, not failed; still not done.
  Summary sum = Summarize(got, false);
  EXPECT_EQ(sum.Errors, 0);
  EXPECT_EQ(sum.Interrupted, 1);
  EXPECT_TRUE(sum.FailedList.empty());
  // Nothing failed, but the pass is not finished, so the exit code must not report success.
  EXPECT_EQ(sum.ExitCode(), 1);
}

}  // namespace
}  // namespace rookhollow::ghclean
