#include "base/exec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"

namespace rookhollow::base::exec {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Command Sh(std::string script, Duration timeout = 20s) {
  Command c;
  c.name = "sh";
  c.args = {"-c", std::move(script)};
  c.timeout = timeout;
  return c;
}

bool ProcessGone(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(Exec, ExitCodesAndOutputs) {
  struct Case {
    std::string script;
    int code;
    std::string out, err;
  };
  const Case cases[] = {
      {"echo out; echo err >&2", 0, "out\n", "err\n"},
      {"printf partial; printf oops >&2; exit 3", 3, "partial", "oops"},
      // A program that itself exits 127 ran: started stays true.
      {"echo here; exit 127", 127, "here\n", ""},
      // Ended by a signal: no exit code.
      {"echo before; kill -TERM $$", -1, "before\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto o = exec::Run(Sh(c.script));
    EXPECT_TRUE(o.started);
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

TEST(Exec, AddressSpaceLimitBoundsTheChild) {
  // dd holds one 64 MiB block: it fails under a 32 MiB limit and runs without one; the limit
  // reaches what the child starts, and this process keeps its own.
  struct Case {
    uint64_t limit;
    bool ok;
  };
  const std::string script =
      "dd if=/dev/zero of=/dev/null bs=64M count=1 2>&1; cat /proc/self/limits";
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &before), 0);
  for (const Case& c : {Case{0, true}, Case{32u << 20, false}, Case{1u << 30, true}}) {
    SCOPED_TRACE(c.limit);
    Command cmd = Sh(script);
    cmd.address_space = c.limit;
    auto o = exec::Run(cmd);
    ASSERT_TRUE(o.started);
    EXPECT_EQ(o.out.find("1+0 records in") != std::string::npos, c.ok) << o.out;
    if (c.limit > 0) {
      EXPECT_NE(o.out.find(std::to_string(c.limit)), std::string::npos) << o.out;
    }
  }
  struct rlimit after {};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_cur);
}

// The soft limit of open files goes up to the hard one for this process only: a program it
// starts gets the limit this process was given. In a child, so that the test's own stays.
TEST(Exec, RaisedFileLimitIsNotPassedOn) {
  struct rlimit lim {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max <= 512) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  const pid_t pid = fork();
  if (pid == 0) {
    struct rlimit low = lim;
    low.rlim_cur = 512;
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(2);
    RaiseOpenFileLimit();
    struct rlimit now {};
    if (getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur != lim.rlim_max) _exit(3);
    const Output o = exec::Run(Sh("ulimit -Sn"));
    _exit(o.code == 0 && o.out == "512\n" ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: not lowered, 3: not raised, 4: passed on";
}

TEST(Exec, CannotStart) {
  fs::TempDir tmp;
  std::string plain = tmp.path() + "/not-executable";
  ASSERT_TRUE(fs::WriteFile(plain, "#!/bin/sh\necho no\n", 0644));
  struct Case {
    Command cmd;
    std::string err;
  };
  Command missing;
  missing.name = "rookhollow-no-such-program";
  Command nopath;
  nopath.name = tmp.path() + "/absent";
  Command noexec;
  noexec.name = plain;
  Command baddir;
  baddir.name = "true";
  baddir.dir = tmp.path() + "/no-such-dir";
  const Case cases[] = {
      {missing, "exec: \"rookhollow-no-such-program\": executable file not found in $PATH"},
      {nopath, "fork/exec " + tmp.path() + "/absent: no such file or directory"},
      {noexec, "fork/exec " + plain + ": permission denied"},
      {baddir, "chdir " + tmp.path() + "/no-such-dir: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd.name);
    auto o = exec::Run(c.cmd);
    EXPECT_FALSE(o.started);
    EXPECT_EQ(o.code, kCannotStart);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
}

TEST(Exec, ArgumentsAreNeverAShell) {
  Command c;
  c.name = "printf";
  c.args = {"%s|", "$(echo injected)", "a b", "; rm -rf /", ""};
  auto o = exec::Run(c);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "$(echo injected)|a b|; rm -rf /||");
}

TEST(Exec, DeadlineKillsTheWholeGroup) {
  // The shell's background child holds both pipes; killing only the shell would leave the
  // read waiting for a minute.
  auto start = Clock::now();
  auto o = exec::Run(Sh("sleep 60 & echo $!; echo started >&2; sleep 60", 700ms));
  auto took = Clock::now() - start;
  EXPECT_LT(took, 10s);
  EXPECT_GE(took, 600ms);
  EXPECT_TRUE(o.started);
  EXPECT_TRUE(o.timed_out);
  EXPECT_EQ(o.code, -1);
  EXPECT_EQ(o.err, "started\n");
  pid_t grandchild = std::atoi(o.out.c_str());
  ASSERT_GT(grandchild, 1);
  EXPECT_TRUE(ProcessGone(grandchild));
}

TEST(Exec, DeadlineAfterTheChildExitedStillEndsTheRead) {
  // The direct child exits at once; its background child keeps the pipe until the deadline.
  auto start = Clock::now();
  auto o = exec::Run(Sh("sleep 60 & echo bye", 700ms));
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "bye\n");
  EXPECT_TRUE(o.timed_out);
}

TEST(Exec, DrainsLargeOutputOnBothPipes) {
  auto o =
      exec::Run(Sh("head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero; "
                   "head -c 1048576 /dev/zero >&2"));
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err.size(), 2u << 20);
  EXPECT_EQ(o.out.size(), 1u << 20);
}

TEST(Exec, FeedsInput) {
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = '\n';
  Command cat;
  cat.name = "cat";
  cat.input = big;
  cat.timeout = 20s;
  auto o = exec::Run(cat);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, big);

  // A child that never reads its input must not kill this process with SIGPIPE.
  Command ignore = Sh("exit 4");
  ignore.input = big;
  o = exec::Run(ignore);
  EXPECT_EQ(o.code, 4);

  // Without input the child reads end of file at once.
  o = exec::Run(Sh("cat; echo done"));
  EXPECT_EQ(o.out, "done\n");

  Command discard = Sh("cat; echo err >&2");
  discard.input = "to stdout";
  discard.discard_stdout = true;
  o = exec::Run(discard);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "err\n");
}

TEST(Exec, EnvironmentAndDirectory) {
  ASSERT_EQ(setenv("RH_EXEC_TEST_KEEP", "kept", 1), 0);
  ASSERT_EQ(setenv("RH_EXEC_TEST_DROP", "dropped", 1), 0);
  ASSERT_EQ(setenv("RH_EXEC_TEST_OVER", "old", 1), 0);
  fs::TempDir tmp;
  auto real = fs::RealPath(tmp.path());
  ASSERT_TRUE(real);
  Command c =
      Sh("echo \"$RH_EXEC_TEST_KEEP ${RH_EXEC_TEST_DROP:-unset} $RH_EXEC_TEST_OVER "
         "$RH_EXEC_TEST_NEW\"; pwd -P");
  c.env = {"RH_EXEC_TEST_OVER=new", "RH_EXEC_TEST_NEW=added"};
  c.unset_env = {"RH_EXEC_TEST_DROP"};
  c.dir = tmp.path();
  auto o = exec::Run(c);
  EXPECT_EQ(o.out, "kept unset new added\n" + *real + "\n");
  unsetenv("RH_EXEC_TEST_KEEP");
  unsetenv("RH_EXEC_TEST_DROP");
  unsetenv("RH_EXEC_TEST_OVER");
}

TEST(Exec, LookPathSkipsEmptyAndRelativeEntries) {
  fs::TempDir tmp;
  ASSERT_TRUE(fs::MkdirAll(tmp.path() + "/bin"));
  ASSERT_TRUE(fs::MkdirAll(tmp.path() + "/dir/rh-tool"));  // a directory is not a program
  ASSERT_TRUE(fs::WriteFile(tmp.path() + "/rh-tool", "#!/bin/sh\n", 0755));
  ASSERT_TRUE(fs::WriteFile(tmp.path() + "/bin/rh-tool", "#!/bin/sh\n", 0755));
  ASSERT_TRUE(fs::WriteFile(tmp.path() + "/bin/rh-plain", "#!/bin/sh\n", 0644));

  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  // Only the current folder (as "", "." or a relative name) holds the tool: not found.
  auto r = LookPath("rh-tool", ":.:bin:" + tmp.path() + "/dir");
  EXPECT_FALSE(r);
  if (!r) {
    EXPECT_EQ(r.error().message, "exec: \"rh-tool\": executable file not found in $PATH");
  }
  r = LookPath("rh-tool", ".::" + tmp.path() + "/dir:" + tmp.path() + "/bin/");
  EXPECT_EQ(r.value_or(""), tmp.path() + "/bin/rh-tool");
  EXPECT_FALSE(LookPath("rh-plain", tmp.path() + "/bin"));
  // A name with a separator is used as it stands.
  EXPECT_EQ(LookPath("./rh-tool", "").value_or(""), "./rh-tool");
  ASSERT_EQ(chdir(old_cwd), 0);
}

TEST(Exec, DescriptorsDoNotLeakIntoChildren) {
  int leaked = dup(STDERR_FILENO);  // a descriptor opened without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  const std::string probe =
      "if [ -e /proc/$$/fd/" + std::to_string(leaked) + " ]; then echo leaked; else echo clean; fi";
  auto o = exec::Run(Sh(probe));
  EXPECT_EQ(o.out, "clean\n");
  // The same where close_range is missing (kernels before 5.11) or refused (seccomp).
  NoCloseRangeForTest(true);
  o = exec::Run(Sh(probe));
  NoCloseRangeForTest(false);
  close(leaked);
  EXPECT_EQ(o.out, "clean\n") << "without close_range";

  // A slow run in another thread must not hold the pipes of quick runs: they all end while
  // it still sleeps.
  auto slow = std::async(std::launch::async, [] { return exec::Run(Sh("sleep 5; echo slow")); });
  std::this_thread::sleep_for(100ms);
  std::vector<std::future<Output>> quick;
  for (int i = 0; i < 8; ++i) {
    quick.push_back(std::async(std::launch::async, [i] {
      Command c;
      c.name = "echo";
      c.args = {std::to_string(i)};
      return exec::Run(c);
    }));
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(quick[i].get().out, std::to_string(i) + "\n");
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(slow.get().out, "slow\n");
}

// KillChildren ends the whole process group of a running child (the shell's own child too, or
// the read would wait for it), and every child started after it, at once. It marks the whole
// process as going away, so it runs in a child process of the test.
TEST(ExecDeathTest, KillChildrenEndsRunningAndLaterChildren) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::thread killer([] {
          std::this_thread::sleep_for(300ms);
          KillChildren();
        });
        const auto t0 = Clock::now();
        Output running = exec::Run(Sh("sleep 300 & wait", 60s));
        killer.join();
        if (running.timed_out || running.code != -1 || Clock::now() - t0 > 30s) _exit(1);
        Output later = exec::Run(Sh("sleep 300", 60s));
        if (later.timed_out || later.code != -1) _exit(2);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// After KillChildren returns, the child it killed has ended: none outlives the program.
TEST(ExecDeathTest, KillChildrenWaitsUntilTheChildHasEnded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        fs::TempDir tmp;
        const std::string pid_file = tmp.path() + "/pid";
        std::atomic<int> verdict{3};
        std::thread killer([&] {
          std::string text;
          for (int i = 0; i < 3000 && !text.ends_with("\n"); ++i) {
            std::this_thread::sleep_for(10ms);
            text = fs::ReadFile(pid_file).value_or("");
          }
          const pid_t pid = std::atoi(text.c_str());
          KillChildren();
          siginfo_t info{};
          const int r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
          // Ended: a zombie not yet reaped, or already reaped by the runner.
          verdict =
              pid > 0 && ((r == 0 && info.si_pid == pid) || (r < 0 && errno == ECHILD)) ? 0 : 4;
        });
        exec::Run(Sh("echo $$ > '" + pid_file + "'; exec sleep 300", 60s));
        killer.join();
        _exit(verdict.load());
      },
      ::testing::ExitedWithCode(0), "");
}

