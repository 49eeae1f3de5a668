// Quarantine expiry and the link from the history to the journal.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/timefmt.h"
#include "fixture.h"
#include "support/pinned.h"
#include "support/replace_race.h"

namespace rookhollow::protect {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ProtectTest;
using ::testing::UnorderedElementsAre;
namespace fs = base::fs;
namespace timefmt = base::timefmt;
using base::filepath::Join;
using std::chrono::hours;

constexpr auto kDay = hours(24);

class ExpireTest : public ProtectTest {
 protected:
  std::string Q() const { return Join({data_.path(), "quarantine"}); }

  // A stamp folder with one copy of `original` of `size` bytes in number folder `n`, and its
  // history entry.
  void Copy(const std::string& stamp, int n, const std::string& original, size_t size) {
    const std::string copy = Join({Q(), stamp, std::to_string(n), base::filepath::Base(original)});
    ASSERT_TRUE(fs::MkdirAll(base::filepath::Dir(copy)));
    ASSERT_TRUE(fs::WriteFile(copy, std::string(size, 'x')));
    Entry e{.Type = "quarantine", .Original = original, .Copy = copy, .Title = "t"};
    ASSERT_TRUE(fs::AppendFile(Join({Q(), "index.jsonl"}), base::json::Marshal(ToJson(e)) + "\n"));
    // The folder's file time is the time of its stamp, as when the copy was taken (one too old
    // to be a file time: the oldest there is).
    auto at = timefmt::Parse("20060102-150405", stamp);
    Touch(Join({Q(), stamp}), at ? *at : timefmt::FromUnix(1));
  }
  void Touch(const std::string& path, timefmt::Time t) {
    struct timespec ts[2] = {{timefmt::Unix(t), 0}, {timefmt::Unix(t), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }
  timefmt::Time At(const std::string& stamp) const {
    return *timefmt::Parse("20060102-150405", stamp);
  }
  std::vector<Entry> Purges() {
    Protector p;
    p.Index = Join({Q(), "index.jsonl"});
    std::vector<Entry> out;
    for (auto& e : p.Entries()) {
      if (e.Type == "purge") out.push_back(e);
    }
    return out;
  }
  std::vector<base::json::Json> JournalLines() const {
    std::vector<base::json::Json> out;
    auto text = fs::ReadFile(Join({data_.path(), "journal.jsonl"}));
    if (!text) return out;
    fs::ForEachLine(*text, 1 << 22, [&](std::string_view l) {
      out.push_back(*base::json::Parse(l));
      return true;
    });
    return out;
  }
  bool Has(const std::string& stamp) const { return fs::Exists(Join({Q(), stamp})); }

  journal::JournalPtr Journal() { return journal::Open(data_.path(), "0.5.3", "2025.1.1.1"); }
};

TEST_F(ExpireTest, NoLimitsDoesNothing) {
  Copy("20200101-000000", 1, "/p/a.js", 10);
  auto r = ExpireQuarantine(data_.path(), {}, 0, false, nullptr, timefmt::Now());
  EXPECT_EQ(r.Slots, 0);
  EXPECT_EQ(r.Bytes, 0);
  EXPECT_TRUE(Has("20200101-000000"));
  EXPECT_EQ(
      ExpireQuarantine(Join({data_.path(), "none"}), 90 * kDay, 1, false, nullptr, timefmt::Now())
          .Slots,
      0);
}

TEST_F(ExpireTest, AgeRemovesOldFoldersWhateverTheSize) {
  Copy("20200101-000000", 1, "/p/a.js", 10);
  Copy("20200101-000000", 2, "/p/a.js", 10);  // the same file twice in one second
  Copy("20200101-000000", 3, "/p/b.js", 5);
  Copy("20200301-120000", 1, "/p/c.js", 7);
  const auto now = At("20200301-120001");
  const int64_t use = fs::DiskUsage(Join({Q(), "20200101-000000"}));  // disk use, not 25 bytes
  EXPECT_GE(use, 25);
  auto j = Journal();
  auto r = ExpireQuarantine(data_.path(), 30 * kDay, 500ll << 20, false, j, now);
  EXPECT_EQ(r.Slots, 1);
  EXPECT_EQ(r.Bytes, use);
  EXPECT_FALSE(Has("20200101-000000"));
  EXPECT_TRUE(Has("20200301-120000"));
  auto purges = Purges();
  ASSERT_EQ(purges.size(), 2u);  // one per file, not per copy
  EXPECT_EQ(purges[0].Original, "/p/a.js");
  EXPECT_EQ(purges[1].Original, "/p/b.js");
  EXPECT_EQ(purges[0].Copies, 1);
  EXPECT_EQ(purges[0].Title, "expired: quarantined copies are kept for 30 days");
  auto events = JournalLines();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["ctx"], "housekeeping");
  EXPECT_EQ(events[0]["kind"], "action");
  EXPECT_EQ(events[0]["action"], "purge");
  EXPECT_EQ(events[0]["data"], (base::json::Json{{"copies", 1}}));
}

// A clock that reads far ahead (a wrong clock, a restored snapshot, a step) expires nothing that
// any of its times calls young: the stamp, the folder's file time, the history's time of the copy.
TEST_F(ExpireTest, AClockStepExpiresNothingAnyOfItsTimesCallsYoung) {
  const auto real = timefmt::Now();
  struct Case {
    const char* name;
    timefmt::Duration stamp_age;  // the stamp folder's name, before the real now
    timefmt::Duration file_age;   // its file time
    timefmt::Duration entry_age;  // the history's time of the copy
    timefmt::Duration ahead;      // how far the caller's clock reads ahead
    bool expired;
  };
  const std::vector<Case> cases = {
      {"copied seconds ago, clock 91 days ahead", {}, {}, {}, 91 * kDay, false},
      {"copied seconds ago, clock 400 days ahead", {}, {}, {}, 400 * kDay, false},
      {"old stamp and entry, folder written an hour ago",
       200 * kDay,
       hours(1),
       200 * kDay,
       {},
       false},
      {"old stamp and folder, copy recorded an hour ago",
       200 * kDay,
       200 * kDay,
       hours(1),
       {},
       false},
      {"old by every time, clock 400 days ahead", 200 * kDay, 200 * kDay, 200 * kDay, 400 * kDay,
       true},
      {"old by every time, right clock", 200 * kDay, 200 * kDay, 200 * kDay, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::RemoveAll(Q()));
    const std::string stamp = timefmt::Format(real - c.stamp_age, "20060102-150405");
    const std::string copy = Join({Q(), stamp, "1", "a.js"});
    ASSERT_TRUE(fs::MkdirAll(base::filepath::Dir(copy)));
    ASSERT_TRUE(fs::WriteFile(copy, "x"));
    Entry e{.TS = timefmt::Format(real - c.entry_age, std::string(kHistoryTime)),
            .Type = "quarantine",
            .Original = "/p/a.js",
            .Copy = copy,
            .Title = "t"};
    ASSERT_TRUE(fs::AppendFile(Join({Q(), "index.jsonl"}), base::json::Marshal(ToJson(e)) + "\n"));
    const int64_t at = timefmt::Unix(real - c.file_age);
    struct timespec ts[2] = {{at, 0}, {at, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Join({Q(), stamp}).c_str(), ts, 0), 0);

    auto r = ExpireQuarantine(data_.path(), 90 * kDay, 500ll << 20, false, nullptr, real + c.ahead);
    EXPECT_EQ(r.Slots, c.expired ? 1 : 0);
    EXPECT_EQ(Has(stamp), !c.expired);
  }
}

TEST_F(ExpireTest, ADryRunEntryIsNeverPurged) {
  Copy("20200101-000000", 1, "/p/a.js", 10);
  // A dry run of that second named a place in the same stamp folder (older dry runs used bare
  // numbers too) but took no copy.
  for (const char* folder : {"2", "dry-run-3"}) {
    Entry dry{.Type = "quarantine",
              .Original = "/p/dry.js",
              .Copy = Join({Q(), "20200101-000000", folder, "dry.js"}),
              .DryRun = true};
    ASSERT_TRUE(
        fs::AppendFile(Join({Q(), "index.jsonl"}), base::json::Marshal(ToJson(dry)) + "\n"));
  }
  auto r = ExpireQuarantine(data_.path(), 30 * kDay, 0, false, nullptr, At("20200301-000000"));
  EXPECT_EQ(r.Slots, 1);
  auto purges = Purges();
  ASSERT_EQ(purges.size(), 1u);
  EXPECT_EQ(purges[0].Original, "/p/a.js");
}

// Purging compacts the history: the old entries of files without a copy left go (dry runs, the
// purged copies), every other line stays exactly as written, in order.
TEST_F(ExpireTest, PurgesCompactTheHistory) {
  const auto now = timefmt::Now();
  const std::string old_ts = timefmt::Format(now - 200 * kDay, std::string(kHistoryTime));
  const std::string new_ts = timefmt::Format(now - kDay, std::string(kHistoryTime));
  const std::string index = Join({Q(), "index.jsonl"});
  const std::string recent = timefmt::Format(now - kDay, "20060102-150405");
  const std::string kept_copy = Join({Q(), recent, "1", "kept.js"});
  ASSERT_TRUE(fs::MkdirAll(base::filepath::Dir(kept_copy)));
  ASSERT_TRUE(fs::WriteFile(kept_copy, "x"));
  const std::string purged_copy = Join({Q(), "20200101-000000", "1", "old.js"});
  ASSERT_TRUE(fs::MkdirAll(base::filepath::Dir(purged_copy)));
  ASSERT_TRUE(fs::WriteFile(purged_copy, "x"));
  Touch(Join({Q(), "20200101-000000"}), now - 200 * kDay);
  auto line = [](const std::string& ts, const std::string& rest) {
    return "{\"ts\":\"" + ts + "\"," + rest + "}";
  };
  struct Line {
    std::string text;
    bool stays;
  };
  const std::vector<Line> lines = {
      {line(old_ts,
            R"("type":"quarantine","original":"/p/dry.js","copy":"/q/1/dry.js","dry_run":true)"),
       false},
      {line(old_ts, R"("type":"quarantine","original":"/p/old.js","copy":")" + purged_copy + "\""),
       false},
      {line(old_ts, R"("type":"kill","original":"/p/kept.js","future_key":1)"), true},
      {"not an entry", true},
      {line(old_ts, R"("type":"restore","original":"/p/gone.js","future_key":2)"), false},
      {line(new_ts, R"("type":"quarantine","original":"/p/kept.js","copy":")" + kept_copy + "\""),
       true},
      {line(new_ts, R"("type":"quarantine","original":"/p/new.js","dry_run":true,"future_key":3)"),
       true},
  };
  std::string text;
  for (const auto& l : lines) text += l.text + "\n";
  ASSERT_TRUE(fs::WriteFile(index, text));

