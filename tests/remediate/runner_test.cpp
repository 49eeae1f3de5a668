// The git runner: fixed options, environment, token masking, time-outs and cancellation, and
// the commit identity. A `git` wrapper first on PATH records what the runner hands to git.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "base/git.h"
#include "base/strings.h"
#include "fixture.h"

namespace rookhollow::remediate::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
namespace strs = base::strings;

constexpr std::string_view kToken = "ghp_SECRETtoken123";

std::vector<std::string> Lines(const std::string& path) {
  auto text = fs::ReadFile(path);
  std::vector<std::string> out;
  if (!text) return out;
  for (auto l : strs::Split(strs::TrimRight(*text, "\n"), "\n")) out.emplace_back(l);
  return out;
}

int Count(const std::vector<std::string>& list, std::string_view prefix) {
  int n = 0;
  for (const auto& l : list) n += l.starts_with(prefix) ? 1 : 0;
  return n;
}

class RunnerTest : public RemediateTest {
 protected:
  void SetUp() override {
    RemediateTest::SetUp();
    bin_ = Join({tmp_.path(), "bin"});
    rec_ = Join({tmp_.path(), "rec"});
    ASSERT_TRUE(fs::MkdirAll(bin_));
    ASSERT_TRUE(fs::MkdirAll(rec_));
    const std::string script =
        "#!/bin/sh\n"
        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
        rec_ +
        "/args\n"
        "env > " +
        rec_ +
        "/env\n"
        "for a in \"$@\"; do\n"
        "  case \"$a\" in\n"
        "    hang) sleep 30 & echo $! > " +
        rec_ +
        "/bg; sleep 30; exit 0;;\n"
        "    five) printf 'l1\\nl2\\nl3\\nl4\\nl5\\n' >&2; exit 1;;\n"
        "  esac\n"
        "done\n"
        "echo \"fatal: could not read from remote with token $ROOKHOLLOW_GIT_TOKEN\" >&2\n"
        "echo \"out $ROOKHOLLOW_GIT_TOKEN\"\n"
        "exit 3\n";
    ASSERT_TRUE(fs::WriteFile(Join({bin_, "git"}), script, 0755));
    const char* path = std::getenv("PATH");
    SetEnv("PATH", bin_ + ":" + (path ? path : "/usr/bin:/bin"));
    SetEnv("GIT_TERMINAL_PROMPT", "1");  // inherited values are replaced, not shadowed
    SetEnv("LC_ALL", "en_US.UTF-8");
    // What would point git elsewhere or pass it settings never reaches it.
    SetEnv("GIT_DIR", "/elsewhere/.git");
    SetEnv("GIT_WORK_TREE", "/elsewhere");
    SetEnv("GIT_CONFIG_PARAMETERS", "'core.fsmonitor'='touch /tmp/x'");
  }

  std::string bin_, rec_;
};