// A start that finds the table of children full is refused and leaves nothing running:
// KillChildren could not end a child it does not know.
TEST(Exec, AStartPastTheChildTableIsRefused) {
  LimitChildrenForTest(1);
  Process held;
  ASSERT_TRUE(held.Start(Sh("exec sleep 300", 60s))) << held.error();
  fs::TempDir tmp;
  const std::string ran = tmp.path() + "/ran";
  Output refused = exec::Run(Sh("touch '" + ran + "'"));
  held.Stop();
  Output later = exec::Run(Sh("true"));
  LimitChildrenForTest(1024);
  EXPECT_FALSE(refused.started);
  EXPECT_EQ(refused.code, kCannotStart);
  EXPECT_EQ(refused.err,
            "fork/exec " + LookPath("sh").value() + ": too many child processes running");
  EXPECT_FALSE(fs::Exists(ran)) << "the refused child ran";
  EXPECT_EQ(later.code, 0) << later.err;
}

// A child that ends while KillChildren holds its entry is not reaped until the pass is over, so
// its process group id cannot be reused and signalled by mistake.
namespace reap_race {
std::atomic<int> reaped_during_pass{-1};
void on_entry(int id) {
  ::kill(-id, SIGKILL);
  // The runner's thread sees the child end; it may not reap it while this pass runs.
  int verdict = 0;
  for (int i = 0; i < 200; ++i) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(id), &info, WEXITED | WNOHANG | WNOWAIT) < 0 &&
        errno == ECHILD) {
      verdict = 1;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  reaped_during_pass = verdict;
}
}  // namespace reap_race

