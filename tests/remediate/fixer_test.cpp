// The fixer end to end with real git over local bare remotes.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "fixture.h"
#include "journal/journal.h"
#include "support/closed_port.h"

namespace rookhollow::remediate::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace strs = base::strings;

std::vector<std::string> Statuses(const Result& r) {
  std::vector<std::string> out;
  for (const auto& b : r.Branches) out.push_back(b.Name + "=" + b.Status);
  return out;
}

std::vector<journal::Event> Events(const std::string& data) {
  return journal::ReadFile(Join({data, "journal.jsonl"}));
}

class FixerTest : public RemediateTest {
 protected:
  // main clean, infected with a strippable payload, manual with a HIGH-only finding.
  std::string Seed() {
    const std::string url = MakeRemote("acme");
    Commit("acme", "main", {{"next.config.js", std::string(kGood)}, {"README.md", "hi\n"}});
    Commit("acme", "infected", {{"next.config.js", std::string(kGood) + std::string(kPayload)}},
           "main");
    Commit("acme", "manual", {{"next.config.js", HiddenAfterPadding()}}, "main");
    return url;
  }
};

TEST_F(FixerTest, DryRunThenApplyThenResume) {
  const std::string url = Seed();
  const std::string infected_tip = Tip("acme", "infected");
  auto state = LoadState(data_);

  // Dry run: nothing reaches the remote.
  Seen dry;
  auto f = Fixer(Opts(dry, false, state));
  f.Journal = journal::Open(data_, "0.5.3", "2025.1.1.1");
  Result r = f.Run(Background(), "acme/site", url, "main");
  EXPECT_EQ(r.Error, "");
  EXPECT_THAT(Statuses(r), ElementsAre("main=clean", "infected=infected", "manual=manual"));
  EXPECT_THAT(dry.logs, ElementsAre("cloning acme/site", "acme/site @ main", "acme/site @ infected",
                                    "acme/site @ manual"));
  ASSERT_EQ(r.Branches.size(), 3u);
  EXPECT_EQ(r.Branches[0].SHA, Tip("acme", "main"));
  EXPECT_EQ(r.Branches[1].SHA, "");
  EXPECT_THAT(r.Branches[1].Fixed, ElementsAre("next.config.js: payload would be stripped"));
  ASSERT_FALSE(r.Branches[1].Findings.empty());
  EXPECT_EQ(r.Branches[1].Findings[0]->Path, "next.config.js");
  EXPECT_EQ(r.Branches[1].Findings[0]->Action, "");
  EXPECT_EQ(r.Branches[2].SHA, Tip("acme", "manual"));
  EXPECT_FALSE(r.Branches[2].Findings.empty());
  EXPECT_EQ(Tip("acme", "infected"), infected_tip);
  EXPECT_EQ(dry.branches.size(), 3u);
  EXPECT_GT(r.Duration, 0);

  // The state holds the clean and the manual branch (with findings), not the infected one.
  auto st = state->Repos.at("api.github.com/acme/site");
  EXPECT_EQ(st->IOCs, "2025.1.1.1");
  EXPECT_EQ(st->Ver, "0.5.3");
  EXPECT_EQ(st->Branches.size(), 2u);
  EXPECT_EQ(st->Branches.at("main").Status, "clean");
  EXPECT_FALSE(st->Branches.at("manual").Findings.empty());
  EXPECT_FALSE(st->Branches.contains("infected"));
  // The kept clone stays for the fixing pass.
  EXPECT_TRUE(fs::IsDir(Join({state->clone_path("api.github.com/acme/site"), "repo.git"})));

  auto events = Events(data_);
  std::vector<std::string> sweeps;
  for (const auto& e : events) {
    if (e.Kind == "sweep") sweeps.push_back(e.Title);
  }
  EXPECT_THAT(sweeps, ElementsAre("acme/site @ main: clean", "acme/site @ infected: infected",
                                  "acme/site @ manual: manual"));
  for (const auto& e : events) {
    if (e.Title != "acme/site @ infected: infected") continue;
    EXPECT_EQ(e.Ctx, "github-clean");
    EXPECT_EQ(base::json::Dump(base::json::Json(e.Data.at("fixed"))),
              R"(["next.config.js: payload would be stripped"])");
    EXPECT_EQ(e.Data.at("apply"), false);
    EXPECT_EQ(e.Data.at("repo"), "acme/site");
  }

  // Fixing pass: the kept clone is refreshed, only the infected branch is checked again.
  Seen fix;
  auto g = Fixer(Opts(fix, true, state));
  Result a = g.Run(Background(), "acme/site", url, "main");
  EXPECT_EQ(a.Error, "");
  EXPECT_THAT(Statuses(a), ElementsAre("main=clean", "infected=pushed", "manual=manual"));
  EXPECT_THAT(fix.logs, ElementsAre("checking acme/site for changes",
                                    "updating the kept copy of acme/site", "acme/site @ infected"));
  EXPECT_TRUE(a.Branches[0].Resumed);
  EXPECT_FALSE(a.Branches[0].At.empty());
  const Branch& pushed = a.Branches[1];
  EXPECT_EQ(pushed.SHA, Tip("acme", "infected"));
  EXPECT_NE(pushed.SHA, infected_tip);
  EXPECT_THAT(pushed.SHA, ::testing::StartsWith(pushed.Commit));
  EXPECT_THAT(pushed.Fixed, ElementsAre("next.config.js: payload stripped"));

  // One normal commit on top, with the fixed message and the configured identity.
  const std::string bare = Bare("acme");
  EXPECT_EQ(strs::TrimSpace(Git(bare, {"rev-parse", "refs/heads/infected~1"})), infected_tip);
  EXPECT_EQ(Git(bare, {"log", "-1", "--format=%B", "refs/heads/infected"}),
            "security: remove PolinRider malware\n\n"
            "Rookhollow 0.5.3 cleaned branch infected:\n"
            "  - Trojan:JS/PolinRider.ConfigInject  next.config.js (payload stripped)\n\n"
            "This is a normal commit on top of the branch; history was not rewritten.\n"
            "Treat every secret this repository or its CI had access to as leaked and rotate "
            "it.\nhttps://rookhollow.invalid\n\n");
  EXPECT_EQ(Git(bare, {"log", "-1", "--format=%an <%ae>|%cn <%ce>", "refs/heads/infected"}),
            "Tester <tester@example.test>|Tester <tester@example.test>\n");
  EXPECT_EQ(Git(bare, {"show", "refs/heads/infected:next.config.js"}), std::string(kGood));
  // Every branch is done, so the kept clone goes.
  EXPECT_FALSE(fs::Exists(state->clone_path("api.github.com/acme/site")));

  // Nothing moved: resumed whole, no clone, no journal event.
  const size_t before = Events(data_).size();
  Seen again;
  auto h = Fixer(Opts(again, true, state));
  Result z = h.Run(Background(), "acme/site", url, "main");
  EXPECT_THAT(again.logs, ElementsAre("checking acme/site for changes"));
  EXPECT_THAT(Statuses(z), ElementsAre("main=clean", "infected=pushed", "manual=manual"));
  for (const auto& b : z.Branches) EXPECT_TRUE(b.Resumed) << b.Name;
  EXPECT_EQ(again.branches.size(), 3u);
  EXPECT_EQ(Events(data_).size(), before);

  // A moved branch: cloned again, only that branch scanned.
  Commit("acme", "main", {{"other.txt", "x\n"}}, "main");
  Seen moved;
  auto m = Fixer(Opts(moved, true, state));
  Result mv = m.Run(Background(), "acme/site", url, "main");
  EXPECT_THAT(moved.logs, ElementsAre("checking acme/site for changes", "cloning acme/site",
                                      "acme/site @ main"));
  EXPECT_THAT(Statuses(mv), ElementsAre("main=clean", "infected=pushed", "manual=manual"));
  EXPECT_FALSE(mv.Branches[0].Resumed);
  EXPECT_TRUE(mv.Branches[1].Resumed);

  // A newer indicator version: every branch is checked again.
  iocs_ = TestIOCs("2025.2.0.0");
  Seen fresh;
  auto n = Fixer(Opts(fresh, false, state));
  Result nv = n.Run(Background(), "acme/site", url, "main");
  EXPECT_THAT(fresh.logs, ElementsAre("cloning acme/site", "acme/site @ main",
                                      "acme/site @ infected", "acme/site @ manual"));
  for (const auto& b : nv.Branches) EXPECT_FALSE(b.Resumed) << b.Name;
  EXPECT_EQ(state->Repos.at("api.github.com/acme/site")->IOCs, "2025.2.0.0");
}

