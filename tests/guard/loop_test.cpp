// The main loop with a millisecond tick: start-up, --once, periodic tasks, panics, the
// indicator update, the real-time start and the stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "fixture.h"
#include "report/report.h"
#include "support/dated.h"

namespace rookhollow::guard::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace tf = base::timefmt;
using std::chrono::milliseconds;

class LoopTest : public GuardTest {
 protected:
  void SaveRecentReport(std::chrono::seconds age, tf::Time now = tf::Now()) {
    report::Report r = report::New("0.5.3", "1", findings::Stats{.ReposScanned = 2}, {});
    r.Generated = tf::Format(now - age, report::kGeneratedLayout);
    ASSERT_TRUE(report::Save(data_, r, 0, "scan").has_value());
  }
  // A task that stops the guard at its n-th run.
  static PeriodicTask StopAfter(int n) {
    auto runs = std::make_shared<int>(0);
    return {"stopper", [](const config::Config&) { return milliseconds(1); },
            [runs, n](Guard& g) {
              if (++*runs >= n) g.Stop();
            }};
  }
  int Count(std::string_view title) const { return static_cast<int>(EventsTitled(title).size()); }
};

TEST_F(LoopTest, OnceRunsOneFullPassAndReturns) {
  SaveRecentReport(std::chrono::seconds(60));
  cfg_.Realtime = true;
  Guard& g = Make(true);
  std::atomic<int> watchers{0}, tasks{0};
  g.Hooks.StartRealtime = [&](const std::vector<std::string>&, SkipFunc, BatchFunc, LogFunc) {
    ++watchers;
    return RealtimeHandle{"fake", [] {}};
  };
  g.Hooks.Periodic = {
      {"t", [](const config::Config&) { return milliseconds(1); }, [&](Guard&) { ++tasks; }}};
  EXPECT_EQ(g.Run(), 0);
  EXPECT_EQ(Count("full sweep started"), 1);  // even with a recent report
  EXPECT_EQ(Count("guard started"), 1);
  EXPECT_EQ(Count("guard stopped"), 0);
  EXPECT_EQ(watchers.load(), 0);
  EXPECT_EQ(tasks.load(), 0);
  const auto msgs = LogMessages();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs[0], "guard v0.5.3 starting (iocs " + kIOCsVersion +
                         ", action=quarantine, auto_kill=true, "
                         "prompt=false, deep=false, dry_run=false)");
  EXPECT_THAT(msgs, Not(Contains("guard stopped")));
  auto started = EventsTitled("guard started");
  EXPECT_EQ(base::json::Dump(journal::ToJson(started[0])["data"]),
            R"({"action":"quarantine","auto_kill":true,"deep":false,"dry_run":false,)"
            R"("once":true,"os":"linux","prompt":false,"roots":1})");
}

// A background task runs off the loop: the ticks go on while it lasts, it is not started again
// until it ends, and Run returns only after it has.
TEST_F(LoopTest, ABackgroundTaskNeitherHoldsUpTheLoopNorOutlivesIt) {
  cfg_.QuickInterval = 0;
  Guard& g = Make();
  std::atomic<int> starts{0}, ticks{0};
  std::atomic<bool> ended{false};
  PeriodicTask slow{"slow", [](const config::Config&) { return milliseconds(1); },
                    [&](Guard& guard) {
                      ++starts;
                      while (!guard.Stopping()) std::this_thread::sleep_for(milliseconds(5));
                      std::this_thread::sleep_for(milliseconds(50));
                      ended = true;
                    }};
  slow.Background = true;
  g.Hooks.Periodic = {slow,
                      {"tick", [](const config::Config&) { return milliseconds(1); },
                       [&](Guard& guard) {
                         if (++ticks == 10) guard.Stop();
                       }}};
  EXPECT_EQ(g.Run(), 0);
  EXPECT_EQ(ticks.load(), 10);
  EXPECT_EQ(starts.load(), 1);
  EXPECT_TRUE(ended.load());
}

