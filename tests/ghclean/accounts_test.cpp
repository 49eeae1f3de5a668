/*
 * Checks how GitHub accounts and tokens are gathered from environment variables, the gh program
 * and the greetings of ssh. Most tests run in a private environment where PATH holds just stub
 * programs, so what is found depends on the stubs and variables a test sets first. The stubs
 * append their calls to one log, which the tests read back to see which commands ran and which did
 * not. That log is not cleared within a test, so a check that a command is absent also covers the
 * steps before it. The parsers of gh's status, the ssh config and the API address are tested as
 * plain functions, from text to result.
 */
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/exec.h"
#include "base/fs.h"
#include "base/strings.h"
#include "env.h"
#include "ghclean/ghclean.h"

namespace rookhollow::ghclean {

// gtest finds this by argument-dependent lookup, so it has to stay in Account's own namespace and
// outside the unnamed one below. Without it a failed comparison would print an Account as raw
// bytes.
void PrintTo(const Account& a, std::ostream* os) {
  *os << "{" << a.Login << ", " << a.Source << ", " << a.Token << ", " << a.SSHHost << "}";
}

namespace {

using Accts = std::vector<Account>;

// Inside this namespace "testing" means rookhollow::ghclean::testing, which hides gtest's own.
// That is why gtest names further down are written with a leading "::testing".
class AccountsTest : public testing::Env {};

// A gh that answers status with $GH_STATUS, a per-user token "tok-<user>" and a default token
// from $GH_DEFAULT for the host $GH_DEFAULT_HOST (github.com unless set) only.
constexpr const char* kGH = R"(: "${GH_DEFAULT_HOST:=github.com}"
case "$*" in
  "auth status --json hosts") printf '%s' "$GH_STATUS" ;;
  "auth token --hostname $GH_DEFAULT_HOST") printf '%s\n' "$GH_DEFAULT" ;;
  "auth token --hostname "*" --user "*) printf '  tok-%s  \n' "$6" ;;
  *) exit 1 ;;
esac)";

TEST_F(AccountsTest, EnvironmentTokensOnceEachAndTrimmed) {
  ::setenv("GITHUB_TOKEN", " same ", 1);
  ::setenv("GH_TOKEN", "same", 1);
  // " same " is trimmed to "same" and then equals GH_TOKEN, so one account is left, under the
  // variable that is read first. A token from the environment comes with no login.
  EXPECT_EQ(Accounts(""), (Accts{{"", "$GITHUB_TOKEN", "same", ""}}));
  FoundToken t = FindToken("");
  EXPECT_EQ(t.Token, "same");
  EXPECT_EQ(t.Source, "$GITHUB_TOKEN");

  ::setenv("GITHUB_TOKEN", "   ", 1);
  ::setenv("GH_TOKEN", "gh-env", 1);
  // A value of blanks counts as unset, so the search moves on to GH_TOKEN.
  EXPECT_EQ(Accounts(""), (Accts{{"", "$GH_TOKEN", "gh-env", ""}}));
  EXPECT_EQ(FindToken("").Source, "$GH_TOKEN");
  ::unsetenv("GH_TOKEN");
  EXPECT_TRUE(Accounts("").empty());  // no gh on PATH
  EXPECT_EQ(FindToken("").Token, "");
  EXPECT_EQ(FindToken("").Source, "");
}

TEST_F(AccountsTest, FindTokenAsksGhLast) {
  Stub("gh", kGH);
  ::setenv("GH_DEFAULT", "  from-gh \n", 1);
  // SetUp removed both token variables, so the search gets as far as gh, whose output is trimmed
  // like the variables are.
  FoundToken t = FindToken("");
  EXPECT_EQ(t.Token, "from-gh");
  // This label belongs to FindToken; Accounts lists the same token under "gh login".
  EXPECT_EQ(t.Source, "`gh auth token`");
  ::setenv("GH_DEFAULT", "", 1);
  // Here gh succeeds but prints an empty line. That counts as no token, and the source stays empty
  // too rather than naming gh.
  EXPECT_EQ(FindToken("").Token, "");
  EXPECT_EQ(FindToken("").Source, "");
}

