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
  static std::string guiDomain(const Manager& m);
  static std::string sys(const Manager& m, std::string_view path);
};

const Backend& SystemUnitBackend();
const Backend& UserUnitBackend();
const Backend& LaunchdBackend();
const Backend& WindowsBackend();
// The system unit when m.System, else the back end of m.P's OS; null for any other OS.
const Backend* BackendFor(const Manager& m);

}  // namespace rookhollow::service::internal
