// The guard record: New, guard.log, the heartbeat and its reader, the alert memory file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "fixture.h"
#include "support/dated.h"

namespace rookhollow::guard::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
namespace tf = base::timefmt;

// Checks what a guard writes into its data folder and what a reader concludes from those files, by
// comparing real text, sizes and modes on disk. The tests share the fixture's state: data_ and
// cfg_ are set first, then Make() builds the guard from them, and Internals() reaches the steps to
// be driven directly. SetNow fixes the guard's clock, while ReadHeartbeat can be given its own
// reading time, so ages are exact without waiting. Resetting g_ ends the guard and gives up its
// hold on the folder, which several tests rely on.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits, so a folder compares as plain 0700. After a failed stat the
  // zeroed struct gives 0.
  return st.st_mode & 0777;
}

TEST_F(GuardTest, NewBuildsFromTheDataDirectory) {
  ASSERT_TRUE(base::fs::MkdirAll(data_));
  // Both files must be in place before New runs, because the test expects their contents in the
  // finished guard.
  Write(data_ + "/config.json", R"({"journal": false, "journal_min_severity": "critical"})");
  Write(data_ + "/guard/seen.json", R"({"a|b|c": 1700000000, "d|e|f": 1.5})");

  auto g = New(info_, data_, "0.5.3", true, false, false);
  ASSERT_TRUE(g.has_value()) << g.error().message;
  Guard& guard = **g;
  EXPECT_EQ(guard.Version, "0.5.3");
  EXPECT_TRUE(guard.Once);
  EXPECT_TRUE(guard.UI.CI);
  EXPECT_TRUE(guard.UI.Quiet);
  EXPECT_TRUE(guard.J->Disabled);
  EXPECT_EQ(guard.J->MinSeverity, findings::Severity::kCritical);
  // The config written above names no size, so this is the default: 10 << 20 = 10,485,760 bytes.
  EXPECT_EQ(guard.J->MaxSize, 10ll << 20);
  EXPECT_EQ(guard.Indicators()->Source, "bundled");
  EXPECT_EQ(ModeOf(data_ + "/guard"), 0700u);
  EXPECT_EQ(Internals(guard).Seen(),
            (std::map<std::string, double>{{"a|b|c", 1700000000}, {"d|e|f", 1.5}}));
}

TEST_F(GuardTest, JournalMinimumSeverityByName) {
  // Letter case does not matter for a known name. An empty name and one that is not accepted, such
  // as LOW, both fall back to high.
  const std::pair<std::string, findings::Severity> cases[] = {
      {"warning", findings::Severity::kWarning},   {"Warning", findings::Severity::kWarning},
      {"WARNING", findings::Severity::kWarning},   {"info", findings::Severity::kInfo},
      {"CRITICAL", findings::Severity::kCritical}, {"", findings::Severity::kHigh},
      {"LOW", findings::Severity::kHigh},
  };
  for (const auto& [name, want] : cases) {
    cfg_.JournalMinSeverity = name;
    EXPECT_EQ(Make().J->MinSeverity, want) << name;
  }
}

TEST_F(GuardTest, CorruptSeenFileStartsEmpty) {
  // The three texts fail at different depths: no JSON at all, a value of the wrong type, and an
  // array where an object is needed. One bad value empties the whole memory.
  for (std::string_view text : {"not json", R"({"a|b|c": "yesterday"})", "[1,2]"}) {
    Write(data_ + "/guard/seen.json", text);
    EXPECT_TRUE(Internals(Make()).Seen().empty()) << text;
  }
}

TEST_F(GuardTest, UnwritableDataDirectoryStillWorks) {
  // A data directory below a regular file can never be created.
  Write(root_ + "/blocker", "x");
  data_ = root_ + "/blocker/data";
  Guard& g = Make();
  g.Log("hello");
  Internals(g).heartbeat("idle");
  Internals(g).Handle(
      {findings::Make(
          {.Severity = findings::Severity::kHigh, .Category = "test", .Title = "t", .Path = "/p"})},
      "guard-quick");
  // The calls above have to get through without any folder to write to, and must not have made
  // one.
  EXPECT_FALSE(base::fs::Exists(data_));
}

