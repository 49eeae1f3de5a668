// A temp home, install and data directory, a fake runner and process table, and a controlled
// environment for the service manager.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/fs.h"
#include "service/service.h"
#include "support/fake_host.h"
#include "support/fake_runner.h"

namespace rookhollow::testing {

// Sets or unsets environment variables and puts the old values back.
class EnvGuard {
 public:
  // Puts each saved variable back in the state it had before the first change: a variable that had
  // a value gets that text again, and one that did not exist is removed rather than set to an
  // empty string.
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }
  void Set(const std::string& k, const std::string& v) {
    save(k);
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  void Unset(const std::string& k) {
    save(k);
    ::unsetenv(k.c_str());
  }

 private:
  void save(const std::string& k) {
    // Only the first change of a name is recorded. SetUp sets PATH and some tests set it again;
    // without this return the second save would store the test value, and the old PATH would be
    // lost.
    if (saved_.contains(k)) return;
    // The text is copied into a string here because a later setenv or unsetenv may invalidate the
    // pointer that getenv returns.
    const char* v = std::getenv(k.c_str());
    saved_[k] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

struct Started {
  std::string program;
  std::vector<std::string> args;
  bool reap = false;
};

class ServiceTest : public ::testing::Test {
 protected:
  // Creates home, root and src, but only names data and install, so a test can check that an
  // install makes them and that a preview does not.
  void SetUp() override {
    home = tmp.path() + "/home";
    data = tmp.path() + "/data";
    install = tmp.path() + "/install";
    root = tmp.path() + "/root";
    ASSERT_TRUE(base::fs::MkdirAll(home, 0700));
    ASSERT_TRUE(base::fs::MkdirAll(root, 0755));
    ASSERT_TRUE(base::fs::MkdirAll(tmp.path() + "/src", 0755));
    src = tmp.path() + "/src/rookhollow";
    ASSERT_TRUE(base::fs::WriteFile(src, "#!/bin/sh\necho 'Rookhollow 0.5.3'\n", 0755));
    env.Set("ROOKHOLLOW_INSTALL_DIR", install);
    env.Set("PATH", "/usr/bin:/bin");
    env.Set("USER", "alice");
    env.Unset("ROOKHOLLOW_HOME");
    env.Unset("INVOCATION_ID");
    env.Unset("XPC_SERVICE_NAME");
    env.Unset("APPDATA");
    env.Unset("LOCALAPPDATA");
  }

  // The callbacks hold this, so the Manager must not outlive the fixture. They read admin, found
  // and start_error when called, so a test may change those after Make; path_store is copied here
  // and must be set before it.
  service::Manager Make(const std::string& os, bool system = false) {
    service::Manager m;
    m.P.OS = os;
    m.P.Home = home;
    m.P.runner = runner;
    m.P.host = host;
    m.P.root = root;
    // This id appears in the expected commands, such as gui/1000 for launchctl.
    m.P.euid = 1000;
    m.DataDir = data;
    m.Log = data + "/guard.log";
    m.Src = src;
    m.System = system;
    m.IsAdmin = [this] { return admin; };
    m.Find = [this](std::string_view p) { return found.contains(std::string(p)); };
    m.Start = [this](const std::string& p, const std::vector<std::string>& a,
                     bool reap) -> base::Result<int> {
      // Recorded before start_error is looked at, so started counts failed attempts too.
      started.push_back({p, a, reap});
      if (!start_error.empty()) return base::Fail(start_error);
      return 4242;
    };
    m.PathStore = path_store;
    m.StopWait = std::chrono::milliseconds(0);
    return m;
  }

  // A file that cannot be read gives a marker text, so a comparison fails with a readable message
  // instead of dereferencing an error.
  std::string Read(const std::string& p) {
    auto r = base::fs::ReadFile(p);
    return r ? *r : std::string("<missing>");
  }

  base::fs::TempDir tmp{"rh-service-"};
  EnvGuard env;
  std::string home, data, install, root, src;
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<service::UserPathStore> path_store;
  bool admin = false;
  std::set<std::string> found;
  std::vector<Started> started;
  std::string start_error;
};

}  // namespace rookhollow::testing
