// The guard command's wiring: status rows from the heartbeat, the task table and its intervals.
#include "cli/guard.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/exec.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "cli/commands.h"
#include "guard/guard.h"
#include "platform/platform.h"
#include "service/service.h"
#include "support/cli_run.h"
#include "support/scoped_env.h"
#include "update/update.h"

namespace rookhollow::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class GuardRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("rh-guardrows-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "guard");
    c_.DataDir = dir_.string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Heartbeat(const std::string& json) {
    ASSERT_TRUE(base::fs::WriteFile((dir_ / "guard" / "heartbeat.json").string(), json, 0600));
  }
  // The rows with a base link that gives "Guard" and one more row.
  std::vector<StatusRow> Rows(base::timefmt::Time now) {
    StatusRowsFn prev = [](const Ctx&) {
      return std::vector<StatusRow>{{"Guard", "not available in this build"}, {"Extra", "x"}};
    };
    return GuardStatusRows(prev, c_, now);
  }

  fs::path dir_;
  Ctx c_;
};

TEST_F(GuardRowsTest, NoHeartbeat) {
  auto rows = Rows(base::timefmt::Now());
  std::vector<StatusRow> want = {{"Guard", "not running"},
                                 {"Last full sweep", "none (the guard has not run here)"},
                                 {"Repos tracked", "none (the guard has not run here)"},
                                 {"Extra", "x"}};
  EXPECT_EQ(rows, want);
}

TEST_F(GuardRowsTest, PhaseTexts) {
  const int64_t ts = 1765800000;  // whole seconds keep the age exact
  const base::timefmt::Time now = base::timefmt::FromUnix(ts + 7);
  struct Case {
    std::string extra;
    std::string phase;
    std::string want;
  } cases[] = {
      {R"(,"done":3,"total":12,"current":"api")", "full",
       "alive, scanning 3/12 repositories (api), 7s ago, v0.5.3, real-time: inotify"},
      {R"(,"done":3,"total":12)", "full",
       "alive, scanning 3/12 repositories, 7s ago, v0.5.3, real-time: inotify"},
      {"", "full", "alive, full, 7s ago, v0.5.3, real-time: inotify"},
      {"", "idle", "alive, idle, 7s ago, v0.5.3, real-time: inotify"},
  };
  for (const auto& tc : cases) {
    Heartbeat(
        R"({"ts":)" + std::to_string(ts) + R"(,"pid":1,"phase":")" + tc.phase +
        R"(","version":"0.5.3","iocs":"v","last_full":0,"repos":4,"realtime":"inotify","action":"alert")" +
        tc.extra + "}");
    auto rows = Rows(now);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].second, tc.want) << tc.extra;
    EXPECT_EQ(rows[1].second, "not yet (the guard has not finished one)");
    EXPECT_EQ(rows[2].second, "4");
  }
}

TEST_F(GuardRowsTest, StaleHeartbeatKeepsSweepAndRepos) {
  const int64_t ts = 1765800000;
  Heartbeat(R"({"ts":)" + std::to_string(ts) +
            R"(,"pid":1,"phase":"idle","version":"0.5.3","iocs":"v","last_full":)" +
            std::to_string(ts - 60) + R"(,"repos":9,"realtime":"poll","action":"alert"})");
  auto rows = Rows(base::timefmt::FromUnix(ts + 11 * 60));
  EXPECT_EQ(rows[0], (StatusRow{"Guard", "not running"}));
  // Dated ahead of the clock (set back since): its state is unknown, never alive.
  EXPECT_EQ(Rows(base::timefmt::FromUnix(ts - 3600))[0],
            (StatusRow{"Guard",
                       "state unknown (the heartbeat is dated 1h0m0s ahead of this computer's "
                       "clock)"}));
  EXPECT_EQ(rows[1].second,
            base::timefmt::Format(base::timefmt::FromUnix(ts - 60), "2006-01-02 15:04"));
  EXPECT_EQ(rows[2].second, "9");
}

