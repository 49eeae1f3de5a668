// The Linux back ends of the service manager: the system-wide unit of a server install and the
// per-user systemd unit.
#include <unistd.h>

#include <cstdlib>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/strings.h"
#include "service/backend.h"
#include "service/internal.h"

namespace rookhollow::service::internal {
namespace {

// The two units share their restart and the sign that systemd started this process.
class Unit : public Backend {
 public:
  // False adds "--user" to the shared systemctl calls, which then go to the user's own service
  // manager.
  explicit Unit(bool system) : system_(system) {}

  base::Outcome Restart(const Manager& m) const override {
    if (!IsFile(UnitPath(m))) return {false, "guard service not installed"};
    // The guard may be asking for its own restart through RestartFromGuard. With --no-block
    // systemctl only queues the job, rather than waiting for a stop that would end the caller as
    // well.
    std::vector<std::string> args = {"--no-block", "restart", std::string(kUnitName)};
    if (!system_) args.insert(args.begin(), "--user");
    auto r = run(m, "systemctl", args);
    if (!r.ok()) return {false, "systemctl restart failed: " + ErrText(r)};
    return {true, "guard restarted"};
  }

  // systemd gives each service it starts an INVOCATION_ID, so the presence of a value is enough
  // and its content does not matter.
  bool Managed(const Manager&) const override { return !Env("INVOCATION_ID").empty(); }

 protected:
  // daemon-reload, enable and restart; the first failure stops.
  base::Status enable_and_start(const Manager& m) const {
    const std::string unit(kUnitName);
    // The order matters: daemon-reload makes systemd read the file just written, enable sets the
    // start at boot or login, and restart both starts a stopped guard and moves a running one to
    // the new program and definition.
    std::vector<std::vector<std::string>> steps = {
        {"daemon-reload"}, {"enable", unit}, {"restart", unit}};
    // Taken by reference so that the inserted "--user" also appears in the error text, as in
    // "systemctl --user daemon-reload failed: ...".
    for (auto& args : steps) {
      if (!system_) args.insert(args.begin(), "--user");
      auto r = run(m, "systemctl", args);
      if (!r.ok()) return base::Fail(CommandLine("systemctl", args) + " failed: " + ErrText(r));
    }
    return {};
  }

 private:
  bool system_;
};

class SystemUnit final : public Unit {
 public:
  SystemUnit() : Unit(true) {}

  std::string UnitPath(const Manager& m) const override { return m.SystemUnitFile(); }

  std::string Preview(const Manager& m) const override {
    const std::string home = Env("ROOKHOLLOW_HOME");
    // The qualified name is needed: inside this class, plain SystemUnit means the class and not
    // the function that writes the unit's text.
    return "would write " + UnitPath(m) + ":\n" +
           service::SystemUnit(m.Command(), home.empty() ? m.DataDir : home);
  }

  base::Outcome Register(const Manager& m) const override {
    // Checked before anything is written, so a refused install leaves no folder or unit file
    // behind.
    if (!admin(m)) {
      return {false, "installing the system service needs administrator rights: run it with sudo"};
    }
    const std::string home = Env("ROOKHOLLOW_HOME");
    // ROOKHOLLOW_HOME, when set, wins over DataDir; Preview chooses in the same way, so that it
    // shows the unit that would be written.
    const std::string data = home.empty() ? m.DataDir : home;
    if (auto s = OneLine({m.Exe(), data}); !s) return {false, s.error().message};
    if (auto s = base::fs::MkdirAll(sys(m, kSystemUnitDir), 0755); !s) {
      return {false, s.error().message};
    }
    const std::string file = m.SystemUnitFile();
    if (auto s = base::fs::WriteFile(file, service::SystemUnit(m.Command(), data), 0644); !s) {
      return {false, s.error().message};
    }
    std::string second;
    const std::string env_file = sys(m, kEnvFile);
    // Settings from an earlier install are kept: the file is made only when nothing has that name,
    // and Lstat counts even a dangling link as something. Mode 0600 keeps the values to the owner.
    // A failure here only leaves out the extra line of the message.
    if (base::fs::MkdirAll(sys(m, kEnvDir), 0755) && !base::fs::Lstat(env_file)) {
      if (base::fs::WriteFile(env_file, EnvFileTemplate(), 0600)) {
        second = "\ncreated " + env_file + " for extra settings";
      }
    }
    if (auto s = enable_and_start(m); !s) return {false, s.error().message};
    return {true, "systemd system service installed and started: " + file + second};
  }

