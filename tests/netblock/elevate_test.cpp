// Elevation: the candidate lines per OS, the quoting, and running candidates through the fake
// runner, through the real runner with stub sudo and pkexec scripts, and attached.
#include "netblock/elevate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "base/fs.h"
#include "netblock/netblock_fixture.h"
#include "support/fake_runner.h"

namespace rookhollow::netblock::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Lines = std::vector<std::vector<std::string>>;

const std::string kProg = "/opt/rh/rookhollow";
const std::string kPrompt(kSudoPrompt);

// Stands in for the PATH search and finds just the given names. The list is copied into the
// returned function, so it may outlive the caller's argument.
LookPathFunc Programs(std::vector<std::string> names) {
  return [names](std::string_view name) -> base::Result<std::string> {
    for (const auto& n : names) {
      if (n == name) return "/usr/bin/" + n;
    }
    return base::Fail("not found");
  };
}

// A variable that is not in the map reads as an empty string, so unset and empty look the same to
// the code under test.
GetenvFunc Env(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

// The runner is left unset. Tests that pass this on without setting one start real programs from
// PATH, which is why the fixture below replaces PATH.
platform::Info OS(std::string os) {
  platform::Info i;
  i.OS = std::move(os);
  return i;
}

TEST(ElevateCommand, LinuxOrder) {
  const std::vector<std::string> args = {"protect", "--install"};
  const std::vector<std::string> pkexec = {"pkexec", kProg, "protect", "--install"};
  const std::vector<std::string> sudo_n = {"sudo", "-n", kProg, "protect", "--install"};
  const std::vector<std::string> sudo_p = {"sudo", "-p", kPrompt, kProg, "protect", "--install"};
  const auto both = Programs({"pkexec", "sudo"});
  const auto display = Env({{"DISPLAY", ":0"}});
  const auto wayland = Env({{"WAYLAND_DISPLAY", "wayland-0"}});
  // DISPLAY is present but empty here, and that has to count as no display.
  const auto none = Env({{"DISPLAY", ""}});
  struct Case {
    const char* name;
    bool gui;
    LookPathFunc look;
    GetenvFunc env;
    bool tty;
    Lines want;
  };
  // Three conditions decide the list: pkexec needs a display, "sudo -n" only needs sudo, and "sudo
  // -p" also needs a terminal to ask on. The gui flag only moves pkexec to the front or the back.
  // With gui off, a display and no terminal, that leaves "sudo -n" and then pkexec.
  const std::vector<Case> cases = {
      {"gui first", true, both, display, true, {pkexec, sudo_n, sudo_p}},
      {"gui last", false, both, wayland, true, {sudo_n, sudo_p, pkexec}},
      {"no terminal", false, both, display, false, {sudo_n, pkexec}},
      {"no display", true, both, none, true, {sudo_n, sudo_p}},
      {"pkexec without display", true, Programs({"pkexec"}), none, true, {}},
      {"nothing", false, Programs({}), display, true, {}},
      {"sudo only", true, Programs({"sudo"}), display, false, {sudo_n}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ElevateCommand(OS("linux"), kProg, args, c.gui, c.look, c.env, c.tty), c.want)
        << c.name;
  }
}

// Two layers of quoting are at work. The path is first put in single quotes for the shell, then
// the whole command is escaped for the AppleScript string, so rh"x\y becomes rh\"x\\y; the C++
// literal adds its own backslashes on top. The plain arguments stay unquoted. No program lookup,
// display or terminal is needed for this line.
TEST(ElevateCommand, MacScriptQuotesAndEscapes) {
  auto lines = ElevateCommand(OS("darwin"), "/Applications/Rook Hollow/rh\"x\\y",
                              {"protect", "--install"}, false, Programs({}), Env({}), false);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              ElementsAre("osascript", "-e",
                          "do shell script \"'/Applications/Rook Hollow/rh\\\"x\\\\y' protect "
                          "--install\" with administrator privileges with prompt \"Rookhollow "
                          "needs administrator rights to block the PolinRider command servers "
                          "at the firewall.\""));
}