TEST(GuardWiring, TaskTableAndIntervals) {
  Startup();
  std::vector<std::string> names;
  for (const auto& t : GuardHooks.Periodic) names.push_back(t.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"housekeeping", "feedback-digest", "event-upload",
                                             "netblock-check", "update-confirm", "self-update"}));
  EXPECT_TRUE(GuardHooks.StartRealtime);
  EXPECT_TRUE(GuardHooks.UpdateIOCs);
  EXPECT_TRUE(GuardStartHook);

  config::Config cfg;
  cfg.BlockC2 = false;
  EXPECT_EQ(NetblockCheckInterval(cfg).count(), 0);
  cfg.BlockC2 = true;
  EXPECT_EQ(NetblockCheckInterval(cfg), std::chrono::hours(24));
  EXPECT_EQ(UpdateConfirmInterval(cfg), std::chrono::minutes(1));
  cfg.AutoUpdate = false;
  EXPECT_EQ(SelfUpdateInterval(cfg).count(), 0);
  cfg.AutoUpdate = true;
  cfg.UpdateInterval = 3600;
  if (IsDevBuild()) {
    EXPECT_EQ(SelfUpdateInterval(cfg).count(), 0);
  } else {
    EXPECT_EQ(SelfUpdateInterval(cfg), std::chrono::hours(1));
  }
}