TEST(ExecDeathTest, AChildIsNotReapedWhileKillChildrenHoldsItsEntry) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        fs::TempDir tmp;
        const std::string pid_file = tmp.path() + "/pid";
        std::thread runner(
            [&] { exec::Run(Sh("echo $$ > '" + pid_file + "'; exec sleep 300", 60s)); });
        std::string text;
        for (int i = 0; i < 3000 && !text.ends_with("\n"); ++i) {
          std::this_thread::sleep_for(10ms);
          text = fs::ReadFile(pid_file).value_or("");
        }
        SetKillHookForTest(&reap_race::on_entry);
        KillChildren();
        runner.join();
        _exit(reap_race::reaped_during_pass.load() == 0 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// Each captured stream keeps at most its cap; the rest is read and dropped, so the child ends
// (it never blocks on a full pipe), and the result says the output was cut.
TEST(Exec, OutputPastTheCapIsDrainedAndMarked) {
  struct Case {
    std::string script;
    size_t cap;
    size_t out, err;
    bool cut;
  };
  const Case cases[] = {
      {"head -c 20000000 /dev/zero", kOutputCap, kOutputCap, 0, true},
      {"head -c 20000000 /dev/zero >&2; echo done", kOutputCap, 5, kOutputCap, true},
      {"printf 0123456789abc", 10, 10, 0, true},
      {"printf 0123456789", 10, 10, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Command cmd = Sh(c.script, 600s);
    cmd.output_cap = c.cap;
    auto o = exec::Run(cmd);
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out.size(), c.out);
    EXPECT_EQ(o.err.size(), c.err);
    EXPECT_EQ(o.cut, c.cut);
  }
}

// A cancellation kills the running child's whole group at once (no deadline needed), and no
// child starts once it is set.
TEST(Exec, CancellationKillsTheGroupAndStopsLaterStarts) {
  fs::TempDir tmp;
  const std::string started = tmp.path() + "/started";
  Cancellation cancel;
  std::thread canceller([&] {
    while (!fs::Exists(started)) std::this_thread::sleep_for(10ms);
    cancel.Cancel();
  });
  Command c = Sh("sleep 300 & touch '" + started + "'; wait", 600s);
  c.cancel = &cancel;
  Output o = exec::Run(c);
  canceller.join();
  EXPECT_TRUE(o.started);
  EXPECT_TRUE(o.cancelled);
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.code, -1);
  EXPECT_EQ(o.signal, SIGKILL);
  Output later = exec::Run(c);
  EXPECT_FALSE(later.started);
  EXPECT_TRUE(later.cancelled);
  EXPECT_EQ(later.err, "context canceled");
}

