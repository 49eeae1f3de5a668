// The per-OS half of the service manager, for the service sources only: one Backend per kind of
// service (the Linux system unit, a per-user systemd unit, a LaunchAgent, a logon Scheduled
// Task), each in a file of its own (manager_linux.cpp, manager_darwin.cpp, manager_win.cpp), all
// built on every host and chosen at run time from Info.OS and Manager::System. An OS without
// one has no back end: the manager answers "unsupported platform".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/exec.h"
#include "service/service.h"

namespace rookhollow::service::internal {

class Backend {
 public:
  virtual ~Backend() = default;

  // The service definition's file.
  virtual std::string UnitPath(const Manager& m) const = 0;
  // The dry-run lines after the copy's line.
  virtual std::string Preview(const Manager& m) const = 0;
  // Runs before the program's copy is replaced (a running copy cannot be on Windows).
  virtual void BeforePlace(const Manager&) const {}
  // Writes and registers the definition and starts the guard.
  virtual base::Outcome Register(const Manager& m) const = 0;
  virtual base::Outcome Uninstall(const Manager& m) const = 0;
  virtual std::string Status(const Manager& m) const = 0;
  virtual base::Outcome Restart(const Manager& m) const = 0;
  // This process was started by the service manager, which restarts it.
  virtual bool Managed(const Manager&) const { return false; }

 protected:
  // Manager's private helpers, for the back ends.
  static base::exec::Output run(const Manager& m, std::string_view program,
                                const std::vector<std::string>& args);
  static bool admin(const Manager& m);
  static bool found(const Manager& m, std::string_view program);
  static base::Result<int> start(const Manager& m, const std::string& program,
                                 const std::vector<std::string>& args, bool reap);
  static std::string gui_domain(const Manager& m);
  static std::string sys(const Manager& m, std::string_view path);
};

// The per-OS half of the user's command link (link.cpp): the link and the PATH it is found on,
// and the removal of the program. Each OS that differs has a file of its own (link_darwin.cpp,
// link_win.cpp), chosen at run time from Info.OS; the base class is the Linux form, that of any
// other OS too: a link in ~/.local/bin and a PATH line in the shell start-up files.
class UserLink {
 public:
  virtual ~UserLink() = default;
  virtual std::string Link(const Manager& m, bool dry_run) const {
    return m.link_user_cli(dry_run);
  }
  virtual void Unlink(const Manager& m) const { m.unlink_user_cli(); }
  // The installed copy is removed (a running copy cannot be on Windows).
  virtual bool RemovesProgram() const { return true; }
  // The shell start-up files in the home folder, in order, and the one made for a bash user and
  // for another shell when none of them exists.
  virtual std::vector<std::string> ShellFiles() const { return {".zshrc", ".bashrc", ".profile"}; }
  virtual std::string BashFile() const { return ".bashrc"; }
  virtual std::string OtherShellFile() const { return ".profile"; }

 protected:
  static UserPathStore& path_store(const Manager& m);
};

const UserLink& DarwinLink();
const UserLink& WindowsLink();
// The command link of the OS of p.
const UserLink& LinkFor(const platform::Info& p);

const Backend& SystemUnitBackend();
const Backend& UserUnitBackend();
const Backend& LaunchdBackend();
const Backend& WindowsBackend();
// The system unit when m.System, else the back end of m.P's OS; null for any other OS.
const Backend* BackendFor(const Manager& m);

}  // namespace rookhollow::service::internal
