// Shared set-up of the C2-block tests: a temp root prefix holding etc/hosts, a fake runner,
// made-up indicators and environment variables restored after each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "iocs/iocs.h"
#include "netblock/netblock.h"
#include "platform/platform.h"
#include "support/dated.h"
#include "support/fake_runner.h"
#include "support/scoped_env.h"
#include "ui/ui.h"

namespace rookhollow::netblock::testing {

using base::filepath::Join;
namespace fs = base::fs;
using rookhollow::testing::FakeRunner;

// Two good addresses (an out-of-range one would be refused as a system copy: BlockableIPs'
// own test shows it is never blocked); host names of every kind the filter must judge.
// Dated today, as a file the vetting takes.
inline const std::string kBlockVersion = rookhollow::testing::TodayVersion(900);
inline const std::string kBlockIndicators = R"({
  "version": ")" + kBlockVersion + R"(",
  "literal_signatures": ["SIGALPHA"],
  "marker_regexes": ["polin[a-z]+rider"],
  "config_files": ["next.config.js"],
  "malicious_ips": ["192.0.2.10", "198.51.100.7"],
  "malicious_hosts": ["c2.example.test", "cdn.example.test/payload.js", "c2.example.test/x",
                      "bad host", "evil.test\n10.0.0.1 bank.test", "#comment"]
})";

inline iocs::IOCsPtr ParseIndicators(std::string_view text) {
  auto r = iocs::Parse(text, "test");
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : nullptr;
}

using ::rookhollow::testing::ScopedEnv;

class NetBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Unset("ROOKHOLLOW_SYSTEM_DIR");
    env_.Unset("ProgramData");
    env_.Unset("ProgramFiles");
    env_.Unset("SystemRoot");
    runner_ = std::make_shared<FakeRunner>();
    info_.OS = "linux";
    info_.runner = runner_;
    info_.root = root_.path();
    info_.euid = 0;
    ASSERT_TRUE(fs::MkdirAll(Join({root_.path(), "etc"})));
    ASSERT_TRUE(fs::WriteFile(hosts(), kHostsText, 0644));
    iocs_ = ParseIndicators(kBlockIndicators);
  }

  // A blocker on the fake runner; `find` says which programs are on the search path.
  NetBlocker Blocker(std::vector<std::string> programs = {"iptables", "nft"}) {
    NetBlocker b{.P = info_, .I = iocs_, .UI = &ui_};
    b.Find = [programs](std::string_view name) -> base::Result<std::string> {
      for (const auto& p : programs) {
        if (p == name) return "/usr/sbin/" + p;
      }
      return base::Fail("not found");
    };
    b.Boot = [this] { return boot_; };
    return b;
  }

  std::string hosts() const { return Join({root_.path(), "etc", "hosts"}); }
  std::string Read(const std::string& path) const {
    auto r = fs::ReadFile(path);
    return r ? *r : "<unreadable>";
  }
  std::string Out() const { return out_.str(); }

  static constexpr std::string_view kHostsText = "127.0.0.1 localhost\n::1 localhost\n";

  ScopedEnv env_;
  fs::TempDir root_{"rh-netblock-"};
  std::shared_ptr<FakeRunner> runner_;
  platform::Info info_;
  iocs::IOCsPtr iocs_;
  int64_t boot_ = 1700000000;
  std::ostringstream out_;
  ui::UI ui_ = ui::New(true, false, ui::Output{&out_, false});
};

}  // namespace rookhollow::netblock::testing
