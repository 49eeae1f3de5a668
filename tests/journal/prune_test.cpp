/*
 * Tests the two ways old files are removed: Prune, which drops the oldest journal archives by
 * total size or age, and KeepNewest, which keeps the last few names that match a pattern. Prune
 * leaves a marker with the number of events in each archive it removes, so the position of later
 * events in the whole journal does not move. The tests place archives of known size, stamp and
 * file time in a temp folder, pass the current time in, and compare the returned sums with what is
 * left on disk. Dry runs come before real ones and must report the same sums without changing
 * anything.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/timefmt.h"
#include "journal/fixture.h"
#include "journal/journal.h"
#include "support/durable_steps.h"

namespace rookhollow::journal::testing {
namespace {

constexpr int64_t U = 1024;  // the size unit of the fixtures

class PruneTest : public DataDir {
 protected:
  // A plain archive of exactly `size` bytes holding `events` valid events (then a junk line).
  std::string Archive(const std::string& name, int events, int64_t size) {
    // The archive name goes into the titles, so events from different archives can be told apart.
    std::string text = Joined(Events(events, name + "#"));
    // Leaves room for at least one filler character and the newline. With 300 bytes of events and
    // a size of 1000, the filler is 699 characters plus the newline. The filler is not JSON, so it
    // adds bytes but no event.
    EXPECT_LT(static_cast<int64_t>(text.size()) + 1, size);
    text += std::string(static_cast<size_t>(size) - text.size() - 1, '#') + "\n";
    return Put(name, text);
  }

  // Sets access and modification time alike, in whole seconds.
  void SetMtime(const std::string& path, timefmt::Time t) {
    struct timespec ts[2] = {{timefmt::Unix(t), 0}, {timefmt::Unix(t), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }

  // An archive stamped `t`, its file written then too.
  std::string Stamped(timefmt::Time t, const std::vector<std::string>& lines) {
    // The archive is compressed, so its size is not known beforehand; tests take it from Stat.
    const std::string path = Put(ArchiveAt(t), lines);
    SetMtime(path, t);
    return path;
  }

  std::string Marker(const std::string& archive) {
    auto text = fs::ReadFile(tombstone(archive));
    return text ? *text : "<none>";
  }

  // Read once per test and passed to Prune, so ages come out the same however long the test runs.
  timefmt::Time now_ = timefmt::Now();
};

// Unsent counts events, not files: the events of removed archives that the callback called unsent.
void ExpectSums(const PruneResult& r, int64_t files, int64_t bytes, int64_t events,
                int64_t unsent) {
  EXPECT_EQ(r.Files, files);
  EXPECT_EQ(r.Bytes, bytes);
  EXPECT_EQ(r.Events, events);
  EXPECT_EQ(r.Unsent, unsent);
}

TEST_F(PruneTest, SizeLimitRemovesOldestFirstAndLeavesMarkers) {
  struct Case {
    const char* name;
    int64_t limit;
    bool oldest_unsent;
    int64_t files, bytes, events, unsent;
  };
  // The three archives take 180 units. At 100, removing the first leaves 120, still too much, and
  // removing the second leaves 60: 120 units and 3 + 4 events gone. If the first is unsent it
  // stays, as 180 is not above twice 100, and nothing newer goes in its place. At 80, 180 is above
  // 160, so it goes and its 3 events count as unsent.
  const std::vector<Case> cases = {
      {"above the limit", 100 * U, false, 2, 120 * U, 7, 0},
      {"unsent, not twice over", 100 * U, true, 0, 0, 0, 0},
      {"unsent, twice over", 80 * U, true, 2, 120 * U, 7, 3},
      {"limits off", 0, false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& n : Names()) ASSERT_TRUE(fs::RemoveAll(P(n)).has_value());
    const auto a = Archive("journal-20260101-000000000.jsonl", 3, 60 * U);
    const auto b = Archive("journal-20260102-000000000.jsonl", 4, 60 * U);
    const auto keep = Archive("journal-20260103-000000000.jsonl", 5, 60 * U);
    Archive("journal.jsonl", 9, 500 * U);  // the live file counts for nothing
    // Records the calls to show that each run asks once per archive, oldest first, and never about
    // the one it keeps.
    std::vector<std::string> asked;
    UnsentTest unsent = [&](const std::string& p) {
      asked.push_back(p);
      return c.oldest_unsent && p == a;
    };

    const auto before = Snapshot();
    // Runs first, while the archives are still there; the snapshot compares contents too, so a
    // marker written by a dry run would be noticed.
    const PruneResult dry = Prune(Dir(), c.limit, {}, unsent, true, now_);
    EXPECT_EQ(Snapshot(), before);
    const PruneResult real = Prune(Dir(), c.limit, {}, unsent, false, now_);
    ExpectSums(real, c.files, c.bytes, c.events, c.unsent);
    ExpectSums(dry, real.Files, real.Bytes, real.Events, real.Unsent);

    if (c.files == 2) {
      EXPECT_EQ(Marker(a), "3\n");
      EXPECT_EQ(Marker(b), "4\n");
      EXPECT_EQ(Archives(Dir()), std::vector<std::string>{keep});
      EXPECT_EQ(PrunedEvents(Dir()), 7);
      EXPECT_EQ(asked, (std::vector<std::string>{a, b, a, b}));  // dry run, then real run
      EXPECT_TRUE(fs::Exists(P("journal.jsonl")));
    } else {
      // With nothing to remove, the real run leaves the folder as it was, without any marker.
      EXPECT_EQ(Snapshot(), before);
    }
  }
}

TEST_F(PruneTest, AgeLimitUsesTheStampOrElseTheModificationTime) {
  // The size limit is 0 in this test, which turns it off, so age alone decides.
  const auto age = Days(30);
  const auto a40 = Stamped(now_ - Days(40), Events(2));
  const auto a20 = Stamped(now_ - Days(20), Events(2));
  const auto a10 = Stamped(now_ - Days(10), Events(2));
  ExpectSums(Prune(Dir(), 0, age, nullptr, false, now_), 1, fs::Stat(a40)->size, 2, 0);
  EXPECT_EQ(Archives(Dir()), (std::vector<std::string>{a20, a10}));

  // Unstamped names are judged by their modification time ("journal-m" sorts after digits).
  for (const auto& n : Names()) ASSERT_TRUE(fs::RemoveAll(P(n)).has_value());
  // These names carry no stamp to read an age from. The second file keeps the modification time of
  // its creation, so it counts as new.
  const auto old_one = Put("journal-manual-a.jsonl", Events(1));
  const auto new_one = Put("journal-manual-b.jsonl", Events(1));
  SetMtime(old_one, now_ - Days(40));
  // Taken before Prune, which removes the file.
  const int64_t old_size = fs::Stat(old_one)->size;
  ExpectSums(Prune(Dir(), 0, age, nullptr, false, now_), 1, old_size, 1, 0);
  EXPECT_EQ(Archives(Dir()), std::vector<std::string>{new_one});
}

TEST_F(PruneTest, UnsentArchivesGoOnlyWhenTwiceTooOld) {
  const auto a61 = Stamped(now_ - Days(61), Events(2));
  const auto a40 = Stamped(now_ - Days(40), Events(3));
  const auto a1 = Stamped(now_ - Days(1), Events(1));
  const int64_t size61 = fs::Stat(a61)->size;
  UnsentTest all_unsent = [](const std::string&) { return true; };
  // 61 days is above twice 30; 40 days is not, and pruning stops there.
  ExpectSums(Prune(Dir(), 0, Days(30), all_unsent, false, now_), 1, size61, 2, 2);
  EXPECT_EQ(Archives(Dir()), (std::vector<std::string>{a40, a1}));
}

// A clock that reads far ahead prunes no archive that its stamp or its file time calls young.
TEST_F(PruneTest, AClockStepPrunesNothingItsStampOrFileTimeCallsYoung) {
  // Ages are relative to now_, while `ahead` moves just the clock given to Prune, so the files
  // themselves stay right.
  struct Case {
    const char* name;
    timefmt::Duration stamp_age, file_age, ahead;
    int64_t files;
  };
  // The limit is 365 days. In the second row the shifted clock makes a fresh archive look 400 days
  // old, and it must still stay. In the third the stamp is old but the file is an hour old, and
  // that alone keeps it. The last two rows show that archives old by both are removed with either
  // clock.
  const std::vector<Case> cases = {
      {"rotated seconds ago, clock 91 days ahead", {}, {}, Days(91), 0},
      {"rotated seconds ago, clock 400 days ahead", {}, {}, Days(400), 0},
      {"old stamp, written an hour ago", Days(400), std::chrono::hours(1), {}, 0},
      {"old by both, clock 400 days ahead", Days(400), Days(400), Days(400), 1},
      {"old by both, right clock", Days(400), Days(400), {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& n : Names()) ASSERT_TRUE(fs::RemoveAll(P(n)).has_value());
    const auto a = Put(ArchiveAt(now_ - c.stamp_age), Events(2));
    SetMtime(a, now_ - c.file_age);
    EXPECT_EQ(Prune(Dir(), 0, Days(365), nullptr, false, now_ + c.ahead).Files, c.files);
    EXPECT_EQ(fs::Exists(a), c.files == 0);
  }
}

// An archive present both plain and compressed counts as one file with the bytes of both. The
// event counts differ on purpose: 3 in the sums and the marker shows that the plain file is
// counted and the twin adds nothing.
TEST_F(PruneTest, RemovesThePlainArchiveWithItsGzTwin) {
  const auto plain = Put("journal-20260101-000000000.jsonl", Events(3, "plain"));
  const auto twin = Put("journal-20260101-000000000.jsonl.gz", Events(2, "twin"));
  const auto next = Archive("journal-20260102-000000000.jsonl", 1, 4 * U);
  const int64_t pair = fs::Stat(plain)->size + fs::Stat(twin)->size;

  // The newer archive has exactly 4 units, so once the pair is gone the total equals the limit,
  // which is not above it, and pruning stops.
  ExpectSums(Prune(Dir(), 4 * U, {}, nullptr, true, now_), 1, pair, 3, 0);
  ExpectSums(Prune(Dir(), 4 * U, {}, nullptr, false, now_), 1, pair, 3, 0);
  EXPECT_FALSE(fs::Exists(plain));
  EXPECT_FALSE(fs::Exists(twin));
  EXPECT_EQ(Marker(plain), "3\n");
  EXPECT_EQ(Archives(Dir()), std::vector<std::string>{next});
}

// The marker is on disk, its bytes and its name, before the archive it stands for goes.
TEST_F(PruneTest, TheMarkerIsDurableBeforeTheArchiveGoes) {
  const auto plain = Put("journal-20260101-000000000.jsonl", Events(3));
  const std::string marker = tombstone(plain);
  const int64_t size = fs::Stat(plain)->size;
  // Created after the archive is written, so that it records the steps of Prune alone. A crash
  // between these steps can leave both marker and archive, but not lose the count.
  rookhollow::testing::DurableSteps steps;
  ExpectSums(Prune(Dir(), 1, {}, nullptr, false, now_), 1, size, 3, 0);
  EXPECT_EQ(Marker(plain), "3\n");
  EXPECT_TRUE(steps.InOrder(
      {"fsync " + marker + "*", "rename " + marker, "fsync-dir " + Dir(), "unlink " + plain}))
      << steps.Text();
}

TEST_F(PruneTest, AFailedRemovalTakesTheMarkerBackAndStops) {
  // The twin cannot be removed (a non-empty folder): the marker goes again and the plain
  // archive stays listed.
  const auto plain = Put("journal-20260101-000000000.jsonl", Events(2));
  ASSERT_TRUE(fs::MkdirAll(P("journal-20260101-000000000.jsonl.gz/x")).has_value());
  const auto next = Put("journal-20260102-000000000.jsonl", Events(2));
  // Both archives are over the limit of 1 byte, but the failure at the first stops the run.
  // Removing the newer one anyway would add its 2 events to the pruned count and shift the
  // positions of the older one, which is still there.
  ExpectSums(Prune(Dir(), 1, {}, nullptr, false, now_), 0, 0, 0, 0);
  EXPECT_FALSE(fs::Exists(tombstone(plain)));
  EXPECT_EQ(Archives(Dir()), (std::vector<std::string>{plain, next}));

  // Nor can an archive that is itself a non-empty folder.
  ASSERT_TRUE(fs::RemoveAll(P("journal-20260101-000000000.jsonl.gz")).has_value());
  ASSERT_TRUE(fs::Remove(plain).has_value());
  ASSERT_TRUE(fs::MkdirAll(plain + "/x").has_value());
  ExpectSums(Prune(Dir(), 1, {}, nullptr, false, now_), 0, 0, 0, 0);
  EXPECT_FALSE(fs::Exists(tombstone(plain)));
  EXPECT_TRUE(fs::Exists(next));
  // No marker stayed behind from either attempt; a leftover one would count events that are still
  // in their archive.
  EXPECT_EQ(PrunedEvents(Dir()), 0);
}

TEST_F(PruneTest, CountsStopAtAnOverlongLine) {
  auto lines = Events(4);
  // A line of 5 MiB after the second event. Counting ends there, so the sums and the marker say 2
  // although two more valid events follow.
  lines.insert(lines.begin() + 2, std::string(5 << 20, '{'));
  const auto a = Put("journal-20260101-000000000.jsonl.gz", lines);
  const int64_t size = fs::Stat(a)->size;
  ExpectSums(Prune(Dir(), 1, {}, nullptr, false, now_), 1, size, 2, 0);
  EXPECT_EQ(Marker(a), "2\n");
}

// Positions over the whole journal: the pruned count, then each archive's events, then the live
// file.
std::map<std::string, int64_t> Positions(const std::string& dir) {
  std::map<std::string, int64_t> out;
  // Starts at the number of events already pruned, taken from the markers, as those came before
  // anything still on disk.
  int64_t base = PrunedEvents(dir);
  auto sources = Archives(dir);
  sources.push_back(dir + "/journal.jsonl");
  for (const auto& p : sources) {
    auto events = ReadFile(p);
    // Line starts at 0 in each file: with 4 events before it, the second event of a file gets
    // position 4 + 1 = 5.
    for (const auto& e : events) out[e.Title] = base + e.Line;
    base += static_cast<int64_t>(events.size());
  }
  return out;
}

TEST_F(PruneTest, PositionsStayStableAcrossRotationAndPruning) {
  auto j = Open(Dir(), "0.5.3", "2026.03.01");
  j->MaxSize = 0;
  auto write = [&](int i) { j->Write({.Kind = "guard", .Title = "t" + std::to_string(i)}); };
  for (int i = 0; i < 3; i++) write(i);
  const auto first = Positions(Dir());
  EXPECT_EQ(first, (std::map<std::string, int64_t>{{"t0", 0}, {"t1", 1}, {"t2", 2}}));

  // "t3" is appended first and then rotated, so the first archive holds t0 to t3. In the same way
  // the second holds t4 to t6, and t7 is alone in the live file.
  j->MaxSize = 1;  // the next append rotates
  write(3);
  j->MaxSize = 0;
  write(4);
  write(5);
  // Archive stamps go down to the millisecond; the pause gives the second archive a later stamp
  // than the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  j->MaxSize = 1;
  write(6);
  j->MaxSize = 0;
  write(7);
  const auto archives = Archives(Dir());
  ASSERT_EQ(archives.size(), 2u);
  const auto all = Positions(Dir());
  for (int i = 0; i < 8; i++) EXPECT_EQ(all.at("t" + std::to_string(i)), i);
  for (const auto& [title, pos] : first) EXPECT_EQ(all.at(title), pos);

  // Prune the older archive only: the rest keep their positions.
  const PruneResult r = Prune(Dir(), fs::Stat(archives[1])->size, {}, nullptr, false, now_);
  EXPECT_EQ(r.Files, 1);
  EXPECT_EQ(r.Events, 4);
  const auto after = Positions(Dir());
  // t4 to t7 remain. The marker supplies the 4 removed events, so t4 is still at position 4.
  EXPECT_EQ(after.size(), 4u);
  for (const auto& [title, pos] : after) EXPECT_EQ(pos, all.at(title)) << title;
}

// ---- KeepNewest ----

class KeepNewestTest : public DataDir {
 protected:
  void Raw(const std::string& name, const std::string& data) {
    ASSERT_TRUE(fs::WriteFile(P(name), data).has_value());
  }
  // Sizes grow from 10 to 50 bytes, so the byte sum tells which files went: 30 means the first
  // two, 150 all five. The content is no real gzip, as names and sizes are what counts here. The
  // last two files do not match the pattern and must survive.
  void Fill() {
    for (int i = 1; i <= 5; i++) {
      Raw("guard-2026010" + std::to_string(i) + "-000000000.log.gz", std::string(i * 10, 'x'));
    }
    Raw("guard.log", "live");
    Raw("alerts-20260101-000000000.log.gz", "other");
  }
  std::vector<std::string> Guards() {
    std::vector<std::string> out;
    for (const auto& n : Names()) {
      // The 8 characters after "guard-" are the date, which is enough to identify a file.
      if (n.starts_with("guard-")) out.push_back(n.substr(6, 8));
    }
    return out;
  }
};

TEST_F(KeepNewestTest, KeepsTheLastNamesAndRemovesTheRest) {
  struct Case {
    int keep;
    bool dry;
    int64_t files, bytes;
    std::vector<std::string> left;
  };
  // A dry run reports the same sums but leaves the files. Keeping more than there are removes
  // nothing, and a negative number acts like 0 and removes all matches.
  const std::vector<Case> cases = {
      {3, false, 2, 30, {"20260103", "20260104", "20260105"}},
      {3, true, 2, 30, {"20260101", "20260102", "20260103", "20260104", "20260105"}},
      {5, false, 0, 0, {"20260101", "20260102", "20260103", "20260104", "20260105"}},
      {9, false, 0, 0, {"20260101", "20260102", "20260103", "20260104", "20260105"}},
      {0, false, 5, 150, {}},
      {-1, false, 5, 150, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    for (const auto& n : Names()) ASSERT_TRUE(fs::RemoveAll(P(n)).has_value());
    Fill();
    const KeepResult r = KeepNewest(Dir(), "guard-*.log.gz", c.keep, c.dry);
    EXPECT_EQ(r.Files, c.files);
    EXPECT_EQ(r.Bytes, c.bytes);
    EXPECT_EQ(Guards(), c.left);
    EXPECT_TRUE(fs::Exists(P("guard.log")));
    EXPECT_TRUE(fs::Exists(P("alerts-20260101-000000000.log.gz")));
  }
}

// A folder and a symbolic link take the names of the two oldest archives. Keeping 2 would remove
// the first three names, but just the regular file among them goes, and it alone is counted.
TEST_F(KeepNewestTest, PassesOverFoldersAndLinks) {
  Fill();
  ASSERT_TRUE(fs::Remove(P("guard-20260101-000000000.log.gz")).has_value());
  ASSERT_TRUE(fs::MkdirAll(P("guard-20260101-000000000.log.gz")).has_value());
  ASSERT_TRUE(fs::Remove(P("guard-20260102-000000000.log.gz")).has_value());
  ASSERT_EQ(::symlink(P("guard.log").c_str(), P("guard-20260102-000000000.log.gz").c_str()), 0);
  const KeepResult r = KeepNewest(Dir(), "guard-*.log.gz", 2, false);
  EXPECT_EQ(r.Files, 1);  // only the regular 20260103
  EXPECT_EQ(r.Bytes, 30);
  EXPECT_EQ(Guards(), (std::vector<std::string>{"20260101", "20260102", "20260104", "20260105"}));
  // The link's target is untouched, so the link was not followed.
  EXPECT_EQ(*fs::ReadFile(P("guard.log")), "live");
  // A missing folder is no error: there is simply nothing to remove.
  EXPECT_EQ(KeepNewest(P("missing"), "guard-*.log.gz", 0, false).Files, 0);
}

}  // namespace
}  // namespace rookhollow::journal::testing
