// The remembered clean-up progress and the kept clones.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/timefmt.h"
#include "remediate/remediate.h"

namespace rookhollow::remediate {
namespace {

using base::filepath::Join;
using ::testing::ElementsAre;
namespace fs = base::fs;

// A failed read yields a marker text instead of an empty result being dereferenced, so a
// comparison fails with something readable in the output.
std::string Read(const std::string& p) {
  auto t = fs::ReadFile(p);
  return t ? *t : std::string("<missing>");
}

TEST(State, LoadsEmptyFromMissingOrBrokenFiles) {
  fs::TempDir d;
  auto a = LoadState(d.path());
  EXPECT_TRUE(a->Repos.empty());
  // Loading must not create the file as a side effect.
  EXPECT_FALSE(fs::Exists(Join({d.path(), "github-clean-state.json"})));
  ASSERT_TRUE(fs::WriteFile(Join({d.path(), "github-clean-state.json"}), "not json"));
  auto b = LoadState(d.path());
  EXPECT_TRUE(b->Repos.empty());
  // The unreadable content is still there after the load, which falls back to an empty state in
  // memory without overwriting what it could not parse.
  EXPECT_EQ(Read(Join({d.path(), "github-clean-state.json"})), "not json");
}

TEST(State, RecordKeepAndFileForm) {
  fs::TempDir d;
  auto st = LoadState(d.path());
  // The second and third arguments come back in the file as "iocs" and "ver"; the last part of
  // this test shows that they decide whether stored branches are still used.
  auto rs = st->repo("api.github.com/o/r", "1", "0.5.3");
  // Commit is empty here, and the expected text below goes straight from "sha" to "status", so an
  // empty commit gets no key.
  st->record(*rs, Branch{.Name = "main", .Status = "clean", .Commit = "", .SHA = "aaa"});
  const std::string path = Join({d.path(), "github-clean-state.json"});
  std::string text = Read(path);
  // The check is split into a prefix and a suffix because the value of "at" is the time of
  // recording and differs on each run.
  EXPECT_TRUE(
      text.starts_with("{\n \"repos\": {\n  \"api.github.com/o/r\": {\n   \"branches\": {\n"
                       "    \"main\": {\n     \"sha\": \"aaa\",\n     \"status\": "
                       "\"clean\",\n     \"at\": \""))
      << text;
  EXPECT_TRUE(text.ends_with("}\n   },\n   \"iocs\": \"1\",\n   \"ver\": \"0.5.3\"\n  }\n }\n}"))
      << text;
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  // The mask strips the file type bits, leaving the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  auto f = findings::Make(findings::Finding{.Severity = findings::Severity::kHigh, .Title = "h"});
  // Each record call saves by itself; the LoadState below sees these branches without a separate
  // save step.
  st->record(*rs, Branch{.Name = "man", .Status = "manual", .Findings = {f}, .SHA = "bbb"});
  st->record(*rs, Branch{.Name = "fix",
                         .Status = "pushed",
                         .Findings = {f},
                         .Fixed = {"a.js: deleted"},
                         .Commit = "ccc",
                         .SHA = "cccc"});
  st->record(*rs, Branch{.Name = "nosha", .Status = "clean"});
  auto back = LoadState(d.path());
  auto& br = back->Repos.at("api.github.com/o/r")->Branches;
  // Four branches were recorded, but "nosha" has no SHA to remember it by, so main, man and fix
  // remain.
  EXPECT_EQ(br.size(), 3u);
  // Findings are stored for the manual branch, where work is left, while the pushed one keeps only
  // its commit and the list of fixes.
  EXPECT_EQ(br.at("man").Findings.size(), 1u);
  EXPECT_TRUE(br.at("fix").Findings.empty());
  EXPECT_EQ(br.at("fix").Commit, "ccc");
  EXPECT_THAT(br.at("fix").Fixed, ElementsAre("a.js: deleted"));
  EXPECT_FALSE(br.contains("nosha"));

  // A later failing outcome deletes the entry.
  st->record(*rs, Branch{.Name = "main", .Status = "error", .SHA = "aaa"});
  EXPECT_FALSE(LoadState(d.path())->Repos.at("api.github.com/o/r")->Branches.contains("main"));

  // keep forgets branches that are gone, selected or not.
  st->keep(*rs, {{"fix", "cccc"}}, {});
  // Before keep the record held man and fix, main having been deleted above. Only fix is in the
  // list passed, with the SHA it was recorded under, so man goes and one is left.
  EXPECT_THAT(LoadState(d.path())->Repos.at("api.github.com/o/r")->Branches.size(), 1u);

  // New versions give an empty record; the old branches leave the file at the next save.
  auto fresh = st->repo("api.github.com/o/r", "2", "0.5.3");
  EXPECT_TRUE(fresh->Branches.empty());
  // Asking for a record under new versions writes nothing: the file still holds fix until the
  // record call below saves.
  EXPECT_EQ(LoadState(d.path())->Repos.at("api.github.com/o/r")->Branches.size(), 1u);
  st->record(*fresh, Branch{.Name = "x", .Status = "clean", .SHA = "1"});
  auto after = LoadState(d.path())->Repos.at("api.github.com/o/r");
  EXPECT_EQ(after->IOCs, "2");
  EXPECT_EQ(after->Branches.size(), 1u);
}

TEST(State, ProgressStaleAndReset) {
  fs::TempDir d;
  auto st = LoadState(d.path());
  auto now = base::timefmt::Now();
  auto old = base::timefmt::RFC3339(now - std::chrono::hours(24 * 100));
  auto recent = base::timefmt::RFC3339(now - std::chrono::hours(1));
  // Puts records straight into the map, bypassing record, so branch times can be chosen freely.
  // Nothing reaches the file until a later call saves.
  auto make = [&](const std::string& key, std::map<std::string, BranchState> b) {
    auto rs = std::make_shared<RepoState>();
    rs->Branches = std::move(b);
    rs->IOCs = "1";
    st->Repos[key] = rs;
  };
  // One branch is an hour old and the other 100 days; the newer time decides, so this repository
  // survives the 90-day limit below.
  make("h/b", {{"main", {.SHA = "1", .Status = "clean", .At = recent}},
               {"dev", {.SHA = "2", .Status = "pushed", .At = old}}});
  make("h/A", {{"m", {.SHA = "1", .Status = "manual", .At = old}}});
  make("h/empty", {});
  // This time does not parse. Progress still lists the repository, but DropStale counts it as
  // stale.
  make("h/bad", {{"m", {.SHA = "1", .Status = "clean", .At = "yesterday"}}});
  const auto p = st->Progress();
  // Four repositories are in memory, but h/empty has no branches and is left out.
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].Repo, "h/A");
  EXPECT_EQ(p[0].Manual, 1);
  EXPECT_EQ(p[1].Repo, "h/b");
  EXPECT_EQ(p[1].Clean, 1);
  EXPECT_EQ(p[1].Pushed, 1);
  EXPECT_EQ(p[1].Last, recent);
  EXPECT_EQ(p[2].Repo, "h/bad");

