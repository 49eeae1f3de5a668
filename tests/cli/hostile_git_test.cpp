// rookhollow:allow-signatures
// Hostile checkouts under strace: whatever a repository's configuration says, the git that scan,
// scan --history and check-staged run fetches nothing, reaches no transport and starts no
// program but git itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/exec.h"
#include "base/fs.h"
#include "base/git.h"
#include "base/json.h"
#include "base/strings.h"
#include "support/cli_run.h"

namespace rookhollow::testing {
namespace {

namespace strs = base::strings;

// Reads the signature from the source tree's iocs.json at run time, so a payload holds a string
// from the list itself and no copy here has to keep step with it. The file must parse and hold at
// least one literal signature.
std::string first_signature() {
  auto text = base::fs::ReadFile(std::string(RH_SOURCE_DIR) + "/src/iocs/embed/iocs.json");
  auto j = base::json::Parse(*text);
  return (*j)["literal_signatures"][0].get<std::string>();
}

// The folder to make is what stands before the last slash, so the path must hold one. A failed
// ASSERT ends only this helper; the calling test goes on with the failure recorded.
void write(const std::string& path, const std::string& text) {
  ASSERT_TRUE(base::fs::MkdirAll(path.substr(0, path.rfind('/')), 0755));
  ASSERT_TRUE(base::fs::WriteFile(path, text, 0644));
}

// Shuts out the global and system configuration of the machine, so that fixtures come out alike
// everywhere, and supplies the identity that commits need once that configuration is gone.
const std::vector<std::string> kFixtureEnv = {
    "GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1",
    "GIT_AUTHOR_NAME=T",           "GIT_AUTHOR_EMAIL=t@example.test",
    "GIT_COMMITTER_NAME=T",        "GIT_COMMITTER_EMAIL=t@example.test"};

// Plain git for building fixtures.
std::string git(const std::string& dir, std::vector<std::string> args) {
  base::exec::Command c;
  c.name = "git";
  c.args = {"-C", dir};
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.timeout = std::chrono::seconds(30);
  c.env = kFixtureEnv;
  auto out = base::exec::Run(c);
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void. A failed call is
  // recorded and the fixture carries on with what git printed.
  EXPECT_EQ(out.code, 0) << "git " << strs::Join(args, " ") << ": " << out.err;
  // Trimmed because callers put the ids from rev-parse straight into arguments and object paths,
  // where the trailing newline would do harm.
  return std::string(strs::TrimSpace(out.out));
}

// Removes a loose object, so that the repository lacks it.
void drop_object(const std::string& repo, const std::string& id) {
  // A loose object lies in a folder named by the first two digits of its id: abcd... is
  // .git/objects/ab/cd.... An object that was packed has no such file, and the assertion then
  // fails.
  ASSERT_EQ(::unlink((repo + "/.git/objects/" + id.substr(0, 2) + "/" + id.substr(2)).c_str()), 0)
      << id;
}

// A repository of two commits whose second file's content is missing, made a partial clone
// whose promisor remote is `url`, with the extra settings.
void partial_clone(const std::string& repo, const std::string& url,
                   const std::vector<std::pair<std::string, std::string>>& extra) {
  ASSERT_TRUE(base::fs::MkdirAll(repo, 0755));
  git(repo, {"init", "-q"});
  write(repo + "/a.js", "one\n");
  git(repo, {"add", "a.js"});
  git(repo, {"commit", "-q", "-m", "one"});
  write(repo + "/b.js", "two\n");
  git(repo, {"add", "b.js"});
  git(repo, {"commit", "-q", "-m", "two"});
  // HEAD:b.js resolves to the id of the file's blob. The commits and trees stay, so history can
  // still be walked, and only reading that content makes git want a fetch. No promisor is
  // configured yet at this point.
  drop_object(repo, git(repo, {"rev-parse", "HEAD:b.js"}));
  // The protocol settings matter: git refuses the ext transport by default, and without them a run
  // could pass merely because git's own default stopped the fetch.
  std::vector<std::pair<std::string, std::string>> set = {
      {"core.repositoryformatversion", "1"}, {"extensions.partialClone", "origin"},
      {"remote.origin.promisor", "true"},    {"remote.origin.url", url},
      {"protocol.ext.allow", "always"},      {"protocol.file.allow", "always"},
      {"protocol.allow", "always"}};
  // The extra settings come last, so one that repeats a key from the list above replaces its
  // value.
  set.insert(set.end(), extra.begin(), extra.end());
  for (const auto& [k, v] : set) git(repo, {"config", k, v});
}

// The successful execve calls of an strace -f log: the program's path of each.
std::vector<std::string> execs(const std::string& log) {
  std::vector<std::string> out;
  for (auto line : strs::Split(log, "\n")) {
    // With -f a line can start with a process id, so the call is searched for anywhere in the
    // line.
    const size_t at = line.find("execve(\"");
    // Failed attempts, such as a lookup in a PATH folder that lacks the program, end in an error
    // and not in "= 0"; they started nothing and are left out.
    if (at == std::string_view::npos || !line.ends_with("= 0")) continue;
    // 8 is the length of execve(" with its quote. In a line starting 12 execve("/usr/bin/git", the
    // call is at 3, the path starts at 11 and the next quote is at 23, which gives the 12
    // characters of the path.
    const size_t from = at + 8;
    out.emplace_back(line.substr(from, line.find('"', from) - from));
  }
  return out;
}

// Compares device and inode after following links, so a symlink or hard link counts as the file it
// leads to. If either path cannot be read by stat, the answer is false.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// git itself: the git on PATH or the git in its exec path (which runs its own subcommands).
// git-remote-*, git-upload-pack and the like are transports: never allowed.
bool is_git(const std::string& path, const std::string& program, const std::string& exec_path) {
  return path == program || same_file(path, program) || same_file(path, exec_path + "/git") ||
         path == exec_path + "/git";
}

// Two independent checks cover each run: the marker file shows that a planted command ran, and the
// execve log shows any other program, even one that left no trace on disk.
TEST(HostileGit, NoCheckoutRunsAnythingButGit) {
  if (!base::exec::LookPath("strace")) GTEST_SKIP() << "strace is not installed";
  const std::string program = base::git::Program();
  if (program.empty()) GTEST_SKIP() << "git is not installed";
  base::exec::Command ep;
  ep.name = program;
  ep.args = {"--exec-path"};
  // Git is asked for its exec path because the folder differs between installations; is_git needs
  // it to recognise git starting its own subcommands.
  const std::string exec_path(strs::TrimSpace(base::exec::Run(ep).out));
  // strace may not trace here (no ptrace in the container): say so rather than pass blind.
  base::exec::Command probe;
  probe.name = "strace";
  probe.args = {"-f", "-qq", "-e", "trace=execve", "-o", "/dev/null", "/bin/true"};
  if (!base::exec::Run(probe).ok()) GTEST_SKIP() << "strace cannot trace processes here";

  base::fs::TempDir tmp("rh-hostile-");
  const std::string home = tmp.path() + "/home", data = tmp.path() + "/data";
  ASSERT_TRUE(base::fs::MkdirAll(home, 0755));
  ASSERT_TRUE(base::fs::MkdirAll(data, 0700));
  const std::string marker = tmp.path() + "/MARKER";
  // Git appends its own arguments to such a command. Here -- becomes $0 and the appended ones
  // become $1 and so on, so touch still receives the marker alone.
  const std::string touch = "sh -c 'touch " + marker + "' --";
  const std::string payload = "module.exports = {};\n" + first_signature() + "\n";

  struct Case {
    std::string name;
    std::vector<std::string> command;  // "{repo}" stands for the checkout
    bool in_repo = false;              // run in the checkout (check-staged)
  };
  struct Fixture {
    std::string name;
    std::function<void(const std::string& repo)> make;
    std::vector<Case> runs;
  };
  const std::vector<Case> scans = {
      {"scan", {"scan", "--no-system", "--ci", "{repo}"}},
      {"scan --history", {"scan", "--no-system", "--ci", "--history", "{repo}"}},
  };
  const std::vector<Fixture> fixtures = {
      {"ext transport of a lazy fetch",
       [&](const std::string& r) { partial_clone(r, "ext::sh -c touch% " + marker, {}); }, scans},
      {"core.sshCommand of a lazy fetch",
       [&](const std::string& r) {
         // The .invalid domain never resolves, but the configured command would run in place of
         // ssh, so the marker would appear without any network.
         partial_clone(r, "ssh://example.invalid/x.git", {{"core.sshCommand", touch}});
       },
       scans},
      {"remote.origin.uploadpack of a lazy fetch",
       [&](const std::string& r) {
         // The test never creates nowhere.git. The planted upload-pack command would run before
         // anything had to be read from there.
         partial_clone(r, "file://" + tmp.path() + "/nowhere.git",
                       {{"remote.origin.uploadpack", touch}});
       },
       scans},
      {"a submodule's own config through diff.submodule=log",
       [&](const std::string& r) {
         git(tmp.path(), {"init", "-q", r});
         write(r + "/a.js", "one\n");
         git(r, {"add", "a.js"});
         git(r, {"commit", "-q", "-m", "one"});
         const std::string sub = r + "/sub";
         // The submodule is a repository of its own with hostile settings of its own; they take
         // effect only if git is run inside it.
         partial_clone(sub, "ext::sh -c touch% " + marker, {{"core.fsmonitor", touch}});
         const std::string first = git(sub, {"rev-parse", "HEAD~1"});
         const std::string second = git(sub, {"rev-parse", "HEAD"});
         for (const std::string& id : {first, second}) {
           // Mode 160000 is a submodule entry: the outer repository stores just the commit id, at
           // path sub. Committing first and then second makes the entry change, so the history
           // holds a submodule diff for git to expand.
           git(r, {"update-index", "--add", "--cacheinfo", "160000," + id + ",sub"});
           git(r, {"commit", "-q", "-m", "sub " + id});
         }
         // With log, a diff lists the submodule's commits, for which git has to look into sub.
         // These settings are made after the commits, so they are not in force while the fixture
         // is built.
         git(r, {"config", "diff.submodule", "log"});
         git(r, {"config", "status.submoduleSummary", "true"});
         git(r, {"config", "submodule.recurse", "true"});
       },
       scans},
      {"check-staged when a tree object is missing",
       [&](const std::string& r) {
         partial_clone(r, "ext::sh -c touch% " + marker, {});
         // HEAD^{tree} is the root tree of the last commit. Without it git cannot compare the
         // index with HEAD unless it fetches the tree, which is what this case provokes.
         drop_object(r, git(r, {"rev-parse", "HEAD^{tree}"}));
         write(r + "/staged.config.js", payload);
         // update-index adds the file to the index without needing the tree just removed.
         git(r, {"-c", "core.fsmonitor=false", "update-index", "--add", "staged.config.js"});
       },
       {{"check-staged", {"check-staged"}, true}}},
  };

  int n = 0;
  for (const auto& f : fixtures) {
    for (const auto& run : f.runs) {
      SCOPED_TRACE(f.name + ": " + run.name);
      const std::string repo = tmp.path() + "/c" + std::to_string(++n);
      ASSERT_TRUE(base::fs::MkdirAll(repo, 0755));
      // The fixture is built anew for each command, so a history scan does not start from a
      // repository that the plain scan has already used.
      f.make(repo);
      // A working-tree finding the scan still has to give.
      if (run.name != "check-staged") write(repo + "/tailwind.config.js", payload);
      const std::string log = tmp.path() + "/trace" + std::to_string(n);
      base::exec::Command c;
      c.name = "strace";
      // The log goes to a file of its own, which keeps strace's lines out of the program's output
      // that is checked below.
      c.args = {"-f", "-qq", "-e", "trace=execve", "-o", log, RH_BINARY};
      for (const auto& a : run.command) c.args.push_back(a == "{repo}" ? repo : a);
      c.dir = run.in_repo ? repo : tmp.path();
      c.timeout = std::chrono::minutes(4);
      // LeakSanitizer cannot work under ptrace; the sanitizer build would fail at its exit.
      c.env = {"HOME=" + home, "ROOKHOLLOW_HOME=" + data, "GIT_CONFIG_GLOBAL=/dev/null",
               "GIT_CONFIG_NOSYSTEM=1", "ASAN_OPTIONS=detect_leaks=0"};
      // These variables, if inherited from whatever started the tests, would point git at another
      // repository or index, or add settings to it.
      c.unset_env = {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_CONFIG_PARAMETERS"};
      auto out = base::exec::Run(c);
      EXPECT_FALSE(out.timed_out);
      // The marker is removed after this check, so that one failing case does not make the later
      // ones fail too.
      EXPECT_FALSE(base::fs::Exists(marker)) << "the repository's command ran";
      (void)::unlink(marker.c_str());
      if (run.name != "check-staged") {
        // strace exits with the code of the program it traces, so the 1 is the scan's own: the
        // finding is reported although the repository's objects are incomplete.
        EXPECT_EQ(out.code, 1) << out.out << out.err;
        EXPECT_NE(out.out.find("tailwind.config.js"), std::string::npos) << out.out;
      }
      auto text = base::fs::ReadFile(log);
      ASSERT_TRUE(text);
      const auto ran = execs(*text);
      // An empty log would let the loop below pass without having checked anything.
      ASSERT_FALSE(ran.empty());
      // Starts at 1 because the first execve is strace starting the program under test, which is
      // not git.
      for (size_t i = 1; i < ran.size(); ++i) {
        EXPECT_TRUE(is_git(ran[i], program, exec_path)) << "ran " << ran[i];
      }
    }
  }
}

// One run of the program with what it printed, its time and the peak RSS of it or of any
// process it started (the largest one).
struct Measured {
  int code = -1;
  std::string out;
  double seconds = 0;
  int64_t peak_kib = 0;
};

// Forks by hand because wait4 also returns the resource usage of the child, and of the descendants
// it waited for. Standard output and standard error go to one file, so status_of and the text
// checks see both.
Measured measured(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::string& dir, const std::string& out_file) {
  ProgramExec program(args, env);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 126 marks a failed setup, so it cannot be mistaken for the exit code 1 that the cases
    // expect.
    if (fd < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::alarm(120);  // a hang becomes a failure
    program.Exec();
  }
  Measured m;
  int status = 0;
  struct rusage use {};
  EXPECT_EQ(::wait4(pid, &status, 0, &use), pid);
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // A run ended by a signal gives 128 plus its number. The alarm set before the exec stays in
  // force after it, so a hang killed by SIGALRM gives 128 + 14 = 142.
  m.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  m.peak_kib = use.ru_maxrss;
  m.out = base::fs::ReadFile(out_file).value_or("");
  return m;
}

// The value of the summary's "Status:" row.
std::string status_of(const std::string& out) {
  // The first matching row counts, and 7 is the length of "Status:". Output without such a row
  // gives an empty string, which equals no expected status.
  for (auto line : strs::Split(out, "\n")) {
    line = strs::TrimSpace(line);
    if (line.starts_with("Status:")) return std::string(strs::TrimSpace(line.substr(7)));
  }
  return "";
}

// A side branch whose root tree names one folder ten times, `depth` levels deep, onto one file:
// about ten objects that expand to 10^depth paths.
void tree_bomb(const std::string& repo, int depth) {
  base::exec::Command c;
  c.name = "git";
  c.env = kFixtureEnv;
  c.timeout = std::chrono::seconds(30);
  // All calls share one command object, so the arguments and the input are set afresh each time;
  // otherwise the input of one call would reach the next.
  auto run = [&](std::vector<std::string> args, std::string input) {
    c.args = {"-C", repo};
    c.args.insert(c.args.end(), args.begin(), args.end());
    c.input = std::move(input);
    auto out = base::exec::Run(c);
    EXPECT_TRUE(out.ok()) << out.err;
    return std::string(strs::TrimSpace(out.out));
  };
  const std::string blob = run({"hash-object", "-w", "--stdin"}, "module.exports = 1;\n");
  std::string tree = run({"mktree"}, "100644 blob " + blob + "\tindex.js\n");
  // Each round makes one new tree whose entries d0 to d9 all name the previous tree. Depth 2 gives
  // three trees but 10 * 10 = 100 paths to index.js; depth 7 gives eight trees and ten million
  // paths.
  for (int d = 0; d < depth; ++d) {
    std::string listing;
    for (int i = 0; i < 10; ++i)
      listing += "040000 tree " + tree + "\td" + std::to_string(i) + "\n";
    tree = run({"mktree"}, listing);
  }
  // commit-tree and update-ref build the branch without touching the index or the working tree, so
  // git never has to expand the tree here. HEAD must already have a commit to serve as the parent.
  const std::string commit = run({"commit-tree", "-p", "HEAD", "-m", "side", tree}, "");
  run({"update-ref", "refs/heads/side", commit}, "");
}

// Repositories that git cannot read whole, cheaply or at all: each scan of them ends
// INCOMPLETE with exit 1 (never CLEAN, never exit 0), within seconds and a bounded memory; a
// payload only the reflog still holds is found by --history.
TEST(HostileGit, RepositoriesGitCannotReadWholeAreNeverClean) {
  const std::string program = base::git::Program();
  if (program.empty()) GTEST_SKIP() << "git is not installed";
  base::fs::TempDir tmp("rh-unread-");
  const std::string home = tmp.path() + "/home", data = tmp.path() + "/data";
  const std::string nogit = tmp.path() + "/nogit", slow = tmp.path() + "/slowgit";
  for (const auto& d : {home, data, nogit, slow}) ASSERT_TRUE(base::fs::MkdirAll(d, 0755));
  // PATH with the programs a scan needs but git; and a git whose reflog never answers.
  for (const char* tool : {"sh", "ps", "ss", "crontab", "systemctl"}) {
    // Tools this machine lacks are left out. The folder is the whole PATH of the "git missing"
    // case, so git cannot be found there.
    if (auto p = base::exec::LookPath(tool)) {
      ASSERT_EQ(::symlink(p->c_str(), (nogit + "/" + tool).c_str()), 0);
    }
  }
  ASSERT_TRUE(
      base::fs::WriteFile(slow + "/git",
                          "#!/bin/sh\nfor a; do [ \"$a\" = reflog ] && exec sleep 600; done\n"
                          "exec " +
                              program + " \"$@\"\n",
                          0755));
  const std::string fifo = tmp.path() + "/stall.fifo";
  // Nothing ever writes to this FIFO, so a plain open for reading would block.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string me, up;
  if (const passwd* pw = ::getpwuid(::getuid())) {
    me = pw->pw_name;
    // One ../ for each slash climbs from the home folder to the root: /home/u gives ../../. A home
    // of / has a slash but no level to climb, hence the clearing below.
    for (char c : std::string(pw->pw_dir)) up += c == '/' ? "../" : "";
    if (std::string(pw->pw_dir) == "/") up.clear();
  }
  const std::string payload = "module.exports = {};\n" + first_signature() + "\n";

  struct Case {
    std::string name;
    std::function<void(const std::string& repo)> make;
    std::vector<std::string> flags;  // after scan --no-system --ci
    std::string path;                // PATH of the run
    std::string status;              // the summary's status
    std::string says;                // in the output
  };
  const std::string path = "/usr/local/bin:/usr/bin:/bin";
  const std::vector<Case> cases = {
      {"tree bomb, depth 7",
       [](const std::string& r) { tree_bomb(r, 7); },
       {},
       path,
       "INCOMPLETE",
       "a commit's tree holds more than 100000 paths"},
      {"tree bomb, depth 8, --history",
       [](const std::string& r) { tree_bomb(r, 8); },
       {"--history"},
       path,
       "INCOMPLETE",
       "a commit's tree holds more than 100000 paths"},
      {"git missing",
       [](const std::string&) {},
       {"--history"},
       nogit,
       "INCOMPLETE",
       "git is not installed or not on PATH"},
      {"unknown repository format",
       [&](const std::string& r) {
         // Set last, since git refuses to work in a repository whose format version it does not
         // know.
         git(r, {"config", "core.repositoryformatversion", "99"});
       },
       {"--history"},
       path,
       "INCOMPLETE",
       "found 99"},
      {"unknown extension",
       [&](const std::string& r) {
         // Version 1 is what makes git reject an extension it does not know; under version 0 the
         // unknown name would be ignored.
         git(r, {"config", "core.repositoryformatversion", "1"});
         git(r, {"config", "extensions.rookhollowUnknown", "true"});
       },
       {"--history"},
       path,
       "INCOMPLETE",
       "git checks could not run"},
      {"missing object",
       [&](const std::string& r) {
         // No promisor remote is configured here, so git has nowhere to fetch the blob from and
         // has to fail.
         drop_object(r, git(r, {"rev-parse", "HEAD:a.js"}));
       },
       {"--history"},
       path,
       "INCOMPLETE",
       "git checks"},
      {"git call that times out",
       [](const std::string&) {},
       {"--history"},
       slow + ":" + path,
       "INCOMPLETE",
       "git reflog timed out after 15s"},
      {"include through ~user of a FIFO",
       [&](const std::string& r) {
         // substr(1) drops the FIFO's leading slash, since the ../ steps already end at the root.
         // This must be the fixture's last git call: a later one would follow the include and
         // block.
         git(r, {"config", "include.path", "~" + me + "/" + up + fifo.substr(1)});
       },
       {},
       path,
       "INCOMPLETE",
       "includes " + fifo + ", a FIFO"},
      {"payload amended away, left in the reflog",
       [&](const std::string& r) {
         // The first amend commits the payload and the second replaces that commit, leaving it to
         // the reflog alone. The file is also removed from the working tree and the index, so only
         // the history can give the finding.
         write(r + "/b.js", payload);
         git(r, {"add", "b.js"});
         git(r, {"commit", "-q", "--amend", "-m", "two"});
         ASSERT_TRUE(base::fs::RemoveAll(r + "/b.js"));
         git(r, {"rm", "-q", "--cached", "b.js"});
         git(r, {"commit", "-q", "--amend", "-m", "two"});
       },
       {"--history"},
       path,
       "INFECTIONS DETECTED",
       "old file version(s) in git history"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string repo = tmp.path() + "/r" + std::to_string(++n);
    ASSERT_TRUE(base::fs::MkdirAll(repo, 0755));
    git(repo, {"init", "-q"});
    write(repo + "/a.js", "module.exports = 1;\n");
    git(repo, {"add", "a.js"});
    git(repo, {"commit", "-q", "-m", "one"});
    // Runs after the first commit because several cases need HEAD or a.js to exist.
    c.make(repo);
    std::vector<std::string> args = {"scan", "--no-system", "--ci"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back(repo);
    const Measured m = measured(args,
                                {"PATH=" + c.path, "HOME=" + home, "ROOKHOLLOW_HOME=" + data,
                                 "GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1"},
                                tmp.path(), tmp.path() + "/out" + std::to_string(n));
    EXPECT_EQ(m.code, 1) << m.out;
    EXPECT_EQ(status_of(m.out), c.status) << m.out;
    EXPECT_NE(m.out.find(c.says), std::string::npos) << m.out;
    // Leaves room for the 15 s limit on a git call, yet lies well below the 120 s alarm and the
    // 600 s that the stalling git would sleep.
    EXPECT_LT(m.seconds, 40) << m.out;
    // 1 << 20 KiB is 1 GiB. The tree bombs would go far past a modest limit if their paths were
    // all held in memory.
    EXPECT_LT(m.peak_kib, 1 << 20) << "peak RSS of the run, in KiB";
    std::printf("[ measured ] %s: %.1f s, peak RSS %lld MiB\n", c.name.c_str(), m.seconds,
                static_cast<long long>(m.peak_kib >> 10));
  }
}

}  // namespace
}  // namespace rookhollow::testing