TEST_F(LoopTest, TasksRunInOrderWithPanicsContained) {
  cfg_.QuickInterval = 0;  // the (test) floor of 20 ms
  Guard& g = Make();
  std::mutex mu;
  std::vector<std::string> order;
  std::atomic<int64_t> late_interval{0};
  auto rec = [&](std::string name) {
    std::lock_guard lock(mu);
    order.push_back(std::move(name));
  };
  int ticks = 0;
  g.Hooks.Periodic = {
      {"first", [](const config::Config&) { return milliseconds(1); },
       [&](Guard&) {
         rec("first");
         if (++ticks == 2) late_interval = 1;  // switches "late" on from the next tick
       }},
      {"off", [](const config::Config&) { return milliseconds(0); }, [&](Guard&) { rec("off"); }},
      {"boom", [](const config::Config&) { return milliseconds(1); },
       [&](Guard&) -> void {
         rec("boom");
         throw std::runtime_error("task exploded");
       }},
      {"late", [&](const config::Config&) { return milliseconds(late_interval.load()); },
       [&](Guard&) { rec("late"); }},
      {"hourly", [](const config::Config&) { return milliseconds(3'600'000); },
       [&](Guard&) { rec("hourly"); }},
      StopAfter(3),
  };
  EXPECT_EQ(g.Run(), 0);
  // "late" is switched on by "first" during the second tick and runs in that same tick.
  EXPECT_THAT(order, ElementsAre("first", "boom", "hourly", "first", "boom", "late", "first",
                                 "boom", "late"));

  auto panics = EventsTitled("boom panicked");
  ASSERT_EQ(panics.size(), 3u);
  EXPECT_EQ(panics[0].Ctx, "guard");
  EXPECT_EQ(panics[0].Kind, "error");
  EXPECT_EQ(panics[0].Note, "task exploded");
  const std::string log = LogText();
  EXPECT_THAT(log, HasSubstr(" boom error: task exploded\n"));
  EXPECT_THAT(LogMessages(), Contains("guard stopped"));
  EXPECT_EQ(Count("guard stopped"), 1);
  EXPECT_EQ(Count("full sweep started"), 1);  // the first sweep; the ticks were quick passes
  auto hb = ReadHeartbeat(data_);
  ASSERT_TRUE(hb.HB);
  EXPECT_EQ(hb.HB->Phase, "quick");
  EXPECT_EQ(hb.HB->Realtime, "off");
}