  auto r = ExpireQuarantine(data_.path(), 90 * kDay, 0, false, nullptr, now);
  EXPECT_EQ(r.Slots, 1);
  std::vector<std::string> left;
  fs::ForEachLine(*fs::ReadFile(index), 1 << 22, [&](std::string_view l) {
    left.emplace_back(l);
    return true;
  });
  std::vector<std::string> want;
  for (const auto& l : lines) {
    if (l.stays) want.push_back(l.text);
  }
  ASSERT_EQ(left.size(), want.size() + 1) << *fs::ReadFile(index);
  EXPECT_EQ(std::vector<std::string>(left.begin(), left.end() - 1), want);
  EXPECT_THAT(left.back(), ::testing::HasSubstr(R"("type":"purge","original":"/p/old.js")"));

  // Nothing old is left: the next run reads only the first line and changes nothing.
  const auto before = *fs::Stat(index);
  EXPECT_EQ(CompactHistory(Q(), index, 90 * kDay, now), 0);
  EXPECT_EQ(fs::Stat(index)->ino, before.ino);
  // An entry appended while a compaction replaces the file lands in the new file.
  ASSERT_TRUE(fs::WriteFile(index, line(old_ts, R"("type":"kill","original":"/p/x")") + "\n"));
  Protector appender;
  appender.Index = index;
  bool recorded = false;
  const bool raced = rookhollow::testing::RaceAtReplace(
      index, [&] { EXPECT_EQ(CompactHistory(Q(), index, 90 * kDay, now), 1); },
      [&] { recorded = appender.record(Entry{.Type = "kill", .Original = "/p/late"}); });
  ASSERT_TRUE(raced);
  EXPECT_TRUE(recorded);
  EXPECT_THAT(*fs::ReadFile(index), ::testing::HasSubstr(R"("original":"/p/late")"));
}