// gh is asked for the token of the API's own host only: github.com's token never goes to an
// Enterprise or loopback API, nor another host's to github.com.
TEST_F(AccountsTest, GhTokenIsTheOneOfTheAPIHost) {
  Stub("gh", kGH);
  struct Case {
    const char* api;
    const char* gh_host;  // the --hostname gh must be asked for
  };
  for (const Case& tc : {Case{"", "github.com"}, Case{"https://api.github.com/", "github.com"},
                         Case{"https://ghe.example.com/api/v3", "ghe.example.com"},
                         Case{"http://127.0.0.1:8123", "127.0.0.1:8123"}}) {
    SCOPED_TRACE(tc.api);
    ::setenv("GH_STATUS", R"({"hosts":{}})", 1);
    ::setenv("GH_DEFAULT", "tok-of-github", 1);
    ::setenv("GH_DEFAULT_HOST", "github.com", 1);
    // The string_view makes this compare text; two const char pointers would compare addresses.
    const bool public_api = std::string_view(tc.gh_host) == "github.com";
    const std::string want = public_api ? "tok-of-github" : "";
    // The stub holds a token for github.com alone at this point. For another host it exits with 1,
    // and the result must be empty, not the token of github.com.
    EXPECT_EQ(FindToken(tc.api).Token, want);
    Accts accts = Accounts(tc.api);
    EXPECT_EQ(accts.empty() ? "" : accts[0].Token, want);
    // The newline belongs to the match: it ends the logged line, so a call that goes on with
    // "--user" does not count as this one.
    std::string asked = std::string("gh auth token --hostname ") + tc.gh_host + "\n";
    EXPECT_NE(Calls().find(asked), std::string::npos) << Calls();
    EXPECT_EQ(Calls().find("gh auth token\n"), std::string::npos);  // never gh's default host

    // The host's own token is found for it.
    ::setenv("GH_DEFAULT_HOST", tc.gh_host, 1);
    ::setenv("GH_DEFAULT", "tok-of-host", 1);
    EXPECT_EQ(FindToken(tc.api).Token, "tok-of-host");
    EXPECT_EQ(Accounts(tc.api), (Accts{{"", "gh login", "tok-of-host", ""}}));
  }
}

// Once a token is held the process cannot be dumped; without one it is left as it was.
TEST_F(AccountsTest, HoldingATokenMakesTheProcessUndumpable) {
  struct Case {
    const char* name;
    const char* env_token;
    const char* gh_token;
    bool accounts;  // through Accounts (else FindToken)
    // The value PR_GET_DUMPABLE must give afterwards: 1 when the flag was left alone, 0 when it
    // was cleared.
    int dumpable;
  };
  for (const Case& tc :
       {Case{"no token", "", "", false, 1}, Case{"none listed", "", "", true, 1},
        Case{"environment", "env-tok", "", false, 0}, Case{"gh", "", "gh-tok", false, 0},
        Case{"account list", "", "gh-tok", true, 0}}) {
    SCOPED_TRACE(tc.name);
    Stub("gh", kGH);
    ::setenv("GH_STATUS", "{}", 1);
    ::setenv("GH_DEFAULT", tc.gh_token, 1);
    ::setenv("GITHUB_TOKEN", tc.env_token, 1);
    // Each case starts from a dumpable process, since a case before it may have cleared the flag
    // and would make the next one pass or fail for the wrong reason.
    ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
    if (tc.accounts) {
      (void)Accounts("");
    } else {
      (void)FindToken("");
    }
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), tc.dumpable);
  }
  // The flag belongs to the whole process, so it is set back for the tests that run after this
  // one.
  ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
}

