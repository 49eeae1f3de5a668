/*
 * Checks how the guard is installed, queried, restarted and removed on Linux, macOS and Windows,
 * with the system chosen by the name given to Make. Install first places a copy of the program,
 * then writes or registers the service and starts it; the other calls look at what that left
 * behind. Commands go to a fake runner that gives set replies and records the calls, so tests can
 * compare their exact order, while files are really written below the temp directory.
 * InstalledVersion is the exception and runs real scripts. Steps within a test depend on order,
 * because replies and files are changed between calls.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/filepath.h"
#include "base/fs.h"
#include "service/fixture.h"
#include "support/durable_steps.h"

namespace rookhollow::testing {
namespace {

using base::exec::Output;
using ::testing::ElementsAre;

// Fills in only the two fields the guard search is tested with; the others keep their defaults.
platform::Proc proc(int64_t pid, std::string cmd) {
  platform::Proc p;
  p.PID = pid;
  p.Cmd = std::move(cmd);
  return p;
}

// ---- installed copy ----

TEST_F(ServiceTest, PlaceBinaryCopiesOnceAndNeverLeavesANewFile) {
  auto m = Make("linux");
  const std::string exe = install + "/rookhollow";
  EXPECT_EQ(m.Exe(), exe);
  // The result has two layers: the outer one tells whether the call worked, the inner bool whether
  // a file was copied.
  auto placed = m.PlaceBinary();
  ASSERT_TRUE(placed);
  EXPECT_TRUE(*placed);
  EXPECT_EQ(Read(exe), Read(src));
  EXPECT_EQ(base::fs::Stat(exe)->mode & 0777, 0755u);
  EXPECT_FALSE(base::fs::Exists(exe + ".new"));
  // Same content: nothing copied.
  placed = m.PlaceBinary();
  ASSERT_TRUE(placed);
  EXPECT_FALSE(*placed);
  // Installing from the installed copy itself.
  m.Src = exe;
  placed = m.PlaceBinary();
  ASSERT_TRUE(placed);
  EXPECT_FALSE(*placed);
  // Version is not set in this test, so the existing copy is never run to ask for its version.
  EXPECT_TRUE(runner->Calls().empty());
}

// The copy is made fresh at its ".new" name (a link left there is replaced, never written
// through) and is on disk before the rename that puts it in place.
TEST_F(ServiceTest, PlaceBinaryIsDurableAndNeverWritesThroughALeftoverName) {
  auto m = Make("linux");
  const std::string exe = install + "/rookhollow";
  ASSERT_TRUE(base::fs::MkdirAll(install, 0755));
  const std::string elsewhere = tmp.path() + "/elsewhere";
  ASSERT_TRUE(base::fs::WriteFile(elsewhere, "someone's file", 0644));
  // Opening this name for writing in the usual way would follow the link and overwrite the other
  // file, which is why its text is checked afterwards.
  ASSERT_EQ(::symlink(elsewhere.c_str(), (exe + ".new").c_str()), 0);
  DurableSteps steps;
  auto placed = m.PlaceBinary();
  ASSERT_TRUE(placed && *placed);
  EXPECT_EQ(Read(exe), Read(src));
  EXPECT_EQ(Read(elsewhere), "someone's file");
  EXPECT_FALSE(base::fs::Exists(exe + ".new"));
  // The data is synced before the rename, or a crash could leave the final name on an incomplete
  // program. Syncing the directory afterwards makes the rename itself last.
  EXPECT_TRUE(steps.InOrder({"fsync " + exe + ".new", "rename " + exe, "fsync-dir " + install}))
      << steps.Text();
}

TEST_F(ServiceTest, PlaceBinaryVersionRule) {
  const std::string exe = install + "/rookhollow";
  // The installed copy is kept only when it exits with 0 and names itself exactly "Rookhollow"
  // with a version above 0.5.3 that was not withdrawn. An equal or lower version, a lower-case
  // name, a missing name or exit code 1 all lead to replacement.
  struct Case {
    std::string reply;  // output of "exe version"
    int code;
    bool kept;
  } cases[] = {
      {"Rookhollow v0.6.0\n", 0, true},  {"Rookhollow 0.6.0\n", 0, true},
      {"Rookhollow v6.0.0\n", 0, false},  // withdrawn
      {"Rookhollow 0.5.3\n", 0, false},  {"Rookhollow 0.4.0\n", 0, false},
      {"rookhollow 0.9.0\n", 0, false},  {"0.9.0\n", 0, false},
      {"Rookhollow 0.9.0\n", 1, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::fs::MkdirAll(install, 0755));
    // Written anew for each case, because a case that is not kept leaves the source program here.
    ASSERT_TRUE(base::fs::WriteFile(exe, "older build", 0755));
    // A later reply for the same command takes the place of the earlier one, so each case sees its
    // own output.
    runner->On(exe, {"version"}, FakeRunner::Exit(c.code, c.reply));
    auto m = Make("linux");
    m.Version = "0.5.3";
    auto placed = m.PlaceBinary();
    if (c.kept) {
      ASSERT_FALSE(placed) << c.reply;
      // A newer installed copy has its own error type, so a caller can tell it from a real
      // failure. Install uses the difference: it keeps the copy and goes on to register the
      // service.
      auto* newer = std::get_if<service::ErrNewerInstalled>(&placed.error());
      ASSERT_NE(newer, nullptr);
      EXPECT_EQ(service::ErrorText(placed.error()), "a newer version (0.6.0) is already installed");
      EXPECT_EQ(Read(exe), "older build");
    } else {
      ASSERT_TRUE(placed) << c.reply;
      EXPECT_TRUE(*placed);
      EXPECT_EQ(Read(exe), Read(src)) << c.reply;
    }
  }
  // Without Version there is no version probe at all.
  runner->Clear();
  ASSERT_TRUE(base::fs::WriteFile(exe, "older build", 0755));
  auto m = Make("linux");
  ASSERT_TRUE(m.PlaceBinary());
  EXPECT_TRUE(runner->Calls().empty());
}

TEST_F(ServiceTest, PlaceBinaryFailures) {
  auto m = Make("linux");
  // An empty source has a message of its own, while a path that does not exist fails later, when
  // the file is read.
  m.Src = "";
  auto r = m.PlaceBinary();
  ASSERT_FALSE(r);
  EXPECT_EQ(service::ErrorText(r.error()), "cannot locate the running executable");
  m.Src = tmp.path() + "/missing";
  EXPECT_FALSE(m.PlaceBinary());
  // The install directory cannot be created: no ".new" anywhere, and Install reports it.
  ASSERT_TRUE(base::fs::WriteFile(install, "a file", 0644));
  // Made again to get back the valid Src that the steps above replaced.
  m = Make("linux");
  r = m.PlaceBinary();
  ASSERT_FALSE(r);
  auto out = m.Install();
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.message.starts_with("could not copy the program to " + install + "/rookhollow: "))
      << out.message;
  // Install ends at the failed copy; no service is registered for a program that is not there.
  EXPECT_TRUE(runner->Calls().empty());
}

TEST(InstalledVersion, RunsTheProgram) {
  base::fs::TempDir t("rh-version-");
  auto script = [&](const std::string& name, const std::string& body) {
    std::string p = t.path() + "/" + name;
    // EXPECT_TRUE is needed here, since ASSERT_TRUE returns without a value and cannot be used in
    // a function that returns a string.
    EXPECT_TRUE(base::fs::WriteFile(p, "#!/bin/sh\n" + body + "\n", 0755));
    return p;
  };
  auto& real = base::exec::System();
  // The version is the second word without its leading "v": "Rookhollow v0.6.0 extra" gives 0.6.0.
  EXPECT_EQ(service::InstalledVersion(script("a", "echo \"Rookhollow v0.6.0 extra\""), real),
            "0.6.0");
  // This script prints only when its first argument is "version", so it also proves which argument
  // is passed.
  EXPECT_EQ(
      service::InstalledVersion(script("b", "[ \"$1\" = version ] && echo Rookhollow 1.2"), real),
      "1.2");
  EXPECT_EQ(service::InstalledVersion(script("c", "echo Rookhollow"), real), "");
  // The output looks right, but the exit code 3 makes it count for nothing.
  EXPECT_EQ(service::InstalledVersion(script("d", "echo Rookhollow 1.0; exit 3"), real), "");
  // The script would answer after 5 seconds and the limit is 200 milliseconds, so the call has to
  // give up and return an empty text instead of holding up an install.
  EXPECT_EQ(service::InstalledVersion(script("e", "sleep 5; echo Rookhollow 9.9"), real,
                                      std::chrono::milliseconds(200)),
            "");
  EXPECT_EQ(service::InstalledVersion(t.path() + "/none", real), "");
}

// ---- Linux user unit ----

TEST_F(ServiceTest, LinuxInstallWritesTheUnitAndStartsIt) {
  // Find now reports loginctl as present; without this entry the lingering step is left out, as
  // the end of the test shows.
  found.insert("loginctl");
  runner->On("systemctl", {}, FakeRunner::Ok());
  runner->On("loginctl", {}, FakeRunner::Ok());
  env.Set("ROOKHOLLOW_HOME", data);
  auto m = Make("linux");
  m.Version = "0.5.3";
  const std::string unit = home + "/.config/systemd/user/rookhollow-guard.service";
  EXPECT_EQ(m.UnitPath(), unit);
  auto r = m.Install();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "installed " + install +
                           "/rookhollow\nsystemd --user unit installed and "
                           "started: " +
                           unit);
  EXPECT_EQ(Read(unit),
            service::SystemdUnit({install + "/rookhollow", "guard"}, data + "/guard.log", data));
  EXPECT_EQ(base::fs::Stat(unit)->mode & 0777, 0644u);
  EXPECT_EQ(base::fs::Stat(data)->mode & 0777, 0700u);
  // The reload comes first so that systemd knows the new unit before it is enabled. Restart,
  // unlike start, also replaces a guard that is already running with the new program. Lingering
  // lets the user's services run without an open login session.
  EXPECT_THAT(runner->CallLines(), ElementsAre("systemctl --user daemon-reload",
                                               "systemctl --user enable rookhollow-guard.service",
                                               "systemctl --user restart rookhollow-guard.service",
                                               "loginctl enable-linger alice"));
  for (const auto& c : runner->Calls()) EXPECT_EQ(c.timeout, std::chrono::seconds(60));

  // A second install copies nothing; without USER the numeric id asks for lingering.
  runner->Clear();
  env.Unset("USER");
  r = m.Install();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "systemd --user unit installed and started: " + unit);
  // The fixture's euid stands in for the missing user name.
  EXPECT_EQ(runner->CallLines().back(), "loginctl enable-linger 1000");

  // No loginctl on PATH: not run.
  runner->Clear();
  found.clear();
  EXPECT_TRUE(m.Install().ok);
  EXPECT_EQ(runner->CallLines().size(), 3u);
}

TEST_F(ServiceTest, LinuxInstallStopsAtTheFirstFailingCommand) {
  runner->On("systemctl", {}, FakeRunner::Ok());
  // Arguments match as a prefix, so this reply covers only the enable command, and daemon-reload
  // still succeeds.
  runner->On("systemctl", {"--user", "enable"},
             FakeRunner::Exit(1, "", "  Failed to connect to bus: No medium found\n"));
  auto m = Make("linux");
  auto r = m.Install();
  EXPECT_FALSE(r.ok);
  // The error text is trimmed at both ends before it goes into the message, and the line about the
  // copied program stays in front of it.
  EXPECT_EQ(r.message, "installed " + install +
                           "/rookhollow\nsystemctl --user enable rookhollow-guard.service failed: "
                           "Failed to connect to bus: No medium found");
  EXPECT_THAT(runner->CallLines(), ElementsAre("systemctl --user daemon-reload",
                                               "systemctl --user enable rookhollow-guard.service"));
  // A missing systemctl: the start error's text, cut to 200 bytes.
  runner->Clear();
  runner->On("systemctl", {}, FakeRunner::Exit(1, "", std::string(300, 'x')));
  r = m.Install();
  // 300 bytes of error output go in and 200 come out, which keeps a talkative command from
  // flooding the message.
  EXPECT_EQ(r.message, "systemctl --user daemon-reload failed: " + std::string(200, 'x'));
}

TEST_F(ServiceTest, InstallKeepsANewerCopyAndStillRegisters) {
  ASSERT_TRUE(base::fs::MkdirAll(install, 0755));
  ASSERT_TRUE(base::fs::WriteFile(install + "/rookhollow", "newer", 0755));
  // This reply is what makes the existing copy count as newer than 0.5.3.
  runner->On(install + "/rookhollow", {"version"}, FakeRunner::Ok("Rookhollow v0.6.0\n"));
  runner->On("systemctl", {}, FakeRunner::Ok());
  auto m = Make("linux");
  m.Version = "0.5.3";
  auto r = m.Install();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "kept " + install +
                           "/rookhollow: a newer version (0.6.0) is already "
                           "installed\nsystemd --user unit installed and started: " +
                           m.UnitPath());
  EXPECT_EQ(Read(install + "/rookhollow"), "newer");
  // The service is registered on the kept copy, so the guard that runs is the newer one.
  EXPECT_NE(Read(m.UnitPath()).find("ExecStart=" + install + "/rookhollow guard\n"),
            std::string::npos);
}

TEST_F(ServiceTest, UnitRefusesALineBreakInAPath) {
  runner->On("systemctl", {}, FakeRunner::Ok());
  // Written into the unit as it stands, the text after the line feed would become a setting of its
  // own and systemd would run it. Install has to refuse the value and leave no unit behind.
  env.Set("ROOKHOLLOW_HOME", data + "\nExecStartPre=/bin/evil");
  auto m = Make("linux");
  auto r = m.Install();
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.message.find("line break"), std::string::npos) << r.message;
  EXPECT_FALSE(base::fs::Exists(m.UnitPath()));
}

TEST_F(ServiceTest, LinuxStatusRestartUninstall) {
  auto m = Make("linux");
  const std::string unit = m.UnitPath();
  // Status.
  runner->On("systemctl", {"--user", "is-active"}, FakeRunner::Exit(3, "inactive\n"));
  // systemctl answers "inactive" for a unit it does not know as well, so without a unit file this
  // means not installed.
  EXPECT_EQ(m.Status(), "not installed");
  ASSERT_TRUE(base::fs::MkdirAll(base::filepath::Dir(unit), 0755));
  ASSERT_TRUE(base::fs::WriteFile(unit, "x", 0644));
  // The reply is the same as before; only the unit file now exists, and that makes the word count.
  EXPECT_EQ(m.Status(), "inactive");
  runner->On("systemctl", {"--user", "is-active"}, FakeRunner::Exit(3, "failed\n"));
  ASSERT_TRUE(base::fs::Remove(unit));
  // A state other than inactive is passed on even without a unit file, as systemd can still hold a
  // unit whose file is gone.
  EXPECT_EQ(m.Status(), "failed");
  runner->On("systemctl", {"--user", "is-active"}, FakeRunner::Missing("systemctl"));
  EXPECT_EQ(m.Status(), "not installed");
  // The unit written (an install whose daemon-reload failed) while no user service manager
  // answers: not "not installed", which would send the user to install again.
  runner->On("systemctl", {"--user", "is-active"},
             FakeRunner::Exit(1, "", "Failed to connect to bus: No medium found\n"));
  // An unreachable user manager gives an empty state, so the file alone decides: without it the
  // answer stays "not installed".
  EXPECT_EQ(m.Status(), "not installed");
  ASSERT_TRUE(base::fs::WriteFile(unit, "x", 0644));
  EXPECT_EQ(m.Status(), "unit written, but systemd --user cannot be reached");
  ASSERT_TRUE(base::fs::Remove(unit));

  // Restart needs the unit file.
  runner->Clear();
  auto r = m.Restart();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "guard service not installed");
  // The unit file is looked for first, so a missing service costs no command.
  EXPECT_TRUE(runner->Calls().empty());
  ASSERT_TRUE(base::fs::WriteFile(unit, "x", 0644));
  runner->On("systemctl", {"--user", "--no-block"}, FakeRunner::Exit(1, "", " boom \n"));
  r = m.Restart();
  EXPECT_EQ(r.message, "systemctl restart failed: boom");
  runner->On("systemctl", {"--user", "--no-block"}, FakeRunner::Ok());
  r = m.Restart();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "guard restarted");
  // With --no-block systemctl returns once the job is queued and does not wait for the guard to
  // stop and start again.
  EXPECT_EQ(runner->CallLines().back(),
            "systemctl --user --no-block restart rookhollow-guard.service");

  // Uninstall ignores refusals and deletes the unit.
  runner->Clear();
  // Each command fails now, yet removal has to succeed; otherwise a broken systemd would keep the
  // user from getting rid of the unit.
  runner->On("systemctl", {}, FakeRunner::Exit(1, "", "no"));
  r = m.Uninstall();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "systemd unit removed");
  EXPECT_FALSE(base::fs::Exists(unit));
  // The service is stopped and disabled first; the reload comes last so that systemd takes notice
  // of the change.
  EXPECT_THAT(runner->CallLines(),
              ElementsAre("systemctl --user disable --now rookhollow-guard.service",
                          "systemctl --user daemon-reload"));
}

TEST_F(ServiceTest, RestartFromGuard) {
  auto m = Make("linux");
  // SetUp removed INVOCATION_ID and XPC_SERVICE_NAME, so the guard counts as started by hand and
  // the new program is launched directly.
  ASSERT_TRUE(m.RestartFromGuard("/opt/new/rookhollow"));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].program, "/opt/new/rookhollow");
  EXPECT_THAT(started[0].args, ElementsAre("guard"));
  EXPECT_TRUE(runner->Calls().empty());
  start_error = "fork/exec: no such file";
  auto st = m.RestartFromGuard("/opt/new/rookhollow");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "fork/exec: no such file");

  // Under systemd the unit is restarted instead.
  started.clear();
  start_error.clear();
  // systemd sets this variable for the processes it starts, so its presence sends the request to
  // the service manager.
  env.Set("INVOCATION_ID", "abc");
  st = m.RestartFromGuard("/opt/new/rookhollow");
  ASSERT_FALSE(st);
  // The error is the one Restart gives when no unit file exists, which shows the path taken; no
  // second guard is launched beside the managed one.
  EXPECT_EQ(st.error().message, "guard service not installed");
  EXPECT_TRUE(started.empty());
  // INVOCATION_ID means nothing on macOS; XPC_SERVICE_NAME must be the guard's label exactly.
  auto mac = Make("darwin");
  // INVOCATION_ID is still set from the step above and must not count here, so the program is
  // started directly.
  ASSERT_TRUE(mac.RestartFromGuard("/x"));
  EXPECT_EQ(started.size(), 1u);
  env.Set("XPC_SERVICE_NAME", "com.rookhollow.guard");
  // Now the label matches and the request goes to Restart, which finds no plist. The count of
  // started programs stays at 1.
  EXPECT_FALSE(mac.RestartFromGuard("/x"));
  EXPECT_EQ(started.size(), 1u);
}

// ---- Linux system unit (system paths below Info.root) ----

TEST_F(ServiceTest, SystemServiceNeedsAdministratorRights) {
  auto m = Make("linux", true);
  EXPECT_EQ(m.Exe(), root + "/usr/local/lib/rookhollow/rookhollow");
  // The system service adds --verbose to its command; the user service runs with "guard" alone.
  EXPECT_THAT(m.Command(), ElementsAre(m.Exe(), "guard", "--verbose"));
  EXPECT_EQ(m.UnitPath(), root + "/etc/systemd/system/rookhollow-guard.service");
  auto r = m.Install();
  EXPECT_FALSE(r.ok);
  // The program is placed before the rights are checked, so the message holds both the copy and
  // the refusal.
  EXPECT_EQ(r.message, "installed " + m.Exe() +
                           "\ninstalling the system service needs administrator rights: run it "
                           "with sudo");
  r = m.Uninstall();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "removing the system service needs administrator rights: run it with sudo");
  EXPECT_TRUE(runner->Calls().empty());
}

TEST_F(ServiceTest, SystemServiceInstallTwiceKeepsTheEnvironmentFile) {
  admin = true;
  runner->On("systemctl", {}, FakeRunner::Ok());
  auto m = Make("linux", true);
  const std::string unit = root + "/etc/systemd/system/rookhollow-guard.service";
  const std::string env_file = root + "/etc/rookhollow/environment";
  auto r = m.Install();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "installed " + m.Exe() + "\nsystemd system service installed and started: " +
                           unit + "\ncreated " + env_file + " for extra settings");
  // Only the data directory is passed along with the command; unlike the user unit, this one is
  // given no log path.
  EXPECT_EQ(Read(unit), service::SystemUnit(m.Command(), data));
  EXPECT_EQ(base::fs::Stat(unit)->mode & 0777, 0644u);
  EXPECT_EQ(Read(env_file), service::EnvFileTemplate());
  EXPECT_EQ(base::fs::Stat(env_file)->mode & 0777, 0600u);
  EXPECT_THAT(runner->CallLines(),
              ElementsAre("systemctl daemon-reload", "systemctl enable rookhollow-guard.service",
                          "systemctl restart rookhollow-guard.service"));

  // Stands for settings an administrator typed in; the next install must not put the template back
  // over them.
  ASSERT_TRUE(base::fs::WriteFile(env_file, "HTTPS_PROXY=http://proxy:3128\n", 0600));
  env.Set("ROOKHOLLOW_HOME", "/srv/rook data");
  r = m.Install();
  EXPECT_TRUE(r.ok);
  // The line about the created environment file is missing, because the file was already there.
  EXPECT_EQ(r.message, "systemd system service installed and started: " + unit);
  EXPECT_EQ(Read(env_file), "HTTPS_PROXY=http://proxy:3128\n");
  // The unit is written again on each install, so it picks up the new directory. The quotes
  // enclose the whole assignment; without them systemd would split it at the space in "/srv/rook
  // data".
  EXPECT_NE(Read(unit).find("Environment=\"ROOKHOLLOW_HOME=/srv/rook data\"\n"), std::string::npos);

  // Status and restart speak to the system manager.
  runner->On("systemctl", {"is-active"}, FakeRunner::Ok("active\n"));
  EXPECT_EQ(m.Status(), "active");
  runner->Clear();
  EXPECT_TRUE(m.Restart().ok);
  EXPECT_THAT(runner->CallLines(),
              ElementsAre("systemctl --no-block restart rookhollow-guard.service"));

  runner->Clear();
  r = m.Uninstall();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "systemd system service removed");
  EXPECT_FALSE(base::fs::Exists(unit));
  EXPECT_THAT(runner->CallLines(), ElementsAre("systemctl disable --now rookhollow-guard.service",
                                               "systemctl daemon-reload"));
  // Uninstall removes the unit but not the installed program.
  EXPECT_TRUE(base::fs::Exists(m.Exe()));
}

TEST_F(ServiceTest, NewSeesTheSystemUnit) {
  platform::Info info;
  info.OS = "linux";
  info.Home = home;
  info.root = root;
  // No system unit exists below root yet, so New chooses the user service.
  EXPECT_FALSE(service::New(info, data).System);
  ASSERT_TRUE(base::fs::MkdirAll(root + "/etc/systemd/system", 0755));
  // An empty file is enough: New goes by the unit's presence and not by its content.
  ASSERT_TRUE(base::fs::WriteFile(root + "/etc/systemd/system/rookhollow-guard.service", "", 0644));
  auto m = service::New(info, data);
  EXPECT_TRUE(m.System);
  EXPECT_EQ(m.Log, data + "/guard.log");
  EXPECT_EQ(m.DataDir, data);
  EXPECT_FALSE(m.Src.empty());
  EXPECT_TRUE(m.Version.empty());
  // The same file is still there but has no meaning on macOS, so the choice falls back to the user
  // service.
  info.OS = "darwin";
  EXPECT_FALSE(service::New(info, data).System);
}

// ---- macOS ----

TEST_F(ServiceTest, MacInstallFallsBackToLoad) {
  runner->On("launchctl", {}, FakeRunner::Ok());
  // Only bootstrap fails; bootout and load still get the general success reply.
  runner->On("launchctl", {"bootstrap"}, FakeRunner::Exit(5, "", "Bootstrap failed: 5"));
  auto m = Make("darwin");
  const std::string plist = home + "/Library/LaunchAgents/com.rookhollow.guard.plist";
  EXPECT_EQ(m.UnitPath(), plist);
  auto r = m.Install();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message,
            "installed " + install + "/rookhollow\nLaunchAgent installed and started: " + plist);
  EXPECT_EQ(Read(plist), service::LaunchdPlist(m.Command(), m.Log, "", service::launchd_path()));
  // bootout clears away a job left from an earlier install, which would make bootstrap fail. When
  // bootstrap fails anyway, the older load command with -w is tried.
  EXPECT_THAT(runner->CallLines(),
              ElementsAre("launchctl bootout gui/1000 " + plist,
                          "launchctl bootstrap gui/1000 " + plist, "launchctl load -w " + plist));
  // With bootstrap still failing, load was the last way to start the agent, so its error becomes
  // the result.
  runner->On("launchctl", {"load"},
             FakeRunner::Exit(1, "", "Load failed: 5: Input/output error\n"));
  r = m.Install();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "launchctl failed: Load failed: 5: Input/output error");
}

TEST_F(ServiceTest, MacStatusRestartUninstall) {
  auto m = Make("darwin");
  // No reply is set for launchctl, so the runner acts as if the program were missing, and this is
  // taken as not installed instead of an error.
  EXPECT_EQ(m.Status(), "not installed");
  // The reply text says nothing useful on purpose: the status comes from the success of the
  // command.
  runner->On("launchctl", {"print", "gui/1000/com.rookhollow.guard"}, FakeRunner::Ok("..."));
  EXPECT_EQ(m.Status(), "running");
  runner->Clear();
  auto r = m.Restart();
  // Restart goes by the plist file, even though launchctl has just reported the job as running.
  EXPECT_EQ(r.message, "guard service not installed");
  EXPECT_TRUE(runner->Calls().empty());
  ASSERT_TRUE(base::fs::MkdirAll(home + "/Library/LaunchAgents", 0755));
  ASSERT_TRUE(base::fs::WriteFile(m.UnitPath(), "x", 0644));
  r = m.Restart();
  EXPECT_EQ(r.message,
            "launchctl kickstart failed: exec: \"launchctl\": executable file not found "
            "in $PATH");
  runner->On("launchctl", {"kickstart"}, FakeRunner::Ok());
  EXPECT_TRUE(m.Restart().ok);
  // With -k a running guard is killed and started again; without it kickstart would leave the
  // running one alone.
  EXPECT_EQ(runner->CallLines().back(), "launchctl kickstart -k gui/1000/com.rookhollow.guard");
  runner->Clear();
  r = m.Uninstall();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "LaunchAgent removed");
  EXPECT_FALSE(base::fs::Exists(m.UnitPath()));
  // bootout has no reply and so fails, yet the plist is removed and the result is a success.
  EXPECT_THAT(runner->CallLines(), ElementsAre("launchctl bootout gui/1000 " + m.UnitPath()));
}

// ---- Windows ----

// Windows paths handled on this system are plain names: the test works in its temp folder.
class WindowsServiceTest : public ServiceTest {
 protected:
  void SetUp() override {
    // Runs first because it creates tmp and sets an install directory that is replaced below.
    ServiceTest::SetUp();
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    old_cwd = buf;
    // On this system a backslash is an ordinary character, so a whole Windows path is one relative
    // file name. Without the change of directory such files would land wherever the tests were
    // started.
    ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
    env.Set("APPDATA", "C:\\Users\\a\\AppData\\Roaming");
    env.Set("ROOKHOLLOW_INSTALL_DIR", "C:\\Users\\a\\AppData\\Local\\Programs\\Rookhollow");
    runner->On("taskkill", {}, FakeRunner::Ok());
  }
  // Runs before the fixture's members are destroyed, so the process is no longer inside the temp
  // directory when that goes away.
  void TearDown() override { ASSERT_EQ(::chdir(old_cwd.c_str()), 0); }
  std::string Launcher() {
    return "C:\\Users\\a\\AppData\\Roaming\\Microsoft\\Windows\\Start "
           "Menu\\Programs\\Startup\\RookhollowGuard.vbs";
  }
  std::string old_cwd;
  const std::string exe = "C:\\Users\\a\\AppData\\Local\\Programs\\Rookhollow\\rookhollow.exe";
};

TEST(GuardCommandLine, MatchesTheProgramAndItsGuardArgument) {
  const std::string installed =
      "C:\\Users\\a\\AppData\\Local\\Programs\\Rookhollow\\rookhollow.exe";
  const std::string running = "C:\\Users\\a\\Downloads\\rh-setup.exe";
  // Two rules meet here. The installed path matches with any argument or none, since that file has
  // to be free for replacement. Another program matches only with "guard" as a separate argument,
  // and only if it is named rookhollow.exe or is the running program. Case is ignored throughout,
  // and "guardian" or a mere mention in another program's arguments does not match.
  struct Case {
    std::string cmd;
    bool stop;
  } cases[] = {
      {"\"" + installed + "\" guard", true},
      {"\"C:\\USERS\\A\\APPDATA\\LOCAL\\PROGRAMS\\ROOKHOLLOW\\ROOKHOLLOW.EXE\" scan", true},
      {installed, true},
      {"C:\\Tools\\rookhollow.exe guard --verbose", true},
      {"\"D:\\x y\\Rookhollow.EXE\" GUARD", true},
      {"\"" + running + "\" guard", true},
      {"\"" + running + "\" scan", false},
      {"C:\\Tools\\rookhollow.exe scan --home", false},
      {"notepad.exe C:\\notes\\rookhollow guard.txt", false},
      {"powershell -c \"rookhollow guard\"", false},
      {"C:\\Tools\\rookhollow-guard.exe", false},
      {"C:\\Tools\\rookhollow.exe guardian", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service::IsGuardCommandLine(c.cmd, installed, running), c.stop) << c.cmd;
  }
}

TEST_F(WindowsServiceTest, InstallStopsOldGuardsAndRegistersTheTask) {
  // Processes 100 and 102 are guards. Process 101 only mentions the words in a file name, and the
  // last entry has this process's own id: its command line matches, but killing it would end the
  // installer itself.
  host->procs = {
      proc(100, "\"" + exe + "\" guard"),
      proc(101, "notepad.exe C:\\rookhollow guard.txt"),
      proc(102, "C:\\old\\rookhollow.exe guard"),
      proc(static_cast<int64_t>(::getpid()), "C:\\old\\rookhollow.exe guard"),
  };
  runner->On("schtasks", {}, FakeRunner::Ok());
  auto m = Make("windows");
  EXPECT_EQ(m.Exe(), exe);
  EXPECT_EQ(m.UnitPath(), Launcher());
  ASSERT_TRUE(base::fs::WriteFile(Launcher(), "old fallback", 0644));
  auto r = m.Install();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "installed " + exe +
                           "\nscheduled task 'Rookhollow Guard' registered (runs at logon) and "
                           "started");
  // A launcher left beside a working task would start a second guard at logon.
  EXPECT_FALSE(base::fs::Exists(Launcher()));
  // The task is ended before the remaining guards are killed, and the old task is deleted before
  // the new one is created. /T takes the child processes along with each guard.
  EXPECT_THAT(runner->CallLines(),
              ElementsAre("schtasks /End /TN Rookhollow Guard", "taskkill /PID 100 /F /T",
                          "taskkill /PID 102 /F /T", "schtasks /Delete /TN Rookhollow Guard /F",
                          "schtasks /Create /TN Rookhollow Guard /SC ONLOGON /TR \"" + exe +
                              "\" guard /RL LIMITED /F",
                          "schtasks /Run /TN Rookhollow Guard"));
  // The task's own /Run starts the guard, so no direct start is needed.
  EXPECT_TRUE(started.empty());
}

TEST_F(WindowsServiceTest, RefusedTaskFallsBackToTheStartupLauncher) {
  runner->On("schtasks", {}, FakeRunner::Ok());
  // Only creating the task is refused, which is the case the launcher exists for.
  runner->On("schtasks", {"/Create"},
             FakeRunner::Exit(1, "", "ERROR: Access is denied. " + std::string(100, 'z') + "\n"));
  auto m = Make("windows");
  auto r = m.Install();
  EXPECT_TRUE(r.ok);
  // The error text is cut to 80 characters: "ERROR: Access is denied. " has 25, so 55 of the 100
  // letters remain.
  EXPECT_EQ(r.message, "installed " + exe + "\nschtasks refused (" +
                           ("ERROR: Access is denied. " + std::string(55, 'z')) +
                           "); installed Startup launcher " + Launcher() + " and started guard");
  EXPECT_EQ(Read(Launcher()), service::vbs_launcher(m.Command()));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].program, "wscript.exe");
  EXPECT_THAT(started[0].args, ElementsAre(Launcher()));
  // The caller goes on running after starting the script host, so the start asks for the child to
  // be reaped.
  EXPECT_TRUE(started[0].reap);
  runner->On("schtasks", {"/Query"}, FakeRunner::Exit(1, "", "ERROR: not found"));
  // The task query fails, so the launcher file decides the status.
  EXPECT_EQ(m.Status(), "startup launcher");
}

TEST_F(WindowsServiceTest, StatusRestartUninstall) {
  auto m = Make("windows");
  EXPECT_EQ(m.Status(), "not installed");
  auto r = m.Restart();
  EXPECT_EQ(r.message, "guard service not installed");
  ASSERT_TRUE(base::fs::WriteFile(Launcher(), "x", 0644));
  // With no task to be found, restart runs the launcher script again through wscript.exe.
  r = m.Restart();
  EXPECT_TRUE(r.ok);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].program, "wscript.exe");
  start_error = "exec: wscript.exe: not found";
  r = m.Restart();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "exec: wscript.exe: not found");
  runner->On("schtasks", {}, FakeRunner::Ok());
  // The launcher file is still there, but a registered task comes first in the status and in the
  // restart below.
  EXPECT_EQ(m.Status(), "scheduled task registered");
  started.clear();
  r = m.Restart();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "guard restarted");
  EXPECT_TRUE(started.empty());
  // A guard started by the task is never restarted through a service manager.
  env.Set("INVOCATION_ID", "x");
  // Has to be emptied, or the direct start expected next would fail with the error set above.
  start_error.clear();
  EXPECT_TRUE(m.RestartFromGuard(exe));
  EXPECT_EQ(started.size(), 1u);

  runner->Clear();
  r = m.Uninstall();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "scheduled task / startup launcher removed");
  EXPECT_FALSE(base::fs::Exists(Launcher()));
  // The launcher file and the task are both removed, whichever was in use. The process table is
  // empty here, so there is no taskkill.
  EXPECT_THAT(runner->CallLines(), ElementsAre("schtasks /End /TN Rookhollow Guard",
                                               "schtasks /Delete /TN Rookhollow Guard /F"));
}

TEST_F(ServiceTest, OtherSystems) {
  auto m = Make("freebsd");
  EXPECT_EQ(m.Status(), "unknown");
  // The whole message is the refusal, with no line about an installed copy in front of it.
  EXPECT_EQ(m.Install().message, "unsupported platform");
  EXPECT_FALSE(m.Install().ok);
  EXPECT_EQ(m.Uninstall().message, "unsupported platform");
  EXPECT_EQ(m.Restart().message, "unsupported platform");
  EXPECT_TRUE(runner->Calls().empty());
}

// ---- preview ----

TEST_F(ServiceTest, PreviewWritesAndRunsNothing) {
  env.Set("ROOKHOLLOW_HOME", data);
  auto m = Make("linux");
  // The preview prints the full unit text, built by the same generator an install uses, so the
  // user sees what would be written.
  EXPECT_EQ(m.Preview(), "would copy " + src + " -> " + install + "/rookhollow\nwould write " +
                             m.UnitPath() + ":\n" + service::SystemdUnit(m.Command(), m.Log, data));
  auto sys = Make("linux", true);
  env.Set("ROOKHOLLOW_HOME", "");
  EXPECT_EQ(sys.Preview(), "would copy " + src + " -> " + sys.Exe() + "\nwould write " +
                               sys.UnitPath() + ":\n" + service::SystemUnit(sys.Command(), data));
  auto mac = Make("darwin");
  EXPECT_EQ(mac.Preview(),
            "would copy " + src + " -> " + install + "/rookhollow\nwould write " + mac.UnitPath() +
                ":\n" + service::LaunchdPlist(mac.Command(), mac.Log, "", service::launchd_path()));
  // The copy line still comes first for an unknown system, and the refusal names that system.
  EXPECT_EQ(Make("plan9").Preview(),
            "would copy " + src + " -> " + install + "/rookhollow\nunsupported platform plan9");
  EXPECT_TRUE(runner->Calls().empty());
  // SetUp leaves both directories uncreated, so their absence shows that the previews wrote
  // nothing there.
  EXPECT_FALSE(base::fs::Exists(install));
  EXPECT_FALSE(base::fs::Exists(data));
}

TEST_F(WindowsServiceTest, Preview) {
  auto m = Make("windows");
  // Whether the task will be refused is not known before trying, so the preview names both the
  // task and the launcher used in its place.
  EXPECT_EQ(m.Preview(), "would copy " + src + " -> " + exe +
                             "\nwould register scheduled task 'Rookhollow Guard' running: \"" +
                             exe + "\" guard\n  fallback: " + Launcher());
}

}  // namespace
}  // namespace rookhollow::testing