TEST_F(RunnerTest, TokenTravelsOnlyThroughTheEnvironment) {
  Seen seen;
  Options o = Opts(seen, false);
  o.Token = std::string(kToken);
  o.AskPass = "/opt/rookhollow/rookhollow";
  auto r = Fixer(o);
  auto got = r.git(Background(), "", std::chrono::seconds(10),
                   {"ls-remote", "--heads", "--", "https://github.com/o/r.git"});
  ASSERT_FALSE(got.ok());
  const auto args = Lines(Join({rec_, "args"}));
  // The hardened invocation, then the caller's arguments.
  const std::vector<std::string> settings =
      base::git::Settings({.hooks_dir = Join({data_, "guard", "nohooks"})});
  ASSERT_EQ(args.size(), settings.size() + 4);
  EXPECT_TRUE(std::equal(settings.begin(), settings.end(), args.begin()));
  EXPECT_THAT(std::vector<std::string>(args.end() - 4, args.end()),
              ::testing::ElementsAre("ls-remote", "--heads", "--", "https://github.com/o/r.git"));
  EXPECT_THAT(args, Contains("core.hooksPath=" + Join({data_, "guard", "nohooks"})));
  EXPECT_THAT(args, Contains("credential.helper="));
  for (const auto& a : args) EXPECT_THAT(a, Not(HasSubstr(kToken)));
  const auto env = Lines(Join({rec_, "env"}));
  // Called outside a run: no transport is allowed.
  EXPECT_THAT(env, Contains("GIT_ALLOW_PROTOCOL="));
  EXPECT_THAT(env, Contains("GIT_NO_LAZY_FETCH=1"));
  EXPECT_THAT(env, Contains("GIT_NO_REPLACE_OBJECTS=1"));
  for (const char* name : {"GIT_DIR=", "GIT_WORK_TREE=", "GIT_CONFIG_PARAMETERS="}) {
    EXPECT_EQ(Count(env, name), 0) << name;
  }
  EXPECT_THAT(args, Contains("gc.auto=0"));
  EXPECT_THAT(args, Contains("maintenance.auto=false"));
  EXPECT_THAT(env, Contains("GIT_ASKPASS=/opt/rookhollow/rookhollow"));
  EXPECT_THAT(env, Contains("ROOKHOLLOW_GIT_TOKEN=" + std::string(kToken)));
  EXPECT_THAT(env, Contains("ROOKHOLLOW_GIT_HOST=github.com"));
  EXPECT_EQ(Count(env, "GIT_TERMINAL_PROMPT="), 1);
  EXPECT_THAT(env, Contains("GIT_TERMINAL_PROMPT=0"));
  EXPECT_EQ(Count(env, "LC_ALL="), 1);
  EXPECT_THAT(env, Contains("LC_ALL=C"));
  EXPECT_EQ(Count(env, "GIT_SSH_COMMAND="), 0);

  // The error text is masked; the output, which callers parse, is left as git wrote it.
  EXPECT_EQ(got.error->Error(), "git ls-remote: fatal: could not read from remote with token ***");
  EXPECT_EQ(got.error->args[0], "ls-remote");
  EXPECT_THAT(got.error->stderr_text, Not(HasSubstr(kToken)));
  EXPECT_EQ(got.out, "out " + std::string(kToken) + "\n");
  EXPECT_EQ(got.error->cause, "exit status 3");

  // The empty hooks folder exists, private and empty.
  struct stat st {};
  ASSERT_EQ(::stat(Join({data_, "guard", "nohooks"}).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RunnerTest, EnvironmentByAccessKind) {
  struct Case {
    std::string name, token, askpass, ssh;
    bool helper, askpass_env, ssh_env;
  };
  // Credential helpers of the configuration never run.
  const std::vector<Case> cases = {
      {"token without askpass", std::string(kToken), "", "", true, false, false},
      {"ssh", "", "/x/askpass", "ssh -o BatchMode=yes", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    Options o = Opts(seen, false);
    o.Token = c.token;
    o.AskPass = c.askpass;
    o.SSHCommand = c.ssh;
    auto r = Fixer(o);
    (void)r.git(Background(), "", std::chrono::seconds(10), {"fetch"});
    const auto args = Lines(Join({rec_, "args"}));
    const auto env = Lines(Join({rec_, "env"}));
    EXPECT_EQ(Count(args, "credential.helper="), c.helper ? 1 : 0);
    EXPECT_EQ(Count(env, "GIT_ASKPASS="), c.askpass_env ? 1 : 0);
    EXPECT_EQ(Count(env, "ROOKHOLLOW_GIT_TOKEN="), c.askpass_env ? 1 : 0);
    EXPECT_EQ(Count(env, "GIT_SSH_COMMAND=" + c.ssh), c.ssh_env ? 1 : 0);
  }
}

TEST_F(RunnerTest, ErrorTextsTimeOutsAndCancellation) {
  Seen seen;
  auto r = Fixer(Opts(seen, false));
  auto five = r.git(Background(), "", std::chrono::seconds(10), {"fetch", "five"});
  ASSERT_FALSE(five.ok());
  EXPECT_EQ(five.error->Error(), "git fetch: l3 | l4 | l5");

  // The deadline kills the whole process group, the background child included.
  const auto t0 = std::chrono::steady_clock::now();
  auto slow = r.git(Background(), "", std::chrono::seconds(1), {"push", "hang"});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error->Error(), "git push: timed out after 1s");
  auto bg = fs::ReadFile(Join({rec_, "bg"}));
  ASSERT_TRUE(bg);
  const std::string stat_path = "/proc/" + std::string(strs::TrimSpace(*bg)) + "/stat";
  for (int i = 0; i < 100 && fs::Exists(stat_path); ++i) {
    auto s = fs::ReadFile(stat_path);
    if (s && s->find(") Z") != std::string::npos) break;  // killed, waiting for its reaper
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (auto s = fs::ReadFile(stat_path)) {
    EXPECT_THAT(*s, HasSubstr(") Z"));
  }

  // Cancelling the context kills the running call at once.
  Context ctx;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.Cancel();
  });
  const auto t1 = std::chrono::steady_clock::now();
  auto cancelled = r.git(ctx, "", std::chrono::minutes(10), {"push", "hang"});
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(5));
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error->Error(), "git push: interrupted");
  // A cancelled context starts nothing.
  ASSERT_TRUE(fs::Remove(Join({rec_, "args"})));
  auto none = r.git(ctx, "", std::chrono::seconds(30), {"status"});
  EXPECT_EQ(none.error->Error(), "git status: interrupted");
  EXPECT_FALSE(fs::Exists(Join({rec_, "args"})));
}

