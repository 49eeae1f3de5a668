/*
 * Checks how SSH remotes are parsed, how git config files on disk yield remote URLs, and how both
 * feed the list of repositories reachable through one SSH host alias. The fixture writes small
 * .git/config files and hands back their directories, which the tests pass on in a chosen order.
 * That order matters to LocalClones, where the first directory naming a repository supplies its
 * path. The listing tests add a local HTTP server for the public repositories, so clones on disk
 * and API answers meet in one result.
 */
#include "ghclean/ssh.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/timefmt.h"
#include "env.h"
#include "github/api_server.h"

namespace rookhollow::ghclean {
namespace {

using github::testing::ApiServer;

// A row that fails must leave host and full_name empty too, since all three results are compared.
// User, port, trailing slash and .git are dropped but letter case stays, so
// "git@work:Octo/Repo.git" gives "Octo/Repo".
TEST(ParseSSHRemote, Forms) {
  struct Case {
    std::string url;
    bool ok;
    std::string host, name;
  };
  for (const auto& c : std::vector<Case>{
           {"git@work:Octo/Repo.git", true, "work", "Octo/Repo"},
           {"  work:octo/repo  ", true, "work", "octo/repo"},
           {"ssh://git@work:2222/octo/repo.git", true, "work", "octo/repo"},
           {"ssh://work/octo/repo.git/", true, "work", "octo/repo"},
           {"ssh://git@work", false, "", ""},
           {"git@work:octo/repo/extra.git", false, "", ""},
           {"git@work:-octo/repo", false, "", ""},
           {"git@work:octo/my repo", false, "", ""},
           {"https://github.com/octo/repo.git", false, "", ""},
           {"file:///srv/octo/repo", false, "", ""},
           {"/srv/octo/repo", false, "", ""},
           {"git@:octo/repo", false, "", ""},
           {"C:/octo/repo", true, "C", "octo/repo"},  // a Windows path reads as host "C"
       }) {
    SSHRemote r = parse_ssh_remote(c.url);
    EXPECT_EQ(r.ok, c.ok) << c.url;
    EXPECT_EQ(r.host, c.host) << c.url;
    EXPECT_EQ(r.full_name, c.name) << c.url;
  }
}

class SSHReposTest : public testing::Env {
 protected:
  // A local repository whose .git/config holds the given lines.
  std::string Clone(const std::string& name, const std::string& config) {
    std::string d = dir() + "/repos/" + name;
    // EXPECT is used because gtest's fatal ASSERT macros need a function returning void, and this
    // one returns the path.
    EXPECT_TRUE(base::fs::MkdirAll(d + "/.git"));
    EXPECT_TRUE(base::fs::WriteFile(d + "/.git/config", config));
    return d;
  }
};

// A submodule's url counts like a remote's, and neither the key's case nor its spacing matters:
// "URL=..." is found as well as "url = ...". Results follow the order of the file.
TEST_F(SSHReposTest, RemoteURLsOfEverySection) {
  std::string d = Clone("a",
                        "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = git@work:o/a.git\n"
                        "\tfetch = +refs/heads/*:refs/remotes/origin/*\n"
                        "[submodule \"lib\"]\n  URL=https://github.com/o/lib\n");
  EXPECT_EQ(remote_urls(d),
            (std::vector<std::string>{"git@work:o/a.git", "https://github.com/o/lib"}));
  EXPECT_TRUE(remote_urls(dir() + "/nothing").empty());
  std::string f = dir() + "/repos/wt";
  ASSERT_TRUE(base::fs::MkdirAll(f));
  // Here .git is a file, as in a linked worktree, so no config can exist beneath it and the list
  // comes back empty.
  ASSERT_TRUE(base::fs::WriteFile(f + "/.git", "gitdir: /elsewhere\n"));
  EXPECT_TRUE(remote_urls(f).empty());
}

TEST_F(SSHReposTest, LocalClonesThroughAliasesAndHttps) {
  // The alias decides by its HostName: work leads to github.com, while C leads to gitlab.com,
  // which drops "C:/octo/win" even though it parses as a remote.
  SSHConfig("Host work\n  HostName github.com\nHost C\n  HostName gitlab.com\n");
  std::vector<std::string> dirs = {
      Clone("one", "[remote \"origin\"]\n url = git@WORK:Octo/One.git\n"),
      Clone("one-again", "[remote \"origin\"]\n url = https://github.com/octo/one.git\n"),
      Clone("two",
            "[remote \"origin\"]\n url = https://github.com/octo/two/\n"
            "[remote \"up\"]\n url = https://user@github.com/octo/three\n"),
      Clone("win", "[remote \"origin\"]\n url = C:/octo/win\n"),
      Clone("other", "[remote \"origin\"]\n url = git@gitlab.com:octo/other.git\n"),
      Clone("plain", "[remote \"origin\"]\n url = git@github.com:octo/plain\n"),
  };
  auto got = LocalClones(dirs);
  // Both dirs[0] and dirs[1] name octo/one and the earlier wins, under a lower-case key. The
  // second remote of dirs[2], octo/three, is not in the result.
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"octo/one", dirs[0]}, {"octo/two", dirs[2]}, {"octo/plain", dirs[5]}}));

  // Without a home only HTTPS remotes count.
  ::unsetenv("HOME");
  // octo/one now falls to dirs[1], its HTTPS clone, and octo/plain drops out although its SSH URL
  // names github.com directly.
  got = LocalClones(dirs);
  EXPECT_EQ(got,
            (std::map<std::string, std::string>{{"octo/one", dirs[1]}, {"octo/two", dirs[2]}}));
}