TEST_F(ExpireTest, SizeRemovesOldestFirstUntilUnderTheLimit) {
  Copy("20240103-000000", 1, "/p/c.js", 100);
  Copy("20240101-000000", 1, "/p/a.js", 100);
  Copy("20240102-000000", 1, "/p/b.js", 100);
  const std::string before = *fs::ReadFile(Join({Q(), "index.jsonl"}));
  const auto now = At("20240104-000000");
  // The limit is on disk use: one slot and a half of it.
  const int64_t slot = fs::DiskUsage(Join({Q(), "20240101-000000"}));
  const int64_t limit = slot + slot / 2;

  // A dry run reports what a real run does, and changes nothing.
  auto j = Journal();
  auto dry = ExpireQuarantine(data_.path(), 365 * kDay, limit, true, j, now);
  EXPECT_EQ(dry.Slots, 2);
  EXPECT_EQ(dry.Bytes, 2 * slot);
  EXPECT_TRUE(Has("20240101-000000"));
  EXPECT_EQ(*fs::ReadFile(Join({Q(), "index.jsonl"})), before);
  EXPECT_THAT(JournalLines(), IsEmpty());

  auto r = ExpireQuarantine(data_.path(), {}, limit, false, nullptr, now);
  EXPECT_EQ(r.Slots, 2);
  EXPECT_EQ(r.Bytes, 2 * slot);
  EXPECT_FALSE(Has("20240101-000000"));
  EXPECT_FALSE(Has("20240102-000000"));
  EXPECT_TRUE(Has("20240103-000000"));
  auto purges = Purges();
  ASSERT_EQ(purges.size(), 2u);
  EXPECT_EQ(purges[0].Original, "/p/a.js");
  EXPECT_EQ(purges[1].Title,
            "expired: the quarantine is limited to 0 MB and the oldest copies go first");
  EXPECT_FALSE(purges[0].DryRun);
}

