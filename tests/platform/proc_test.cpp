/*
 * Checks how an Info runs commands, lists processes and connections, and decides whether a process
 * may be killed. Real behaviour is tested on Dummy children that the test starts itself, while
 * FakeProc supplies a made-up /proc tree through the root field. FakeRunner and FakeHost stand in
 * for system commands and host calls and record them, so the macOS and Windows paths run on Linux
 * and a test can prove that nothing was executed. Tests that signal a real process must reap it
 * through its Dummy, since an ended child keeps its PID until then.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "platform/platform.h"
#include "platform/printers.h"
#include "support/fake_host.h"
#include "support/fake_runner.h"

namespace rookhollow::platform {

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeHost;
using testing::FakeRunner;
using ::testing::IsEmpty;
namespace fs = base::fs;

// A `sleep 60` in its own session whose argv[0] is a unique marker (as `exec -a` does). The
// destructor kills and reaps it; nothing else is ever signalled.
class Dummy {
 public:
  Dummy() {
    // The process id separates test programs running at the same time, and the counter separates
    // dummies within one program.
    marker_ = "rh-dummy-" + std::to_string(getpid()) + "-" + std::to_string(counter_++);
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      // Just argv[0] is replaced: the command line starts with the marker, while the process name
      // the system reports stays "sleep".
      execl("/bin/sleep", marker_.c_str(), "60", static_cast<char*>(nullptr));
      // _exit skips the exit handlers and stdio buffers copied from the parent, which exit would
      // run and flush a second time.
      _exit(127);
    }
    // Wait until the exec has replaced the forked copy.
    for (int i = 0; i < 200; ++i) {
      // Between fork and exec the child still shows the test program's own command line, which
      // would break comparisons with cmd(). The wait is at most 200 rounds of 10 ms, about 2
      // seconds, and then the constructor goes on regardless.
      std::ifstream f("/proc/" + std::to_string(pid_) + "/cmdline");
      std::string s((std::istreambuf_iterator<char>(f)), {});
      if (s.starts_with(marker_)) break;
      std::this_thread::sleep_for(10ms);
    }
  }
  ~Dummy() {
    // A child that has not been reaped keeps its PID reserved, so the signal can't reach another
    // process. After reaping, the number may be in use again, hence the check.
    if (!reaped_) {
      kill(pid_, SIGKILL);
      Reap();
    }
  }
  pid_t pid() const { return pid_; }
  // The system separates arguments with NUL bytes; this is the same line with a space between
  // them, as Processes returns it.
  std::string cmd() const { return marker_ + " 60"; }
  const std::string& marker() const { return marker_; }
  // Signal 0 tests for existence and also succeeds for an ended child that nobody has reaped, so
  // Exited is needed as well.
  bool Alive() { return kill(pid_, 0) == 0 && !Exited(); }
  // Waits for the end; the signal that ended it, or 0.
  int Reap() {
    // The status can be collected once per child, by this method or by Exited. It is kept in
    // status_, so repeated calls give the same answer and do not wait again.
    int status = 0;
    if (!reaped_) {
      waitpid(pid_, &status, 0);
      reaped_ = true;
      status_ = status;
    }
    return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
  }

 private:
  bool Exited() {
    if (reaped_) return true;
    int status = 0;
    // With WNOHANG the call returns 0 while the child runs. When it returns the PID it has also
    // reaped the child, so the status must be saved here for Reap.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      status_ = status;
      return true;
    }
    return false;
  }
  static inline int counter_ = 0;
  std::string marker_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  // Holds a real wait status only once reaped_ is true.
  int status_ = 0;
};

// The shared pointers let a test keep its own handle to the runner or host, adding replies and
// reading the recorded calls after the Info has been built. The host may be left null.
Info FakeInfo(std::string os, std::shared_ptr<FakeRunner> runner,
              std::shared_ptr<FakeHost> host = nullptr) {
  Info i;
  i.OS = std::move(os);
  i.Home = "/home/u";
  i.runner = std::move(runner);
  i.host = std::move(host);
  return i;
}

// A fake /proc tree under a temp root.
class FakeProc {
 public:
  // Arguments in cmdline are separated by NUL bytes, so callers pass literals with the s suffix; a
  // plain literal would end at its first NUL. An empty stat means that no stat file is written at
  // all.
  void Add(int pid, std::string_view cmdline, std::string_view stat) {
    std::string dir = tmp_.path() + "/proc/" + std::to_string(pid);
    ASSERT_TRUE(fs::MkdirAll(dir));
    ASSERT_TRUE(fs::WriteFile(dir + "/cmdline", cmdline));
    if (!stat.empty()) {
      ASSERT_TRUE(fs::WriteFile(dir + "/stat", stat));
    }
  }
  // Everything is read below the temp root, so the processes of the real host do not show up.
  Info info() const {
    Info i;
    i.OS = "linux";
    i.root = tmp_.path();
    return i;
  }
  const std::string& root() const { return tmp_.path(); }

 private:
  fs::TempDir tmp_;
};

TEST(Run, ThroughInfo) {
  Info i = New();
  auto o = i.RunRC(10s, "sh", {"-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(o.code, 3);
  EXPECT_EQ(o.out, "out\n");
  EXPECT_EQ(o.err, "err\n");

  o = i.RunRC(10s, "rookhollow-no-such-program", {});
  EXPECT_EQ(o.code, 127);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "exec: \"rookhollow-no-such-program\": executable file not found in $PATH");

  auto start = std::chrono::steady_clock::now();
  // The limit ends the command, and what it printed before that is kept. The 10 s bound is loose
  // for slow machines but well under the 30 s sleep, so it fails if the call waits for the sleep
  // to finish.
  o = i.RunRC(500ms, "sh", {"-c", "echo early; sleep 30"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_NE(o.code, 0);
  EXPECT_EQ(o.out, "early\n");

  // RunInput: the input reaches the child; its output is dropped; error text only on failure.
  o = i.RunInput(10s, "hello\n", "sh",
                 {"-c", "read x; echo \"got $x\"; echo \"err $x\" >&2; exit 4"});
  EXPECT_EQ(o.code, 4);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "err hello\n");
  // cat echoes the input and the shell writes to stderr, but with exit code 0 the error text is
  // left out.
  o = i.RunInput(10s, "line\n", "sh", {"-c", "cat; echo noise >&2"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "");
  o = i.RunInput(10s, "x", "rookhollow-no-such-program", {});
  EXPECT_EQ(o.code, 127);
  EXPECT_THAT(o.err, ::testing::HasSubstr("executable file not found"));

  // The fake runner sees exactly what was asked.
  auto runner = std::make_shared<FakeRunner>();
  runner->On("crontab", {"-"}, FakeRunner::Exit(1, "", "bad"));
  Info f = FakeInfo("linux", runner);
  o = f.RunInput(20s, "* * * * * true\n", "crontab", {"-"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "bad");
  auto calls = runner->Calls();
  ASSERT_EQ(calls.size(), 1u);
  // input is optional in the record, because calls made through RunRC carry none.
  EXPECT_EQ(calls[0].input.value_or(""), "* * * * * true\n");
  EXPECT_EQ(calls[0].timeout, 20s);
  // A command without a registered reply gives 127, the same code as a missing program above.
  EXPECT_EQ(f.RunRC(1s, "systemctl", {"--user"}).code, 127);
}

TEST(Processes, ListsARealDummy) {
  Dummy d;
  auto procs = New().Processes();
  // The parent is this test program, and the name comes from the executable and not from the
  // marker in argv[0].
  Proc want{d.pid(), getpid(), "sleep", d.cmd()};
  EXPECT_THAT(procs, Contains(want));
  for (const auto& p : procs) EXPECT_FALSE(p.Cmd.empty()) << p.PID;
  // In PID order, as the system lists them.
  for (size_t k = 1; k < procs.size(); ++k) EXPECT_LT(procs[k - 1].PID, procs[k].PID);
}

TEST(Processes, FromAFakeProcTree) {
  FakeProc proc;
  // The second argument contains a space. In the joined command line it can no longer be told
  // apart from a separator.
  proc.Add(10, "node\0/tmp/a b.js\0--x\0"s, "10 (node) S 7 10 10 0 -1 4194560 0");
  proc.Add(2, ""s, "2 (kthreadd) S 0 0 0 0 -1 2129984 0");     // empty: skipped
  proc.Add(33, "python3\0"s, "");                              // no stat
  // The name in stat may itself contain brackets and spaces, so it ends at the last ")" and not
  // the first: the name is "a) b (c)" and the parent that follows the state letter is 9.
  proc.Add(34, "weird\0"s, "34 (a) b (c)) R 9 1 1 0 -1 0 0");  // name with ") "
  // Linux cuts the stat name to 15 characters, here "some-long-daemo". It is the start of the
  // program's file name, so the full name is expected.
  proc.Add(40, "/opt/bin/some-long-daemon-name\0-d\0"s, "40 (some-long-daemo) S 1 1 1 0 -1 0 0");
  // This name is 15 characters long too, but it does not begin the program's file name, so it is
  // kept as it stands.
  proc.Add(41, "/usr/bin/other-long-program\0"s, "41 (unrelated-name1) S 1 1 1 0 -1 0 0");
  // A command line over the 1 MiB read cap is cut there; the next one is read whole.
  const std::string huge(1 << 20, 'j');
  proc.Add(5, huge + "\0--tail\0", "5 (java) S 1 5 5 0 -1 0 0");
  // Entries in /proc whose names are not numbers must not turn into rows.
  ASSERT_TRUE(fs::WriteFile(proc.root() + "/proc/self", "not a pid"));
  // The rows are in numeric order: 5 comes before 10, although sorting the folder names as text
  // would put it later. Process 33 has no stat file and is still listed, with parent 0 and an
  // empty name.
  EXPECT_THAT(proc.info().Processes(),
              ElementsAre(Proc{5, 1, "java", huge}, Proc{10, 7, "node", "node /tmp/a b.js --x"},
                          Proc{33, 0, "", "python3"}, Proc{34, 9, "a) b (c)", "weird"},
                          Proc{40, 1, "some-long-daemon-name", "/opt/bin/some-long-daemon-name -d"},
                          Proc{41, 1, "unrelated-name1", "/usr/bin/other-long-program"}));
  // Kernel threads by their stat flags.
  Info i = proc.info();
  // The flags are the ninth field of stat. 2129984 contains the kernel thread bit 0x200000, and
  // 4194560 does not.
  EXPECT_TRUE(i.IsKernelThread(2));
  EXPECT_FALSE(i.IsKernelThread(10));
  // Without a stat file there are no flags to read, and the answer is no.
  EXPECT_FALSE(i.IsKernelThread(33));
  EXPECT_FALSE(i.KillableOwner(2));
  EXPECT_TRUE(i.KillableOwner(10));

  Info missing;
  missing.OS = "linux";
  // A root without a proc folder gives empty lists and not an error.
  missing.root = proc.root() + "/nothing";
  EXPECT_THAT(missing.Processes(), IsEmpty());
  EXPECT_THAT(missing.Connections(), IsEmpty());
}

TEST(Kill, RefusesUnsafePidsWithoutActing) {
  // To the Linux kill call, 0 means the caller's own group, a negative number another group and -1
  // every process it may signal. 4294967295 and INT64_MAX both become -1 when cut to 32 bits, so
  // the range has to be checked before narrowing. 1 is init, and 77 is the fake host's kernel
  // thread.
  const int64_t pids[] = {0, -5, 1, getpid(), 4294967295LL, INT64_MAX, -1, 77};
  for (const std::string os : {"linux", "darwin", "windows"}) {
    auto runner = std::make_shared<FakeRunner>();
    // Both commands are set up to succeed, so a false result must come from the refusal and not
    // from a failed command.
    runner->On("taskkill", {}, FakeRunner::Ok());
    runner->On("kill", {}, FakeRunner::Ok());
    auto host = std::make_shared<FakeHost>();
    host->kernel_threads = {77};
    host->procs = {{77, 2, "kworker", "kworker"}};
    Info i = FakeInfo(os, runner, host);
    for (int64_t pid : pids) {
      SCOPED_TRACE(os + " " + std::to_string(pid));
      EXPECT_FALSE(i.Kill(pid));
      EXPECT_FALSE(i.KillableOwner(pid));
    }
    // Refusal must come before any lookup by command, so not even a query is recorded.
    EXPECT_THAT(runner->CallLines(), IsEmpty());
    EXPECT_THAT(host->Signals(), IsEmpty());
  }
  Info w = FakeInfo("windows", std::make_shared<FakeRunner>());
  EXPECT_FALSE(w.KillableOwner(4));  // the System process
  // No process 4242 was set up, so this answer doesn't depend on the process existing.
  EXPECT_TRUE(w.KillableOwner(4242));
}

TEST(Kill, RealProcessOnlyWhileItIsStillTheSame) {
  Info i = New();
  Dummy d;
  ASSERT_TRUE(d.Alive());
  EXPECT_TRUE(i.KillableOwner(d.pid()));
  // Another command line at that PID (a reused PID) is left alone.
  EXPECT_FALSE(i.Kill(d.pid(), "rh-dummy-someone-else"));
  // The match goes one way: the given text must be the start of the live command line, so a longer
  // text does not match.
  EXPECT_FALSE(i.Kill(d.pid(), d.cmd() + " and more"));
  EXPECT_TRUE(d.Alive());
  // A test root never signals a real process, even with a matching fake command line.
  FakeProc proc;
  // The NUL and the "60" are separate literals because "\060" would be read as one octal escape.
  // The length 4 counts NUL, 6, 0 and NUL, and keeps the string from ending at the first of them.
  proc.Add(d.pid(),
           d.marker() + std::string("\0"
                                    "60\0",
                                    4),
           "1 (sleep) S 1 1 1 0 -1 0 0");
  EXPECT_FALSE(proc.info().Kill(d.pid(), d.marker()));
  EXPECT_TRUE(d.Alive());

  // The first 12 characters are "rh-dummy-" and three more, enough to match as a prefix.
  EXPECT_TRUE(i.Kill(d.pid(), d.cmd().substr(0, 12)));  // Meta.Cmd is a cut of Cmd
  // Reap waits for the end and reports the signal, which proves that this kill ended the process
  // and not the sleep running out.
  EXPECT_EQ(d.Reap(), SIGKILL);

  Dummy plain;
  EXPECT_TRUE(i.Kill(plain.pid()));
  EXPECT_EQ(plain.Reap(), SIGKILL);
  // Reap above has freed the PID. Before that, a signal to the ended child would still have
  // succeeded.
  EXPECT_FALSE(i.Kill(plain.pid()));  // gone
}

TEST(Kill, KernelThreadOfThisHost) {
  std::ifstream f("/proc/2/stat");
  std::string stat;
  std::getline(f, stat);
  // In a container PID 2 may be missing or an ordinary process. A file that can't be read leaves
  // stat empty and leads to the same skip.
  if (stat.find("(kthreadd)") == std::string::npos) GTEST_SKIP() << "no kthreadd at PID 2";
  Info i = New();
  EXPECT_TRUE(i.IsKernelThread(2));
  EXPECT_FALSE(i.Kill(2));
  EXPECT_FALSE(i.IsKernelThread(getpid()));
}

TEST(Kill, WindowsThroughTaskkill) {
  auto runner = std::make_shared<FakeRunner>();
  Info w = FakeInfo("windows", runner);
  EXPECT_FALSE(w.Kill(4242));  // taskkill missing: 127
  // The reply is registered with the leading arguments alone and still answers the full call with
  // /F /T.
  runner->On("taskkill", {"/PID", "4242"}, FakeRunner::Ok("SUCCESS"));
  runner->On("taskkill", {"/PID", "5000"}, FakeRunner::Exit(128, "", "ERROR: not found"));
  EXPECT_TRUE(w.Kill(4242));
  EXPECT_FALSE(w.Kill(5000));
  // The first attempt is recorded although no reply existed for it, which is why 4242 appears
  // twice.
  EXPECT_THAT(runner->CallLines(),
              ElementsAre("taskkill /PID 4242 /F /T", "taskkill /PID 4242 /F /T",
                          "taskkill /PID 5000 /F /T"));
  EXPECT_EQ(runner->Calls()[0].timeout, 20s);

  // With the finding's command line, the process list is asked first.
  runner->Clear();
  runner->On("powershell", {},
             FakeRunner::Ok("[{\"ProcessId\":4242,\"ParentProcessId\":1,\"Name\":\"node.exe\","
                            "\"CommandLine\":\"node evil.js\"}]"));
  EXPECT_FALSE(w.Kill(4242, "node other.js"));
  EXPECT_TRUE(w.Kill(4242, "node evil"));
  auto lines = runner->CallLines();
  // Two queries and one kill: the mismatch stops after its query, while the match goes on to
  // taskkill.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "taskkill /PID 4242 /F /T");
}

TEST(Kill, MacRechecksTheCommandLine) {
  auto runner = std::make_shared<FakeRunner>();
  runner->On("ps", {"-ww", "-o", "command=", "-p", "900"}, FakeRunner::Ok("node /tmp/x.js\n"));
  runner->On("kill", {"-9", "900"}, FakeRunner::Ok());
  Info m = FakeInfo("darwin", runner);
  EXPECT_FALSE(m.Kill(900, "python"));
  EXPECT_TRUE(m.Kill(900, "node /tmp"));
  EXPECT_TRUE(m.Kill(900));
  // The first call stops after the ps check, the second checks and then kills, and the third has
  // no command line to compare and kills directly.
  EXPECT_THAT(runner->CallLines(),
              ElementsAre("ps -ww -o command= -p 900", "ps -ww -o command= -p 900", "kill -9 900",
                          "kill -9 900"));
}

TEST(Processes, MacAndWindowsListings) {
  auto runner = std::make_shared<FakeRunner>();
  runner->On(
      "ps", {"-axww", "-o", "pid=", "-o", "ppid=", "-o", "comm="},
      FakeRunner::Ok("    1     0 /sbin/launchd\n"
                     "  501     1 /Applications/Visual Studio Code.app/Contents/MacOS/Electron\n"
                     "  601     1 zsh\n"));
  // The two listings are joined by PID. 600 appears just here, so it is kept with parent 0 and no
  // name, as a process that started between the two calls would be. 601 has a blank command line
  // and is dropped.
  runner->On("ps", {"-axww", "-o", "pid=", "-o", "command="},
             FakeRunner::Ok("    1 /sbin/launchd\n"
                            "  501 /Applications/Visual Studio Code.app/Contents/MacOS/Electron "
                            "--type=renderer\n"
                            "  600 node /tmp/x.js\n"
                            "  601 \n"));
  Info m = FakeInfo("darwin", runner);
  EXPECT_THAT(m.Processes(),
              ElementsAre(Proc{1, 0, "launchd", "/sbin/launchd"},
                          Proc{501, 1, "Electron",
                               "/Applications/Visual Studio Code.app/Contents/MacOS/Electron "
                               "--type=renderer"},
                          Proc{600, 0, "", "node /tmp/x.js"}));

  auto wr = std::make_shared<FakeRunner>();
  Info w = FakeInfo("windows", wr);
  EXPECT_THAT(w.Processes(), IsEmpty());  // powershell missing
  wr->On("powershell", {},
         FakeRunner::Ok("[{\"ProcessId\":4,\"ParentProcessId\":0,\"Name\":\"System\","
                        "\"CommandLine\":null},"
                        "{\"ProcessId\":812,\"ParentProcessId\":640,\"Name\":\"node.exe\","
                        "\"CommandLine\":\"\\\"C:\\\\n\\\\node.exe\\\" x.js\"}]\r\n"));
  // The System entry has a null command line and is left out, like a Linux process with an empty
  // one.
  EXPECT_THAT(w.Processes(), ElementsAre(Proc{812, 640, "node.exe", "\"C:\\n\\node.exe\" x.js"}));
  // One process: ConvertTo-Json writes a lone object.
  wr->On("powershell", {},
         FakeRunner::Ok("{\"ProcessId\":9,\"ParentProcessId\":1,\"Name\":\"a.exe\","
                        "\"CommandLine\":\"a.exe\"}"));
  EXPECT_THAT(w.Processes(), ElementsAre(Proc{9, 1, "a.exe", "a.exe"}));
  wr->On("powershell", {}, FakeRunner::Exit(1, "[]", "Access denied"));
  EXPECT_THAT(w.Processes(), IsEmpty());
  // This covers all the calls above, including the one made before a reply was registered. The
  // script text is the fourth argument.
  for (const auto& c : wr->Calls()) {
    ASSERT_EQ(c.args.size(), 4u);
    EXPECT_EQ(c.args[0], "-NoProfile");
    EXPECT_THAT(c.args[3], ::testing::HasSubstr("Win32_Process"));
  }
}

TEST(Connections, FiltersTheTable) {
  auto host = std::make_shared<FakeHost>();
  host->tcp = {
      {"ESTABLISHED", "203.0.113.7", 443, 100},
      {"SYN_SENT", "198.51.100.2", 8080, 0},
      {"LISTEN", "0.0.0.0", 0, 5},
      {"TIME_WAIT", "203.0.113.7", 443, 0},
      {"CLOSE_WAIT", "203.0.113.8", 443, 7},
      {"ESTABLISHED", "127.0.0.1", 5432, 8},
      {"ESTABLISHED", "127.8.9.10", 80, 8},
      {"ESTABLISHED", "::1", 80, 8},
      {"ESTABLISHED", "::ffff:127.0.0.1", 80, 8},
      {"ESTABLISHED", "", 80, 8},
      {"ESTABLISHED", "::FFFF:192.0.2.44", 22, 9},
      {"ESTABLISHED", "2001:db8::5", 443, 10},
      {"ESTABLISHED", "::ffff:2001:db8::1", 1, 11},  // not a dotted tail: kept as written
      {"ESTABLISHED", "203.0.113.7", 443, 100},
  };
  Info i = FakeInfo("linux", std::make_shared<FakeRunner>(), host);
  // Order and repeats are kept: the first row returns at the end. PID 0, a connection without a
  // known owner, is no reason to drop a row, and the mapped prefix is removed whatever its letter
  // case.
  EXPECT_THAT(i.Connections(),
              ElementsAre(Conn{"203.0.113.7", 443, 100}, Conn{"198.51.100.2", 8080, 0},
                          Conn{"192.0.2.44", 22, 9}, Conn{"2001:db8::5", 443, 10},
                          Conn{"::ffff:2001:db8::1", 1, 11}, Conn{"203.0.113.7", 443, 100}));
}

TEST(Connections, MacAndWindowsTables) {
  auto runner = std::make_shared<FakeRunner>();
  // In this output a p line sets the process for the entries after it, f starts a new socket, n
  // gives local->remote, and TST= gives the state after the name. Both sockets of 311 therefore
  // share its PID, and the listener has no remote part.
  runner->On("lsof", {"-n", "-P", "-iTCP", "-FpnT"},
             FakeRunner::Exit(0,
                              "p311\nf12\nn*:7000\nTST=LISTEN\nTQR=0\nTQS=0\n"
                              "f13\nn10.0.0.5:50000->203.0.113.9:443\nTST=ESTABLISHED\n"
                              "p312\nf4\nn[fe80::1]:50001->[2001:db8::9]:8443\nTST=SYN_SENT\n"
                              "f5\nn127.0.0.1:1->127.0.0.1:2\nTST=ESTABLISHED\n"
                              "f6\nn10.0.0.5:3->203.0.113.9:80\nTST=CLOSE_WAIT\n"));
  Info m = FakeInfo("darwin", runner);
  // The square brackets around an IPv6 address are removed and the port is taken from after them.
  EXPECT_THAT(m.Connections(),
              ElementsAre(Conn{"203.0.113.9", 443, 311}, Conn{"2001:db8::9", 8443, 312}));

  auto wr = std::make_shared<FakeRunner>();
  wr->On("powershell", {},
         FakeRunner::Ok("[{\"RemoteAddress\":\"0.0.0.0\",\"RemotePort\":0,\"State\":\"Listen\","
                        "\"OwningProcess\":4},"
                        "{\"RemoteAddress\":\"203.0.113.9\",\"RemotePort\":443,"
                        "\"State\":\"Established\",\"OwningProcess\":812},"
                        "{\"RemoteAddress\":\"::ffff:198.51.100.1\",\"RemotePort\":80,"
                        "\"State\":\"SynSent\",\"OwningProcess\":813},"
                        "{\"RemoteAddress\":\"203.0.113.9\",\"RemotePort\":443,"
                        "\"State\":\"TimeWait\",\"OwningProcess\":0},"
                        "{\"RemoteAddress\":\"::1\",\"RemotePort\":5000,"
                        "\"State\":\"Established\",\"OwningProcess\":9}]"));
  Info w = FakeInfo("windows", wr);
  // Established and SynSent pass the same filter as the Linux spellings, and the mapped address is
  // shortened to 198.51.100.1.
  EXPECT_THAT(w.Connections(),
              ElementsAre(Conn{"203.0.113.9", 443, 812}, Conn{"198.51.100.1", 80, 813}));
  // The whole table comes from a single query, not from one call per process.
  ASSERT_EQ(wr->Calls().size(), 1u);
  EXPECT_THAT(wr->Calls()[0].args.back(), ::testing::HasSubstr("Get-NetTCPConnection"));
}

TEST(HostQueries, BootTimeExeAdmin) {
  int64_t boot = BootTime();
  EXPECT_GT(boot, 946684800);  // after 2000
  // Both values are seconds since 1970, so a boot time in the future would point to a wrong unit
  // or sum.
  EXPECT_LE(boot, static_cast<int64_t>(time(nullptr)));
  std::string exe = Exe();
  // This ties the test to the name of its own binary; renaming the build target means changing it
  // here.
  EXPECT_EQ(base::filepath::Base(exe), "test_platform");
  EXPECT_TRUE(base::filepath::IsAbs(exe));
  EXPECT_EQ(IsAdmin(), geteuid() == 0);
}

}  // namespace
}  // namespace rookhollow::platform