TEST_F(AccountsTest, GhLoginsActiveFirstAndDuplicatesOfEnvDropped) {
  Stub("gh", kGH);
  ::setenv("GH_STATUS", R"({"hosts":{"github.com":[
      {"state":"success","active":false,"login":"alice","host":"github.com"},
      {"state":"error","active":false,"login":"broken"},
      {"state":"success","active":false,"login":"dup"},
      {"state":"success","active":true,"login":"bob"}],
    "ghe.example.com":[{"state":"success","active":true,"login":"corp"}]}})",
           1);
  ::setenv("GITHUB_TOKEN", "tok-dup", 1);
  // Of the four github.com logins, "broken" is left out for its state, and "dup" because its token
  // "tok-dup" is already held from GITHUB_TOKEN. Duplicates are thus told by token, not by login.
  // bob is active and moves ahead of alice, and corp belongs to another host.
  Accts got = Accounts("https://api.github.com");
  EXPECT_EQ(got, (Accts{{"", "$GITHUB_TOKEN", "tok-dup", ""},
                        {"bob", "gh login", "tok-bob", ""},
                        {"alice", "gh login", "tok-alice", ""}}));
  std::string calls = Calls();
  EXPECT_NE(calls.find("gh auth token --hostname github.com --user bob\n"), std::string::npos);
  // Logins were found: no default token asked for.
  EXPECT_EQ(calls.find("gh auth token --hostname github.com\n"), std::string::npos);

  // An Enterprise base asks gh about that host and offers no SSH accounts.
  Stub("ssh", "exit 1");
  ::unsetenv("GITHUB_TOKEN");
  remediate::Context ctx;
  got = AllAccounts(ctx, "https://ghe.example.com/api/v3/");
  EXPECT_EQ(got, (Accts{{"corp", "gh login", "tok-corp", ""}}));
  // The ssh stub would have logged a probe, so its absence here shows that none was started.
  EXPECT_EQ(Calls().find("ssh "), std::string::npos);
}

TEST_F(AccountsTest, GhLoggedInNowhereGivesNoAccount) {
  Stub("gh", kGH);
  ::setenv("GH_STATUS", R"({"hosts":{}})", 1);
  ::setenv("GH_DEFAULT", "", 1);
  // No login is listed, so the default token is asked for; it is empty and makes no account.
  EXPECT_TRUE(Accounts("").empty());
  EXPECT_NE(Calls().find("gh auth token --hostname github.com\n"), std::string::npos);

  // Without logins, the default token becomes an account with no login.
  ::setenv("GH_STATUS", "not json", 1);
  ::setenv("GH_DEFAULT", "dflt", 1);
  // A status that cannot be parsed is handled like one without logins: the default token is still
  // used.
  EXPECT_EQ(Accounts(""), (Accts{{"", "gh login", "dflt", ""}}));
}

// A gh that never answers costs its deadline, not the whole run.
TEST_F(AccountsTest, AStalledGhEndsAtItsDeadline) {
  Stub("gh", "exec sleep 300");
  ::setenv("GITHUB_TOKEN", "env-token", 1);
  // GHDeadline is a global that later tests share, so the old value is kept and put back before
  // the checks.
  const auto saved = GHDeadline;
  GHDeadline = std::chrono::milliseconds(500);
  auto start = std::chrono::steady_clock::now();
  Accts got = Accounts("");
  auto took = std::chrono::steady_clock::now() - start;
  GHDeadline = saved;
  // Getting nothing from gh does not cost the account already found in the environment.
  EXPECT_EQ(got, (Accts{{"", "$GITHUB_TOKEN", "env-token", ""}}));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(ParseGHAccounts, Shapes) {
  EXPECT_EQ(parse_gh_accounts("", "github.com"), std::vector<std::string>{});
  // A host entry of the wrong type, here a string instead of a list, gives an empty result and no
  // error. The next case does the same with a number as login.
  EXPECT_EQ(parse_gh_accounts(R"({"hosts":{"github.com":"x"}})", "github.com"),
            std::vector<std::string>{});
  EXPECT_EQ(parse_gh_accounts(R"({"hosts":{"github.com":[{"state":"success","login":1}]}})",
                              "github.com"),
            std::vector<std::string>{});
  // The active "b" moves to the front while "a" and "c" keep their order; the empty login is
  // dropped.
  EXPECT_EQ(parse_gh_accounts(R"({"hosts":{"github.com":[{"state":"success","login":"a"},
      {"state":"success","login":""},{"state":"success","login":"b","active":true},
      {"state":"success","login":"c"}]}})",
                              "github.com"),
            (std::vector<std::string>{"b", "a", "c"}));
  // The host key must match exactly, including case.
  EXPECT_EQ(parse_gh_accounts(R"({"hosts":{"GitHub.com":[{"state":"success","login":"a"}]}})",
                              "github.com"),
            std::vector<std::string>{});
}

