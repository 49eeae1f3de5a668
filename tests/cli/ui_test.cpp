// The ui command's checks before the screens start, run as a black box.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/exec.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "support/cli_run.h"
#include "support/closed_port.h"

namespace rookhollow::testing {
namespace {

// Runs the program on a pseudo-terminal; `input` is typed once `prompt` has appeared (or at
// once when the prompt is empty). Output of both streams is returned in `out`.
CliResult run_on_pty(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& prompt,
                     const std::string& input) {
  // Built before the fork and kept alive until execve, because envp only points into these
  // strings. The program gets exactly the variables in `env` and inherits none from the test.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // A fixed 24 by 80 window, so the layout does not depend on the terminal that runs the tests.
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = 80;
  int master = -1;
  // The child gets the terminal as its stdin, stdout and stderr, which is why both streams arrive
  // mixed on `master`. The call returns 0 in the child and the child's pid here.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    std::string bin = RH_BINARY;
    // execve wants null-terminated arrays of `char*`. It does not write to the strings, so casting
    // away const is fine.
    std::vector<char*> argv{bin.data()};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // Only the parent gets here. A failed fork returns the result as default-constructed.
  CliResult r;
  if (pid < 0) return r;
  bool typed = false;
  char buf[65536];
  while (true) {
    // The search covers all output so far, so a prompt split over two reads is still found. An
    // empty prompt matches at position 0, so its input is written before the first read.
    if (!typed && r.out.find(prompt) != std::string::npos) {
      typed = true;
      [[maybe_unused]] auto n = ::write(master, input.data(), input.size());
    }
    pollfd p{master, POLLIN, 0};
    // The 20 seconds start again with each chunk: they limit silence, not the whole run.
    if (::poll(&p, 1, 20000) <= 0) break;
    ssize_t n = ::read(master, buf, sizeof buf);
    // On Linux, reading the master fails with EIO once the last process has closed the other side,
    // so a negative count is the normal end of output here.
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(master);
  // The child is reaped only after the master is closed, so a program still attached at that point
  // gets a hangup.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // -1 stands for an end by signal, and 127 for a program that could not be started.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The terminal turns each "\n" written into "\r\n"; undoing that lets the expected texts use
  // plain newlines.
  r.out = base::strings::ReplaceAll(r.out, "\r\n", "\n");
  return r;
}

TEST(UI, RefusesAnOutputThatIsNotATerminal) {
  // --pause must change nothing here: stderr is compared whole and stdout must be empty, so a
  // prompt on either stream fails the test.
  for (auto args : {std::vector<std::string>{"ui"}, std::vector<std::string>{"ui", "--pause"}}) {
    CliResult r = RunCli(args, {.stdin_text = "\n"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "rookhollow: ui needs an interactive terminal; use `rookhollow github-clean` "
              "instead\n");
  }
}

// Help asked for with -h goes to stderr and exits 2, the same code as an unknown option.
TEST(UI, UsageAndOptionErrors) {
  CliResult r = RunCli({"ui", "-h"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("Usage: rookhollow ui [options]\n\nThe easy way to clean your GitHub "
                       "repositories."),
            std::string::npos)
      << r.err;
  // The single dash matches both "-pause" and "--pause" in the option list.
  EXPECT_NE(r.err.find("-pause"), std::string::npos);
  EXPECT_EQ(RunCli({"ui", "--nope"}).code, 2);
}

TEST(UI, MissingGitWaitsForEnterWithPause) {
  base::fs::TempDir tmp;
  ASSERT_TRUE(base::fs::MkdirAll(tmp.path() + "/home/data", 0700));
  // PATH names a folder that is never created, so git is not found even on a machine that has it.
  std::map<std::string, std::string> env = {{"HOME", tmp.path() + "/home"},
                                            {"ROOKHOLLOW_HOME", tmp.path() + "/home/data"},
                                            {"PATH", tmp.path() + "/empty"},
                                            {"TERM", "xterm"},
                                            {"CI", "1"}};
  // Enter is typed only after the prompt has been printed, so the exit code is that of a run that
  // got its answer.
  CliResult r = run_on_pty({"ui", "--pause"}, env, "Press Enter to close. ", "\n");
  EXPECT_EQ(r.code, 2);
  // Message, blank line and prompt are matched as one string, which also checks their order.
  EXPECT_NE(r.out.find("rookhollow: git is not installed or not on PATH. Rookhollow uses it to "
                       "download and fix your repositories: https://git-scm.com/downloads\n"
                       "\nPress Enter to close. "),
            std::string::npos)
      << r.out;
  // Without --pause it does not wait.
  r = run_on_pty({"ui"}, env, "", "");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out.find("Press Enter"), std::string::npos);
}

// --- The screens end to end in tmux, against an API stand-in and a local bare remote ---

base::exec::Output run(const std::string& name, std::vector<std::string> args,
                       const std::string& dir = "") {
  // Runs a helper program to its end, for at most 30 seconds. The identity variables let `git
  // commit` work where no user is configured, and the /dev/null config keeps the developer's own
  // git settings, such as commit signing, out of the test.
  base::exec::Command c;
  c.name = name;
  c.args = std::move(args);
  c.dir = dir;
  c.timeout = std::chrono::seconds(30);
  c.env = {"GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@example.invalid", "GIT_COMMITTER_NAME=t",
           "GIT_COMMITTER_EMAIL=t@example.invalid", "GIT_CONFIG_GLOBAL=/dev/null"};
  return base::exec::Run(c);
}

// Drives one tmux session named "t" on a server of its own. The socket name separates it from the
// user's sessions and from other tests, so it must be unique among live instances. The destructor
// kills the server, and with it whatever still runs in the pane.
class Tmux {
 public:
  explicit Tmux(std::string socket) : socket_(std::move(socket)) {}
  ~Tmux() { run("tmux", {"-L", socket_, "kill-server"}); }
  bool Start(const std::string& shell_cmd) {
    // -f /dev/null skips the user's tmux config and -d needs no terminal to attach to. The
    // expected rows rely on the 80 by 24 size.
    return run("tmux", {"-L", socket_, "-f", "/dev/null", "new-session", "-d", "-s", "t", "-x",
                        "80", "-y", "24", shell_cmd})
               .code == 0;
  }
  // Each element is one key: "Space" and "Enter" are tmux key names, while "q" is typed as it is.
  // It returns without waiting for the program to react, so follow it with WaitFor.
  void Keys(std::vector<std::string> keys) {
    std::vector<std::string> a = {"-L", socket_, "send-keys", "-t", "t"};
    a.insert(a.end(), keys.begin(), keys.end());
    run("tmux", a);
  }
  // Returns the visible pane as plain text without colour codes, so rows can be matched directly.
  std::string Screen() { return run("tmux", {"-L", socket_, "capture-pane", "-p", "-t", "t"}).out; }
  // Waits until the screen shows `text` and has settled (a capture can land mid-draw, with
  // the lines below `text` not yet written); the last screen either way.
  std::string WaitFor(const std::string& text, int seconds = 30) {
    // One capture every 100 ms: the default of 30 seconds gives up to 300 tries, plus the time the
    // captures take.
    std::string s;
    for (int i = 0; i < seconds * 10; ++i) {
      s = Screen();
      if (s.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A timeout is not reported here; callers have to look for the text in the returned screen
    // themselves.
    if (s.find(text) == std::string::npos) return s;
    // Settled means two equal captures in a row. A screen that keeps changing is returned after 30
    // more tries, about 3 seconds.
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::string again = Screen();
      if (again == s) break;
      s = std::move(again);
    }
    return s;
  }

 private:
  std::string socket_;
};

// The API of the account "octo", which may push to its one repository octo/<name>.
void serve_account(httplib::Server& api, const std::string& name, const std::string& clone_url,
                   bool priv) {
  // The values are spliced in without JSON escaping, so `name` and `clone_url` must not contain
  // quotes or backslashes. `clone_url` may be a local path; git then clones from disk and not
  // through this server.
  const std::string repo_json = R"([{"full_name":"octo/)" + name + R"(","name":")" + name +
                                R"(","owner":{"login":"octo"},"default_branch":"main",
    "clone_url":")" + clone_url +
                                R"(","html_url":"http://127.0.0.1/octo/)" + name +
                                R"(","private":)" + (priv ? "true" : "false") +
                                R"(,"fork":false,"archived":false,
    "permissions":{"push":true,"admin":false}}])";
  api.Get("/user", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"login":"octo"})", "application/json");
  });
  // The JSON is captured by copy because the handler runs on server threads after this function
  // has returned.
  api.Get("/user/repos", [repo_json](const httplib::Request&, httplib::Response& res) {
    res.set_content(repo_json, "application/json");
  });
}

