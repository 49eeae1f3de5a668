#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/cli_run.h"

namespace rookhollow::testing {
namespace {

TEST(Dispatch, VersionAndAliases) {
  for (const char* word : {"version", "--version", "-version"}) {
    CliResult r = RunCli({word});
    EXPECT_EQ(r.code, 0) << word;
    EXPECT_EQ(r.out, "Rookhollow 0.5.3\n") << word;
    EXPECT_EQ(r.err, "") << word;
  }
}

TEST(Dispatch, UnknownCommand) {
  struct Case {
    std::string word;
    std::string quoted;
  };
  for (const Case& c : {Case{"frobnicate", "\"frobnicate\""}, Case{"", "\"\""},
                        Case{"Version", "\"Version\""}, Case{"a\tb", "\"a\\tb\""}}) {
    CliResult r = RunCli({c.word});
    EXPECT_EQ(r.code, 2) << c.word;
    // A failure: the usage listing follows the error line on standard error.
    EXPECT_EQ(r.out, "") << c.word;
    EXPECT_TRUE(r.err.starts_with("unknown command " + c.quoted +
                                  "\n\nRookhollow 0.5.3 - PolinRider / Contagious Interview "
                                  "protection\n\nUsage: rookhollow <command> [options]\n\n"
                                  "Commands:\n"))
        << r.err;
    EXPECT_TRUE(r.err.ends_with("`rookhollow [dirs]` is short for `rookhollow scan [dirs]`.\n"));
  }
}

TEST(Dispatch, UsageListsCommandsByPriority) {
  CliResult r = RunCli({"nope"});
  auto at = [&](const std::string& line) { return r.err.find(line); };
  size_t version = at("  version       print the version\n");
  size_t help = at("  help          full documentation: rookhollow help <command|topic>\n");
  ASSERT_NE(version, std::string::npos);
  ASSERT_NE(help, std::string::npos);
  EXPECT_LT(help, version);  // equal priority keeps the table order
}

TEST(Dispatch, GitCredentialHelper) {
  std::map<std::string, std::string> token = {{"ROOKHOLLOW_GIT_TOKEN", " tok en "},
                                              {"ROOKHOLLOW_GIT_HOST", "github.com"}};
  CliResult user = RunCli({"Username for 'https://github.com': "}, {.env = token});
  EXPECT_EQ(user.code, 0);
  EXPECT_EQ(user.out, "x-access-token\n");
  CliResult pass = RunCli({"Password for 'https://x-access-token@github.com': "}, {.env = token});
  EXPECT_EQ(pass.code, 0);
  EXPECT_EQ(pass.out, " tok en \n");

  // Without the variable a prompt is an ordinary (unknown) word.
  EXPECT_EQ(RunCli({"Username for 'https://github.com': "}).code, 2);
  // Two arguments are never a credential request.
  EXPECT_EQ(RunCli({"Username", "x"}, {.env = token}).code, 2);
  // Only prompts for the expected host are answered.
  CliResult other =
      RunCli({"Password for 'https://x-access-token@evil.example': "}, {.env = token});
  EXPECT_EQ(other.code, 1);
  EXPECT_EQ(other.out, "");
  // The explicit form answers nothing without a token and host.
  EXPECT_EQ(RunCli({"__askpass", "Username for x"}).out, "");
  CliResult none = RunCli({"__askpass", "Password for x"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out, "");

  // An answer that cannot be written (a full or closed output) is a failed call, not a
  // success with an empty secret.
  const std::vector<std::string> prompt = {"Password for 'https://x-access-token@github.com': "};
  ProgramExec prog(prompt, {"ROOKHOLLOW_GIT_TOKEN=tok", "ROOKHOLLOW_GIT_HOST=github.com",
                            "HOME=/nonexistent", "PATH=/usr/bin:/bin"});
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0 || ::dup2(full, 1) < 0) ::_exit(99);
    prog.Exec();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace rookhollow::testing