TEST(SSHGitHubHosts, AliasesLeadingToGitHub) {
  struct Case {
    std::string config;
    // Aliases in the order of the file, each once. github.com itself comes last unless the file
    // already lists it, as in the "personal" case.
    std::vector<std::string> want;
  };
  // An alias counts when its own Host block sets HostName to github.com in any case. Patterns such
  // as "gh-*", "!b" and "c?" are left out, as they do not name one host to connect to. A Match
  // line ends the Host block, so the HostName after it does not make "work" an alias.
  for (const auto& c : std::vector<Case>{
           {"", {"github.com"}},
           {"Host work gh-*\n  HostName GitHub.COM\n", {"work", "github.com"}},
           {"Host=work\n  HostName=github.com\n", {"work", "github.com"}},
           {"Host work\nMatch user x\n  HostName github.com\n", {"github.com"}},
           {"Host a !b c?\n  hostname github.com\nHost other\n  HostName gitlab.com\n",
            {"a", "github.com"}},
           {"# Host x\nHost github.com personal\n  HostName github.com\n",
            {"github.com", "personal"}},
           // The first "=" is a blank, so the option-like name stands alone and is left out.
           {"Host -oProxyCommand=touch ok\n  HostName github.com\n", {"touch", "ok", "github.com"}},
           {"Host -F ok\n  HostName github.com\n", {"ok", "github.com"}},
           {"Host one\n  HostName github.com\nHost one two\n  HostName github.com\n",
            {"one", "two", "github.com"}},
       }) {
    EXPECT_EQ(ssh_github_hosts(c.config), c.want) << c.config;
  }
}

TEST(APIHost, BaseURLs) {
  // A port is kept when it is a number. Text without a scheme, or with a port like "bad", falls
  // back to api.github.com.
  for (auto [api, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "api.github.com"},
           {"https://api.github.com", "api.github.com"},
           {"https://ghe.example.com/api/v3", "ghe.example.com"},
           {"http://127.0.0.1:8080/", "127.0.0.1:8080"},
           {"ghe.example.com", "api.github.com"},
           {"not a url", "api.github.com"},
           {"http://h:bad/", "api.github.com"},
       }) {
    EXPECT_EQ(APIHost(api), want) << api;
  }
  // gh knows public GitHub by its web name, so this one host is translated; an Enterprise host
  // stays as it is.
  EXPECT_EQ(gh_host("https://api.github.com"), "github.com");
  EXPECT_EQ(gh_host("https://ghe.example.com/api/v3"), "ghe.example.com");
}

// An ssh whose greeting depends on the alias (the last argument).
constexpr const char* kSSH = R"(for a; do last=$a; done
case "$last" in
  git@work) echo "Hi Octo! You've successfully authenticated, but GitHub does not provide shell access." >&2 ;;
  git@personal) echo "Hi octo! You've successfully authenticated." >&2 ;;
  git@github.com) echo "Hi other-user! You've successfully authenticated." ;;
  *) echo "git@x: Permission denied (publickey)." >&2 ;;