// The guard's own update work on a guard that runs from a build folder with nothing pending.
TEST(GuardSelfUpdate, NothingPendingAndNotInstalled) {
  base::fs::TempDir tmp{"rh-selfupdate-"};
  const std::string data = tmp.path() + "/data";
  platform::Info p = platform::New();
  p.Home = tmp.path();
  auto g = guard::New(p, data, "0.5.3", false, false, false);
  ASSERT_TRUE(g.has_value());
  Ctx c;
  c.P = p;
  c.DataDir = data;

  EXPECT_EQ(LastHeartbeat(data).first, "");
  EXPECT_FALSE(RollbackIfFailed(c));  // no update state: the guard runs
  ConfirmUpdate(**g);                 // nothing to confirm: no line, no event
  SelfUpdate(**g);                    // the test binary is not the installed program
  const std::string log = base::fs::ReadFile(data + "/guard.log").value_or("");
  EXPECT_NE(log.find("update: skipped, guard runs from " + platform::Exe() +
                     " rather than the install dir "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("update: running"), std::string::npos);
  EXPECT_FALSE((*g)->Stopping());
}

// The start check of a pending update is the guard command's first step: a release that
// fails while the guard is being built (or while it takes the data folder) is still counted
// and rolled back on its next start.
TEST(GuardSelfUpdate, TheStartCheckRunsBeforeTheGuardIsBuilt) {
  base::fs::TempDir tmp{"rh-startcheck-"};
  const std::string data = tmp.path() + "/data";
  ASSERT_TRUE(base::fs::MkdirAll(data, 0700));
  testing::ScopedEnv env;
  env.Set("HOME", tmp.path());
  env.Set("ROOKHOLLOW_HOME", data);
  const GuardStartHookFn saved = GuardStartHook;
  bool called = false, guard_built = true;
  GuardStartHook = [&](const Ctx& c) {
    called = true;
    guard_built = guard::GuardHolding(c.DataDir) || base::fs::Exists(data + "/guard.log");
    return true;  // rolled back: the command ends here
  };
  const int code = CmdGuard({});
  GuardStartHook = saved;
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(called);
  EXPECT_FALSE(guard_built) << "the check ran only after the guard was built";
}

TEST(GuardCommand, OptionErrorsExitTwo) {
  auto r = testing::RunCli({"guard", "--bogus"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("Usage: rookhollow guard [--once] [--dry-run] [--verbose]"),
            std::string::npos);
}

std::string FirstSignature() {
  auto text = base::fs::ReadFile(std::string(RH_SOURCE_DIR) + "/src/iocs/embed/iocs.json");
  auto j = base::json::Parse(*text);
  return (*j)["literal_signatures"][0].get<std::string>();
}

// A guard run by the built program in a temp home over one project root.
struct GuardProcess {
  base::fs::TempDir tmp{"rh-guard-"};
  std::string home = tmp.path() + "/home";
  std::string data = tmp.path() + "/data";
  std::string repo = home + "/proj";
  pid_t pid = -1;

  GuardProcess() {
    (void)base::fs::MkdirAll(repo + "/.git", 0755);
    (void)base::fs::MkdirAll(data, 0700);
    (void)base::fs::WriteFile(repo + "/package.json", "{\"name\":\"demo\"}\n", 0644);
    config::Config cfg;
    cfg.ScanRoots = {home};
    cfg.AutoUpdate = false;
    cfg.BlockC2 = false;
    cfg.NotifyDesktop = false;
    cfg.NotifySweeps = false;
    cfg.IOCUpdate = false;
    cfg.Prompt = false;
    (void)cfg.Save(data);
  }
  ~GuardProcess() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string exe = RH_BINARY;  // the program started

  void Start(std::vector<std::string> args, std::string path = "/usr/local/bin:/usr/bin:/bin") {
    std::vector<std::string> env = {"HOME=" + home, "ROOKHOLLOW_HOME=" + data, "PATH=" + path,
                                    "TZ=UTC"};
    args.insert(args.begin(), exe);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  std::string Journal() const { return base::fs::ReadFile(data + "/journal.jsonl").value_or(""); }
  std::string Log() const { return base::fs::ReadFile(data + "/guard.log").value_or(""); }
  // Waits up to 30 s for the text in the journal.
  bool WaitJournal(const std::string& text) const {
    for (int i = 0; i < 300; ++i) {
      if (Journal().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  int Wait() {
    int status = 0;
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(100ms);
    }
    return -2;
  }
};

TEST(GuardCommand, OnceMakesOneFullPass) {
  GuardProcess g;
  g.Start({"guard", "--once"});
  EXPECT_EQ(g.Wait(), 0);
  EXPECT_NE(g.Log().find("full pass: 1 repos, 0 infected, 0 critical, 0 high in "),
            std::string::npos)
      << g.Log();
  EXPECT_NE(g.Journal().find("\"title\":\"guard started\""), std::string::npos);
  EXPECT_EQ(g.Journal().find("guard stopped"), std::string::npos);
  auto hs = guard::ReadHeartbeat(g.data);
  ASSERT_TRUE(hs.HB);
  EXPECT_EQ(hs.HB->Phase, "idle");
  EXPECT_EQ(hs.HB->Repos, 1);
  EXPECT_NE(hs.HB->LastFull, 0);
}

// One guard per data folder: a second refuses to start while the first runs, and status tells
// a running guard whose heartbeat cannot be read from one that does not run.
TEST(GuardCommand, ASecondGuardRefusesAndAnUnreadableHeartbeatIsUnknown) {
  GuardProcess g;
  g.Start({"guard"});
  ASSERT_TRUE(g.WaitJournal("real-time watcher started")) << g.Log();
  const std::map<std::string, std::string> env = {{"HOME", g.home}, {"ROOKHOLLOW_HOME", g.data}};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"guard", "--once"}, {"guard"}}) {
    auto second = rookhollow::testing::RunCli(args, {.env = env, .alarm_seconds = 30});
    EXPECT_EQ(second.code, 1);
    EXPECT_EQ(second.err, "rookhollow: another guard is already running on the data folder " +
                              g.data + " (pid " + std::to_string(g.pid) + "); stop it first\n");
  }
  // The heartbeat is gone (a folder in its place): the running guard's state is unknown.
  const std::string hb = g.data + "/guard/heartbeat.json";
  // The running guard may write a new one in between: until the folder stands.
  bool placed = false;
  for (int i = 0; i < 50 && !placed; ++i) {
    (void)base::fs::RemoveAll(hb);
    placed = base::fs::MkdirAll(hb + "/x").has_value();
  }
  ASSERT_TRUE(placed);
  auto st = rookhollow::testing::RunCli({"status"}, {.env = env});
  EXPECT_NE(st.out.find("state unknown: a guard holds this data folder, but its heartbeat cannot "
                        "be read"),
            std::string::npos)
      << st.out;
  EXPECT_EQ(st.out.find("not running"), std::string::npos) << st.out;
  ::kill(g.pid, SIGTERM);
  EXPECT_EQ(g.Wait(), 0);
  st = rookhollow::testing::RunCli({"status"}, {.env = env});
  EXPECT_NE(st.out.find("not running"), std::string::npos) << st.out;
}

// A running guard cleans a file written under its root in real time and stops in order on
// either signal.
TEST(GuardCommand, RealtimeAndOrderlyStop) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    GuardProcess g;
    g.Start({"guard"});
    ASSERT_TRUE(g.WaitJournal("real-time watcher started")) << g.Log();
    const std::string bad = g.repo + "/tailwind.config.js";
    ASSERT_TRUE(base::fs::WriteFile(bad, "module.exports = {};\n" + FirstSignature() + "\n", 0644));
    ASSERT_TRUE(g.WaitJournal("\"ctx\":\"realtime\"")) << g.Log();
    // The payload is stripped (auto_clean), the original kept in quarantine.
    auto text = [&] { return base::fs::ReadFile(bad).value_or(""); };
    for (int i = 0; i < 100 && text().find(FirstSignature()) != std::string::npos; ++i) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(text(), "module.exports = {};\n");
    EXPECT_NE(g.Log().find("realtime: 1 file(s) scanned, 1 finding(s)"), std::string::npos);
    ::kill(g.pid, sig);
    EXPECT_EQ(g.Wait(), 0);
    EXPECT_NE(g.Log().find("guard stopped"), std::string::npos) << g.Log();
    EXPECT_NE(g.Journal().find("\"title\":\"guard stopped\""), std::string::npos);
  }
}