  // With true the call only counts, so all four are still there afterwards; the same call with
  // false returns the same 3 and removes them.
  EXPECT_EQ(st->DropStale(std::chrono::hours(24 * 90), true), 3);  // A, empty, bad
  EXPECT_EQ(st->Repos.size(), 4u);
  EXPECT_EQ(st->DropStale(std::chrono::hours(24 * 90), false), 3);
  EXPECT_EQ(st->Repos.size(), 1u);
  EXPECT_EQ(LoadState(d.path())->Repos.size(), 1u);

  ASSERT_TRUE(fs::MkdirAll(Join({st->clones_dir(), "x"})));
  st->Reset();
  // Reset leaves a valid file with no repositories rather than deleting it.
  EXPECT_EQ(Read(Join({d.path(), "github-clean-state.json"})), "{\n \"repos\": {}\n}");
  EXPECT_FALSE(fs::Exists(st->clones_dir()));
}

// Two clean-ups and a housekeeping run working from copies of one file read before any of them
// saved: every branch recorded stays, and a repository forgotten as stale stays when it was
// recorded again meanwhile.
TEST(State, ConcurrentWritersKeepEveryChange) {
  fs::TempDir d;
  const auto old = base::timefmt::RFC3339(base::timefmt::Now() - std::chrono::hours(24 * 100));
  {
    auto seed = LoadState(d.path());
    for (const char* key : {"h/stale", "h/revived"}) {
      auto rs = seed->repo(key, "1", "0.5.3");
      seed->record(*rs, Branch{.Name = "main", .Status = "clean", .SHA = "0"});
      // Set after record, which fills in the current time itself. The failed branch recorded next
      // is not kept, but its save carries this older time into the file.
      rs->Branches["main"].At = old;
      seed->record(*rs, Branch{.Name = "x", .Status = "failed"});  // saves the old time
    }
  }
  // All three copies are loaded before any of the changes below, so each holds h/stale and
  // h/revived with the old time and none sees the others' work.
  auto one = LoadState(d.path());
  auto two = LoadState(d.path());
  auto housekeeping = LoadState(d.path());
  auto a = one->repo("h/a", "1", "0.5.3");
  one->record(*a, Branch{.Name = "main", .Status = "pushed", .SHA = "1"});
  auto b = two->repo("h/b", "1", "0.5.3");
  two->record(*b, Branch{.Name = "dev", .Status = "clean", .SHA = "2"});
  auto revived = two->repo("h/revived", "1", "0.5.3");
  two->record(*revived, Branch{.Name = "next", .Status = "clean", .SHA = "3"});
  // This copy knows nothing of h/b or of the new branch in h/revived, which are already in the
  // file. Writing it out whole would lose both, so a save has to merge with what is stored.
  one->record(*a, Branch{.Name = "dev", .Status = "manual", .SHA = "4"});
  // The count comes from this copy, where both repositories look stale, although h/revived stays
  // in the file because its stored record is newer.
  EXPECT_EQ(housekeeping->DropStale(std::chrono::hours(24 * 90), false), 2);

  auto stored = LoadState(d.path());
  ASSERT_EQ(stored->Repos.size(), 3u);
  // Checked before the subscript, which on a map would insert a null pointer for an absent key and
  // then dereference it.
  ASSERT_TRUE(stored->Repos.contains("h/a"));
  EXPECT_EQ(stored->Repos["h/a"]->Branches.size(), 2u);
  ASSERT_TRUE(stored->Repos.contains("h/b"));
  EXPECT_EQ(stored->Repos["h/b"]->Branches.at("dev").SHA, "2");
  ASSERT_TRUE(stored->Repos.contains("h/revived"));
  EXPECT_TRUE(stored->Repos["h/revived"]->Branches.contains("next"));
  EXPECT_FALSE(stored->Repos.contains("h/stale"));
}