esac
exit 1)";

TEST_F(AccountsTest, SSHAccountsOnePerLoginFirstAliasWins) {
  Stub("ssh", kSSH);
  SSHConfig(
      "Host work\n  HostName github.com\n  IdentityFile ~/.ssh/work\n"
      "Host personal\n  HostName github.com\n"
      "Host nokey\n  HostName github.com\n"
      "Host -oProxyCommand=x\n  HostName github.com\n");
  remediate::Context ctx;
  // "Octo" and "octo" are one login, so the alias "personal" is dropped in favour of "work". The
  // stub exits with 1 even when it greets, and greets on stderr for one alias and on stdout for
  // another: the text decides, from either stream.
  Accts got = SSHAccounts(ctx);
  EXPECT_EQ(got, (Accts{{"Octo", "SSH (work)", "", "work"},
                        {"other-user", "SSH (github.com)", "", "github.com"}}));
  std::string calls = Calls();
  // BatchMode keeps ssh from asking for a password or passphrase, which would block an unattended
  // probe.
  EXPECT_NE(calls.find("ssh -T -o BatchMode=yes -o ConnectTimeout=8 git@work\n"),
            std::string::npos);
  // The alias without a key was probed as well; it gives no account because its answer holds no
  // greeting.
  EXPECT_NE(calls.find("git@nokey"), std::string::npos);
  // An alias that starts with a dash must not reach ssh's command line, where it could be read as
  // an option.
  EXPECT_EQ(calls.find("ProxyCommand"), std::string::npos);

  // A gh login of the same name blocks the SSH account; environment tokens never do.
  ::setenv("GITHUB_TOKEN", "env", 1);
  Stub("gh", kGH);
  ::setenv("GH_STATUS", R"({"hosts":{"github.com":[{"state":"success","login":"OCTO"}]}})", 1);
  // The gh login "OCTO" blocks the SSH login "Octo", as case is ignored. The environment token has
  // no login to compare, so it blocks nothing.
  got = AllAccounts(ctx, "");
  EXPECT_EQ(got, (Accts{{"", "$GITHUB_TOKEN", "env", ""},
                        {"OCTO", "gh login", "tok-OCTO", ""},
                        {"other-user", "SSH (github.com)", "", "github.com"}}));
}

TEST_F(AccountsTest, SSHAccountsWithoutConfigProbeTheWebHostOnlyAndInParallel) {
  // PATH holds stubs only, so the script needs the full path of sleep, which differs between
  // systems.
  std::string sleep_bin;
  for (const char* p : {"/bin/sleep", "/usr/bin/sleep"}) {
    if (base::fs::IsRegular(p)) sleep_bin = p;
  }
  ASSERT_FALSE(sleep_bin.empty());
  Stub("ssh", sleep_bin + " 1\necho 'Hi solo!'");
  remediate::Context ctx;
  EXPECT_EQ(SSHAccounts(ctx), (Accts{{"solo", "SSH (github.com)", "", "github.com"}}));
  // The whole log is compared, so this also proves that there was just one probe.
  EXPECT_EQ(Calls(), "ssh -T -o BatchMode=yes -o ConnectTimeout=8 git@github.com\n");

  // Many aliases are probed a few at a time: each probe notes how many run beside it.
  const std::string probes = dir() + "/probes";
  ASSERT_EQ(::mkdir(probes.c_str(), 0700), 0);
  ::setenv("PROBES", probes.c_str(), 1);
  // Each probe makes a folder named after its process id, counts the folders present, itself
  // included, and removes its own after 0.3 seconds. The counts are collected in "probes.peaks",
  // beside the folder so that they are not counted themselves.
  Stub("ssh", R"(/bin/mkdir "$PROBES/$$"; set -- "$PROBES"/*; echo $# >> "$PROBES.peaks"
/bin/sleep 0.3; /bin/rmdir "$PROBES/$$"; echo 'Hi solo!')");
  std::string hosts;
  for (int i = 0; i < 30; ++i) hosts += " a" + std::to_string(i);
  SSHConfig("Host" + hosts + "\n  HostName github.com\n");
  EXPECT_EQ(SSHAccounts(ctx).size(), 1u);  // 31 probes, one login
  ::unsetenv("PROBES");
  int most = 0, seen = 0;
  const std::string peaks = base::fs::ReadFile(probes + ".peaks").value_or("");
  for (auto field : base::strings::Fields(peaks)) {
    most = std::max(most, std::stoi(std::string(field)));
    ++seen;
  }
  // 30 aliases, a0 to a29, and github.com: each probe left one count.
  EXPECT_EQ(seen, 31);
  EXPECT_GE(most, 2) << "the probes ran one after another";
  EXPECT_LE(most, 8) << "more probes ran at once than the cap";

  ::unsetenv("HOME");
  // Without HOME the result is empty, although an ssh that greets is still on PATH.
  EXPECT_TRUE(SSHAccounts(ctx).empty());
}

