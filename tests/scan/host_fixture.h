// Shared fixture of the host-check tests: a temp home and system root, a fake runner and Run
// key, made-up indicators, environment variables restored after each test, and a faked Windows
// whose backslash paths are literal names in a temp working directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "iocs/iocs.h"
#include "scan/runkeys.h"
#include "scan/system.h"
#include "support/fake_host.h"
#include "support/fake_runner.h"
#include "ui/ui.h"
#include "support/scoped_env.h"

namespace rookhollow::scan::hosttest {

using findings::Findings;
using findings::Severity;
using rookhollow::testing::FakeRunner;

using ::rookhollow::testing::ScopedEnv;

using RunKeyMap = std::map<std::string, std::string>;

// Made-up indicator values, unlike anything real.
inline constexpr std::string_view kMarker = "zqmark-123-zz";
inline constexpr std::string_view kXor = "ZQXORKEY0001";
inline constexpr std::string_view kTron = "TZqWallet123456";
inline constexpr std::string_view kC2Host = "zq-c2.example.test";

inline iocs::IOCsPtr HostIOCs() {
  base::json::Json j = {
      {"version", "1"},
      {"literal_signatures", {"zq-literal-sig"}},
      {"marker_regexes", {"zqmark-[0-9]{3}-zz"}},
      {"config_files", {"next.config.js"}},
      {"xor_keys", {kXor}},
      {"wallets", {kTron, "0xZqNotTron"}},
      {"malicious_hosts", {kC2Host}},
      {"compromised_npm", {{"zq-evil-pkg", {"1.0.0"}}, {"@zq/scoped", {"*"}}}},
      {"rat_dir_names", {"zq-rat-dir", "zq[x]*dir"}},
      {"rat_files", {"zq-rat.bat"}},
      {"rat_env_keys", {"ZQ_RAT_ENV_A", "ZQ_RAT_ENV_B"}},
      {"rat_service_names", {"zq-rat-svc"}},
      {"shell_regexes", {"q*", "zq-shell-(a|b)\\d+", "zq-second"}},
      {"scheduled_task_keywords", {"zq-cron-kw", "ZQ-Upper-KW"}},
      {"scheduled_task_critical", {"zq-crit"}},
  };
  auto r = iocs::Parse(base::json::Dump(j), "test");
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return r ? *r : nullptr;
}

class HostTest : public ::testing::Test {
 protected:
  HostTest() {
    home_ = base_ + "/home";
    root_ = base_ + "/root";
    EXPECT_TRUE(base::fs::MkdirAll(home_));
    EXPECT_TRUE(base::fs::MkdirAll(base_ + "/emptybin"));
    info_.OS = "linux";
    info_.Home = home_;
    info_.root = root_;
    info_.runner = runner_;
    info_.host = std::make_shared<rookhollow::testing::FakeHost>();
    env_.Set("HOME", home_);
    env_.Set("PATH", base_ + "/emptybin");  // no npm
    for (const char* name :
         {"ROOKHOLLOW_INSTALL_DIR", "NPM_CONFIG_PREFIX", "npm_config_prefix",
          "NPM_CONFIG_USERCONFIG", "npm_config_userconfig", "APPDATA", "LOCALAPPDATA",
          "PROGRAMDATA", "SystemRoot", "ZQ_RAT_ENV_A", "ZQ_RAT_ENV_B"}) {
      env_.Unset(name);
    }
  }
  ~HostTest() override {
    if (!old_cwd_.empty()) {
      EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
    }
  }

  System Sys() { return System{info_, ui_, *iocs_, &run_keys_}; }

  std::string H(std::string_view rel) const { return base::filepath::Join({home_, rel}); }
  std::string R(std::string_view rel) const { return base::filepath::Join({root_, rel}); }

  static std::string Write(const std::string& path, std::string_view data) {
    EXPECT_TRUE(base::fs::MkdirAll(base::filepath::Dir(path)));
    EXPECT_TRUE(base::fs::WriteFile(path, data));
    return path;
  }
  static std::string Mkdir(const std::string& path) {
    EXPECT_TRUE(base::fs::MkdirAll(path));
    return path;
  }
  static std::string Symlink(const std::string& target, const std::string& path) {
    EXPECT_TRUE(base::fs::MkdirAll(base::filepath::Dir(path)));
    EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    return path;
  }

  // Fakes Windows: the process works in a temp folder, home is "home", APPDATA "appdata",
  // LOCALAPPDATA "local" and PROGRAMDATA "pd". A Windows path built from them is one literal
  // name in that folder.
  void UseWindows() {
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    old_cwd_ = buf;
    Mkdir(base_ + "/win");
    ASSERT_EQ(::chdir((base_ + "/win").c_str()), 0);
    info_.OS = "windows";
    info_.Home = "home";
    env_.Set("APPDATA", "appdata");
    env_.Set("LOCALAPPDATA", "local");
    env_.Set("PROGRAMDATA", "pd");
  }
  // A Windows folder: the literal name, so that it can be listed.
  std::string WinDir(const std::string& win) { return Mkdir(base_ + "/win/" + win); }
  // An entry of a Windows folder: inside the listed folder, and under the joined literal name
  // the checks read. No content makes it a folder.
  void WinEntry(const std::string& dir, const std::string& name,
                std::optional<std::string> content) {
    for (const std::string& p :
         {base_ + "/win/" + dir + "/" + name, base_ + "/win/" + dir + "\\" + name}) {
      if (content) {
        Write(p, *content);
      } else {
        Mkdir(p);
      }
    }
  }

  // The title of every finding.
  static std::vector<std::string> Titles(const Findings& list) {
    std::vector<std::string> out;
    for (const auto& f : list) out.push_back(f->Title);
    return out;
  }
  static std::vector<std::string> Paths(const Findings& list) {
    std::vector<std::string> out;
    for (const auto& f : list) out.push_back(f->Path);
    return out;
  }

  ScopedEnv env_;
  base::fs::TempDir tmp_;
  std::string base_ = *base::fs::RealPath(tmp_.path());
  std::string home_, root_, old_cwd_;
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  platform::Info info_;
  std::ostringstream out_;
  ui::UI ui_ = ui::New(false, false, {&out_, false});
  iocs::IOCsPtr iocs_ = HostIOCs();
  MapRunKeys run_keys_{{}};
};

}  // namespace rookhollow::scan::hosttest