TEST_F(GuardTest, LogLineFormatAndMode) {
  Guard& g = Make();
  g.Log("first");
  g.Log("two\nlines");
  const auto lines = Lines(LogText());
  // Two calls give three lines, since a line feed inside a message is written as it is. Only the
  // first line of a message carries the time stamp.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0],
              MatchesRegex(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} first$)"));
  EXPECT_THAT(lines[1], MatchesRegex(R"(^[0-9-]{10} [0-9:]{8} two$)"));
  EXPECT_EQ(lines[2], "lines");
  EXPECT_EQ(ModeOf(data_ + "/guard.log"), 0600u);
  EXPECT_EQ(out_.str(), "");  // quiet without --verbose
}

TEST_F(GuardTest, LogUsesTheGuardClock) {
  // The first argument is the layout, spelled with the reference date of Go's time package; the
  // second is the time itself.
  SetNow(*tf::Parse("2006-01-02 15:04:05", "2031-04-05 06:07:08"));
  Make().Log("stamped");
  EXPECT_EQ(LogText(), "2031-04-05 06:07:08 stamped\n");
}

TEST_F(GuardTest, VerboseLogPrintsEveryLine) {
  Guard& g = Make(false, false, true);
  g.Log("to the console");
  const std::string printed = out_.str();
  ASSERT_FALSE(printed.empty());
  EXPECT_EQ(printed.back(), '\n');
  // The closing line feed was checked above and is cut off here, because MatchesRegex has to match
  // the whole text.
  EXPECT_THAT(printed.substr(0, printed.size() - 1),
              MatchesRegex(R"(^[0-9-]{10} [0-9:]{8} to the console$)"));
}

TEST_F(GuardTest, LogRotatesAtFiveMebibytes) {
  // One byte below the limit and exactly at it: reaching the limit is enough to rotate, going past
  // it is not needed.
  for (int64_t size : {kLogRotateSize - 1, kLogRotateSize}) {
    SCOPED_TRACE(size);
    base::fs::TempDir fresh;
    data_ = *base::fs::RealPath(fresh.path());
    const std::string path = data_ + "/guard.log";
    // Whole lines: a log that ends inside a line gets a line feed before the next one.
    Write(path, std::string(static_cast<size_t>(size) - 1, 'x') + "\n");
    Make().Log("next");
    auto listing = base::fs::ReadDir(data_);
    ASSERT_TRUE(listing.has_value());
    std::vector<std::string> archives;
    for (const auto& e : *listing) {
      if (e.name.starts_with("guard-")) archives.push_back(e.name);
    }
    if (size < kLogRotateSize) {
      EXPECT_TRUE(archives.empty());
      // The added line takes 25 bytes: 19 for the date and time, 1 space, 4 for "next" and 1 line
      // feed.
      EXPECT_EQ(base::fs::Stat(path)->size, size + 25);
    } else {
      ASSERT_EQ(archives.size(), 1u);
      EXPECT_THAT(archives[0], MatchesRegex(R"(^guard-[0-9]{8}-[0-9]{9}\.log\.gz$)"));
      // The old text has left guard.log, so the new line stands there alone.
      EXPECT_THAT(Lines(Slurp(path)), ElementsAre(MatchesRegex(".* next$")));
    }
    // The guard is dropped while its folder still exists; the temporary folder goes at the end of
    // this turn of the loop.
    g_.reset();
  }
}