// Where the streams go, and whose process group the child joins.
TEST(Exec, StreamsAndProcessGroup) {
  const std::string pgrp = "read -r l < /proc/$$/stat; set -- ${l##*) }; echo $3";
  Command own = Sh(pgrp);
  auto o = exec::Run(own);
  EXPECT_NE(o.out, std::to_string(getpgrp()) + "\n");
  Command same = Sh(pgrp);
  same.same_group = true;
  EXPECT_EQ(exec::Run(same).out, std::to_string(getpgrp()) + "\n");

  Command quiet = Sh("echo out; echo err >&2");
  quiet.out = Stdio::kNull;
  quiet.err = Stdio::kNull;
  o = exec::Run(quiet);
  EXPECT_TRUE(o.ok());
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
}

// A Process hands its pipes to the caller and is killed and reaped by Stop.
TEST(Exec, ProcessHandsThePipesToTheCaller) {
  Process p;
  Command c;
  c.name = "cat";
  c.input = "";
  ASSERT_TRUE(p.Start(c)) << p.error();
  const int in = p.TakeInput();
  ASSERT_EQ(write(in, "hello\n", 6), 6);
  close(in);
  std::string got;
  char buf[64];
  for (ssize_t n; (n = read(p.Output(), buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, "hello\n");
  p.Stop();
  EXPECT_EQ(p.Output(), -1);

  Process bad;
  Command none;
  none.name = "/nonexistent/program";
  EXPECT_FALSE(bad.Start(none));
  EXPECT_EQ(bad.error(), "fork/exec /nonexistent/program: no such file or directory");
}

}  // namespace
}  // namespace rookhollow::base::exec