  base::Outcome Uninstall(const Manager& m) const override {
    if (!admin(m)) {
      return {false, "removing the system service needs administrator rights: run it with sudo"};
    }
    // disable --now stops the guard and removes its start links while the unit file still exists;
    // the reload after the removal makes systemd forget the definition.
    run(m, "systemctl", {"disable", "--now", std::string(kUnitName)});
    (void)base::fs::Remove(m.SystemUnitFile());
    run(m, "systemctl", {"daemon-reload"});
    return {true, "systemd system service removed"};
  }

  std::string Status(const Manager& m) const override {
    // is-active exits with an error for every state but a running one, so the printed word is used
    // and not the exit status. No output at all is shown as "not installed".
    auto r = run(m, "systemctl", {"is-active", std::string(kUnitName)});
    auto out = base::strings::TrimSpace(r.out);
    return out.empty() ? "not installed" : std::string(out);
  }
};

class UserUnit final : public Unit {
 public:
  UserUnit() : Unit(false) {}

  std::string UnitPath(const Manager& m) const override { return m.UserUnitFile(); }

  std::string Preview(const Manager& m) const override {
    return "would write " + UnitPath(m) + ":\n" +
           SystemdUnit(m.Command(), m.Log, Env("ROOKHOLLOW_HOME"));
  }

  base::Outcome Register(const Manager& m) const override {
    const std::string file = m.UserUnitFile();
    const std::string home = Env("ROOKHOLLOW_HOME");
    // The log path is checked too, as this unit's text contains it. An unset ROOKHOLLOW_HOME is an
    // empty string and passes.
    if (auto s = OneLine({m.Exe(), m.Log, home}); !s) return {false, s.error().message};
    if (auto s = base::fs::MkdirAll(base::filepath::Dir(file), 0755); !s) {
      return {false, s.error().message};
    }
    if (auto s = base::fs::WriteFile(file, SystemdUnit(m.Command(), m.Log, home), 0644); !s) {
      return {false, s.error().message};
    }
    if (auto s = enable_and_start(m); !s) return {false, s.error().message};
    // A user's service manager normally ends with the last logout and the guard with it; lingering
    // keeps it up and starts it at boot. The result is ignored, so the install succeeds without
    // it.
    if (found(m, "loginctl")) {
      const char* user = std::getenv("USER");
      // loginctl takes a name or a number: with USER unset or empty, user id 1000 is passed as
      // "1000".
      std::string who = user && *user ? user : std::to_string(m.P.euid ? *m.P.euid : ::getuid());
      run(m, "loginctl", {"enable-linger", who});
    }
    return {true, "systemd --user unit installed and started: " + file};
  }

  base::Outcome Uninstall(const Manager& m) const override {
    // The same order as for the system unit: stop and disable, remove the file, then reload.
    run(m, "systemctl", {"--user", "disable", "--now", std::string(kUnitName)});
    (void)base::fs::Remove(m.UserUnitFile());
    run(m, "systemctl", {"--user", "daemon-reload"});
    return {true, "systemd unit removed"};
  }

  std::string Status(const Manager& m) const override {
    auto r = run(m, "systemctl", {"--user", "is-active", std::string(kUnitName)});
    auto out = base::strings::TrimSpace(r.out);
    const bool written = IsFile(m.UserUnitFile());
    // systemctl also says "inactive" for a unit it does not know, so the file decides: with it the
    // answer is "inactive", without it "not installed". Any other word, such as "active" or
    // "failed", is passed on even when the file is gone.
    if (!out.empty() && (written || out != "inactive")) return std::string(out);
    // The unit is written but no user service manager answers (no session bus, no systemd as
    // PID 1): installing again cannot help.
    if (out.empty() && written) return std::string(kUnreachableStatus);
    return "not installed";
  }
};

}  // namespace

const Backend& SystemUnitBackend() {
  static const SystemUnit b;
  return b;
}

const Backend& UserUnitBackend() {
  static const UserUnit b;
  return b;
}

}  // namespace rookhollow::service::internal