TEST_F(GuardTest, HeartbeatRecordAndPhases) {
  SetNow(tf::FromUnix(1800000000, 500'000'000));
  Guard& g = Make();
  const std::string hb = data_ + "/guard/heartbeat.json";

  Internals(g).heartbeat("quick");
  // The whole text is compared, so the order of the keys, the missing spaces and the absence of
  // progress fields are all fixed here. The half second of the clock shows up as .5 in ts.
  EXPECT_EQ(Slurp(hb),
            fmt::format(R"({{"ts":1800000000.5,"pid":{},"phase":"quick","version":"0.5.3",)"
                        R"("iocs":"{}","last_full":0,"repos":0,"realtime":"off",)"
                        R"("action":"quarantine"}})",
                        ::getpid(), kIOCsVersion));
  EXPECT_EQ(ModeOf(hb), 0600u);

  // Progress shows only in a "full" heartbeat.
  Internals(g).progress(3, 12, Project("api"));
  auto full = ReadHeartbeat(data_, tf::FromUnix(1800000001));
  ASSERT_TRUE(full.HB);
  EXPECT_EQ(full.HB->Phase, "full");
  EXPECT_EQ(full.HB->Done, 3);
  EXPECT_EQ(full.HB->Total, 12);
  // A full path went in, and only its last element is shown.
  EXPECT_EQ(full.HB->Current, "api");

  for (std::string_view phase : {"quick", "idle"}) {
    // The same guard has just recorded progress 3 of 12, so these phases would show it if it
    // leaked. The stats go in with repos first and come out in key order.
    Internals(g).heartbeat(phase, {{"repos", 4}, {"high", 1}});
    const std::string text = Slurp(hb);
    EXPECT_THAT(text, Not(HasSubstr("\"done\""))) << phase;
    EXPECT_THAT(text, Not(HasSubstr("\"current\""))) << phase;
    EXPECT_THAT(text, HasSubstr(R"("last_full_stats":{"high":1,"repos":4})")) << phase;
  }
}

TEST_F(GuardTest, ReadHeartbeatAliveAndAge) {
  const tf::Time t = tf::FromUnix(1800000000);
  Guard& g = Make();
  SetNow(t);
  Internals(g).heartbeat("idle");
  // Read `later` seconds after it was written; a negative value is a clock set back since.
  struct Case {
    int64_t later;
    bool alive;
    int64_t age;
    const char* stale;
  };
  // The age limit is exclusive: 599 s is alive, 600 s is not, and plain old age gives no reason
  // text when no guard holds the folder. A time slightly ahead, here 30 s, is tolerated and its
  // age is held at zero. At 61 s ahead the record is no longer alive, and the reason names the gap
  // as 1m1s.
  for (const auto& c :
       {Case{599, true, 599, ""}, Case{600, false, 600, ""}, Case{0, true, 0, ""},
        Case{-30, true, 0, ""},
        Case{-61, false, 0, "the heartbeat is dated 1m1s ahead of this computer's clock"},
        Case{-3600, false, 0, "the heartbeat is dated 1h0m0s ahead of this computer's clock"}}) {
    auto s = ReadHeartbeat(data_, t + std::chrono::seconds(c.later));
    ASSERT_TRUE(s.HB);
    EXPECT_EQ(s.Alive, c.alive) << c.later;
    EXPECT_EQ(s.Age, std::chrono::seconds(c.age)) << c.later;
    EXPECT_EQ(s.Stale, c.stale) << c.later;
  }
}

// Absurd times never overflow and never read as alive; a heartbeat of a process that is gone
// is stale.
TEST_F(GuardTest, ReadHeartbeatOfAbsurdTimesOrAGoneProcess) {
  const tf::Time now = tf::FromUnix(1800000000);
  pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  // _exit ends the child at once, without running the exit handlers and buffered output it
  // inherited from the test process.
  if (gone == 0) ::_exit(0);
  // An exited child keeps its process id until it is waited for, so the id counts as gone only
  // after this.
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const struct {
    // Put into the JSON unquoted. 9.3e9 seconds is 9.3e18 nanoseconds, more than a signed 64-bit
    // number holds (about 9.22e18). The last two rows are only 10 s old, so there the process
    // alone decides.
    std::string ts;
    int64_t pid;
    // Null means the expected text contains the child's id and is built in the loop; an empty
    // string means the heartbeat is alive.
    const char* stale;
  } cases[] = {
      {"1e300", 1, "the heartbeat's time is out of range"},
      {"-1e300", 1, "the heartbeat's time is out of range"},
      {"9.3e9", 1, "the heartbeat's time is out of range"},
      {"1799999990", gone, nullptr},  // "process <gone> that wrote the heartbeat is gone"
      {"1799999990", ::getpid(), ""},
  };
  for (const auto& c : cases) {
    Write(data_ + "/guard/heartbeat.json",
          R"({"ts":)" + c.ts + R"(,"pid":)" + std::to_string(c.pid) + "}");
    auto s = ReadHeartbeat(data_, now);
    ASSERT_TRUE(s.HB) << c.ts;
    EXPECT_EQ(s.Alive, c.stale && *c.stale == '\0') << c.ts;
    EXPECT_EQ(s.Stale, c.stale ? std::string(c.stale)
                               : fmt::format("process {} that wrote the heartbeat is gone", gone))
        << c.ts;
  }
}

