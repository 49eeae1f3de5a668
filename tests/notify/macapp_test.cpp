#include "notify/macapp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "support/fake_runner.h"

namespace rookhollow::notify {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = base::fs;
using testing::FakeRunner;

// The text of the first AppleScript string literal after `marker`, unescaped.
std::string Literal(const std::string& script, const std::string& marker) {
  auto at = script.find(marker);
  if (at == std::string::npos) return "<no " + marker + ">";
  std::string out;
  for (size_t i = at + marker.size(); i < script.size(); ++i) {
    if (script[i] == '\\' && i + 1 < script.size()) {
      out.push_back(script[++i]);
    } else if (script[i] == '"') {
      return out;
    } else {
      out.push_back(script[i]);
    }
  }
  return "<unterminated>";
}

TEST(MacScriptTest, ProgramPathIsShellQuotedThenEscapedForAppleScript) {
  const std::string oneil = "/Users/o'neil/bin/rookhollow";
  std::string n = NotifierScript(oneil);
  std::string l = LauncherScript(oneil);
  EXPECT_EQ(Literal(n, "do shell script \""),
            "'/Users/o'\\''neil/bin/rookhollow' alerts --gui >/dev/null 2>&1 &");
  EXPECT_EQ(Literal(l, "do script \""), "exec '/Users/o'\\''neil/bin/rookhollow' ui --pause");
  // In the script source the backslash of '\'' is itself escaped.
  EXPECT_THAT(n, HasSubstr("'/Users/o'\\\\''neil/bin/rookhollow'"));

  // Quotes and backslashes cannot end the AppleScript string.
  const std::string odd = "/tmp/a\"b\\c/rookhollow";
  EXPECT_EQ(Literal(NotifierScript(odd), "do shell script \""),
            "'/tmp/a\"b\\c/rookhollow' alerts --gui >/dev/null 2>&1 &");
  EXPECT_EQ(Literal(LauncherScript(odd), "do script \""),
            "exec '/tmp/a\"b\\c/rookhollow' ui --pause");
  EXPECT_THAT(NotifierScript(odd), HasSubstr("'/tmp/a\\\"b\\\\c/rookhollow'"));
}

TEST(MacScriptTest, ScriptShapes) {
  std::string n = NotifierScript("/p/rookhollow");
  for (const char* part :
       {"on run argv\n", "on reopen\n\topenAlerts()\nend reopen\n",
        "display notification (item 3 of argv) with title (item 1 of argv) "
        "subtitle (item 2 of argv)",
        "display notification (item 2 of argv) with title (item 1 of argv)", "on openAlerts()\n"}) {
    EXPECT_THAT(n, HasSubstr(part));
  }
  std::string l = LauncherScript("/p/rookhollow");
  EXPECT_THAT(l, HasSubstr("tell application \"Terminal\"\n\t\tactivate\n\t\tdo script "));
}

TEST(MacScriptTest, MacArgsSplitsTheBody) {
  EXPECT_EQ(MacArgs(" one \n two\nthree \n"),
            std::make_pair(std::string("one"), std::string("two\nthree")));
  EXPECT_EQ(MacArgs("  single  "), std::make_pair(std::string("single"), std::string()));
  EXPECT_EQ(MacArgs(""), std::make_pair(std::string(), std::string()));
}

class MacAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    info_.OS = "darwin";
    info_.Home = home_.path();
    info_.runner = runner_;
    install_ = home_.path() + "/Library/Application Support/Rookhollow";
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

  // Stub tools on PATH, so that the look-ups succeed; the runs go to the fake runner.
  void ToolsOnPath() {
    for (const char* tool : {"osacompile", "plutil"}) {
      ASSERT_TRUE(fs::WriteFile(bin_.path() + "/" + tool, "#!/bin/sh\nexit 0\n", 0755));
    }
    setenv("PATH", bin_.path().c_str(), 1);
  }

  fs::TempDir home_, bin_;
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  platform::Info info_;
  std::string install_, old_path_;
};

TEST_F(MacAppTest, DryRunsAndOtherSystems) {
  std::string app = MacAppPath(install_);
  std::string launcher = MacLauncherPath(home_.path());
  EXPECT_EQ(app, install_ + "/Rookhollow Notifier.app");
  EXPECT_EQ(launcher, home_.path() + "/Applications/Rookhollow.app");
  for (const char* os : {"linux", "windows", "darwin"}) {
    info_.OS = os;
    EXPECT_EQ(InstallMacNotifier(info_, install_, "/p/rookhollow", true).value(),
              "would build " + app + " (osacompile) with bundle id com.rookhollow.notifier");
    EXPECT_EQ(InstallMacLauncher(info_, home_.path(), "/p/rookhollow", true).value(),
              "would build " + launcher + " (opens `rookhollow ui` in Terminal)");
  }
  for (const char* os : {"linux", "windows"}) {
    info_.OS = os;
    EXPECT_EQ(InstallMacNotifier(info_, install_, "/p/rookhollow", false).error().message,
              "macOS only");
    EXPECT_EQ(InstallMacLauncher(info_, home_.path(), "/p/rookhollow", false).error().message,
              "macOS only");
  }
  EXPECT_TRUE(runner_->Calls().empty());
  EXPECT_FALSE(fs::Exists(install_));
}