TEST_F(FixerTest, RefusedPushIsNotRemembered) {
  const std::string url = Seed();
  const std::string hook = Join({Bare("acme"), "hooks", "pre-receive"});
  ASSERT_TRUE(fs::WriteFile(hook, "#!/bin/sh\necho 'refusing pushes' >&2\nexit 1\n", 0755));
  auto state = LoadState(data_);
  Seen seen;
  auto f = Fixer(Opts(seen, true, state));
  f.Opts.Branches = {"infected"};
  Result r = f.Run(Background(), "acme/site", url, "main");
  ASSERT_EQ(r.Branches.size(), 1u);
  EXPECT_EQ(r.Branches[0].Status, "push-failed");
  EXPECT_THAT(r.Branches[0].Error, HasSubstr("git push: "));
  EXPECT_THAT(r.Branches[0].Error, HasSubstr("pre-receive hook declined"));
  EXPECT_FALSE(r.Branches[0].Commit.empty());
  EXPECT_EQ(r.Branches[0].SHA, "");
  EXPECT_FALSE(state->Repos.at("api.github.com/acme/site")->Branches.contains("infected"));
  EXPECT_EQ(r.Counts().Failed, 1);
  // The clone with the unpushed fix stays for the next run.
  EXPECT_TRUE(fs::IsDir(state->clone_path("api.github.com/acme/site")));
}