// last_full is a number of seconds that a writer may give a fraction; it is read whole.
TEST_F(GuardTest, ReadHeartbeatTakesAFractionalLastFull) {
  Write(data_ + "/guard/heartbeat.json",
        fmt::format(R"({{"ts":1800000000.25,"pid":{},"phase":"idle","last_full":1799999000.75,)"
                    R"("repos":3}})",
                    ::getpid()));
  auto s = ReadHeartbeat(data_, tf::FromUnix(1800000001));
  ASSERT_TRUE(s.HB);
  // The fraction is cut off, not rounded: 1799999000.75 would round to 1799999001.
  EXPECT_EQ(s.HB->LastFull, 1799999000);
  EXPECT_EQ(s.HB->Repos, 3);
  EXPECT_TRUE(s.Alive);
}

TEST_F(GuardTest, ReadHeartbeatRejectsBadFiles) {
  for (std::string_view text : {"", "{", R"({"ts":"soon"})", R"({"pid":1.5})", "[]",
                                R"({"last_full":"yesterday"})", R"({"last_full":1e300})"}) {
    // The empty text stands for a missing file, not for an empty one.
    if (text.empty()) {
      (void)base::fs::Remove(data_ + "/guard/heartbeat.json");
    } else {
      Write(data_ + "/guard/heartbeat.json", text);
    }
    auto s = ReadHeartbeat(data_);
    EXPECT_FALSE(s.HB) << text;
    EXPECT_FALSE(s.Alive);
    EXPECT_EQ(s.Age, Duration::zero());
  }
}

