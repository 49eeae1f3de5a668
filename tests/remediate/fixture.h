// Shared set-up of the clean-up tests: a temp HOME (git reads no real configuration), a temp
// data directory, local bare "remotes" reached as file:// URLs and made-up indicators.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/exec.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/json.h"
#include "iocs/iocs.h"
#include "platform/platform.h"
#include "remediate/remediate.h"
#include "support/fake_runner.h"

namespace rookhollow::remediate::testing {

using base::filepath::Join;
namespace fs = base::fs;

// A trailing single-line payload after good code, which the protector strips.
inline constexpr std::string_view kGood = "module.exports = {a: 1};\n";
inline constexpr std::string_view kPayload = "global.x=1;SIGALPHA(atob('aGk='));\n";

inline iocs::IOCsPtr TestIOCs(std::string version = "2025.1.1.1") {
  base::json::Json j = {
      {"version", version},
      {"literal_signatures", {"SIGALPHA"}},
      {"marker_regexes", {"polin[a-z]+rider"}},
      {"config_files", {"next.config.js"}},
      {"entry_files", {"src/index.js"}},
      {"history_payload_regex", "SIGALPHA"},
  };
  auto r = iocs::Parse(base::json::Dump(j), "test");
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return r ? *r : nullptr;
}

// A HIGH finding the protector does not act on: a long config line hiding code after padding.
inline std::string HiddenAfterPadding() {
  return "ok\n" + std::string(359, 'x') + std::string(40, ' ') + "yy\n";
}

class RemediateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = Join({tmp_.path(), "home"});
    data_ = Join({tmp_.path(), "data"});
    temp_ = Join({tmp_.path(), "tmp"});
    remotes_ = Join({tmp_.path(), "remotes"});
    for (const auto& d : {home_, data_, temp_, remotes_}) ASSERT_TRUE(fs::MkdirAll(d));
    SetEnv("HOME", home_);
    SetEnv("GIT_CONFIG_NOSYSTEM", "1");
    SetEnv("TMPDIR", temp_);
    UnsetEnv("GIT_CONFIG_GLOBAL");
    UnsetEnv("ROOKHOLLOW_GIT_TOKEN");
    ASSERT_TRUE(fs::WriteFile(Join({home_, ".gitconfig"}),
                              "[user]\n\tname = Tester\n\temail = tester@example.test\n"
                              "[init]\n\tdefaultBranch = main\n"));
    info_.OS = "linux";
    info_.runner = std::make_shared<rookhollow::testing::FakeRunner>();
    info_.root = home_;
    iocs_ = TestIOCs();
  }
  void TearDown() override {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

  void Save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  void SetEnv(const std::string& name, const std::string& value) {
    Save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void UnsetEnv(const std::string& name) {
    Save(name);
    ::unsetenv(name.c_str());
  }

  // Runs the real git in `dir`; fails the test when it fails.
  std::string Git(const std::string& dir, std::vector<std::string> args) {
    base::exec::Command c;
    c.name = "git";
    c.args = std::move(args);
    c.dir = dir;
    c.timeout = std::chrono::seconds(60);
    auto out = base::exec::Run(c);
    EXPECT_TRUE(out.ok()) << base::strings::Join(c.args, " ") << ": " << out.err;
    return out.out;
  }

  // A bare remote with a source clone beside it; returns its file:// URL.
  std::string MakeRemote(const std::string& name) {
    const std::string bare = Join({remotes_, name + ".git"});
    const std::string src = Join({tmp_.path(), "src", name});
    EXPECT_TRUE(fs::MkdirAll(src));
    Git(remotes_, {"init", "--quiet", "--bare", bare});
    Git(src, {"init", "--quiet"});
    Git(src, {"remote", "add", "origin", bare});
    return "file://" + bare;
  }
  std::string Bare(const std::string& name) { return Join({remotes_, name + ".git"}); }
  std::string Src(const std::string& name) { return Join({tmp_.path(), "src", name}); }

  // Commits `files` (path -> content) on `branch` (made from `from` when new) and pushes it.
  std::string Commit(const std::string& name, const std::string& branch,
                     const std::map<std::string, std::string>& files,
                     const std::string& from = "") {
    const std::string src = Src(name);
    if (!from.empty()) {
      Git(src, {"checkout", "--quiet", "-B", branch, from});
    } else {
      Git(src, {"checkout", "--quiet", "-B", branch});
    }
    for (const auto& [path, content] : files) {
      const std::string p = Join({src, path});
      EXPECT_TRUE(fs::MkdirAll(base::filepath::Dir(p)));
      EXPECT_TRUE(fs::WriteFile(p, content, 0644));
    }
    Git(src, {"add", "-A"});
    Git(src, {"commit", "--quiet", "-m", "update " + branch});
    Git(src, {"push", "--quiet", "--force", "origin", branch});
    return std::string(base::strings::TrimSpace(Git(src, {"rev-parse", "HEAD"})));
  }
  std::string Tip(const std::string& name, const std::string& branch) {
    return std::string(
        base::strings::TrimSpace(Git(Bare(name), {"rev-parse", "refs/heads/" + branch})));
  }

  struct Seen {
    std::vector<std::string> logs;
    std::vector<std::pair<std::string, Branch>> branches;
  };
  Options Opts(Seen& seen, bool apply, StatePtr state = nullptr) {
    Options o;
    o.Apply = apply;
    o.Version = "0.5.3";
    o.Host = "api.github.com";
    o.State = std::move(state);
    o.Log = [&seen](const std::string& l) { seen.logs.push_back(l); };
    o.OnBranch = [&seen](const std::string& r, const Branch& b) {
      seen.branches.emplace_back(r, b);
    };
    return o;
  }
  Remediator Fixer(Options o) { return New(info_, iocs_, data_, std::move(o)); }

  fs::TempDir tmp_{"rh-remediate-"};
  std::string home_, data_, temp_, remotes_;
  platform::Info info_;
  iocs::IOCsPtr iocs_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace rookhollow::remediate::testing