// PowerShell also takes the curly quotes U+2018, U+2019 and U+201B as single quotes, so inside a
// literal they have to be doubled just like the ASCII one. Left single, any of them would end the
// literal early.
TEST(ElevateCommand, WindowsPowerShellLiterals) {
  auto lines = ElevateCommand(OS("windows"), "C:\\Users\\o'brien\\rookhollow.exe",
                              {"protect", "it's", "\xE2\x80\x98q\xE2\x80\x99", "\xE2\x80\x9B"},
                              true, Programs({}), Env({}), true);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              ElementsAre("powershell", "-NoProfile", "-NonInteractive", "-Command",
                          "Start-Process -FilePath 'C:\\Users\\o''brien\\rookhollow.exe' "
                          "-ArgumentList 'protect','it''s','\xE2\x80\x98\xE2\x80\x98q\xE2\x80\x99"
                          "\xE2\x80\x99','\xE2\x80\x9B\xE2\x80\x9B' -Verb RunAs -Wait"));
}

// Blanks and line feeds at the end go before the last line is picked, but the blank in front of
// "three" stays.
TEST(ElevateQuoting, LastLine) {
  EXPECT_EQ(last_line("  one\ntwo\n three  \n\n"), " three");
  EXPECT_EQ(last_line(""), "");
  EXPECT_EQ(last_line("single"), "single");
}

class ElevateTest : public ::testing::Test {
 protected:
  // CI is often set on build machines and would turn elevation off for every test here. With PATH
  // holding only the temp directory, a real sudo or pkexec cannot be found by name.
  void SetUp() override {
    env_.Unset("CI");
    env_.Unset("ROOKHOLLOW_NO_BLOCK");
    env_.Unset("DISPLAY");
    env_.Unset("WAYLAND_DISPLAY");
    env_.Set("PATH", bin_.path());
  }
  // A stub program on the temp PATH that logs its arguments and exits with `code`.
  void Stub(const std::string& name, int code, const std::string& err = "") {
    const std::string path = bin_.path() + "/" + name;
    // The script uses only what the shell has built in, because PATH leads nowhere else. $0 is the
    // full path of the stub, so the expected logs begin with the bin_ path.
    std::string script = "#!/bin/sh\necho \"$0 $*\" >> " + log() + "\n";
    // err goes between single quotes in the script, so it must not contain one itself.
    if (!err.empty()) script += "printf '%s\\n' '" + err + "' >&2\n";
    script += "exit " + std::to_string(code) + "\n";
    ASSERT_TRUE(fs::WriteFile(path, script, 0755));
  }
  std::string log() const { return bin_.path() + "/calls.log"; }
  // A missing log reads as an empty string, meaning that no stub has run.
  std::string Calls() const { return fs::ReadFile(log()).value_or(""); }

  ScopedEnv env_;
  fs::TempDir bin_{"rh-elevate-bin-"};
};

TEST_F(ElevateTest, DisabledByEnvironmentRunsNothing) {
  auto runner = std::make_shared<FakeRunner>();
  // sudo is set up to succeed, so a run that got past the switch would show in both the result and
  // the recorded calls.
  runner->On("sudo", {}, FakeRunner::Ok());
  platform::Info info = OS("linux");
  info.runner = runner;
  for (const char* var : {"CI", "ROOKHOLLOW_NO_BLOCK"}) {
    for (std::string os : {"linux", "darwin", "windows"}) {
      // The variable lasts for one round only, so each of the two is tested on its own.
      ScopedEnv e;
      e.Set(var, "1");
      info.OS = os;
      EXPECT_TRUE(ElevationDisabled());
      auto r = Elevate(info, kProg, {"protect", "--install"}, false);
      EXPECT_EQ(r.Code, 125);
      EXPECT_EQ(r.Text, "elevation disabled (ROOKHOLLOW_NO_BLOCK or CI set)");
    }
  }
  // Set but empty does not turn elevation off.
  env_.Set("CI", "");
  EXPECT_FALSE(ElevationDisabled());
  EXPECT_TRUE(runner->Calls().empty());
}

// The temp PATH is still empty here, so there is no candidate to run, and the result is 127 with a
// fixed text.
TEST_F(ElevateTest, NoWayToAsk) {
  auto r = Elevate(OS("linux"), kProg, {"protect", "--install"}, true);
  EXPECT_EQ(r.Code, 127);
  EXPECT_EQ(r.Text, "no way to ask for administrator rights here (no pkexec, sudo or terminal)");
}