// Walks one full pass: tick the repository, check it, go back to the list, quit. Each key press is
// followed by a wait for text that only the next screen should show.
TEST(UIEndToEnd, CheckPassOverABareRemote) {
  if (!base::exec::LookPath("tmux") || !base::exec::LookPath("git")) {
    GTEST_SKIP() << "tmux or git missing";
  }
  base::fs::TempDir tmp;
  const std::string root = tmp.path();
  ASSERT_TRUE(base::fs::MkdirAll(root + "/home/data", 0700));
  // A remote with one clean branch.
  ASSERT_EQ(run("git", {"init", "-q", "--bare", "-b", "main", root + "/remote.git"}).code, 0);
  // A working copy to commit in. It pushes to the bare repository by path, so no named remote has
  // to be set up.
  ASSERT_EQ(run("git", {"init", "-q", "-b", "main", root + "/work"}).code, 0);
  ASSERT_TRUE(base::fs::WriteFile(root + "/work/README.md", "hello\n", 0600));
  ASSERT_EQ(run("git", {"add", "README.md"}, root + "/work").code, 0);
  ASSERT_EQ(run("git", {"commit", "-q", "-m", "first"}, root + "/work").code, 0);
  ASSERT_EQ(run("git", {"push", "-q", root + "/remote.git", "main"}, root + "/work").code, 0);

  httplib::Server api;
  serve_account(api, "app", root + "/remote.git", true);
  // Binding comes before the thread starts, so the port is already known when the command line is
  // built.
  int port = api.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // The thread uses `api` by reference and ends only after api.stop(), so stop and join must come
  // before `api` goes out of scope.
  std::thread srv([&] { api.listen_after_bind(); });

  auto git = base::exec::LookPath("git");
  // env -i below clears PATH, so git's own folder is put first in case it lies outside /usr/bin
  // and /bin.
  std::string git_dir = git->substr(0, git->rfind('/'));
  // The shell prints the exit code as EXIT=n because only the screen can be read from here. The
  // sleep keeps the pane open: the session would end with its command and leave nothing to
  // capture.
  std::string cmd =
      "env -i HOME=" + root + "/home ROOKHOLLOW_HOME=" + root + "/home/data PATH=" + git_dir +
      ":/usr/bin:/bin TERM=xterm TZ=UTC " + "GITHUB_TOKEN=tok-e2e " + std::string(RH_BINARY) +
      " ui --api http://127.0.0.1:" + std::to_string(port) + "; echo EXIT=$?; sleep 60";
  Tmux t("rh-ui-test-" + std::to_string(::getpid()));
  ASSERT_TRUE(t.Start(cmd));

  std::string s = t.WaitFor("octo/app");
  // The header names where the token came from, not the token.
  EXPECT_NE(s.find("account octo · $GITHUB_TOKEN"), std::string::npos) << s;
  EXPECT_NE(s.find("  > [ ] octo/app  private  not checked yet"), std::string::npos) << s;
  // Space ticks the row under the cursor and Enter starts the check.
  t.Keys({"Space", "Enter"});
  s = t.WaitFor("Check finished");
  EXPECT_NE(s.find("No PolinRider files were found in these repositories."), std::string::npos)
      << s;
  EXPECT_NE(s.find("b back to the list · s switch account · enter quit"), std::string::npos) << s;
  t.Keys({"b"});
  s = t.WaitFor("clean · 1 branch");
  // The tick survives the return to the list. The text after the last separator is left unmatched.
  EXPECT_NE(s.find("[x] octo/app  private  clean · 1 branch · "), std::string::npos) << s;
  t.Keys({"q"});
  s = t.WaitFor("EXIT=");
  EXPECT_NE(s.find("EXIT=0"), std::string::npos) << s;
  // The alternate screen is gone.
  EXPECT_EQ(s.find("GitHub clean"), std::string::npos) << s;
  // The token went nowhere on disk.
  auto state = base::fs::ReadFile(root + "/home/data/github-clean-state.json", 1 << 20);
  // The file has to exist first; otherwise finding no token in it would prove nothing.
  ASSERT_TRUE(state);
  EXPECT_EQ(state->find("tok-e2e"), std::string::npos);

  api.stop();
  srv.join();
}