// Over the size limit, single copies go in the order they were taken until the quarantine is
// within the limit: one run of fixes that took it over loses only its oldest copies, and the
// count is of copies, not of stamp folders.
TEST_F(ExpireTest, SizeRemovesSingleCopiesOldestFirstNeverTheNewestRunWhole) {
  const std::string stamp = "20240101-000000";
  struct Case {
    const char* name;
    int64_t limit;
    std::vector<std::string> gone;  // in the order they go
    bool stamp_gone;
  };
  const Case cases[] = {
      {"1 MB: the oldest font", 1 << 20, {"/p/a.woff2"}, false},
      {"100 KB: both fonts", 100 << 10, {"/p/a.woff2", "/p/b.woff2"}, false},
      {"1 KB: everything, then the stamp folder",
       1 << 10,
       {"/p/a.woff2", "/p/b.woff2", "/p/c.woff2"},
       true},
      {"within the limit: nothing", 2 << 20, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::RemoveAll(Q()));
    // Taken in this order, under numbers that do not follow it.
    Copy(stamp, 3, "/p/a.woff2", 600 << 10);
    Copy(stamp, 1, "/p/b.woff2", 600 << 10);
    Copy(stamp, 2, "/p/c.woff2", 100);
    const std::map<std::string, std::string> place = {{"/p/a.woff2", Join({Q(), stamp, "3"})},
                                                      {"/p/b.woff2", Join({Q(), stamp, "1"})},
                                                      {"/p/c.woff2", Join({Q(), stamp, "2"})}};
    int64_t bytes = 0;
    for (const auto& g : c.gone) bytes += dirSize(place.at(g));
    if (c.stamp_gone) bytes = dirSize(Join({Q(), stamp}));
    const auto now = At("20240102-000000");

    auto dry = ExpireQuarantine(data_.path(), {}, c.limit, true, nullptr, now);
    auto r = ExpireQuarantine(data_.path(), {}, c.limit, false, nullptr, now);
    EXPECT_EQ(r.Copies, static_cast<int64_t>(c.gone.size()));
    EXPECT_EQ(r.Slots, c.stamp_gone ? 1 : 0);
    EXPECT_EQ(r.Bytes, bytes);
    EXPECT_EQ(dry.Copies, r.Copies);
    EXPECT_EQ(dry.Slots, r.Slots);
    EXPECT_EQ(dry.Bytes, r.Bytes);
    EXPECT_EQ(Has(stamp), !c.stamp_gone);
    std::vector<std::string> purged;
    for (const auto& e : Purges()) {
      EXPECT_EQ(e.Copies, 1);
      EXPECT_THAT(e.Title, ::testing::StartsWith("expired: the quarantine is limited to "));
      purged.push_back(e.Original);
    }
    EXPECT_EQ(purged, c.gone);
    for (const auto& [original, at] : place) {
      const bool gone = std::find(c.gone.begin(), c.gone.end(), original) != c.gone.end();
      EXPECT_EQ(fs::Exists(at), !gone) << original;
    }
    if (c.gone.empty()) continue;
    // Nothing is left to do: the quarantine is within its limit.
    EXPECT_LE(quarantine_use(Q()), c.limit);
    auto again = ExpireQuarantine(data_.path(), {}, c.limit, false, nullptr, now);
    EXPECT_EQ(again.Copies, 0);
  }
}

// A copy whose expiry stopped on its way is finished by the next run, and its stamp folder goes
// with it when it was the last.
TEST_F(ExpireTest, ACopyExpiryStoppedOnItsWayIsFinishedByTheNextRun) {
  const std::string stamp = "20240101-000000";
  for (bool last : {false, true}) {
    SCOPED_TRACE(last ? "the last copy of its stamp" : "one of two copies");
    ASSERT_TRUE(fs::RemoveAll(Q()));
    Copy(stamp, 1, "/p/a.js", 10);
    if (!last) Copy(stamp, 2, "/p/b.js", 10);
    ASSERT_TRUE(fs::Rename(Join({Q(), stamp, "1"}), Join({Q(), stamp, "1.expired-size"})));
    auto r = ExpireQuarantine(data_.path(), {}, 500ll << 20, false, nullptr, At("20240102-000000"));
    EXPECT_EQ(r.Copies, 1);
    EXPECT_EQ(r.Slots, last ? 1 : 0);
    EXPECT_FALSE(fs::Exists(Join({Q(), stamp, "1.expired-size"})));
    EXPECT_EQ(Has(stamp), !last);
    ASSERT_EQ(Purges().size(), 1u);
    EXPECT_EQ(Purges()[0].Original, "/p/a.js");
  }
}