// The first success ends the run: the log holds the single "sudo -n" call, and Text is just the
// name of the program that worked.
TEST_F(ElevateTest, StubSudoSucceeds) {
  Stub("sudo", 0);
  Stub("pkexec", 0);  // no display: never offered
  auto r = Elevate(OS("linux"), kProg, {"protect", "--block-c2"}, true);
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Text, "sudo");
  EXPECT_EQ(Calls(), bin_.path() + "/sudo -n " + kProg + " protect --block-c2\n");
}

TEST_F(ElevateTest, TwoFailuresNameTheSecond) {
  env_.Set("DISPLAY", ":0");
  Stub("pkexec", 126, "Error executing command as another user: Not authorized");
  Stub("sudo", 1, "sudo: a password is required");
  // The lines are built here and not by Elevate so that the terminal flag can be fixed at false.
  // That keeps "sudo -p" out wherever the test runs and leaves exactly two candidates.
  auto lines = ElevateCommand(
      OS("linux"), kProg, {"protect", "--install"}, true,
      [](std::string_view n) { return base::exec::LookPath(n); },
      [](std::string_view n) {
        // getenv returns null for an unset variable, and a std::string must not be built from
        // null.
        const char* v = std::getenv(std::string(n).c_str());
        return std::string(v ? v : "");
      },
      false);
  auto r = run_candidates(OS("linux"), lines);
  // When every candidate fails, Code is 1 whatever the programs returned; the exit code and the
  // error line in Text belong to the last one tried, so pkexec's 126 does not appear.
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Text, "sudo exited 1: sudo: a password is required");
  EXPECT_EQ(Calls(), bin_.path() + "/pkexec " + kProg + " protect --install\n" + bin_.path() +
                         "/sudo -n " + kProg + " protect --install\n");
}

// The stub prints no error text, so the reason falls back to the exit status. The 3 shows only in
// Text, while Code stays 1.
TEST_F(ElevateTest, InteractiveSudoRunsAttached) {
  const std::vector<std::string> line = {"sudo", "-p", kPrompt, kProg, "protect", "--install"};
  Stub("sudo", 3);
  auto r = run_candidates(OS("linux"), {line});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Text, "sudo exited 3: exit status 3");
  EXPECT_EQ(Calls(), bin_.path() + "/sudo -p " + kPrompt + " " + kProg + " protect --install\n");

  Stub("sudo", 0);
  EXPECT_EQ(run_candidates(OS("linux"), {line}).Text, "sudo");

  // A program that has vanished since the list was made counts as exit 127 in Text, yet Code is
  // still 1. The 127 in Code belongs to the case with no candidates at all.
  ASSERT_TRUE(fs::Remove(bin_.path() + "/sudo"));
  r = run_candidates(OS("linux"), {line});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Text, "sudo exited 127: exec: \"sudo\": executable file not found in $PATH");
}

TEST_F(ElevateTest, FakeRunnerSeesEveryCandidate) {
  auto runner = std::make_shared<FakeRunner>();
  // The rule names only the first argument, yet it answers a call that goes on with the program
  // path.
  runner->On("sudo", {"-n"}, FakeRunner::Exit(1, "", "sudo: a password is required\n"));
  runner->On("sudo", {"-p"}, FakeRunner::Ok());
  platform::Info info = OS("linux");
  info.runner = runner;
  auto r = run_candidates(info, {{"sudo", "-n", kProg}, {"sudo", "-p", kPrompt, kProg}});
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Text, "sudo");
  auto calls = runner->Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The call that cannot prompt is given 300 seconds, while the one that asks for a password is
  // passed a timeout of zero.
  EXPECT_EQ(calls[0].timeout, 300s);
  EXPECT_EQ(calls[1].timeout, 0s);

  // A program that cannot start reads as code 127 with its start error.
  r = run_candidates(info, {{"osascript", "-e", "x"}});
  EXPECT_EQ(r.Text,
            "osascript exited 127: exec: \"osascript\": executable file not found in $PATH");
}

}  // namespace
}  // namespace rookhollow::netblock::testing
