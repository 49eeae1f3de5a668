// The Windows back end of the service manager: a logon Scheduled Task, with a Startup-folder
// launcher when schtasks refuses; a running guard is stopped before its copy is replaced.
#include <fmt/format.h>
#include <unistd.h>

#include <thread>

#include "base/fs.h"
#include "service/backend.h"
#include "service/internal.h"

namespace rookhollow::service::internal {
namespace {

// Keeps no state of its own: each method works from the Manager it is given, so one const object
// can serve the callers of WindowsBackend. Register leaves one of two start forms in place, and
// Status and Restart later find out which by asking schtasks first and then looking for the
// launcher file. Register stops nothing itself, so BeforePlace has to run before the program is
// copied and registered; Restart and Uninstall call stop on their own.
class Windows final : public Backend {
 public:
  std::string UnitPath(const Manager& m) const override { return m.StartupLauncher(); }

  std::string Preview(const Manager& m) const override {
    return fmt::format("would register scheduled task '{}' running: {}\n  fallback: {}", kTaskName,
                       task_run(m.Command()), m.StartupLauncher());
  }

  void BeforePlace(const Manager& m) const override { stop(m); }

  base::Outcome Register(const Manager& m) const override {
    const std::string t = task_run(m.Command());
    const std::string task(kTaskName);
    // The result is ignored because a first install has no task to delete.
    run(m, "schtasks", {"/Delete", "/TN", task, "/F"});
    auto created =
        run(m, "schtasks",
            {"/Create", "/TN", task, "/SC", "ONLOGON", "/TR", t, "/RL", "LIMITED", "/F"});
    const std::string launcher = m.StartupLauncher();
    if (!created.ok()) {
      if (auto s = base::fs::MkdirAll(ParentDir(launcher, true), 0755); !s) {
        return {false, s.error().message};
      }
      if (auto s = base::fs::WriteFile(launcher, vbs_launcher(m.Command()), 0644); !s) {
        return {false, s.error().message};
      }
      (void)start(m, "wscript.exe", {launcher}, true);
      return {true,
              fmt::format("schtasks refused ({}); installed Startup launcher {} and started guard",
                          ErrText(created, 80), launcher)};
    }
    (void)base::fs::Remove(launcher);
    // The ONLOGON trigger fires only at the next logon, so the task is also run now. The launcher
    // removed above would otherwise start a second guard at that logon.
    run(m, "schtasks", {"/Run", "/TN", task});
    return {true, "scheduled task 'Rookhollow Guard' registered (runs at logon) and started"};
  }

  base::Outcome Uninstall(const Manager& m) const override {
    // Comes before the delete, since /End finds the task by its name.
    stop(m);
    run(m, "schtasks", {"/Delete", "/TN", std::string(kTaskName), "/F"});
    (void)base::fs::Remove(m.StartupLauncher());
    return {true, "scheduled task / startup launcher removed"};
  }

  std::string Status(const Manager& m) const override {
    auto r = run(m, "schtasks", {"/Query", "/TN", std::string(kTaskName)});
    if (r.ok()) return "scheduled task registered";
    if (IsFile(m.StartupLauncher())) return "startup launcher";
    return "not installed";
  }

  base::Outcome Restart(const Manager& m) const override {
    stop(m);
    auto r = run(m, "schtasks", {"/Run", "/TN", std::string(kTaskName)});
    if (r.ok()) return {true, "guard restarted"};
    const std::string launcher = m.StartupLauncher();
    // A failed /Run may only mean that the Startup form is in use; the launcher file decides
    // between that and no install.
    if (!IsFile(launcher)) return {false, "guard service not installed"};
    auto started = start(m, "wscript.exe", {launcher}, true);
    if (!started) return {false, started.error().message};
    return {true, "guard restarted"};
  }

 private:
  // Ends the task and kills every other guard of this install, then waits StopWait.
  static void stop(const Manager& m) {
    run(m, "schtasks", {"/End", "/TN", std::string(kTaskName)});
    const std::string exe = m.Exe();
    const int64_t self = ::getpid();
    for (const auto& p : m.P.Processes()) {
      // This process can match the test below, for instance when the installed program runs an
      // uninstall, and must not kill itself.
      if (p.PID == self) continue;
      if (IsGuardCommandLine(p.Cmd, exe, m.Src)) m.P.Kill(p.PID, p.Cmd);
    }
    if (m.StopWait.count() > 0) std::this_thread::sleep_for(m.StopWait);
  }
};

}  // namespace

const Backend& WindowsBackend() {
  static const Windows b;
  return b;
}

}  // namespace rookhollow::service::internal