// A heartbeat that cannot be written is logged once, and while the guard holds its data
// folder a reader says its state is unknown: neither "not running" nor alive from an old file.
TEST_F(GuardTest, AHeartbeatThatCannotBeWrittenReadsAsUnknown) {
  struct Case {
    std::string name;
    std::function<void(const std::string& data)> spoil;  // before the guard is made
    // The other cases are broken from the start; this one fails only after a good heartbeat was
    // written.
    bool full_disk = false;
  };
  const std::vector<Case> cases = {
      {"heartbeat.json is a folder",
       [](const std::string& data) {
         ASSERT_TRUE(base::fs::MkdirAll(data + "/guard/heartbeat.json/x"));
       }},
      {"guard is a FIFO",
       [](const std::string& data) {
         ASSERT_TRUE(base::fs::MkdirAll(data));
         ASSERT_EQ(::mkfifo((data + "/guard").c_str(), 0600), 0);
       }},
      {"guard is a link to nowhere",
       [this](const std::string& data) {
         ASSERT_TRUE(base::fs::MkdirAll(data));
         ASSERT_EQ(::symlink((root_ + "/nowhere").c_str(), (data + "/guard").c_str()), 0);
       }},
      {"the disk is full", [](const std::string&) {}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder of its own for each case, data0, data1 and so on, so that nothing spoiled is
    // carried over.
    data_ = root_ + "/data" + std::to_string(n++);
    c.spoil(data_);
    Guard& g = Make();
    ASSERT_TRUE(g.Hold());
    if (c.full_disk) {
      Internals(g).heartbeat("idle");
      // Shows that a readable, fresh record exists before the writes start failing; the checks
      // below then require that it is not taken for a sign of life.
      ASSERT_TRUE(ReadHeartbeat(data_).Alive);
      struct rlimit old {};
      ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
      // Growing a file past the limit raises SIGXFSZ, which ends the process by default. Ignored,
      // it lets the write fail with an error instead.
      auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
      // Only the soft limit is lowered. Keeping the hard limit lets an unprivileged process raise
      // the soft one again afterwards.
      struct rlimit small = {4, old.rlim_max};
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
      Internals(g).heartbeat("quick");
      Internals(g).heartbeat("quick");
      ::setrlimit(RLIMIT_FSIZE, &old);
      ::signal(SIGXFSZ, old_handler);
    } else {
      Internals(g).heartbeat("quick");
      Internals(g).heartbeat("idle");
      int logged = 0;
      // Two failed writes must leave one message. The full disk case does not count them, as the
      // size limit applies to guard.log too.
      for (const auto& m : LogMessages()) logged += m.starts_with("heartbeat: cannot write ");
      EXPECT_EQ(logged, 1);
    }
    auto s = ReadHeartbeat(data_);
    EXPECT_FALSE(s.Alive);
    EXPECT_EQ(s.Stale, "a guard holds this data folder, but its heartbeat cannot be read");
    g_.reset();  // the guard ends: its lock goes with it
    // The folder is as spoiled as before, but with no holder the reader has no reason to give.
    EXPECT_EQ(ReadHeartbeat(data_).Stale, "");
  }
}

TEST_F(GuardTest, AnOldHeartbeatOfAHoldingGuardIsUnknown) {
  Guard& g = Make();
  ASSERT_TRUE(g.Hold());
  SetNow(tf::FromUnix(1800000000));
  Internals(g).heartbeat("idle");
  auto s = ReadHeartbeat(data_, tf::FromUnix(1800000000 + 3600));
  EXPECT_FALSE(s.Alive);
  // An old heartbeat without a holder has an empty reason; the hold is what brings this text.
  EXPECT_EQ(s.Stale, "a guard holds this data folder, but its heartbeat is 1h0m0s old");
}

TEST_F(GuardTest, ASecondGuardOnTheDataFolderRefusesToStart) {
  Guard& first = Make();
  EXPECT_FALSE(GuardHolding(data_));
  ASSERT_TRUE(first.Hold());
  EXPECT_TRUE(GuardHolding(data_));
  // Built directly, since the fixture's g_ must keep the first guard alive. Building succeeds
  // while the folder is held; only Hold refuses.
  auto second = std::make_unique<Guard>(info_, data_, "0.5.3", false, false,
                                        ui::New(true, true, {&out_, false}), iocs_, cfg_);
  auto held = second->Hold();
  ASSERT_FALSE(held);
  // Both guards live in this process, so the id reported is its own. The hold must therefore also
  // exclude a second holder within one process, which POSIX fcntl record locks do not do.
  EXPECT_EQ(held.error().message, fmt::format("another guard is already running on the data "
                                              "folder {} (pid {}); stop it first",
                                              data_, ::getpid()));
  g_.reset();
  EXPECT_FALSE(GuardHolding(data_));
  // A refused guard stays usable and can take the folder once the first has gone.
  EXPECT_TRUE(second->Hold());
  EXPECT_TRUE(GuardHolding(data_));
}

// saveJSON replaces the file through a fresh temp file (the failure cases: WriteAtomic's tests),
// so something left at the old temp name no longer stops the heartbeat.
TEST_F(GuardTest, SaveJSONReplacesThroughAFreshTempFile) {
  const std::string path = root_ + "/state.json";
  EXPECT_TRUE(saveJSON(path, base::json::Json{{"a", 1}}));
  EXPECT_EQ(Slurp(path), R"({"a":1})");
  // The temp file cannot be written: no file may grow past a few bytes meanwhile. (A folder at
  // the temp name no longer stops a write: the temp file is always a fresh one.)
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = {4, old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The new text has 7 bytes against a limit of 4. This is an EXPECT because an ASSERT would
  // return early and leave the limit in force for the tests that follow.
  EXPECT_FALSE(saveJSON(path, base::json::Json{{"a", 2}}));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  // The failed write left the earlier contents whole, neither emptied nor cut short.
  EXPECT_EQ(Slurp(path), R"({"a":1})");
}

}  // namespace
}  // namespace rookhollow::guard::testing
