// The guard as an installed, self-starting program: the installed copy (never downgraded), the
// service definition for the host's service manager (per-user systemd unit, the system-wide
// unit on a Linux server that has it, a LaunchAgent, or a logon Scheduled Task with a Startup
// script as fallback), its state and restart, the command link and the Windows user Path.
//
// Every service-manager command runs through the host facts' runner with a 60-second deadline.
// Fixed system paths ("/etc/systemd/system", "/usr/local/lib/rookhollow", "/usr/local/bin",
// "/etc/rookhollow") lie below `Info.root`.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/exec.h"
#include "platform/platform.h"

namespace rookhollow::service {

namespace internal {
class Backend;
class UserLink;
}  // namespace internal

inline constexpr std::string_view kUnitName = "rookhollow-guard.service";
inline constexpr std::string_view kSystemUnitFile = "/etc/systemd/system/rookhollow-guard.service";
inline constexpr std::string_view kSystemUnitDir = "/etc/systemd/system";
inline constexpr std::string_view kSystemLibDir = "/usr/local/lib/rookhollow";
inline constexpr std::string_view kSystemLinkDir = "/usr/local/bin";
inline constexpr std::string_view kSystemLink = "/usr/local/bin/rookhollow";
inline constexpr std::string_view kEnvDir = "/etc/rookhollow";
inline constexpr std::string_view kEnvFile = "/etc/rookhollow/environment";
inline constexpr std::string_view kLaunchdLabel = "com.rookhollow.guard";
inline constexpr std::string_view kTaskName = "Rookhollow Guard";
inline constexpr std::string_view kPathLine =
    "export PATH=\"$HOME/.local/bin:$PATH\"  # added by rookhollow install";

// The installed copy reports a newer version than the one being installed.
struct ErrNewerInstalled {
  std::string Installed;
  std::string Text() const { return "a newer version (" + Installed + ") is already installed"; }
};

// Failure of PlaceBinary: a newer installed copy, or any other error.
using PlaceError = std::variant<ErrNewerInstalled, base::Error>;
std::string ErrorText(const PlaceError& e);

// ---- Windows user Path ----

// The Path value of HKEY_CURRENT_USER\Environment with its registry type.
struct UserPathValue {
  std::string Value;
  bool Expand = true;  // REG_EXPAND_SZ; false: REG_SZ
};

// Access to the current user's Path value. A missing value reads as an empty REG_EXPAND_SZ.
class UserPathStore {
 public:
  virtual ~UserPathStore() = default;
  virtual base::Result<UserPathValue> Read() = 0;
  // Writes the value with its type, then tells running programs that the environment changed.
  virtual base::Status Write(const UserPathValue& v) = 0;
};

// The registry store: the value "Path" under HKEY_CURRENT_USER\<key> ("Environment"; a test
// names a key of its own). On a build for another system every call fails.
std::shared_ptr<UserPathStore> RegistryUserPathStore(std::string key = "Environment");

// The value split at ";" without empty entries.
std::vector<std::string> split_path(std::string_view value);
// Same path: trailing backslashes removed, compared without regard to letter case.
bool same_path(std::string_view a, std::string_view b);
std::string add_user_path(UserPathStore& store, const std::string& dir, bool dry_run);
void remove_user_path(UserPathStore& store, const std::string& dir);

// ---- Definition texts ----

// The PATH entries, then the usual macOS folders; empty and repeated entries dropped.
std::string launchd_path();
std::string launchd_path(std::string_view path_env);
std::string SystemdUnit(const std::vector<std::string>& command, std::string_view log,
                        std::string_view home);
std::string SystemUnit(const std::vector<std::string>& command, std::string_view data_dir);
std::string EnvFileTemplate();
std::string LaunchdPlist(const std::vector<std::string>& command, std::string_view log,
                         std::string_view home, std::string_view path_list);
std::string task_run(const std::vector<std::string>& command);
std::string vbs_launcher(const std::vector<std::string>& command);

// ---- Processes ----

// The version that the program at exe reports for "exe version" ("Rookhollow v0.5.3" gives
// "0.5.3"), or "" on any failure.
std::string InstalledVersion(const std::string& exe, base::exec::Runner& runner,
                             std::chrono::nanoseconds deadline = std::chrono::seconds(10));

// Starts program with args as a process that is not waited for (standard input from
// /dev/null); with reap a background thread waits for it. Returns its process id.
using StartFunc =
    std::function<base::Result<int>(const std::string&, const std::vector<std::string>&, bool)>;
base::Result<int> StartDetached(const std::string& program, const std::vector<std::string>& args,
                                bool reap);

// Whether a Windows command line is a guard to stop: one started from the installed program
// (any arguments), or the program's own executable (named rookhollow.exe, or the running one)
// with the argument "guard".
bool IsGuardCommandLine(std::string_view cmd, std::string_view installed, std::string_view running);

// ---- The manager ----

struct Manager {
  platform::Info P;
  std::string DataDir;
  std::string Log;
  std::string Src;
  std::string Version;
  bool System = false;

