// The dry-run preview and the registration step of each service manager.
#include <fmt/format.h>

#include <cstdlib>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/strings.h"
#include "service/internal.h"
#include "service/service.h"

namespace rookhollow::service {
namespace {

// Under systemd and launchd, writes the definition file and then has the manager's own command
// load and start it; on Windows a scheduled task takes the place of the file. A required step that
// fails ends the installation with false and its error text, and files written before it stay.
// Preview works from the same Manager fields and the same ROOKHOLLOW_HOME, where unset and empty
// both give an empty string, but writes and runs nothing.
std::string home_env() {
  const char* v = std::getenv("ROOKHOLLOW_HOME");
  return v ? std::string(v) : std::string();
}

// A line break in any value would end a setting early and let the rest be read as another
// setting of the definition.
base::Status one_line(const std::vector<std::string>& values) {
  for (const auto& v : values) {
    if (v.find_first_of("\r\n") != std::string::npos) {
      return base::Fail(
          "refusing to write a service definition for a path with a line break: " +
          base::strings::ReplaceAll(base::strings::ReplaceAll(v, "\n", "\\n"), "\r", "\\r"));
    }
  }
  return {};
}

}  // namespace

std::string Manager::Preview() const {
  std::string out = fmt::format("would copy {} -> {}\n", Src, Exe());
  const std::string home = home_env();
  // Tested before the platform, because a system install on Linux would match IsLinux too and show
  // the user unit.
  if (System) {
    return out + "would write " + UnitPath() + ":\n" +
           SystemUnit(Command(), home.empty() ? DataDir : home);
  }
  if (P.IsLinux())
    return out + "would write " + UnitPath() + ":\n" + SystemdUnit(Command(), Log, home);
  if (P.IsMac()) {
    return out + "would write " + UnitPath() + ":\n" +
           LaunchdPlist(Command(), Log, home, launchdPath());
  }
  if (P.IsWindows()) {
    return out + fmt::format("would register scheduled task '{}' running: {}\n  fallback: {}",
                             kTaskName, taskRun(Command()), StartupLauncher());
  }
  return out + "unsupported platform " + P.OS;
}

base::Outcome Manager::installSystemd() const {
  const std::string file = UserUnitFile();
  const std::string home = home_env();
  // Runs before anything is written, so a refused path leaves no folder or unit behind.
  if (auto s = one_line({Exe(), Log, home}); !s) return {false, s.error().message};
  if (auto s = base::fs::MkdirAll(base::filepath::Dir(file), 0755); !s) {
    return {false, s.error().message};
  }
  if (auto s = base::fs::WriteFile(file, SystemdUnit(Command(), Log, home), 0644); !s) {
    return {false, s.error().message};
  }
  const std::string unit(kUnitName);
  // The order matters: daemon-reload makes systemd read the file just written, enable links it for
  // later starts, and restart both starts a stopped guard and replaces a running one.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--user", "daemon-reload"},
        std::vector<std::string>{"--user", "enable", unit},
        std::vector<std::string>{"--user", "restart", unit}}) {
    auto r = run("systemctl", args);
    if (!r.ok())
      return {false, internal::CommandLine("systemctl", args) + " failed: " + internal::ErrText(r)};
  }
  if (found("loginctl")) {
    const char* user = std::getenv("USER");
    // USER can be unset or empty; the numeric id then stands in, so euid 1000 gives "1000".
    // Lingering keeps the user's systemd running without a login session, and a failure here does
    // not fail the installation.
    std::string who = user && *user ? user : std::to_string(P.euid ? *P.euid : ::getuid());
    run("loginctl", {"enable-linger", who});
  }
  return {true, "systemd --user unit installed and started: " + file};
}

base::Outcome Manager::installSystemSystemd() const {
  if (!admin()) {
    return {false, "installing the system service needs administrator rights: run it with sudo"};
  }
  const std::string home = home_env();
  // SystemUnit always writes ROOKHOLLOW_HOME, so DataDir fills in when the variable is empty;
  // Preview makes the same choice.
  const std::string data = home.empty() ? DataDir : home;
  if (auto s = one_line({Exe(), data}); !s) return {false, s.error().message};
  if (auto s = base::fs::MkdirAll(sys(kSystemUnitDir), 0755); !s) {
    return {false, s.error().message};
  }
  const std::string file = SystemUnitFile();
  if (auto s = base::fs::WriteFile(file, SystemUnit(Command(), data), 0644); !s) {
    return {false, s.error().message};
  }
  std::string second;
  const std::string env_file = sys(kEnvFile);
  // An existing entry, even a dangling link, is left alone, so settings filled in earlier survive
  // a new install. Failure is tolerated: the unit names this file with a leading "-", which lets
  // systemd start without it.
  if (base::fs::MkdirAll(sys(kEnvDir), 0755) && !base::fs::Lstat(env_file)) {
    if (base::fs::WriteFile(env_file, EnvFileTemplate(), 0600)) {
      second = "\ncreated " + env_file + " for extra settings";
    }
  }
  const std::string unit(kUnitName);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"daemon-reload"}, std::vector<std::string>{"enable", unit},
        std::vector<std::string>{"restart", unit}}) {
    auto r = run("systemctl", args);
    if (!r.ok())
      return {false, internal::CommandLine("systemctl", args) + " failed: " + internal::ErrText(r)};
  }
  return {true, "systemd system service installed and started: " + file + second};
}

base::Outcome Manager::installLaunchd() const {
  const std::string file = LaunchAgentFile();
  const std::string home = home_env();
  if (auto s = base::fs::MkdirAll(base::filepath::Dir(file), 0755); !s) {
    return {false, s.error().message};
  }
  // An agent still loaded under this label would make bootstrap fail, so it is unloaded first; on
  // a first install there is none, and the result is ignored.
  run("launchctl", {"bootout", guiDomain(), file});
  if (auto s = base::fs::WriteFile(file, LaunchdPlist(Command(), Log, home, launchdPath()), 0644);
      !s) {
    return {false, s.error().message};
  }
  // Where bootstrap fails, the older load command is tried, and only the error of that second
  // attempt is reported.
  if (!run("launchctl", {"bootstrap", guiDomain(), file}).ok()) {
    auto r = run("launchctl", {"load", "-w", file});
    if (!r.ok()) return {false, "launchctl failed: " + internal::ErrText(r)};
  }
  return {true, "LaunchAgent installed and started: " + file};
}

base::Outcome Manager::installWindows() const {
  const std::string t = taskRun(Command());
  const std::string task(kTaskName);
  run("schtasks", {"/Delete", "/TN", task, "/F"});
  auto created =
      run("schtasks", {"/Create", "/TN", task, "/SC", "ONLOGON", "/TR", t, "/RL", "LIMITED", "/F"});
  const std::string launcher = StartupLauncher();
  if (!created.ok()) {
    if (auto s = base::fs::MkdirAll(internal::ParentDir(launcher, true), 0755); !s) {
      return {false, s.error().message};
    }
    if (auto s = base::fs::WriteFile(launcher, vbsLauncher(Command()), 0644); !s) {
      return {false, s.error().message};
    }
    (void)start("wscript.exe", {launcher}, true);
    // The fallback counts as success; the message carries the schtasks error so the user can see
    // why it was used.
    return {true,
            fmt::format("schtasks refused ({}); installed Startup launcher {} and started guard",
                        internal::ErrText(created, 80), launcher)};
  }
  (void)base::fs::Remove(launcher);
  run("schtasks", {"/Run", "/TN", task});
  return {true, "scheduled task 'Rookhollow Guard' registered (runs at logon) and started"};
}

}  // namespace rookhollow::service
