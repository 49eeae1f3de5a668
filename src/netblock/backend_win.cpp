// The Windows back end of the C2 block: a Windows Firewall rule and a Scheduled Task that runs
// as SYSTEM at boot and daily; the system folders come from %ProgramData% and %ProgramFiles%.
#include <fmt/format.h>

#include <cstdlib>

#include "base/fs.h"
#include "base/quote.h"
#include "base/strings.h"
#include "netblock/backend.h"

namespace rookhollow::netblock::internal {
namespace {

using namespace std::chrono_literals;

// Applies to the schtasks calls, which go straight to the runner; the netsh calls use
// NetBlocker::run, which has its own limit.
constexpr auto kCommandTimeout = 30s;

// An unset variable and an empty one both come back as "", so callers need only the one empty()
// test before falling back.
std::string getenv_str(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string rule_name() { return "name=" + std::string(kWinRuleName); }

// Holds no data of its own: everything it needs or changes belongs to the NetBlocker passed in,
// which is why a single const instance can serve all callers.
class Windows final : public Backend {
 public:
  bool Block(NetBlocker& b, const std::vector<std::string>& ips) const override {
    // netsh adds a second rule under the same name instead of replacing the first, so the old one
    // goes before the add. The result is ignored because on a first run there is nothing to
    // delete.
    run(b, "netsh", {"advfirewall", "firewall", "delete", "rule", rule_name()});
    // All addresses go into one rule as a comma-separated list: entries A and B give
    // "remoteip=A,B".
    auto add = run(b, "netsh",
                   {"advfirewall", "firewall", "add", "rule", rule_name(), "dir=out",
                    "action=block", "remoteip=" + base::strings::Join(ips, ",")});
    if (!add.ok()) {
      warn(b, "netsh failed (run as Administrator): " + Trimmed(add.err));
      return false;
    }
    // Set only after the add succeeded, so a failed call leaves the earlier value.
    b.Mode = "windows-firewall";
    ok(b, fmt::format("Windows Firewall: '{}' blocks {} C2 IPs", kWinRuleName, ips.size()));
    return true;
  }

  void Unblock(const NetBlocker& b) const override {
    // A failure is not reported here; NetBlocker::Unblock finds a surviving rule afterwards
    // through StillInForce, which calls Status.
    run(b, "netsh", {"advfirewall", "firewall", "delete", "rule", rule_name()});
  }

  std::string Status(const NetBlocker& b) const override {
    auto show = run(b, "netsh", {"advfirewall", "firewall", "show", "rule", rule_name()});
    if (show.ok() && show.out.find(kWinRuleName) != std::string::npos) {
      return "Windows Firewall rule active";
    }
    // StillInForce compares against this exact text, and any other wording would count as a rule
    // still in place.
    return "not active";
  }

  std::string SystemDir(const NetBlocker& b) const override {
    std::string data = getenv_str("ProgramData");
    if (data.empty()) data = "C:\\ProgramData";
    return JoinOS(b.P, {data, "Rookhollow"});
  }

  std::string SystemBin(const NetBlocker& b) const override {
    std::string files = getenv_str("ProgramFiles");
    if (files.empty()) files = "C:\\Program Files";
    return JoinOS(b.P, {files, "Rookhollow", "rookhollow.exe"});
  }

  // Windows has no root owner to check.
  bool ChecksOwner() const override { return false; }

  bool JobInstalled(const NetBlocker& b) const override {
    return b.P.RunRC(kCommandTimeout, "schtasks", {"/Query", "/TN", std::string(kTaskName)}).ok();
  }

  std::string PreviewJob(const NetBlocker&) const override {
    return fmt::format("would register scheduled task {} (SYSTEM, at boot + daily)",
                       base::Quote(kTaskName));
  }

  // Has three outcomes: an error when the task file cannot be written, a non-empty text when
  // schtasks refuses, and an empty string on success. A caller must look at the text as well as at
  // the error.
  base::Result<std::string> InstallJob(const NetBlocker& b, const std::string& bin,
                                       const std::string& dir) const override {
    const std::string task = JoinOS(b.P, {dir, kTaskFileName});
    if (auto st = base::fs::WriteAtomic(task, UTF16LE(NetblockTaskXML(bin)), 0644); !st) {
      return std::unexpected(st.error());
    }
    // /F overwrites a task of the same name without asking, so installing again works. The XML
    // file is needed only during this call and is removed whether or not it succeeded.
    auto create = b.P.RunRC(kCommandTimeout, "schtasks",
                            {"/Create", "/TN", std::string(kTaskName), "/XML", task, "/F"});
    (void)base::fs::Remove(task);
    if (!create.ok()) return "schtasks failed: " + Trimmed(create.err);
    return std::string();
  }

  void UninstallJob(const NetBlocker& b, std::vector<std::string>& left) const override {
    auto del =
        b.P.RunRC(kCommandTimeout, "schtasks", {"/Delete", "/TN", std::string(kTaskName), "/F"});
    // Deleting a task that does not exist fails too, so a failure counts only when a query still
    // finds the task.
    if (!del.ok() && JobInstalled(b)) AddFailed(left, "schtasks /Delete", del);
  }
};

}  // namespace

const Backend& WindowsBackend() {
  static const Windows b;
  return b;
}

}  // namespace rookhollow::netblock::internal
