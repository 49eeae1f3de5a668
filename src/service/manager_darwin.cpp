// The macOS back end of the service manager: a LaunchAgent in the user's GUI domain.
#include "base/filepath.h"
#include "base/fs.h"
#include "service/backend.h"
#include "service/internal.h"

namespace rookhollow::service::internal {
namespace {

class Launchd final : public Backend {
 public:
  std::string UnitPath(const Manager& m) const override { return m.LaunchAgentFile(); }

  std::string Preview(const Manager& m) const override {
    return "would write " + UnitPath(m) + ":\n" +
           LaunchdPlist(m.Command(), m.Log, Env("ROOKHOLLOW_HOME"), launchd_path());
  }

  base::Outcome Register(const Manager& m) const override {
    const std::string file = m.LaunchAgentFile();
    const std::string home = Env("ROOKHOLLOW_HOME");
    if (auto s = base::fs::MkdirAll(base::filepath::Dir(file), 0755); !s) {
      return {false, s.error().message};
    }
    // A job still loaded from an earlier install would make bootstrap fail. The result is ignored
    // because on a first install there is nothing to unload.
    run(m, "launchctl", {"bootout", gui_domain(m), file});
    if (auto s =
            base::fs::WriteFile(file, LaunchdPlist(m.Command(), m.Log, home, launchd_path()), 0644);
        !s) {
      return {false, s.error().message};
    }
    // When bootstrap is refused, the older "load -w" is tried; the install fails only if both do,
    // with the error text of the second.
    if (!run(m, "launchctl", {"bootstrap", gui_domain(m), file}).ok()) {
      auto r = run(m, "launchctl", {"load", "-w", file});
      if (!r.ok()) return {false, "launchctl failed: " + ErrText(r)};
    }
    return {true, "LaunchAgent installed and started: " + file};
  }

  base::Outcome Uninstall(const Manager& m) const override {
    // Names the job by its file, so it has to run before the file is removed.
    run(m, "launchctl", {"bootout", gui_domain(m), m.LaunchAgentFile()});
    (void)base::fs::Remove(m.LaunchAgentFile());
    return {true, "LaunchAgent removed"};
  }

  std::string Status(const Manager& m) const override {
    auto r = run(m, "launchctl", {"print", label(m)});
    // Only the exit status of print counts: a label that launchd knows in this domain gives
    // "running".
    return r.ok() ? "running" : "not installed";
  }

  base::Outcome Restart(const Manager& m) const override {
    // Without the definition's file the user gets a plain answer instead of a launchctl error.
    if (!IsFile(m.LaunchAgentFile())) return {false, "guard service not installed"};
    // With -k a running instance is killed first; without it kickstart would leave that one in
    // place.
    auto r = run(m, "launchctl", {"kickstart", "-k", label(m)});
    if (!r.ok()) return {false, "launchctl kickstart failed: " + ErrText(r)};
    return {true, "guard restarted"};
  }

  // launchd sets this variable to the job's label. It is compared in full because processes of
  // other jobs carry other values.
  bool Managed(const Manager&) const override { return Env("XPC_SERVICE_NAME") == kLaunchdLabel; }

 private:
  // "gui/<uid>/com.rookhollow.guard".
  static std::string label(const Manager& m) {
    return gui_domain(m) + "/" + std::string(kLaunchdLabel);
  }
};

}  // namespace

const Backend& LaunchdBackend() {
  static const Launchd b;
  return b;
}

}  // namespace rookhollow::service::internal