// A repository with an infected branch is never listed as clean: after the check the list
// (and github-clean --progress) shows the infected branch beside the clean one.
TEST(UIEndToEnd, InfectedBranchIsNeverListedClean) {
  if (!base::exec::LookPath("tmux") || !base::exec::LookPath("git")) {
    GTEST_SKIP() << "tmux or git missing";
  }
  base::fs::TempDir tmp;
  const std::string root = tmp.path();
  ASSERT_TRUE(base::fs::MkdirAll(root + "/home/data", 0700));
  auto doc = base::json::Parse(
      *base::fs::ReadFile(std::string(RH_SOURCE_DIR) + "/src/iocs/embed/iocs.json"));
  // The payload is the first literal signature in the program's own list, so the test follows that
  // list when it changes.
  const std::string payload = (*doc)["literal_signatures"][0].get<std::string>();
  // main is clean; release/1 carries a payload after a legitimate config.
  ASSERT_EQ(run("git", {"init", "-q", "--bare", "-b", "main", root + "/remote.git"}).code, 0);
  ASSERT_EQ(run("git", {"init", "-q", "-b", "main", root + "/work"}).code, 0);
  ASSERT_TRUE(base::fs::WriteFile(root + "/work/package.json", "{\"name\":\"site\"}\n", 0600));
  ASSERT_EQ(run("git", {"add", "."}, root + "/work").code, 0);
  ASSERT_EQ(run("git", {"commit", "-q", "-m", "first"}, root + "/work").code, 0);
  // Branches off the first commit: both branches hold package.json, but only release/1 gets the
  // infected config.
  ASSERT_EQ(run("git", {"checkout", "-q", "-b", "release/1"}, root + "/work").code, 0);
  ASSERT_TRUE(base::fs::WriteFile(root + "/work/tailwind.config.js",
                                  "module.exports = { content: [] };\n" + payload + "\n", 0600));
  ASSERT_EQ(run("git", {"add", "."}, root + "/work").code, 0);
  ASSERT_EQ(run("git", {"commit", "-q", "-m", "config"}, root + "/work").code, 0);
  ASSERT_EQ(run("git", {"push", "-q", root + "/remote.git", "main", "release/1"}, root + "/work")
                .code,
            0);

  httplib::Server api;
  serve_account(api, "site", root + "/remote.git", true);
  int port = api.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread srv([&] { api.listen_after_bind(); });

  auto git = base::exec::LookPath("git");
  const std::string git_dir = git->substr(0, git->rfind('/'));
  const std::string env = "env -i HOME=" + root + "/home ROOKHOLLOW_HOME=" + root +
                          "/home/data PATH=" + git_dir + ":/usr/bin:/bin TERM=xterm TZ=UTC ";
  // Both sessions use the same command and home folder, so the second one starts from the state
  // the first one saved.
  auto ui = [&] {
    return env + "GITHUB_TOKEN=tok-e2e " + std::string(RH_BINARY) + " ui --api http://127.0.0.1:" +
           std::to_string(port) + "; echo EXIT=$?; sleep 60";
  };
  {
    // The inner scope ends this tmux server before the second session opens.
    Tmux t("rh-ui-infected-" + std::to_string(::getpid()));
    ASSERT_TRUE(t.Start(ui()));
    std::string s = t.WaitFor("octo/site");
    t.Keys({"Space", "Enter"});
    s = t.WaitFor("Check finished");
    EXPECT_NE(s.find("octo/site @ release/1"), std::string::npos) << s;
    EXPECT_NE(s.find("INFECTED"), std::string::npos) << s;
    t.Keys({"b"});
    // Waits for the branch count and not the verdict, so a wrong verdict shows up in the failure
    // message and not as a timeout.
    s = t.WaitFor("· 2 branches");
    EXPECT_NE(s.find("[x] octo/site  private  infected · 2 branches · "), std::string::npos) << s;
    EXPECT_EQ(s.find(" clean · "), std::string::npos) << s;
    t.Keys({"q"});
    s = t.WaitFor("EXIT=");
    // Exit 1 although the check ran to its end, because an infected branch was found; the clean
    // pass above exits 0.
    EXPECT_NE(s.find("EXIT=1"), std::string::npos) << s;
  }
  {
    // Opened again: the same.
    Tmux t("rh-ui-infected2-" + std::to_string(::getpid()));
    ASSERT_TRUE(t.Start(ui()));
    std::string s = t.WaitFor("· 2 branches");
    // No check runs in this session, so the verdict comes from saved state. The tick is not kept.
    EXPECT_NE(s.find("[ ] octo/site  private  infected · 2 branches · "), std::string::npos) << s;
    t.Keys({"q"});
    t.WaitFor("EXIT=");
  }
  // Saved progress names the repository by API host and port, so the key depends on the port
  // picked for this run.
  const std::string key = "127.0.0.1:" + std::to_string(port) + "/octo/site";
  base::exec::Command c;
  c.name = RH_BINARY;
  // --progress needs neither a terminal nor a token, so it runs directly. It exits 0 even with an
  // infected branch on record.
  c.args = {"github-clean", "--progress", "--ci"};
  c.env = {"HOME=" + root + "/home", "ROOKHOLLOW_HOME=" + root + "/home/data", "PATH=/usr/bin:/bin"};
  c.timeout = std::chrono::seconds(30);
  auto prog = base::exec::Run(c);
  EXPECT_EQ(prog.code, 0) << prog.out;
  EXPECT_NE(prog.out.find("  " + key + "       1      0      0        1  "), std::string::npos)
      << prog.out;
  EXPECT_NE(prog.out.find("  1 branch was found infected by a dry run and not fixed yet: "
                          "rookhollow github-clean --apply\n"),
            std::string::npos)
      << prog.out;

  api.stop();
  srv.join();
}

