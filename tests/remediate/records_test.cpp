// Names, records, texts and the small rules of the fixer and the askpass answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json.h"
#include "remediate/proc.h"
#include "remediate/remediate.h"

namespace rookhollow::remediate {
namespace {

using findings::Finding;
using ::testing::ElementsAre;

TEST(Records, SafeNames) {
  EXPECT_EQ(SafeName("feature/login page"), "feature_login_page");
  EXPECT_EQ(SafeName("a//b"), "a_b");
  EXPECT_EQ(SafeName("owner/repo.git-x_y"), "owner_repo.git-x_y");
  EXPECT_EQ(SafeName("ünï"), "_n_");
  EXPECT_EQ(SafeName(std::string(75, 'a')), std::string(60, 'a'));
}

TEST(Records, JsonForms) {
  Branch clean{.Name = "main", .Status = "clean", .SHA = "abc"};
  EXPECT_EQ(base::json::Dump(ToJson(clean)), R"({"name":"main","status":"clean","sha":"abc"})");
  Branch full{.Name = "b",
              .Status = "pushed",
              .Findings = {findings::Make(Finding{.Title = "t"})},
              .Fixed = {"a.js: deleted"},
              .Commit = "1234567",
              .Error = "e",
              .SHA = "s",
              .Resumed = true,
              .At = "2026-01-02T03:04:05Z"};
  auto j = ToJson(full);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("name", "status", "findings", "fixed", "commit", "error", "sha",
                                "resumed", "checked_at"));
  Result none{.Repo = "o/r", .Duration = 1.5};
  EXPECT_EQ(base::json::Dump(ToJson(none)), R"({"repo":"o/r","branches":null,"duration_s":1.5})");
  Result r{.Repo = "o/r", .Clone = "/c", .Branches = {clean}, .Error = "x", .Duration = 2};
  EXPECT_EQ(
      base::json::Dump(ToJson(r)),
      R"({"repo":"o/r","clone":"/c","branches":[{"name":"main","status":"clean","sha":"abc"}],)"
      R"("error":"x","duration_s":2})");
}

TEST(Records, Counts) {
  Result r;
  for (std::string s :
       {"clean", "clean", "infected", "pushed", "error", "push-failed", "manual", "other"}) {
    r.Branches.push_back(Branch{.Name = s, .Status = s});
  }
  const auto c = r.Counts();
  EXPECT_EQ(c.Clean, 2);
  EXPECT_EQ(c.Infected, 1);
  EXPECT_EQ(c.Pushed, 1);
  EXPECT_EQ(c.Failed, 2);
  EXPECT_EQ(c.Manual, 1);
}

TEST(Texts, LastLinesAndBranchGlobs) {
  EXPECT_EQ(last_lines("\n a\nb \nc\nd\n\n", 3), "b  | c | d");
  EXPECT_EQ(last_lines("one", 3), "one");
  EXPECT_EQ(last_lines("", 3), "");

  EXPECT_TRUE(match_branch({}, "anything/at/all"));
  EXPECT_TRUE(match_branch({"release/*"}, "release/1.2"));
  EXPECT_FALSE(match_branch({"release/*"}, "release/1.2/hotfix"));
  EXPECT_TRUE(match_branch({"main"}, "main"));
  EXPECT_FALSE(match_branch({"main"}, "mainline"));
  EXPECT_TRUE(match_branch({"v[12]"}, "v2"));
  EXPECT_TRUE(match_branch({"a[b"}, "a[b"));  // malformed: equality only
  EXPECT_FALSE(match_branch({"a[b"}, "ab"));
}

TEST(Texts, TipsAndSelection) {
  const auto tips = parse_tips(
      "aaa\trefs/heads/main\n bbb\trefs/heads/feature/x \nccc\trefs/tags/v1\nddd\trefs/heads/\n"
      "no-separator\neee\trefs/heads/main\n",
      '\t');
  EXPECT_EQ(tips.size(), 2u);
  EXPECT_EQ(tips.at("main"), "eee");
  EXPECT_EQ(tips.at("feature/x"), "bbb");
  const std::map<std::string, std::string> t = {
      {"main", "1"}, {"B", "2"}, {"a", "3"}, {"release/1", "4"}};
  EXPECT_THAT(select_branches(t, {}, "main"), ElementsAre("main", "B", "a", "release/1"));
  EXPECT_THAT(select_branches(t, {"release/*", "a"}, "main"), ElementsAre("a", "release/1"));
  EXPECT_THAT(select_branches(t, {}, "gone"), ElementsAre("B", "a", "main", "release/1"));
}

TEST(Texts, ShortActions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"quarantined to /q/1/a.js", "deleted"},
      {"would have: quarantined to /q", "deleted"},
      {"payload is not a trailing append; whole file quarantined to /q", "deleted"},
      {"removed 2 line(s): a, b (original in /q)", "entries removed"},
      {"would have: removed 30 bytes of payload (original in /q)", "payload stripped"},
      {"", "no action"},
      {"deleted (original in /q)", "deleted"},
      {" (original in /q)", " (original in /q)"},
      {"kept by user", "kept by user"},
  };
  for (const auto& [action, want] : cases) {
    Finding f{.Action = action};
    EXPECT_EQ(short_action(f), want) << action;
  }
}