  // Seams; left empty they reach the real host.
  std::function<bool()> IsAdmin{};               // null: euid 0 / platform::IsAdmin
  std::function<bool(std::string_view)> Find{};  // program on PATH; null: LookPath
  StartFunc Start{};                             // null: StartDetached
  std::shared_ptr<UserPathStore> PathStore{};    // null: the registry
  std::chrono::milliseconds StopWait{500};       // pause after stopping on Windows

  std::string Exe() const;
  std::vector<std::string> Command() const;
  std::string UnitPath() const;
  std::expected<bool, PlaceError> PlaceBinary() const;
  base::Outcome Install() const;
  // Install in its two parts: the program's copy ("installed ..." or "kept ..."; ok with an
  // empty message when it was in place already) and the service registration. Install joins
  // them: its message is the copy's line followed by the registration's.
  struct Steps {
    base::Outcome placed;
    base::Outcome service;
  };
  Steps InstallSteps() const;
  base::Outcome Uninstall() const;
  std::string Status() const;
  base::Outcome Restart() const;
  base::Status RestartFromGuard(const std::string& exe) const;
  std::string Preview() const;
  std::string LinkCLI(bool dry_run) const;
  // Removes the link (and, for a user install, the PATH lines install added) when they are
  // the program's own.
  void UnlinkCLI() const;
  // Removes the installed copy of the program (and the ".old" copy an update kept), then its
  // folder when nothing else is left in it; a link or a folder in their place stays. Gives
  // "removed <path>" or an empty text when there was no copy. Windows keeps the running copy.
  std::string RemoveProgram() const;

  // The shell start-up files in the home folder, in order.
  std::vector<std::string> shell_startup_files() const;
  std::vector<std::string> add_to_shell_path() const;
  // Takes the PATH line (and the blank line written before it) out of each start-up file; a
  // file that holds nothing else, as add_to_shell_path creates it, is removed.
  void remove_from_shell_path() const;
  std::string link_system_cli(bool dry_run) const;

  // Paths.
  std::string UserUnitFile() const;
  std::string LaunchAgentFile() const;
  std::string StartupLauncher() const;
  std::string SystemUnitFile() const;  // below Info.root
  std::string UserLinkDir() const;

 private:
  friend class internal::Backend;   // the per-OS half (service/backend.h)
  friend class internal::UserLink;  // the per-OS half of the command link (the same)

  base::exec::Output run(std::string_view program, const std::vector<std::string>& args) const;
  bool admin() const;
  bool found(std::string_view program) const;
  base::Result<int> start(const std::string& program, const std::vector<std::string>& args,
                          bool reap) const;
  UserPathStore& path_store() const;
  // The user's link in ~/.local/bin and the PATH lines, made and taken away.
  std::string link_user_cli(bool dry_run) const;
  void unlink_user_cli() const;
  std::string gui_domain() const;
  std::string sys(std::string_view path) const;
};

// The manager for the host facts and data directory: Log, Src (the running executable) and
// System (the Linux system unit exists) filled in.
Manager New(const platform::Info& info, const std::string& data_dir);

// Status of a user unit that is written while systemd --user cannot be reached.
inline constexpr std::string_view kUnreachableStatus =
    "unit written, but systemd --user cannot be reached";

}  // namespace rookhollow::service