// A second signal ends a guard that is still finishing its step at once, and the git child of
// that step goes with it.
TEST(GuardCommand, SecondSignalEndsTheGuardAndItsChildren) {
  GuardProcess g;
  ASSERT_TRUE(base::fs::RemoveAll(g.repo + "/.git"));
  base::exec::Command init;
  init.name = "git";
  init.args = {"init", "-q", g.repo};
  init.env = {"GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1"};
  ASSERT_TRUE(base::exec::Run(init).ok());
  const std::string bin = g.tmp.path() + "/bin";
  const std::string pid_file = g.tmp.path() + "/git.pid";
  ASSERT_TRUE(base::fs::MkdirAll(bin));
  ASSERT_TRUE(base::fs::WriteFile(
      bin + "/git", "#!/bin/sh\necho $$ > '" + pid_file + "'\nexec sleep 300\n", 0755));
  g.Start({"guard"}, bin + ":/usr/local/bin:/usr/bin:/bin");
  int child = 0;
  for (int i = 0; i < 1500 && child == 0; ++i) {
    auto text = base::fs::ReadFile(pid_file);
    if (text && text->ends_with("\n")) child = std::atoi(text->c_str());
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(child, 0) << g.Log();
  ::kill(g.pid, SIGHUP);  // an orderly stop: the full pass is finished first
  std::this_thread::sleep_for(300ms);
  ::kill(g.pid, SIGTERM);
  EXPECT_EQ(g.Wait(), 128 + SIGTERM);
  bool gone = false;
  for (int i = 0; i < 250 && !gone; ++i) {
    auto stat = base::fs::ReadFile("/proc/" + std::to_string(child) + "/stat");
    gone = !stat || stat->find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  if (!gone) ::kill(child, SIGKILL);
  EXPECT_TRUE(gone);
}

// A guard of 1.0.0 that installed 1.2.0 (at "rookhollow", the old program kept) 200 seconds
// ago: past the wait, so a successor that does not beat at once is rolled back at once.
struct PendingUpdate {
  base::fs::TempDir tmp{"rh-handover-"};
  std::string data = tmp.path() + "/data";
  platform::Info p = [this] {
    platform::Info i = platform::New();
    i.Home = tmp.path();
    return i;
  }();
  std::unique_ptr<guard::Guard> g =
      std::move(guard::New(p, data, "1.0.0", false, false, false).value());
  update::Updater up = [this] {
    update::Updater u = GuardUpdater(*g);
    u.Exe = tmp.path() + "/rookhollow";
    return u;
  }();
  int64_t installed = base::timefmt::Unix(base::timefmt::Now()) - 200;

  PendingUpdate() {
    EXPECT_TRUE(base::fs::WriteFile(up.Exe, "new", 0755));
    EXPECT_TRUE(base::fs::WriteFile(up.Exe + ".old", "old", 0755));
    EXPECT_TRUE(base::fs::WriteFile(
        up.state_path(),
        fmt::format(R"({{"version":"1.2.0","previous":"1.0.0","time":{}}})", installed)));
  }
};

// The old guard that started its successor itself waits for the successor's heartbeat: one
// that never comes puts the old program back and starts it again; one that comes hands over.
TEST(GuardSelfUpdate, TheOldGuardPutsItselfBackWhenTheNewOneNeverBeats) {
  ::unsetenv("INVOCATION_ID");  // not under a service manager: the guard starts itself
  for (bool beats : {false, true}) {
    PendingUpdate pu;
    auto& [tmp, data, p, g, up, installed] = pu;
    if (beats) {
      ASSERT_TRUE(base::fs::MkdirAll(data + "/guard"));
      ASSERT_TRUE(base::fs::WriteFile(
          data + "/guard/heartbeat.json",
          fmt::format(R"({{"ts":{},"pid":1,"phase":"idle","version":"1.2.0"}})", installed + 5)));
      ASSERT_EQ(LastHeartbeat(data).first, "1.2.0");
    }
    std::vector<std::string> started;
    service::Manager m = service::New(p, data);
    m.Start = [&](const std::string& program, const std::vector<std::string>& args, bool) {
      started.push_back(program + " " + args.at(0));
      return base::Result<int>(42);
    };
    AwaitHandover(*g, up, m);
    const std::string journal = base::fs::ReadFile(data + "/journal.jsonl").value_or("");
    if (beats) {
      EXPECT_EQ(base::fs::ReadFile(up.Exe).value_or(""), "new");
      EXPECT_TRUE(started.empty());
      EXPECT_EQ(journal.find("rolled back"), std::string::npos);
    } else {
      EXPECT_EQ(base::fs::ReadFile(up.Exe).value_or(""), "old");
      EXPECT_EQ(started, std::vector<std::string>{up.Exe + " guard"});
      EXPECT_NE(journal.find("program update rolled back: the new version did not start"),
                std::string::npos)
          << journal;
      EXPECT_EQ(up.LoadState().Describe(), "1.2.0 rolled back to 1.0.0: it did not start");
    }
  }
}

// The old guard lets go of the data folder before it starts its successor, which takes that
// lock at its start: a good release then beats and stays, and a failed one is replaced by an old
// program that can run as the guard again.
TEST(GuardSelfUpdate, TheSuccessorCanTakeTheDataFolderWhileTheOldGuardWaits) {
  ::unsetenv("INVOCATION_ID");  // not under a service manager: the guard starts itself
  for (bool good : {true, false}) {
    PendingUpdate pu;
    auto& [tmp, data, p, g, up, installed] = pu;
    ASSERT_TRUE(g->Hold());
    std::vector<std::string> held;  // what each started guard could take
    service::Manager m = service::New(p, data);
    m.Start = [&](const std::string& program, const std::vector<std::string>&, bool) {
      const std::string version =
          base::fs::ReadFile(program).value_or("") == "new" ? "1.2.0" : "1.0.0";
      auto next = guard::New(p, data, version, false, false, false);
      bool ok = next.has_value() && (*next)->Hold().has_value();
      held.push_back(version + (ok ? " held" : " refused"));
      if (ok && good) {
        EXPECT_TRUE(base::fs::MkdirAll(data + "/guard"));
        EXPECT_TRUE(
            base::fs::WriteFile(data + "/guard/heartbeat.json",
                                fmt::format(R"({{"ts":{},"pid":1,"phase":"idle","version":"{}"}})",
                                            base::timefmt::Unix(base::timefmt::Now()), version)));
      }
      return base::Result<int>(42);
    };
    RestartAndAwait(*g, up, m, "v1.2.0");
    if (good) {
      EXPECT_EQ(held, std::vector<std::string>{"1.2.0 held"});
      EXPECT_EQ(base::fs::ReadFile(up.Exe).value_or(""), "new");
    } else {
      // A successor that never beats: the old program is put back and can run as the guard.
      ASSERT_EQ(held.size(), 2u);
      EXPECT_EQ(held.back(), "1.0.0 held");
      EXPECT_EQ(base::fs::ReadFile(up.Exe).value_or(""), "old");
    }
  }
}

// The self-update's release check runs off the loop: a release host that sends one byte a second
// neither holds up the heartbeat nor a stop.
TEST(GuardCommand, ASlowReleaseHostNeitherFreezesTheHeartbeatNorHoldsUpAStop) {
  httplib::Server host;
  std::atomic<bool> asked = false, over = false;
  host.Get("/latest.json", [&](const httplib::Request&, httplib::Response& rs) {
    asked = true;
    rs.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(1s);
      return !over && sink.write("[", 1);
    });
  });
  int port = host.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { host.listen_after_bind(); });

  GuardProcess g;
  config::Config cfg = config::Load(g.data);
  cfg.AutoUpdate = true;
  cfg.UpdateAPIURL = "http://127.0.0.1:" + std::to_string(port) + "/latest.json";
  ASSERT_TRUE(cfg.Save(g.data));
  // The task runs only in the installed program.
  const std::string installed = g.home + "/.local/share/rookhollow/rookhollow";
  ASSERT_TRUE(base::fs::MkdirAll(g.home + "/.local/share/rookhollow", 0755));
  if (::link(RH_BINARY, installed.c_str()) != 0) {
    ASSERT_TRUE(base::fs::CopyFile(RH_BINARY, installed));
  }
  g.exe = installed;
  g.Start({"guard"});
  for (int i = 0; i < 300 && !asked; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(asked) << g.Log();

  std::this_thread::sleep_for(8s);
  auto hs = guard::ReadHeartbeat(g.data);
  ASSERT_TRUE(hs.HB) << g.Log();
  EXPECT_LT(hs.Age, 5s) << g.Log();

  auto start = std::chrono::steady_clock::now();
  ::kill(g.pid, SIGTERM);
  EXPECT_EQ(g.Wait(), 0);
  // The request in flight notices the stop within about a second (held up, it would run on while
  // the host sends a byte a second); the rest is the guard's own shutdown, which took up to 3.7 s
  // in this sanitizer build at a load of 12.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_NE(g.Log().find("guard stopped"), std::string::npos) << g.Log();
  over = true;
  host.stop();
  serving.join();
}