// Archived and private are fixed at true and there is no permissions member. The listing must
// carry archived over but report Private false and Push true.
std::string PubRepo(const std::string& full, bool fork) {
  return R"({"full_name":")" + full +
         R"(","name":"x","default_branch":"trunk","clone_url":"https://github.com/)" + full +
         R"(.git","html_url":"https://github.com/)" + full + R"(","fork":)" +
         (fork ? "true" : "false") + R"(,"archived":true,"private":true,"owner":{"login":"octo"}})";
}

// octo/local is both cloned and in the public answer, so it must appear once, taken from the
// clone.
TEST_F(SSHReposTest, LocalClonesFirstThenPublicOnce) {
  ApiServer api;
  api.On("/users/octo/repos",
         ApiServer::Answer{
             200, "[" + PubRepo("octo/local", false) + "," + PubRepo("octo/pub", true) + "]", {}});
  // Of these, just the first goes through the account's alias, work. The personal alias and the
  // HTTPS remote must stay out of the listing.
  std::vector<std::string> dirs = {
      Clone("l", "[remote \"origin\"]\n url = git@work:Octo/Local.git\n"),
      Clone("p", "[remote \"origin\"]\n url = git@personal:octo/elsewhere.git\n"),
      Clone("h", "[remote \"origin\"]\n url = https://github.com/octo/https-only\n"),
  };
  Account acct{"octo", "SSH (work)", "", "work"};
  github::Client client = github::New("", api.Base());
  remediate::Context ctx;
  SSHListing got = SSHRepos(ctx, client, dirs, acct);
  ASSERT_EQ(got.Repos.size(), 2u);
  const github::Repo& local = got.Repos[0];
  // The record keeps the spelling of the remote URL, while its key in Origin is the lower-case
  // "octo/local".
  EXPECT_EQ(local.FullName, "Octo/Local");
  EXPECT_EQ(local.Owner, "Octo");
  EXPECT_EQ(local.Name, "Local");
  EXPECT_EQ(local.CloneURL, "git@work:Octo/Local.git");
  EXPECT_TRUE(local.Push);
  EXPECT_EQ(local.DefaultBranch, "");
  const github::Repo& pub = got.Repos[1];
  EXPECT_EQ(pub.FullName, "octo/pub");
  // The answer's HTTPS clone_url is replaced by one through the alias.
  EXPECT_EQ(pub.CloneURL, "git@work:octo/pub.git");
  EXPECT_EQ(pub.DefaultBranch, "trunk");
  EXPECT_EQ(pub.HTMLURL, "https://github.com/octo/pub");
  EXPECT_TRUE(pub.Fork);
  EXPECT_TRUE(pub.Archived);
  EXPECT_FALSE(pub.Private);
  EXPECT_TRUE(pub.Push);
  EXPECT_EQ(got.Origin, (std::map<std::string, std::string>{{"octo/local", "local clone"},
                                                            {"octo/pub", "public"}}));
  ASSERT_EQ(api.Requests().size(), 1u);
  EXPECT_FALSE(api.Requests()[0].Has("Authorization"));
}

TEST_F(SSHReposTest, RateLimitedListingStillGivesLocalClonesAtOnce) {
  ApiServer api;
  // A reset 600 seconds ahead is one the client would otherwise wait for, so the 10 second bound
  // below shows that this listing skips the pause.
  std::string reset = std::to_string(base::timefmt::Unix(base::timefmt::Now()) + 600);
  api.On(
      "/users/octo/repos",
      ApiServer::Answer{403, "", {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", reset}}});
  std::vector<std::string> dirs = {Clone("l", "[remote \"o\"]\n url = git@work:octo/a\n")};
  github::Client client = github::New("", api.Base());
  remediate::Context ctx;
  auto start = std::chrono::steady_clock::now();
  SSHListing got = SSHRepos(ctx, client, dirs, {"octo", "SSH (work)", "", "work"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_EQ(got.Repos.size(), 1u);
  EXPECT_EQ(got.Repos[0].FullName, "octo/a");
}

TEST(SSHRepo, Record) {
  // Built from the name and alias alone: what the API would have to supply stays empty or false,
  // while Push is set.
  github::Repo r = SSHRepo({"octo", "SSH (gh-work)", "", "gh-work"}, "org/tool");
  EXPECT_EQ(r, (github::Repo{.FullName = "org/tool",
                             .Owner = "org",
                             .Name = "tool",
                             .DefaultBranch = "",
                             .CloneURL = "git@gh-work:org/tool.git",
                             .HTMLURL = "",
                             .Private = false,
                             .Fork = false,
                             .Archived = false,
                             .Push = true}));
}

}  // namespace
}  // namespace rookhollow::ghclean
