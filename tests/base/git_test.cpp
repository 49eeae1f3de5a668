#include "base/git.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace rookhollow::base::git {
namespace {

TEST(Git, TransportOfAURL) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"https://github.com/o/r.git", "https"},
      {"HTTPS://github.com/o/r.git", "https"},
      {"ssh://git@github.com/o/r.git", "ssh"},
      {"git@github.com:o/r.git", "ssh"},
      {"file:///srv/r.git", "file"},
      {"/srv/r.git", "file"},
      {"http://127.0.0.1:8080/o/r.git", "http"},
      // Never allowed: plain http, git's own protocol, remote helpers, a relative path.
      {"http://github.com/o/r.git", ""},
      {"git://github.com/o/r.git", ""},
      {"ext::sh -c touch% /tmp/x", ""},
      {"fd::3", ""},
      {"r.git", ""},
      {"./a:b", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Transport(c.url), c.want) << c.url;
}

// A call allows the transports it names and no other; settings that would run a command are
// pinned on the command line, and the repository is given with -C after them.
TEST(Git, CommandPinsSettingsAndTransports) {
  exec::Command none = Command({.args = {"log"}, .repo = "/r"});
  exec::Command https = Command({.args = {"push"}, .dir = "/w", .protocols = "https"});
  auto has = [](const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
  };
  EXPECT_TRUE(has(none.env, "GIT_ALLOW_PROTOCOL="));
  EXPECT_TRUE(has(https.env, "GIT_ALLOW_PROTOCOL=https"));
  for (const auto* c : {&none, &https}) {
    for (const char* s : {"core.fsmonitor=false", "core.hooksPath=/dev/null",
                          "credential.helper=", "protocol.allow=never", "core.sshCommand=ssh",
                          "diff.submodule=short", "gc.auto=0", "maintenance.auto=false"}) {
      EXPECT_TRUE(has(c->args, s)) << s;
    }
    // Bounded memory, with pack windows that fit it; a transport call (which may start the
    // askpass helper) is not bound.
    EXPECT_EQ(c->address_space, c == &none ? kAddressSpace : 0u);
    EXPECT_TRUE(has(c->args, "core.packedGitLimit=256m"));
    EXPECT_TRUE(has(c->env, "GIT_NO_LAZY_FETCH=1"));
    EXPECT_TRUE(has(c->env, "GIT_NO_REPLACE_OBJECTS=1"));
    EXPECT_TRUE(has(c->unset_env, "GIT_CONFIG_PARAMETERS"));
    EXPECT_TRUE(has(c->unset_env, "GIT_DIR"));
    EXPECT_TRUE(has(c->unset_env, "GIT_EXEC_PATH"));
  }
  EXPECT_TRUE(has(https.args, "remote.origin.receivepack=git-receive-pack"));
  EXPECT_FALSE(has(none.args, "remote.origin.receivepack=git-receive-pack"));
  ASSERT_GE(none.args.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(none.args.end() - 3, none.args.end()),
            (std::vector<std::string>{"-C", "/r", "log"}));
  EXPECT_EQ(none.dir, "");
  EXPECT_EQ(https.dir, "/w");
  EXPECT_EQ(Command({.args = {"config"}}).dir, "/");
  // A hook keeps the repository git handed it.
  EXPECT_FALSE(has(Command({.args = {"diff"}, .repo = "/r", .hook = true}).unset_env, "GIT_DIR"));
}

}  // namespace
}  // namespace rookhollow::base::git