TEST_F(MacAppTest, MissingToolsWriteNothing) {
  setenv("PATH", bin_.path().c_str(), 1);
  auto r = InstallMacNotifier(info_, install_, "/p/rookhollow", false);
  EXPECT_EQ(r.error().message, "osacompile not found");
  ASSERT_TRUE(fs::WriteFile(bin_.path() + "/osacompile", "#!/bin/sh\n", 0755));
  r = InstallMacNotifier(info_, install_, "/p/rookhollow", false);
  EXPECT_EQ(r.error().message, "plutil not found");
  EXPECT_FALSE(fs::Exists(install_));
  EXPECT_TRUE(runner_->Calls().empty());
}

TEST_F(MacAppTest, BuildsTheNotifier) {
  ToolsOnPath();
  std::string app = MacAppPath(install_);
  std::string script_path = install_ + "/.rookhollow-applet.applescript";
  std::string compiled;
  ASSERT_TRUE(fs::MkdirAll(app + "/old-contents"));
  runner_->On("osacompile", {}, [&](const base::exec::Command& c) {
    compiled = fs::ReadFile(script_path).value_or("<missing>");
    EXPECT_FALSE(fs::Exists(app));  // the old applet is gone before compiling
    EXPECT_TRUE(fs::MkdirAll(c.args[1] + "/Contents"));
    return FakeRunner::Ok();
  });
  runner_->On("plutil", {}, FakeRunner::Ok());
  runner_->On("codesign", {}, FakeRunner::Exit(1, "", "no identity"));

  auto r = InstallMacNotifier(info_, install_, "/Users/o'neil/bin/rookhollow", false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "built " + app);
  EXPECT_EQ(compiled, NotifierScript("/Users/o'neil/bin/rookhollow"));
  EXPECT_FALSE(fs::Exists(script_path));
  std::string plist = app + "/Contents/Info.plist";
  EXPECT_THAT(
      runner_->CallLines(),
      ElementsAre("osacompile -o " + app + " " + script_path,
                  "plutil -replace CFBundleIdentifier -string com.rookhollow.notifier " + plist,
                  "plutil -replace CFBundleName -string Rookhollow " + plist,
                  "plutil -replace CFBundleDisplayName -string Rookhollow " + plist,
                  "plutil -replace LSUIElement -bool true " + plist,
                  "codesign -s - -f --deep " + app));
  auto calls = runner_->Calls();
  EXPECT_EQ(calls[0].timeout, std::chrono::seconds(60));
  EXPECT_EQ(calls[1].timeout, std::chrono::seconds(20));
  EXPECT_EQ(calls[5].timeout, std::chrono::seconds(60));

  RemoveMacNotifier(install_);
  EXPECT_FALSE(fs::Exists(app));
}

TEST_F(MacAppTest, ToolFailuresAreReportedAndLeaveNoScript) {
  ToolsOnPath();
  std::string script_path = install_ + "/.rookhollow-applet.applescript";
  runner_->On("osacompile", {}, FakeRunner::Exit(1, "", "  syntax error: bad \n"));
  auto r = InstallMacNotifier(info_, install_, "/p/rookhollow", false);
  EXPECT_EQ(r.error().message, "osacompile failed: syntax error: bad");
  EXPECT_FALSE(fs::Exists(script_path));
  auto st = fs::Stat(install_);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode & 0777, 0755u);
  EXPECT_EQ(runner_->Calls().size(), 1u);

  runner_->On("osacompile", {}, FakeRunner::Ok());
  runner_->On("plutil", {}, FakeRunner::Exit(1, "", "Info.plist: no such file\n"));
  r = InstallMacLauncher(info_, home_.path(), "/p/rookhollow", false);
  EXPECT_EQ(r.error().message, "plutil failed: Info.plist: no such file");
  EXPECT_FALSE(fs::Exists(home_.path() + "/Applications/.rookhollow-applet.applescript"));
}

TEST_F(MacAppTest, LauncherNeverReplacesTheUsersApplication) {
  ToolsOnPath();
  std::string app = MacLauncherPath(home_.path());
  ASSERT_TRUE(fs::MkdirAll(app + "/Contents"));
  ASSERT_TRUE(fs::WriteFile(app + "/Contents/Info.plist", "<plist>com.example.mine</plist>"));

  auto r = InstallMacLauncher(info_, home_.path(), "/p/rookhollow", false);
  EXPECT_EQ(r.error().message, app + " exists and is not Rookhollow's");
  RemoveMacLauncher(home_.path());
  EXPECT_TRUE(fs::Exists(app + "/Contents/Info.plist"));
  EXPECT_TRUE(runner_->Calls().empty());

  // Ours is rebuilt and removed.
  ASSERT_TRUE(
      fs::WriteFile(app + "/Contents/Info.plist", "<string>com.rookhollow.launcher</string>"));
  std::string compiled;
  runner_->On("osacompile", {}, [&](const base::exec::Command& c) {
    compiled = fs::ReadFile(c.args[2]).value_or("");
    (void)fs::MkdirAll(app + "/Contents");
    (void)fs::WriteFile(app + "/Contents/Info.plist", "com.rookhollow.launcher");
    return FakeRunner::Ok();
  });
  runner_->On("plutil", {}, FakeRunner::Ok());
  r = InstallMacLauncher(info_, home_.path(), "/p/rookhollow", false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "built " + app);
  EXPECT_EQ(compiled, LauncherScript("/p/rookhollow"));
  int plutil_calls = 0;
  for (const auto& c : runner_->Calls()) plutil_calls += c.name == "plutil";
  EXPECT_EQ(plutil_calls, 3);
  RemoveMacLauncher(home_.path());
  EXPECT_FALSE(fs::Exists(app));
}

}  // namespace
}  // namespace rookhollow::notify