// Every command that writes a stored file of the data directory meets a FIFO there: it finishes,
// says what it could not write and goes on (an alarm in the child turns a hang into a failure).
TEST(StoredFiles, WritersNeverWaitOnAFifo) {
  struct Case {
    const char* name;
    const char* fifo;  // relative to the data directory
    std::vector<std::string> args;
    int code;
    const char* said;         // in standard output or standard error
    bool replaced = false;    // the FIFO is replaced by a regular file
    const char* logged = "";  // in guard.log
    bool untouched = false;   // the infected file is left as it was (nothing could be recorded)
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"config --set", "config.json", {"config", "--set", "action=report"}, 2,
       "open DATA/config.json: not a regular file"},
      {"scan: latest report", "reports/latest.json", {"scan", "--no-system", "--ci", "REPO"}, 1,
       "", true},
      {"scan --fix: journal", "journal.jsonl", {"scan", "--no-system", "--ci", "--fix", "REPO"}, 1,
       "journal: cannot write: open DATA/journal.jsonl: not a regular file"},
      {"scan --fix: history", "quarantine/index.jsonl",
       {"scan", "--no-system", "--ci", "--fix", "REPO"}, 1, "", false, "", true},
      {"restore: history", "quarantine/index.jsonl", {"restore", "FILE"}, 1, ""},
      {"guard --once: log", "guard.log", {"guard", "--once"}, 0,
       "rookhollow guard: cannot write the log: open DATA/guard.log: not a regular file"},
      {"guard --once: journal", "journal.jsonl", {"guard", "--once"}, 0, "", false,
       "journal: cannot write: open DATA/journal.jsonl: not a regular file"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuardProcess h;
    const std::string infected = h.repo + "/tailwind.config.js";
    const std::string infected_text =
        "module.exports = { content: [] };\n" + FirstSignature() + "\n";
    ASSERT_TRUE(base::fs::WriteFile(infected, infected_text, 0644));
    ASSERT_TRUE(base::fs::MkdirAll(h.data + "/quarantine", 0700));
    ASSERT_TRUE(base::fs::MkdirAll(h.data + "/reports", 0700));
    auto fill = [&](std::string s) {
      for (auto [from, to] : {std::pair<std::string, std::string>{"REPO", h.repo},
                              {"FILE", infected},
                              {"DATA", h.data}}) {
        for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
      }
      return s;
    };
    const std::string fifo = h.data + "/" + c.fifo;
    (void)base::fs::Remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(fill(a));
    auto r = testing::RunCli(args, {.cwd = h.tmp.path(),
                                    .env = {{"HOME", h.home}, {"ROOKHOLLOW_HOME", h.data}},
                                    .alarm_seconds = 120});
    ASSERT_NE(r.code, 128 + SIGALRM) << "the command hung";
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(fill(c.said)), std::string::npos) << r.out << r.err;
    EXPECT_NE(base::fs::ReadFile(h.data + "/guard.log").value_or("").find(fill(c.logged)),
              std::string::npos);
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_EQ(S_ISREG(st.st_mode), c.replaced);
    if (c.untouched) {
      EXPECT_EQ(base::fs::ReadFile(infected).value_or(""), infected_text);
    }
  }
}

}  // namespace
}  // namespace rookhollow::cli