TEST_F(AccountsTest, SSHAccountsNeedSSH) {
  remediate::Context ctx;
  EXPECT_TRUE(SSHAccounts(ctx).empty());
  Stub("ssh", "echo 'Hi x!'");
  ctx.Cancel();
  // With the context cancelled beforehand, ssh is not started at all, as the empty log shows.
  EXPECT_TRUE(SSHAccounts(ctx).empty());
  EXPECT_EQ(Calls(), "");
}

TEST_F(AccountsTest, BatchSSH) {
  remediate::Context ctx;
  // With no variable and no git on PATH, plain "ssh" is the base to which the option is added.
  EXPECT_EQ(BatchSSH(ctx), "ssh -o BatchMode=yes");
  Stub(
      "git",
      R"(case "$*" in *" config --global --get core.sshCommand") echo ' ssh -i ~/.ssh/k ';; *) exit 1;; esac)");
  // The stub answers only if something stands before "config" in the arguments. Its output is
  // trimmed before the option is appended.
  EXPECT_EQ(BatchSSH(ctx), "ssh -i ~/.ssh/k -o BatchMode=yes");
  ::setenv("GIT_SSH_COMMAND", "  ssh -i /keys/id_work  ", 1);
  // The variable wins over git's setting, which the stub would still report.
  EXPECT_EQ(BatchSSH(ctx), "ssh -i /keys/id_work -o BatchMode=yes");
}

// git's global setting is read outside the current folder and under a deadline: a current
// folder whose .git/HEAD is a FIFO does not stall it (an alarm turns a hang into a failure).
TEST_F(AccountsTest, BatchSSHIsNotStalledByTheCurrentFolder) {
  if (!base::exec::LookPath("git", "/usr/bin:/bin")) GTEST_SKIP() << "git is not installed";
  // In this style the child is a fresh run of the test program that repeats this test up to the
  // statement below, so the setup above it must work a second time.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string here = dir() + "/here";
  ASSERT_TRUE(base::fs::MkdirAll(here + "/.git/objects"));
  ASSERT_TRUE(base::fs::MkdirAll(here + "/.git/refs"));
  // Opening a FIFO for reading waits until someone opens it for writing. Nobody does here, so a
  // git that looks at this folder as a repository would hang.
  ASSERT_EQ(::mkfifo((here + "/.git/HEAD").c_str(), 0644), 0);
  ::setenv("PATH", "/usr/bin:/bin", 1);
  // The body runs in a child process, so the folder change and the alarm do not touch the other
  // tests. Exit code 2 means the folder could not be entered and 1 a wrong command; a hang ends by
  // signal, which is not an exit with 0.
  EXPECT_EXIT(
      {
        if (::chdir(here.c_str()) != 0) _exit(2);
        ::alarm(60);
        remediate::Context ctx;
        _exit(BatchSSH(ctx) == "ssh -o BatchMode=yes" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace rookhollow::ghclean