TEST_F(ExpireTest, OnlyRealStampFoldersCountAndLinksAreNeverFollowed) {
  fs::TempDir outside("rh-protect-outside-");
  ASSERT_TRUE(fs::WriteFile(Join({outside.path(), "keep.me"}), std::string(1 << 20, 'k')));
  ASSERT_TRUE(fs::MkdirAll(Q()));
  ASSERT_EQ(::symlink(outside.path().c_str(), Join({Q(), "20000101-000000"}).c_str()), 0);
  Copy("20200231-000000", 1, "/p/feb31.js", 10);  // no such date
  Copy("2020010-0000000", 1, "/p/bad.js", 10);
  Copy("20991231-235959", 1, "/p/future.js", 10);  // in the future: never too old
  Copy("20200101-000000", 1, "/p/old.js", 10);
  Copy("00010101-000000", 1, "/p/year1.js", 10);  // too old to measure: expired all the same
  // A link inside a copied folder counts on its own, never with its target.
  const int64_t before = dirSize(Join({Q(), "20200101-000000"}));
  ASSERT_EQ(::symlink(Join({outside.path(), "keep.me"}).c_str(),
                      Join({Q(), "20200101-000000", "1", "lnk"}).c_str()),
            0);
  EXPECT_LT(dirSize(Join({Q(), "20200101-000000"})) - before, 1 << 19);

  auto r = ExpireQuarantine(data_.path(), kDay, 0, false, nullptr, At("20240101-000000"));
  EXPECT_EQ(r.Slots, 2);
  EXPECT_FALSE(Has("20200101-000000"));
  EXPECT_FALSE(Has("00010101-000000"));
  EXPECT_TRUE(Has("20000101-000000"));
  EXPECT_TRUE(Has("20200231-000000"));
  EXPECT_TRUE(Has("2020010-0000000"));
  EXPECT_TRUE(Has("20991231-235959"));
  EXPECT_EQ(fs::ReadFile(Join({outside.path(), "keep.me"}))->size(), 1u << 20);
  ASSERT_EQ(Purges().size(), 2u);
  EXPECT_EQ(Purges()[0].Original, "/p/year1.js");
  EXPECT_EQ(Purges()[1].Original, "/p/old.js");
}

TEST_F(ExpireTest, AFolderThatCannotBeRemovedIsSkipped) {
  Copy("20240101-000000", 1, "/p/a.js", 100);
  Copy("20240102-000000", 1, "/p/b.js", 100);
  Copy("20240103-000000", 1, "/p/c.js", 100);
  const int64_t later_two =
      dirSize(Join({Q(), "20240102-000000"})) + dirSize(Join({Q(), "20240103-000000"}));
  Expired r;
  {
    rookhollow::testing::Pinned pin(Join({Q(), "20240101-000000", "1", "a.js"}));
    if (!pin.ok()) GTEST_SKIP() << "this file system cannot pin a file";
    r = ExpireQuarantine(data_.path(), {}, 150, false, nullptr, At("20240104-000000"));
  }
  // The oldest could not go, so the next oldest went instead; only removed folders count.
  EXPECT_EQ(r.Slots, 2);
  EXPECT_EQ(r.Bytes, later_two);
  EXPECT_TRUE(Has("20240101-000000"));
  EXPECT_FALSE(Has("20240102-000000"));
  EXPECT_FALSE(Has("20240103-000000"));
  auto purges = Purges();
  ASSERT_EQ(purges.size(), 2u);
  EXPECT_EQ(purges[0].Original, "/p/b.js");
}

