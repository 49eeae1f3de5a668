#include "base/git.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/exec.h"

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

// A plain-http remote is this machine: git reaches it directly, never through the proxy of the
// environment, which would read the credential the askpass helper hands git.
TEST(Git, PlainHttpToThisMachineBypassesTheProxy) {
  std::atomic<int> proxied = 0;
  httplib::Server proxy;
  proxy.Get(".*", [&](const httplib::Request&, httplib::Response& rs) {
    ++proxied;
    rs.status = 404;
  });
  const int port = proxy.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serve([&] { proxy.listen_after_bind(); });
  for (int i = 0; i < 500 && !proxy.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(port);
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY"}) {
    ::setenv(name, proxy_url.c_str(), 1);
  }
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");

  // Port 9 on 127.0.0.2: nothing answers, so the call fails, but never by way of the proxy.
  exec::Command cmd =
      Command({.args = {"ls-remote", "http://127.0.0.2:9/o/r.git"}, .protocols = "http"});
  cmd.timeout = std::chrono::seconds(20);
  exec::Output out = exec::Run(cmd);
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY"}) ::unsetenv(name);
  proxy.stop();
  serve.join();
  EXPECT_NE(out.code, 0);
  EXPECT_EQ(proxied.load(), 0) << out.err;
}

}  // namespace
}  // namespace rookhollow::base::git