// A check stopped with q exits 1, as an interrupted github-clean does; a GitHub that cannot be
// reached is said to be unreachable, and the token is not blamed.
TEST(UIEndToEnd, StoppedCheckAndUnreachableHost) {
  if (!base::exec::LookPath("tmux") || !base::exec::LookPath("git")) {
    GTEST_SKIP() << "tmux or git missing";
  }
  base::fs::TempDir tmp;
  const std::string root = tmp.path();
  ASSERT_TRUE(base::fs::MkdirAll(root + "/home/data", 0700));

  // The repository's clone hangs until the test ends.
  httplib::Server api;
  // `released` is shared between the test and the server's handler and is guarded by `mu`.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int port = api.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // This local hides the namespace `base` in plain uses only. A name before :: is looked up among
  // namespaces and types, so base::exec below still works.
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  serve_account(api, "slow", base + "/slow.git", false);
  // This is git's first request when it clones over HTTP, so holding it keeps the check running
  // until q is typed. The 30 second cap lets the handler finish even if nothing releases it.
  api.Get("/slow.git/info/refs", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
    res.status = 404;
  });
  std::thread srv([&] { api.listen_after_bind(); });
  rookhollow::testing::ClosedPort refused;
  ASSERT_GT(refused.port(), 0);
  const int closed = refused.port();

  auto git = base::exec::LookPath("git");
  const std::string git_dir = git->substr(0, git->rfind('/'));
  auto command = [&](const std::string& api_base) {
    return "env -i HOME=" + root + "/home ROOKHOLLOW_HOME=" + root + "/home/data PATH=" + git_dir +
           ":/usr/bin:/bin TERM=xterm TZ=UTC GITHUB_TOKEN=tok-e2e " + std::string(RH_BINARY) +
           " ui --api " + api_base + "; echo EXIT=$?; sleep 60";
  };
  // `shown`, unless empty, must be on the screen at each step; `exit` is the expected EXIT= text.
  struct Case {
    std::string name, api;
    std::vector<std::pair<std::string, std::vector<std::string>>> steps;  // wait for, then type
    std::string shown, exit;
  };
  // In the first case q interrupts a running check, giving 1. In the second no check was ever
  // started, so q is an ordinary quit, giving 0.
  const std::vector<Case> cases = {
      {"stopped check",
       base,
       {{"octo/slow", {"Space", "Enter"}}, {"q stop (progress is saved)", {"q"}}},
       "",
       "EXIT=1"},
      {"unreachable host",
       "http://127.0.0.1:" + std::to_string(closed),
       {{"could not reach", {"q"}}},
       "could not reach 127.0.0.1:" + std::to_string(closed),
       "EXIT=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use the same socket name. That works because the destructor kills the server at
    // the end of each round.
    Tmux t("rh-ui-stop-" + std::to_string(::getpid()));
    ASSERT_TRUE(t.Start(command(c.api)));
    std::string s;
    for (const auto& [wait, keys] : c.steps) {
      s = t.WaitFor(wait);
      // A missed text does not stop the case: the keys are still sent, so the exit code gets
      // checked too.
      EXPECT_NE(s.find(wait), std::string::npos) << s;
      if (!c.shown.empty()) {
        EXPECT_NE(s.find(c.shown), std::string::npos) << s;
        EXPECT_EQ(s.find("did not work"), std::string::npos) << s;
      }
      t.Keys(keys);
    }
    s = t.WaitFor("EXIT=");
    EXPECT_NE(s.find(c.exit), std::string::npos) << s;
  }
  {
    // Set under the lock, so the handler cannot read false and then miss the notification. It must
    // come before the join, which would otherwise wait for a handler still holding the clone
    // request.
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  api.stop();
  srv.join();
}

}  // namespace
}  // namespace rookhollow::testing