TEST_F(RemediateTest, GitNotFound) {
  SetEnv("PATH", Join({tmp_.path(), "nothing"}));
  Seen seen;
  auto r = Fixer(Opts(seen, false));
  auto got = r.git(Background(), "", std::chrono::seconds(5), {"status"});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error->Error(), "git status: exec: \"git\": executable file not found in $PATH");
}

TEST_F(RemediateTest, CommitIdentity) {
  struct Case {
    std::string author, name, email;
  };
  const std::string def(kDefaultEmail);
  const std::vector<Case> cases = {
      {"Jo Doe <jo@example.test>", "Jo Doe", "jo@example.test"},
      {"  Jo Doe  ", "Jo Doe", def},
      {"<jo@example.test>", "<jo@example.test>", def},
      {"Jo <>", "Jo", ""},
      {"", "Tester", "tester@example.test"},  // the configured identity
  };
  const std::string repo = Join({tmp_.path(), "id.git"});
  Git(tmp_.path(), {"init", "--quiet", "--bare", repo});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.author);
    Seen seen;
    Options o = Opts(seen, false);
    o.Author = c.author;
    auto r = Fixer(o);
    EXPECT_THAT(
        r.identity(Background(), repo),
        ::testing::ElementsAre("GIT_AUTHOR_NAME=" + c.name, "GIT_AUTHOR_EMAIL=" + c.email,
                               "GIT_COMMITTER_NAME=" + c.name, "GIT_COMMITTER_EMAIL=" + c.email));
  }
  // Only a name configured: the defaults.
  ASSERT_TRUE(fs::WriteFile(Join({home_, ".gitconfig"}), "[user]\n\tname = Only Name\n"));
  Seen seen;
  auto r = Fixer(Opts(seen, false));
  EXPECT_EQ(r.identity(Background(), repo)[0], "GIT_AUTHOR_NAME=Rookhollow");
  EXPECT_EQ(r.identity(Background(), repo)[1], "GIT_AUTHOR_EMAIL=" + def);
}

}  // namespace
}  // namespace rookhollow::remediate::testing