// The intervals run on the monotonic clock; the wall clock may jump either way meanwhile.
TEST_F(LoopTest, IntervalsFollowTheMonotonicClock) {
  using std::chrono::hours;
  using std::chrono::seconds;
  struct Case {
    const char* name;
    seconds wall_step;  // the wall clock's move per tick (it may go back)
    int full_passes;    // the first sweep included
    int task_runs;
  } cases[] = {
      // Six ticks 30 s apart on the monotonic clock (0 to 150 s), full_interval 90 s, a task
      // every 60 s: the first sweep and one at 90 s; the task at 0, 60 and 120 s.
      {"wall clock steady with it", seconds(30), 2, 3},
      {"wall clock set back an hour each tick", -hours(1), 2, 3},
      {"wall clock a day ahead each tick", hours(24), 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.QuickInterval = 0;
    cfg_.FullInterval = 90;
    const tf::Time t0 = tf::FromUnix(1800000000);
    const MonoTime m0 = std::chrono::steady_clock::now();
    SetNow(t0);
    SetMono(m0);
    Guard& g = Make();
    std::atomic<int> runs{0}, ticks{0};
    g.Hooks.Periodic = {
        {"every-minute", [](const config::Config&) { return milliseconds(60'000); },
         [&](Guard&) { ++runs; }},
        {"advance", [](const config::Config&) { return milliseconds(1); },
         [&](Guard& gg) {
           ++ticks;
           SetNow(t0 + c.wall_step * ticks.load());
           SetMono(m0 + seconds(30) * ticks.load());
           if (ticks == 6) gg.Stop();
         }},
    };
    const int before = Count("full sweep started");
    g.Run();
    EXPECT_EQ(Count("full sweep started") - before, c.full_passes);
    EXPECT_EQ(runs.load(), c.task_runs);
  }
}

TEST_F(LoopTest, ZeroFullIntervalMakesEveryTickAFullPass) {
  cfg_.QuickInterval = 0;
  cfg_.FullInterval = 0;
  Guard& g = Make();
  g.Hooks.Periodic = {StopAfter(2)};
  g.Run();
  EXPECT_EQ(Count("full sweep started"), 3);  // the first sweep and two ticks
}

TEST_F(LoopTest, RecentReportGivesALightStart) {
  const tf::Time now = tf::FromUnix(tf::Unix(tf::Now()));
  SetNow(now);
  SaveRecentReport(std::chrono::minutes(14), now);
  cfg_.QuickInterval = 0;
  Guard& g = Make();
  g.Hooks.Periodic = {StopAfter(1)};
  g.Run();
  EXPECT_THAT(LogMessages(),
              Contains("full scan report from 14m0s ago found; next sweep in 5h46m0s"));
  EXPECT_EQ(Count("full sweep started"), 0);
  EXPECT_EQ(Count("start-up sweep skipped: a recent scan report exists"), 1);
}

TEST_F(LoopTest, IndicatorUpdateAtStartAndBeforeFullPasses) {
  cfg_.IOCUpdate = true;
  cfg_.IOCUpdateInterval = 86400;
  cfg_.QuickInterval = 0;
  cfg_.FullInterval = 0;
  const auto check_file = data_ + "/ioc-last-check";
  // Checked 23 hours ago: not due.
  Write(check_file, std::to_string(tf::Unix(tf::Now()) - 23 * 3600) + "\n");
  Guard& g = Make();
  std::atomic<int> calls{0};
  std::string seen_version;
  g.Hooks.UpdateIOCs = [&](const std::string& dir, const std::string& version,
                           const config::Config&) {
    EXPECT_EQ(dir, data_);
    seen_version = version;
    ++calls;
    // The hook stamps the check time itself.
    (void)base::fs::WriteFile(dir + "/ioc-last-check", std::to_string(tf::Unix(tf::Now())));
    return update::IOCUpdate{false, "download failed: timeout"};
  };
  g.Hooks.Periodic = {StopAfter(1)};
  g.Run();
  EXPECT_EQ(calls.load(), 0);

  // Due: checked once at start; the stamp keeps the pass before the next full pass quiet.
  Write(check_file, "garbage");
  guard::Hooks hooks = g.Hooks;
  Guard& g2 = Make();
  g2.Hooks = hooks;
  g2.Hooks.Periodic = {StopAfter(2)};
  g2.Run();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(seen_version, kIOCsVersion);
  EXPECT_THAT(LogMessages(), Contains("ioc update: download failed: timeout"));
  auto ev = EventsTitled("indicator update: download failed: timeout");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Ctx, "update");
  EXPECT_EQ(ev[0].Kind, "update");
  EXPECT_EQ(base::json::Dump(journal::ToJson(ev[0])["data"]), R"({"updated":false})");
}

TEST_F(LoopTest, SuccessfulUpdateReplacesTheIndicators) {
  cfg_.IOCUpdate = true;
  Guard& g = Make(true);
  g.Hooks.UpdateIOCs = [&](const std::string& dir, const std::string&, const config::Config&) {
    auto j = TestIOCsJson();
    j["version"] = kIOCsNext;
    (void)base::fs::WriteFile(dir + "/iocs.json", base::json::Dump(j));
    return update::IOCUpdate{true, "indicators updated " + kIOCsVersion + " -> " + kIOCsNext};
  };
  g.Run();
  EXPECT_EQ(g.Indicators()->Version, kIOCsNext);
  EXPECT_EQ(g.Prot->I->Version, kIOCsNext);
  auto rep = report::Latest(data_);
  ASSERT_TRUE(rep.has_value());
  EXPECT_EQ(rep->IOCs, kIOCsNext);  // the first pass already used the new set
  // The journal names the indicators in use: the start-up set before the update, the new one
  // in every line after it.
  const auto started = EventsTitled("guard started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].IOCs, kIOCsVersion);
  for (const char* title : {"full sweep started", "full sweep finished"}) {
    const auto sweeps = EventsTitled(title);
    ASSERT_EQ(sweeps.size(), 1u) << title;
    EXPECT_EQ(sweeps[0].IOCs, kIOCsNext) << title;
  }
}

// A wall clock that steps is logged, and ages are judged by the time that has passed: a step
// forward (a wrong clock corrected, a restored snapshot) makes nothing kept look old at once; a
// step back is taken as it is, which only makes things look younger. A machine that slept (the
// wall clock and the time passed moved on, the monotonic clock did not) had no clock step.
TEST_F(LoopTest, AClockStepIsLoggedAndAgesFollowTheTimeThatPassed) {
  using std::chrono::hours;
  using std::chrono::seconds;
  struct Case {
    const char* name;
    tf::Duration step;     // the wall clock's step at the second tick
    const char* logged;    // part of the log line, or "" for none
    tf::Duration age_now;  // AgeNow at the end, after t0
    tf::Duration slept{};  // the time asleep before the second tick
  };
  const std::vector<Case> cases = {
      {"no step", {}, "", seconds(90)},
      {"91 days ahead", hours(24 * 91), "clock: the wall clock moved forward by 2184h0m0s",
       seconds(90)},
      {"400 days ahead", hours(24 * 400), "clock: the wall clock moved forward by 9600h0m0s",
       seconds(90)},
      {"an hour back", -hours(1), "clock: the wall clock moved back by 1h0m0s",
       seconds(90) - hours(1)},
      {"drift of 30 seconds", seconds(30), "", seconds(90)},
      {"a night asleep", {}, "", seconds(90) + hours(8), hours(8)},
      {"a week asleep", {}, "", seconds(90) + hours(24 * 7), hours(24 * 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.QuickInterval = 0;
    const tf::Time t0 = tf::Now();
    const MonoTime m0 = std::chrono::steady_clock::now();
    SetNow(t0);
    SetMono(m0);
    SetElapsed(m0);
    Guard& g = Make();
    std::atomic<int> ticks{0};
    g.Hooks.Periodic = {{"advance", [](const config::Config&) { return milliseconds(1); },
                         [&](Guard& gg) {
                           ++ticks;
                           const auto step = ticks.load() >= 2 ? c.step : tf::Duration{};
                           const auto slept = ticks.load() >= 2 ? c.slept : tf::Duration{};
                           SetNow(t0 + seconds(30) * ticks.load() + step + slept);
                           SetMono(m0 + seconds(30) * ticks.load());
                           SetElapsed(m0 + seconds(30) * ticks.load() +
                                      std::chrono::duration_cast<MonoTime::duration>(slept));
                           if (ticks == 3) gg.Stop();
                         }}};
    const size_t before = LogMessages().size();
    g.Run();
    const auto log = LogMessages();
    const std::vector<std::string> fresh(log.begin() + static_cast<std::ptrdiff_t>(before),
                                         log.end());
    int clock_lines = 0;
    for (const auto& l : fresh) {
      if (l.starts_with("clock: the wall clock")) {
        ++clock_lines;
        EXPECT_THAT(l, HasSubstr(c.logged));
      }
    }
    EXPECT_EQ(clock_lines, *c.logged ? 1 : 0);
    EXPECT_EQ(g.AgeNow() - t0, c.age_now);
  }
}

TEST_F(LoopTest, LastIOCCheckReadsTheStamp) {
  Guard& g = Make();
  EXPECT_EQ(Internals(g).lastIOCCheck(), tf::Time{});
  const std::pair<std::string, int64_t> cases[] = {
      {"1700000000.7\n", 1700000000}, {"  42 ", 42}, {"soon", 0}, {"", 0}};
  for (const auto& [text, want] : cases) {
    Write(data_ + "/ioc-last-check", text);
    EXPECT_EQ(Internals(g).lastIOCCheck(), tf::FromUnix(want)) << text;
  }
}

// The heartbeat names the watcher as soon as it runs, not only from the first tick (which may be
// a minute away): status tells the truth right after the start. Its sweep figures stay.
TEST_F(LoopTest, TheHeartbeatNamesTheWatcherAsSoonAsItRuns) {
  struct Case {
    const char* name;
    bool recent_report;  // a light start instead of a full first sweep
  };
  for (const Case& c :
       {Case{"after a full first sweep", false}, Case{"after a light start", true}}) {
    SCOPED_TRACE(c.name);
    cfg_.Realtime = true;
    cfg_.QuickInterval = 60;
    if (c.recent_report) SaveRecentReport(std::chrono::seconds(60));
    Guard& g = Make();
    std::string before;
    g.Hooks.StartRealtime = [&](const std::vector<std::string>&, SkipFunc, BatchFunc, LogFunc) {
      before = ReadHeartbeat(data_).HB->Realtime;
      g.Stop();  // the loop ends at its first wait: no tick runs
      return RealtimeHandle{"fake", [] {}};
    };
    g.Run();
    EXPECT_EQ(before, "off");
    auto hb = ReadHeartbeat(data_).HB;
    ASSERT_TRUE(hb);
    EXPECT_EQ(hb->Realtime, "fake");
    EXPECT_EQ(hb->Phase, "idle");
    EXPECT_TRUE(hb->LastFullStats.contains("repos"));
    ASSERT_TRUE(base::fs::RemoveAll(data_ + "/reports"));
  }
}

TEST_F(LoopTest, RealtimeStartAndOrderlyStop) {
  cfg_.Realtime = true;
  cfg_.QuickInterval = 0;
  Guard& g = Make();
  std::vector<std::string> roots;
  std::atomic<int> stops{0};
  SkipFunc skip;
  g.Hooks.StartRealtime = [&](const std::vector<std::string>& r, SkipFunc s, BatchFunc on,
                              LogFunc log) {
    roots = r;
    skip = s;
    log("realtime: watching");
    on({});  // an empty batch does nothing
    return RealtimeHandle{"fake", [&] { ++stops; }};
  };
  std::string during;
  g.Hooks.Periodic = {{"peek", [](const config::Config&) { return milliseconds(1); },
                       [&](Guard& gg) {
                         during = ReadHeartbeat(data_).HB->Realtime;
                         gg.Stop();
                         gg.Stop();
                       }}};
  EXPECT_EQ(g.Run(), 0);
  EXPECT_EQ(roots, std::vector<std::string>{projects_});
  ASSERT_TRUE(skip);
  EXPECT_TRUE(skip(".git"));
  EXPECT_EQ(Internals(g).Backend(), "fake");
  EXPECT_EQ(during, "fake");
  EXPECT_EQ(stops.load(), 1);
  auto ev = EventsTitled("real-time watcher started");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(base::json::Dump(journal::ToJson(ev[0])["data"]), R"({"backend":"fake","roots":1})");
  const auto msgs = LogMessages();
  EXPECT_THAT(msgs, Contains("realtime: watching"));
  EXPECT_EQ(msgs.back(), "guard stopped");
}

TEST_F(LoopTest, RealtimeOffStartsNoWatcher) {
  cfg_.QuickInterval = 0;
  Guard& g = Make();
  std::atomic<int> calls{0};
  g.Hooks.StartRealtime = [&](const std::vector<std::string>&, SkipFunc, BatchFunc, LogFunc) {
    ++calls;
    return RealtimeHandle{"fake", [] {}};
  };
  g.Hooks.Periodic = {StopAfter(1)};
  g.Run();
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(Count("real-time watcher started"), 0);
  EXPECT_EQ(ReadHeartbeat(data_).HB->Realtime, "off");
}

TEST_F(LoopTest, PanickingStepIsReportedWithItsStack) {
  cfg_.Realtime = true;
  cfg_.QuickInterval = 0;
  Guard& g = Make();
  g.Hooks.StartRealtime = [&](const std::vector<std::string>&, SkipFunc, BatchFunc,
                              LogFunc) -> RealtimeHandle {
    throw std::runtime_error("no inotify");
  };
  g.Hooks.Periodic = {StopAfter(2)};
  EXPECT_EQ(g.Run(), 0);
  auto ev = EventsTitled("realtime start panicked");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Note, "no inotify");
  const std::string log = LogText();
  const auto at = log.find("realtime start error: no inotify\n");
  ASSERT_NE(at, std::string::npos);
  // The stack trace follows on lines of the same message.
  EXPECT_GT(log.find('\n', log.find('\n', at) + 1), log.find('\n', at) + 1);
}

TEST_F(LoopTest, TerminationSignalStopsTheLoop) {
  cfg_.QuickInterval = 0;
  Guard& g = Make();
  g.HandleSignals = true;
  // One signal only: a second one, should the hook run again before the loop sees the first,
  // ends the program at once.
  bool sent = false;
  g.Hooks.Periodic = {{"signal", [](const config::Config&) { return milliseconds(1); },
                       [&sent](Guard&) {
                         if (!std::exchange(sent, true)) ::kill(::getpid(), SIGTERM);
                       }}};
  EXPECT_EQ(g.Run(), 0);
  EXPECT_THAT(LogMessages(), Contains("guard stopped"));
}

// The signal mask holds until the program exits: a termination signal that comes after the
// guard's loop has ended (while the program finishes) is held, not handled by its default
// action.
TEST_F(LoopTest, ASignalAfterTheLoopDoesNotEndTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Guard& g = Make();
        g.HandleSignals = true;
        g.Once = true;
        if (g.Run() != 0) ::_exit(3);
        ::raise(SIGTERM);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace rookhollow::guard::testing