// A git host that accepts the connection and then sends nothing fails the clone once the stall
// time has passed, with git's reason, instead of holding it until the 20-minute deadline.
TEST_F(FixerTest, AStalledGitHostFailsTheClone) {
  rookhollow::testing::SilentPort silent;
  ASSERT_GT(silent.port(), 0);
  Seen seen;
  auto f = Fixer(Opts(seen, false));
  f.Opts.StallTime = std::chrono::seconds(2);
  const std::string url = silent.Url("/acme/site.git");
  auto start = std::chrono::steady_clock::now();
  Result r = f.Run(Background(), "acme/site", url, "main");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(r.Error, ::testing::StartsWith("clone failed: git clone: "));
  EXPECT_THAT(r.Error, ::testing::HasSubstr("too slow"));
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST_F(FixerTest, RepositoryFailures) {
  const std::string url = Seed();
  Seen seen;
  auto f = Fixer(Opts(seen, false));
  f.Opts.Branches = {"release/*"};
  Result none = f.Run(Background(), "acme/site", url, "main");
  EXPECT_EQ(none.Error, "no branches matched");
  EXPECT_EQ(base::json::Dump(ToJson(none).at("branches")), "null");

  Result missing =
      f.Run(Background(), "acme/gone", "file://" + Join({remotes_, "gone.git"}), "main");
  EXPECT_THAT(missing.Error, ::testing::StartsWith("clone failed: git clone: "));

  Context cancelled;
  cancelled.Cancel();
  Result c = f.Run(cancelled, "acme/site", url, "main");
  EXPECT_EQ(c.Error, "interrupted");
  EXPECT_TRUE(c.Interrupted);
  EXPECT_EQ(base::json::Dump(ToJson(c).at("interrupted")), "true");
  EXPECT_THAT(c.Branches, IsEmpty());
  // Temporary working folders are gone.
  auto left = fs::ReadDir(temp_);
  ASSERT_TRUE(left);
  for (const auto& e : *left) EXPECT_FALSE(e.name.starts_with("rookhollow-acme")) << e.name;
}

TEST_F(FixerTest, KeptClonesInWorkDir) {
  const std::string url = Seed();
  Seen seen;
  auto f = Fixer(Opts(seen, false, LoadState(data_)));
  f.Opts.KeepClones = true;
  f.Opts.WorkDir = Join({tmp_.path(), "work"});
  f.Opts.Branches = {"main"};
  Result r = f.Run(Background(), "acme/site", url, "main");
  EXPECT_EQ(r.Error, "");
  EXPECT_THAT(r.Clone, ::testing::StartsWith(Join({tmp_.path(), "work", "rookhollow-acme_site-"})));
  EXPECT_TRUE(fs::IsDir(Join({r.Clone, "repo.git"})));
  EXPECT_FALSE(fs::Exists(Join({r.Clone, "repo.git", "hooks"})));
  EXPECT_FALSE(fs::Exists(Join({r.Clone, "wt", "main"})));  // worktree removed after the branch
}

TEST_F(FixerTest, SymlinkOutsideTheWorktreeIsNotTouched) {
  // A committed link to a folder outside the worktree, holding an infected entry file.
  const std::string outside = Join({tmp_.path(), "outside"});
  const std::string victim = Join({outside, "index.js"});
  const std::string original = "SIGALPHA;\n(async()=>{eval(atob(process.env.K))})();\n";
  ASSERT_TRUE(fs::MkdirAll(outside));
  ASSERT_TRUE(fs::WriteFile(victim, original, 0644));
  const std::string url = MakeRemote("links");
  Commit("links", "main", {{"README.md", "x\n"}});
  ASSERT_EQ(::symlink(outside.c_str(), Join({Src("links"), "src"}).c_str()), 0);
  Git(Src("links"), {"add", "-A"});
  Git(Src("links"), {"commit", "--quiet", "-m", "links"});
  Git(Src("links"), {"push", "--quiet", "origin", "main"});
  const std::string tip = Tip("links", "main");

  Seen seen;
  auto f = Fixer(Opts(seen, true));
  Result r = f.Run(Background(), "acme/links", url, "main");
  ASSERT_EQ(r.Branches.size(), 1u);
  // The scanner does not read through the link; either way nothing outside changes and
  // nothing is pushed.
  EXPECT_NE(r.Branches[0].Status, "pushed");
  EXPECT_EQ(Tip("links", "main"), tip);
  auto now = fs::ReadFile(victim);
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, original);
}