TEST(Texts, RelativePaths) {
  EXPECT_EQ(rel("/w/t/a/b.js", "/w/t"), "a/b.js");
  EXPECT_EQ(rel("/w/t", "/w/t"), ".");
  EXPECT_EQ(rel("/w/other/x", "/w/t"), "/w/other/x");
  EXPECT_EQ(rel("/w/tx/a", "/w/t"), "/w/tx/a");
  EXPECT_EQ(rel("rel/a", "/w/t"), "rel/a");
  Finding f{.Path = "/w/t/src/a.js", .Details = "in /w/t/src/a.js", .Remediation = "rm /w/t/x"};
  auto c = rel_finding(f, "/w/t");
  EXPECT_EQ(c->Path, "src/a.js");
  EXPECT_EQ(c->Details, "in src/a.js");
  EXPECT_EQ(c->Remediation, "rm x");
  EXPECT_EQ(f.Path, "/w/t/src/a.js");  // the original is unchanged
}

TEST(Texts, CommitMessage) {
  auto f = findings::Make(Finding{
      .Category = "config_injection", .Path = "/w/t/fonts/x.woff2", .Action = "quarantined to /q"});
  EXPECT_EQ(commit_message("0.5.3", "dev", {f}, "/w/t"),
            "security: remove PolinRider malware\n\n"
            "Rookhollow 0.5.3 cleaned branch dev:\n"
            "  - Trojan:JS/PolinRider.ConfigInject  fonts/x.woff2 (deleted)\n\n"
            "This is a normal commit on top of the branch; history was not rewritten.\n"
            "Treat every secret this repository or its CI had access to as leaked and rotate "
            "it.\nhttps://rookhollow.invalid\n");
}

TEST(Texts, CommitMessageFileNamesAddNoLinesOrCodes) {
  struct Case {
    std::string name;
    std::string line;  // the finding's line of the message
  };
  const std::vector<Case> cases = {
      {"x\n\nSigned-off-by: Evil <e@e>\n\x1b[31mred.js",
       "  - Trojan:JS/PolinRider.ConfigInject  x\\n\\nSigned-off-by: Evil <e@e>\\n\\x1b[31mred.js "
       "(deleted)\n"},
      {"a\rb\u202e.js", "  - Trojan:JS/PolinRider.ConfigInject  a\\rb\\u202e.js (deleted)\n"},
      {"caf\xc3\xa9 x.js", "  - Trojan:JS/PolinRider.ConfigInject  caf\xc3\xa9 x.js (deleted)\n"},
  };
  for (const auto& c : cases) {
    auto f = findings::Make(Finding{
        .Category = "config_injection", .Path = "/w/t/" + c.name, .Action = "quarantined to /q"});
    const std::string m = commit_message("0.5.3", "dev", {f}, "/w/t");
    EXPECT_NE(m.find("cleaned branch dev:\n" + c.line + "\nThis is"), std::string::npos) << m;
    EXPECT_EQ(m.find("\nSigned-off-by"), std::string::npos) << m;
    EXPECT_EQ(m.find('\x1b'), std::string::npos) << m;
    EXPECT_EQ(std::count(m.begin(), m.end(), '\n'), 8) << m;
  }
}