TEST(State, ClonePaths) {
  fs::TempDir d;
  auto st = LoadState(d.path());
  const std::string p = st->clone_path("api.github.com/o/my repo");
  EXPECT_EQ(base::filepath::Dir(p), Join({d.path(), "github-clean-clones"}));
  EXPECT_TRUE(base::filepath::Base(p).starts_with("api.github.com_o_my_repo-")) << p;
  // Slashes and spaces become underscores, and eight characters follow the hyphen.
  EXPECT_EQ(base::filepath::Base(p).size(), std::string("api.github.com_o_my_repo-").size() + 8);
  // The two keys are 73 characters long and differ only in the last one. The readable part is cut
  // at 60, so it is the same for both, and the suffix must depend on the whole key to keep the
  // folders apart.
  const std::string k1 = "h/" + std::string(70, 'a') + "1";
  const std::string k2 = "h/" + std::string(70, 'a') + "2";
  EXPECT_NE(st->clone_path(k1), st->clone_path(k2));
  EXPECT_EQ(base::filepath::Base(st->clone_path(k1)).size(), 60u + 1 + 8);
}

TEST(State, PruneClonesOldestFirst) {
  fs::TempDir d;
  auto st = LoadState(d.path());
  const auto now = base::timefmt::Now();
  auto clone = [&](const std::string& name, int64_t bytes, int hours_old) {
    const std::string dir = Join({st->clones_dir(), name});
    EXPECT_TRUE(fs::MkdirAll(Join({dir, "repo.git"})));
    EXPECT_TRUE(fs::WriteFile(Join({dir, "repo.git", "pack"}), std::string(bytes, 'x')));
    const auto t = now - std::chrono::hours(hours_old);
    // The times are set last because creating repo.git inside the folder updates its modification
    // time, which is what pruning takes as the clone's age.
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = base::timefmt::Unix(t);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, dir.c_str(), ts, 0);
  };
  clone("a", 100, 10);
  clone("b", 200, 5);
  clone("c", 300, 1);
  // A plain file is not a clone: Clones reports 3 folders with 600 bytes, while tree_size adds
  // these 2 bytes and gives 602.
  ASSERT_TRUE(fs::WriteFile(Join({st->clones_dir(), "stray-file"}), "zz"));
  EXPECT_EQ(st->Clones(), (std::pair<int64_t, int64_t>{3, 600}));
  EXPECT_EQ(tree_size(st->clones_dir()), 602);

  // Both limits off: nothing goes, the folder stays (not empty).
  EXPECT_EQ(st->PruneClones(std::chrono::nanoseconds(0), 0, false),
            (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_TRUE(fs::IsDir(st->clones_dir()));
  // Age in a dry run.
  EXPECT_EQ(st->PruneClones(std::chrono::hours(7), 0, true), (std::pair<int64_t, int64_t>{1, 100}));
  // Only "a", 10 hours old, is past the 7-hour limit; the dry run reports its 100 bytes but leaves
  // it in place.
  EXPECT_TRUE(fs::Exists(Join({st->clones_dir(), "a"})));
  // Total: the oldest go until at or below the limit.
  EXPECT_EQ(st->PruneClones(std::chrono::nanoseconds(0), 300, false),
            (std::pair<int64_t, int64_t>{2, 300}));
  // The total starts at 600. Removing "a" leaves 500, still above 300; removing "b" leaves exactly
  // 300, which is enough, so "c" stays and the result is 2 clones and 300 bytes freed.
  EXPECT_FALSE(fs::Exists(Join({st->clones_dir(), "a"})));
  EXPECT_FALSE(fs::Exists(Join({st->clones_dir(), "b"})));
  EXPECT_TRUE(fs::Exists(Join({st->clones_dir(), "c"})));

  // An empty clones folder is removed.
  fs::TempDir e;
  auto s2 = LoadState(e.path());
  ASSERT_TRUE(fs::MkdirAll(s2->clones_dir()));
  // Both limits are off here too, so removing the empty folder does not depend on any clone being
  // pruned.
  s2->PruneClones(std::chrono::nanoseconds(0), 0, false);
  EXPECT_FALSE(fs::Exists(s2->clones_dir()));
}

}  // namespace
}  // namespace rookhollow::remediate