// A branch is judged by what it stores (what GitHub serves), not by what its own attributes make
// of a file on check-out, and the fix commit stores the cleaned bytes under the same attributes.
TEST_F(FixerTest, BranchIsJudgedByWhatItStores) {
  const std::string stored = std::string(kGood) + std::string(kPayload);
  const std::vector<std::string> attributes = {
      "next.config.js working-tree-encoding=UTF-16LE-BOM\n",
      "*.js working-tree-encoding=UTF-16BE-BOM\n",
      "*.js working-tree-encoding=UTF-32LE\n",
  };
  int n = 0;
  for (const auto& attr : attributes) {
    SCOPED_TRACE(attr);
    const std::string name = "enc" + std::to_string(++n);
    const std::string url = MakeRemote(name);
    // The loader is stored in UTF-8; the attributes come in a later commit.
    Commit(name, "main", {{"next.config.js", stored}});
    ASSERT_TRUE(fs::WriteFile(Join({Src(name), ".gitattributes"}), attr, 0644));
    Git(Src(name), {"add", ".gitattributes"});
    Git(Src(name), {"commit", "--quiet", "-m", "attributes"});
    Git(Src(name), {"push", "--quiet", "origin", "main"});
    ASSERT_EQ(Git(Bare(name), {"cat-file", "blob", "main:next.config.js"}), stored);

    Seen dry;
    Result r = Fixer(Opts(dry, false)).Run(Background(), "acme/" + name, url, "main");
    EXPECT_THAT(Statuses(r), ElementsAre("main=infected"));
    Seen fix;
    r = Fixer(Opts(fix, true)).Run(Background(), "acme/" + name, url, "main");
    EXPECT_THAT(Statuses(r), ElementsAre("main=pushed"));
    EXPECT_EQ(Git(Bare(name), {"cat-file", "blob", "main:next.config.js"}), kGood);
    EXPECT_EQ(Git(Bare(name), {"cat-file", "blob", "main:.gitattributes"}), attr);
  }
}

