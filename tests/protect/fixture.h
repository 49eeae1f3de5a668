// Shared set-up of the protector tests: a temp data directory, a temp scanned root, a fake
// command runner, a fake process table and made-up indicators.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/json.h"
#include "iocs/iocs.h"
#include "platform/platform.h"
#include "protect/protect.h"
#include "support/fake_host.h"
#include "support/fake_runner.h"

namespace rookhollow::protect::testing {

using base::filepath::Join;
namespace fs = base::fs;

// Made-up indicators: one literal signature and one marker expression.
inline constexpr std::string_view kIndicators = R"({
  "version": "2025.1.1.1",
  "literal_signatures": ["SIGALPHA"],
  "marker_regexes": ["polin[a-z]+rider"],
  "config_files": ["next.config.js"]
})";

// A trailing single-line payload after good code.
inline constexpr std::string_view kGood = "module.exports = {a: 1};\n";
inline constexpr std::string_view kPayload = "global.x=1;SIGALPHA(atob('aGk='));\n";

class ProtectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing here may reach the real home folder.
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home_.path().c_str(), 1);
    auto parsed = iocs::Parse(kIndicators, "test");
    ASSERT_TRUE(parsed) << parsed.error().message;
    iocs_ = *parsed;
    runner_ = std::make_shared<rookhollow::testing::FakeRunner>();
    host_ = std::make_shared<rookhollow::testing::FakeHost>();
    info_.OS = "linux";
    info_.runner = runner_;
    info_.host = host_;
    info_.root = home_.path();  // fixed system paths under the temp home
    info_.euid = 501;
    root_ = Join({root_dir_.path(), "project"});
    ASSERT_TRUE(fs::MkdirAll(root_));
  }
  void TearDown() override {
    if (old_home_.empty()) {
      ::unsetenv("HOME");
    } else {
      ::setenv("HOME", old_home_.c_str(), 1);
    }
  }

  ProtectorPtr Make(bool dry_run = false) {
    auto p = New(info_, iocs_, data_.path(), nullptr, dry_run);
    p->Roots = {root_};
    return p;
  }

  // Writes a file under the root (parents created) and returns its path.
  std::string Put(const std::string& rel, std::string_view data, mode_t mode = 0644) {
    std::string p = Join({root_, rel});
    EXPECT_TRUE(fs::MkdirAll(base::filepath::Dir(p), 0755));
    EXPECT_TRUE(fs::WriteFile(p, data, mode));
    return p;
  }

 public:
  static std::string Read(const std::string& p) {
    auto r = fs::ReadFile(p);
    return r ? *r : "<missing>";
  }

  // Every entry below `dir` as "relpath" -> kind, mode and content (link target for links).
  static std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> out;
    Walk(dir, "", out);
    return out;
  }

 protected:
  std::vector<base::json::Json> HistoryLines() const {
    std::vector<base::json::Json> out;
    auto text = fs::ReadFile(Join({data_.path(), "quarantine", "index.jsonl"}));
    if (!text) return out;
    fs::ForEachLine(*text, 1 << 22, [&](std::string_view line) {
      auto j = base::json::Parse(line);
      EXPECT_TRUE(j) << line;
      if (j) out.push_back(*j);
      return true;
    });
    return out;
  }

  fs::TempDir home_{"rh-protect-home-"};
  fs::TempDir data_{"rh-protect-data-"};
  fs::TempDir root_dir_{"rh-protect-root-"};
  std::string root_;
  std::string old_home_;
  iocs::IOCsPtr iocs_;
  std::shared_ptr<rookhollow::testing::FakeRunner> runner_;
  std::shared_ptr<rookhollow::testing::FakeHost> host_;
  platform::Info info_;

 private:
  static void Walk(const std::string& dir, const std::string& rel,
                   std::map<std::string, std::string>& out) {
    auto entries = fs::ReadDir(dir);
    if (!entries) return;
    for (const auto& e : *entries) {
      const std::string p = Join({dir, e.name});
      const std::string r = rel.empty() ? e.name : rel + "/" + e.name;
      auto info = fs::Lstat(p);
      if (!info) continue;
      std::string mode = std::to_string(info->mode & 07777);
      if (info->is_symlink()) {
        out[r] = "link " + fs::ReadLink(p).value_or("?");
      } else if (info->is_dir()) {
        out[r] = "dir " + mode;
        Walk(p, r, out);
      } else {
        out[r] = "file " + mode + " " + Read(p);
      }
    }
  }
};

}  // namespace rookhollow::protect::testing
