// A private environment for the clean-up tests: temp HOME, a PATH holding only stub programs,
// no tokens, no ssh agent. Restores the process environment afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "base/fs.h"

namespace rookhollow::ghclean::testing {

class Env : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "PATH", "GITHUB_TOKEN", "GH_TOKEN", "GIT_SSH_COMMAND",
                             "SSH_AUTH_SOCK", "STUB_LOG"}) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    home_ = tmp_.path() + "/home";
    bin_ = tmp_.path() + "/bin";
    ASSERT_TRUE(base::fs::MkdirAll(home_ + "/.ssh"));
    ASSERT_TRUE(base::fs::MkdirAll(bin_));
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("PATH", bin_.c_str(), 1);
    ::setenv("STUB_LOG", log().c_str(), 1);
    for (const char* name : {"GITHUB_TOKEN", "GH_TOKEN", "GIT_SSH_COMMAND", "SSH_AUTH_SOCK"}) {
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, v] : saved_) {
      if (v) {
        ::setenv(name.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // A stub program on PATH: a /bin/sh script whose every call is logged as one line of its
  // name and arguments. Only shell built-ins are available to the body.
  void Stub(const std::string& name, const std::string& body) {
    std::string path = bin_ + "/" + name;
    std::string script = "#!/bin/sh\necho \"" + name + " $*\" >> \"$STUB_LOG\"\n" + body + "\n";
    ASSERT_TRUE(base::fs::WriteFile(path, script, 0755));
    ::chmod(path.c_str(), 0755);
  }
  void SSHConfig(const std::string& text) {
    ASSERT_TRUE(base::fs::WriteFile(home_ + "/.ssh/config", text, 0600));
  }
  std::string log() const { return tmp_.path() + "/calls.log"; }
  std::string Calls() const {
    auto got = base::fs::ReadFile(log());
    return got ? *got : std::string();
  }
  const std::string& home() const { return home_; }
  const std::string& dir() const { return tmp_.path(); }

 private:
  base::fs::TempDir tmp_;
  std::string home_;
  std::string bin_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace rookhollow::ghclean::testing