TEST_F(FixerTest, HistoryIsCheckedAndStored) {
  const std::string url = MakeRemote("hist");
  Commit("hist", "main", {{"a.txt", "SIGALPHA once\n"}});
  Commit("hist", "main", {{"a.txt", "gone\n"}});
  auto state = LoadState(data_);
  Seen seen;
  auto f = Fixer(Opts(seen, false, state));
  Result r = f.Run(Background(), "acme/hist", url, "main");
  ASSERT_EQ(r.History.size(), 1u);
  EXPECT_EQ(r.History[0]->Title,
            "2 commit(s) in this repository's history touch PolinRider "
            "payload code");
  // It names the repository, not the clone (gone after this clean run), and lists the commits.
  EXPECT_EQ(r.History[0]->Path, "acme/hist");
  EXPECT_EQ(r.History[0]->Remediation,
            "In a clone of acme/hist: git show --stat <commit>   # then audit every branch that "
            "contains it");
  EXPECT_THAT(r.History[0]->Details, HasSubstr(" update main\n"));
  EXPECT_THAT(base::json::Dump(ToJson(r)), Not(HasSubstr("repo.git")));
  EXPECT_EQ(state->Repos.at("api.github.com/acme/hist")->History.size(), 1u);
  // A whole resume gives the stored history back.
  Seen again;
  auto g = Fixer(Opts(again, false, state));
  Result z = g.Run(Background(), "acme/hist", url, "main");
  EXPECT_THAT(again.logs, ElementsAre("checking acme/hist for changes"));
  EXPECT_EQ(z.History.size(), 1u);
}

// The token is masked in the texts that are shown or stored, never in the git output the fixer
// reads: a one-letter token leaves the branch names whole.
TEST_F(FixerTest, OneLetterTokenLeavesGitOutputWhole) {
  const std::string url = MakeRemote("tok");
  Commit("tok", "main", {{"README.md", "x\n"}});
  Commit("tok", "feature", {{"b.txt", "y\n"}}, "main");
  Seen seen;
  Options o = Opts(seen, false);
  o.Token = "e";
  auto f = Fixer(o);
  Result r = f.Run(Background(), "acme/tok", url, "main");
  EXPECT_EQ(r.Error, "");
  ASSERT_EQ(r.Branches.size(), 2u);
  EXPECT_EQ(r.Branches[0].Name, "main");
  EXPECT_EQ(r.Branches[1].Name, "feature");
  for (const auto& b : r.Branches) EXPECT_EQ(b.Status, kClean) << b.Name << ": " << b.Error;
}

// A file with several findings is one entry of "fixed", in the dry run (which says what would be
// done) and in the fix.
TEST_F(FixerTest, EachFileIsFixedOnce) {
  const std::string url = MakeRemote("acme");
  Commit("acme", "main", {{"next.config.js", std::string(kGood)}});
  Commit("acme", "twice",
         {{"next.config.js", std::string(kGood) + std::string(kPayload) + std::string(kPayload)},
          {"tailwind.config.js", std::string(kGood) + std::string(kPayload) +
                                     std::string(300, ' ') + "eval(atob('aGk='));\n"}},
         "main");
  auto state = LoadState(data_);
  for (const bool apply : {false, true}) {
    SCOPED_TRACE(apply ? "apply" : "dry run");
    Seen seen;
    Result r = Fixer(Opts(seen, apply, state)).Run(Background(), "acme/site", url, "main");
    ASSERT_EQ(r.Branches.size(), 2u);
    const std::vector<std::string>& fixed = r.Branches[1].Fixed;
    for (const auto& f : fixed) {
      EXPECT_EQ(std::count(fixed.begin(), fixed.end(), f), 1) << f;
      EXPECT_EQ(f.find("would") != std::string::npos, !apply) << f;
    }
    EXPECT_EQ(fixed.size(), 2u) << strs::Join(fixed, " | ");
  }
}

}  // namespace
}  // namespace rookhollow::remediate::testing