TEST(Env, OverridesReplaceInheritedEntriesInPlace) {
  EXPECT_THAT(detail::merge_env({"A=1", "GIT_TERMINAL_PROMPT=1", "B=2", "GIT_TERMINAL_PROMPT=2"},
                                {"GIT_TERMINAL_PROMPT=0", "LC_ALL=C"}),
              ElementsAre("A=1", "GIT_TERMINAL_PROMPT=0", "B=2", "LC_ALL=C"));
}

TEST(Askpass, HostsAndPrompts) {
  EXPECT_EQ(url_host("https://github.com/o/r.git"), "github.com");
  EXPECT_EQ(url_host("http://u:p@127.0.0.1:8080/o/r"), "127.0.0.1:8080");
  EXPECT_EQ(url_host("git@github.com:o/r.git"), "");
  EXPECT_EQ(git_host("api.github.com", "https://x/"), "github.com");
  EXPECT_EQ(git_host("api.acme.ghe.com", ""), "acme.ghe.com");
  EXPECT_EQ(git_host("GHE.corp.test", ""), "ghe.corp.test");
  EXPECT_EQ(git_host("", "https://git.corp.test/o/r"), "git.corp.test");

  struct Case {
    std::string prompt, host;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"Username for 'https://github.com': ", "github.com", "x-access-token"},
      {"Password for 'https://x-access-token@github.com': ", "github.com", " tok "},
      {"Password for 'https://x-access-token@GitHub.com': ", "github.com", " tok "},
      {"Password for 'https://x-access-token@evil.test': ", "github.com", std::nullopt},
      {"Username for 'https://evil.test': ", "github.com", std::nullopt},
      {"Password for 'https://github.com.evil.test': ", "github.com", std::nullopt},
      {"Password for 'http://github.com': ", "github.com", std::nullopt},  // no plain http
      {"Password for 'http://x@127.0.0.1:8123': ", "127.0.0.1:8123", " tok "},
      {"Password for 'http://x@127.0.0.2': ", "127.0.0.2", " tok "},
      {"Password for 'http://x@[::1]:8123': ", "[::1]:8123", " tok "},
      {"Password for 'http://x@[::ffff:127.0.0.1]:8123': ", "[::ffff:127.0.0.1]:8123", " tok "},
      // Plain http only to a loopback address: a name that merely starts with one is not.
      {"Password for 'http://x@127.attacker.example': ", "127.attacker.example", std::nullopt},
      {"Password for 'http://x@127.0.0.1.attacker.example:80': ", "127.0.0.1.attacker.example:80",
       std::nullopt},
      {"Password for 'http://x@127.1': ", "127.1", std::nullopt},
      {"Password for 'http://x@[::2]:8123': ", "[::2]:8123", std::nullopt},
      {"Password for 'https://github.com': ", "", std::nullopt},  // no expected host
      {"Password for x", "github.com", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AskpassAnswer({c.prompt}, " tok ", c.host), c.want) << c.prompt << " / " << c.host;
  }
  EXPECT_EQ(AskpassAnswer({"Password for 'https://github.com': "}, "", "github.com"), std::nullopt);
}

}  // namespace
}  // namespace rookhollow::remediate