// A place whose copier stopped before recording its copy goes; one still being filled, one the
// history names and one never marked in flight (a backup kept without an entry) stay.
TEST_F(ExpireTest, UnrecordedPlacesGoOnlyWhenTheirCopierStopped) {
  const std::string stamp = "20991231-000000";  // ahead of now: never old enough to expire
  struct Case {
    int n;
    bool marked, held, recorded, stays;
  };
  const std::vector<Case> cases = {
      {1, true, false, false, false},  // the copier stopped
      {2, true, true, false, true},    // a copier is filling it
      {3, true, false, true, true},    // recorded; only the mark was left
      {4, false, false, false, true},  // never marked
  };
  std::vector<fs::Fd> held;
  auto place = [&](int n) { return Join({Q(), stamp, std::to_string(n)}); };
  for (const Case& c : cases) {
    if (c.recorded) {
      Copy(stamp, c.n, "/p/r.js", 10);
    } else {
      ASSERT_TRUE(fs::MkdirAll(place(c.n)));
      ASSERT_TRUE(fs::WriteFile(Join({place(c.n), "x.js"}), "x"));
    }
    if (!c.marked) continue;
    fs::Fd mark(::open((place(c.n) + ".pending").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(mark.is_open());
    if (c.held) {
      ASSERT_EQ(::flock(mark.get(), LOCK_EX), 0);
      held.push_back(std::move(mark));
    }
  }
  (void)ExpireQuarantine(data_.path(), 90 * kDay, 0, false, nullptr, At("20240101-000000"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(fs::Exists(place(c.n)), c.stays);
    EXPECT_EQ(fs::Exists(place(c.n) + ".pending"), c.held);
  }
  EXPECT_THAT(Purges(), IsEmpty());
}

// --- journal link ---

TEST_F(ProtectTest, EventForCarriesTheEntry) {
  Entry e{.TS = "2024-03-07T14:05:09",
          .Type = "clean",
          .Original = "/p/x.js",
          .Copy = "/q/x.js",
          .Title = "t",
          .Threat = "Trojan:JS/PolinRider.ConfigInject",
          .Evidence = {"ev"},
          .PID = 7,
          .Cmd = "c",
          .OK = false,
          .Cut = 12,
          .RemovedBytes = 30,
          .SHA256 = "ab",
          .Name = "n",
          .Line = "l",
          .Copies = 2,
          .DryRun = true,
          .Reason = "why"};
  auto ev = eventFor("scan", e);
  EXPECT_EQ(ev.TS, timefmt::RFC3339(*timefmt::Parse("2006-01-02T15:04:05", e.TS)));
  EXPECT_EQ(ev.Ctx, "scan");
  EXPECT_EQ(ev.Kind, "action");
  EXPECT_EQ(ev.Action, "clean");
  EXPECT_EQ(ev.Path, "/p/x.js");
  EXPECT_EQ(ev.Response, "why");
  EXPECT_EQ(ev.OK, std::optional<bool>(false));
  EXPECT_EQ(ev.PID, 7);
  EXPECT_THAT(ev.Evidence, ElementsAre("ev"));
  EXPECT_EQ(base::json::Marshal(journal::ToJson(ev)["data"]),
            R"({"copies":2,"copy":"/q/x.js","dry_run":true,"line":"l","name":"n",)"
            R"("removed_bytes":30,"sha256":"ab"})");  // no "cut"

  auto bare = eventFor("cli", Entry{.TS = "not a time", .Type = "restore"});
  EXPECT_EQ(bare.TS, "");
  EXPECT_TRUE(bare.Data.empty());
  EXPECT_FALSE(bare.OK.has_value());

  // At offset zero the time ends in "Z".
  const char* old_tz = std::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(eventFor("x", Entry{.TS = "2024-03-07T14:05:09"}).TS, "2024-03-07T14:05:09Z");
  if (old_tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(ProtectTest, AttachJournalWritesEveryEntry) {
  auto j = journal::Open(data_.path(), "0.5.3", "v1");
  auto p = Make();
  p->AttachJournal(j, "scan");
  p->AttachJournal(nullptr, "ignored");  // no journal keeps the hook
  const std::string file = Put("a.js", "x");
  auto f = findings::Make(findings::Finding{.Severity = findings::Severity::kCritical,
                                            .Category = "disguised_payload",
                                            .Title = "Disguised a.js",
                                            .Path = file,
                                            .Meta = {.Quarantine = true}});
  ASSERT_TRUE(p->Quarantine(*f));
  auto text = fs::ReadFile(Join({data_.path(), "journal.jsonl"}));
  ASSERT_TRUE(text);
  auto ev = *base::json::Parse(base::strings::TrimSpace(*text));
  EXPECT_EQ(ev["ctx"], "scan");
  EXPECT_EQ(ev["kind"], "action");
  EXPECT_EQ(ev["action"], "quarantine");
  EXPECT_EQ(ev["path"], file);
  EXPECT_EQ(ev["threat"], "Trojan:JS/PolinRider.Disguised");
  EXPECT_EQ(ev["data"]["copy"], p->Entries().back().Copy);
  EXPECT_EQ(ev["ts"],
            timefmt::RFC3339(*timefmt::Parse("2006-01-02T15:04:05", p->Entries().back().TS)));
}

TEST_F(ProtectTest, ImportHistoryOnlyIntoANewJournal) {
  const std::string index = Join({data_.path(), "quarantine", "index.jsonl"});
  ASSERT_TRUE(fs::MkdirAll(base::filepath::Dir(index)));
  ASSERT_TRUE(fs::WriteFile(
      index, std::string(R"({"ts":"2024-01-01T00:00:00","type":"quarantine","original":"/a"})") +
                 "\n" + R"({"type":"","original":"/skip"})" + "\nbroken\n" +
                 R"({"ts":"2024-01-02T00:00:00","type":"kill","pid":3,"ok":false})" + "\n" +
                 R"({"ts":"2024-01-03T00:00:00","type":"purge","dry_run":true})" + "\n"));

  auto off = journal::Open(data_.path(), "0.5.3", "v1");
  off->Disabled = true;
  ImportHistory(off, data_.path());
  ImportHistory(nullptr, data_.path());
  EXPECT_FALSE(fs::Exists(Join({data_.path(), "journal.jsonl"})));

  auto j = journal::Open(data_.path(), "0.5.3", "v1");
  ImportHistory(j, data_.path());
  auto text = fs::ReadFile(Join({data_.path(), "journal.jsonl"}));
  ASSERT_TRUE(text);
  std::vector<base::json::Json> events;
  fs::ForEachLine(*text, 1 << 20, [&](std::string_view l) {
    events.push_back(*base::json::Parse(l));
    return true;
  });
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_EQ(e["ctx"], "imported");
    EXPECT_EQ(e["kind"], "action");
  }
  EXPECT_EQ(events[0]["path"], "/a");
  EXPECT_EQ(events[0]["ts"],
            timefmt::RFC3339(*timefmt::Parse("2006-01-02T15:04:05", "2024-01-01T00:00:00")));
  EXPECT_EQ(events[1]["ok"], false);
  EXPECT_EQ(events[2]["data"]["dry_run"], true);

  // A second opening finds the journal and imports nothing more.
  ImportHistory(j, data_.path());
  EXPECT_EQ(*fs::ReadFile(Join({data_.path(), "journal.jsonl"})), *text);
}

// A copy name with a NUL byte reads, at the system call, as the folder before it: the removal
// and the expiry must not take it for a copy (the quarantine itself, its index and every other
// copy would go).
TEST_F(ExpireTest, ACopyNameWithANulByteDeletesNothing) {
  Copy("20200101-000000", 1, "/p/other.js", 10);
  const std::string kept = Join({Q(), "20200101-000000", "1", "other.js"});
  const std::string index = Join({Q(), "index.jsonl"});
  for (const std::string& copy :
       {Q() + std::string("/\0/1/x.js", 9), Q() + std::string("/20200101-000000/\0/x.js", 23)}) {
    SCOPED_TRACE(copy.size());
    Entry e{.Type = "quarantine", .Original = "/p/nul.js", .Copy = copy, .Title = "t"};
    ASSERT_TRUE(fs::AppendFile(index, base::json::Marshal(ToJson(e)) + "\n"));
    const Purged purged = Make()->Purge("/p/nul.js");
    EXPECT_EQ(purged.count, 0);
    EXPECT_FALSE(purged.status);
    (void)ExpireQuarantine(data_.path(), kDay, 0, false, nullptr, At("20200101-000000"));
    EXPECT_EQ(fs::ReadFile(kept).value_or(""), std::string(10, 'x'));
    EXPECT_TRUE(fs::Exists(index));
  }
}

}  // namespace
}  // namespace rookhollow::protect

namespace rookhollow::protect {
namespace {

// An expiry stopped on its way (the stamp folder renamed and perhaps emptied, its purges not yet
// or already recorded) is finished by the next run: the folder goes and every file that had a
// copy in it has exactly one purge entry.
TEST_F(ExpireTest, AnExpiryStoppedOnItsWayIsFinishedByTheNextRun) {
  struct Stop {
    const char* name;
    bool emptied;   // the copies were removed before the stop
    bool recorded;  // the purges were recorded before the stop
  };
  for (const Stop& stop :
       {Stop{"after the rename", false, false}, Stop{"after the removal", true, false},
        Stop{"after the purges", true, true}}) {
    SCOPED_TRACE(stop.name);
    ASSERT_TRUE(fs::RemoveAll(Q()));
    Copy("20200101-000000", 1, "/p/a.js", 10);
    Copy("20200101-000000", 2, "/p/b.js", 10);
    const std::string doomed = Join({Q(), "20200101-000000.expired-age"});
    ASSERT_TRUE(fs::Rename(Join({Q(), "20200101-000000"}), doomed));
    if (stop.emptied) {
      ASSERT_TRUE(fs::RemoveAll(Join({doomed, "1"})));
      ASSERT_TRUE(fs::RemoveAll(Join({doomed, "2"})));
    }
    if (stop.recorded) {
      Protector p;
      p.Index = Join({Q(), "index.jsonl"});
      for (const char* original : {"/p/a.js", "/p/b.js"}) {
        p.record(Entry{.Type = "purge",
                       .Original = original,
                       .Title = "expired: quarantined copies are kept for 90 days",
                       .Copies = 1});
      }
    }
    auto r = ExpireQuarantine(data_.path(), 90 * kDay, 0, false, nullptr, timefmt::Now());
    EXPECT_EQ(r.Slots, 1);
    EXPECT_FALSE(fs::Exists(doomed));
    std::vector<std::string> purged;
    for (const auto& e : Purges()) {
      EXPECT_EQ(e.Title, "expired: quarantined copies are kept for 90 days");
      purged.push_back(e.Original);
    }
    EXPECT_THAT(purged, UnorderedElementsAre("/p/a.js", "/p/b.js"));
  }
}

}  // namespace
}  // namespace rookhollow::protect

namespace rookhollow::protect {
namespace {

// A config file rewritten with its 350 KB payload after each response, under a 2 MB limit: the
// quarantine keeps to the limit as each copy is added, identical content is kept once, the copy
// just made always stays, and each copy that went is named by a purge in the history.
TEST_F(ExpireTest, TheQuarantineKeepsToItsLimitAsCopiesAreAdded) {
  struct Case {
    const char* name;
    bool same;           // every rewrite writes the same bytes
    size_t most_copies;  // copies left at the end, at most
  };
  const Case cases[] = {
      {"the same payload each time", true, 1},
      {"another payload each time", false, 5},
  };
  constexpr int kRewrites = 20;
  constexpr int64_t kLimit = 2ll << 20;
  const std::string filler = "var pad = '" + std::string(350 << 10, 'p') + "';\n";
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Put(fmt::format("{}/next.config.js", row++), "");
    std::string last;
    for (int n = 0; n < kRewrites; ++n) {
      const std::string content = std::string(testing::kGood) + filler +
                                  (c.same ? "" : fmt::format("// {}\n", n)) +
                                  std::string(testing::kPayload);
      ASSERT_TRUE(fs::WriteFile(file, content));
      auto p = Make();
      p->QuarantineMax = kLimit;
      auto f = findings::Make(findings::Finding{.Severity = findings::Severity::kCritical,
                                                .Category = "config_injection",
                                                .Title = "loader",
                                                .Path = file,
                                                .Meta = {.Cleanable = true}});
      ASSERT_EQ(p->Respond({f}, false, true, nullptr).size(), 1u) << f->Action;
      EXPECT_LE(quarantine_use(Q()), kLimit) << n;
      // The copy just made is there, holding what was at the path.
      for (const auto& e : p->Entries()) {
        if (e.Type == "clean" && e.Original == file) last = e.Copy;
      }
      EXPECT_EQ(fs::ReadFile(last).value_or(""), content) << n;
    }
    size_t copies = 0;
    for (const auto& e : Make()->Entries()) {
      if (e.Type == "clean" && e.Original == file && fs::Exists(e.Copy)) ++copies;
    }
    EXPECT_GE(copies, 1u);
    EXPECT_LE(copies, c.most_copies);
    // Every copy that went is named by its purge.
    size_t named = 0;
    for (const auto& e : Purges()) {
      if (e.Original != file) continue;
      EXPECT_FALSE(e.ExpiredCopy.empty());
      EXPECT_FALSE(fs::Exists(e.ExpiredCopy));
      ++named;
    }
    EXPECT_EQ(named + copies, static_cast<size_t>(kRewrites));
    // The newest copy restores.
    ASSERT_TRUE(Make()->Restore(file));
    EXPECT_THAT(*fs::ReadFile(file), ::testing::EndsWith(std::string(testing::kPayload)));
  }
}

// A history entry whose copy lies outside the quarantine folder (a damaged or hand-edited
// index) is refused by the removal and left alone by the expiry: nothing outside is deleted.
TEST_F(ExpireTest, ACopyNamedOutsideTheQuarantineIsNeverDeleted) {
  fs::TempDir outside("rh-protect-outside-");
  const std::string victim = Join({outside.path(), "victim.txt"});
  struct Case {
    const char* name;
    std::function<std::string()> copy;  // the copy the entry names
  };
  const Case cases[] = {
      {"a file elsewhere", [&] { return victim; }},
      {"a path leading out with ..",
       [&] {
         const std::string number = Join({Q(), "20200101-000000", "1"});
         EXPECT_TRUE(fs::MkdirAll(number));
         std::string up = number;
         for (char ch : number) {
           if (ch == '/') up += "/..";  // back to the root
         }
         return up + victim;
       }},
      {"a stamp folder that is a link",
       [&] {
         EXPECT_TRUE(fs::MkdirAll(Join({outside.path(), "1"})));
         EXPECT_TRUE(fs::WriteFile(Join({outside.path(), "1", "victim.txt"}), "theirs"));
         EXPECT_EQ(::symlink(outside.path().c_str(), Join({Q(), "20200102-000000"}).c_str()), 0);
         return Join({Q(), "20200102-000000", "1", "victim.txt"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::WriteFile(victim, "theirs"));
    ASSERT_TRUE(fs::MkdirAll(Q()));
    const std::string copy = c.copy();
    const std::string real = fs::RealPath(copy).value_or("");  // what it leads to
    ASSERT_FALSE(real.empty());
    const std::string original = "/p/" + std::string(c.name) + ".js";
    Entry e{.Type = "quarantine", .Original = original, .Copy = copy, .Title = "t"};
    ASSERT_TRUE(fs::AppendFile(Join({Q(), "index.jsonl"}), base::json::Marshal(ToJson(e)) + "\n"));
    // The clean look-alike beside it: a copy inside goes.
    Copy("20200103-000000", 1, original, 10);

    const Purged purged = Make()->Purge(original);
    EXPECT_EQ(purged.count, 1);
    ASSERT_FALSE(purged.status);
    EXPECT_THAT(purged.status.error().message,
                ::testing::HasSubstr("the history names a copy outside the quarantine folder"));
    EXPECT_EQ(fs::ReadFile(copy).value_or(""), "theirs");
    (void)ExpireQuarantine(data_.path(), kDay, 1, false, nullptr, At("20240101-000000"));
    EXPECT_EQ(fs::ReadFile(real).value_or(""), "theirs");
    EXPECT_EQ(fs::ReadFile(victim).value_or(""), "theirs");
    ASSERT_TRUE(fs::RemoveAll(Q()));
  }
}

}  // namespace
}  // namespace rookhollow::protect
