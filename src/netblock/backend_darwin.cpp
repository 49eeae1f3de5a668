// The macOS back end of the C2 block: a packet-filter anchor loaded from pf.conf and a
// LaunchDaemon that runs at load and daily.
#include <fmt/format.h>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/strings.h"
#include "netblock/backend.h"

namespace rookhollow::netblock::internal {
namespace {

using namespace std::chrono_literals;

// Blocks addresses through pfctl and keeps the block applied with a launchd job. Block writes the
// anchor file, makes pf.conf refer to it, then loads the anchor and turns the filter on; Unblock
// empties the loaded anchor but leaves both files in place. InstallJob and UninstallJob manage the
// plist, whose presence is what JobInstalled reports. The object holds no state of its own: the
// mode goes into the NetBlocker.
constexpr auto kCommandTimeout = 30s;

class Darwin final : public Backend {
 public:
  bool Block(NetBlocker& b, const std::vector<std::string>& ips) const override {
    std::string anchor;
    // The file is rebuilt from the full list each time, one rule per line, so an address no longer
    // listed loses its rule.
    for (const auto& ip : ips) anchor += "block drop out quick to " + ip + "\n";
    const std::string anchor_file = sys(b, kPfAnchorFile);
    (void)base::fs::MkdirAll(base::filepath::Dir(anchor_file), 0755);  // the write reports
    if (!base::fs::WriteAtomic(anchor_file, anchor, 0644)) {
      warn(b, "Need root: sudo rookhollow protect --install");
      return false;
    }
    const std::string conf = sys(b, kPfConf);
    std::string text;
    // Stays true when pf.conf does not exist; the text is then empty and a new file is created
    // with just the anchor lines.
    bool readable = true;
    if (base::fs::Exists(conf)) {
      auto r = base::fs::ReadFile(conf, kSystemFileCap);
      if (r) {
        text = std::move(*r);
      } else {
        readable = false;  // never rewrite a pf.conf whose rules could not be read
        warn(b, "Cannot read " + conf + "; the anchor is not added to it");
      }
    }
    // Looking for the anchor's name first keeps repeated calls from adding the lines again.
    if (readable && text.find(kPfAnchor) == std::string::npos) {
      // Trailing line feeds are trimmed and one is put back, so the anchor line starts on its own
      // line even if the file ended without one.
      std::string updated(base::strings::TrimRight(text, "\n"));
      updated += fmt::format("\nanchor \"{}\"\nload anchor \"{}\" from \"{}\"\n", kPfAnchor,
                             kPfAnchor, anchor_file);
      if (auto st = ReplaceKeepingMode(conf, updated, 0644); !st) {
        warn(b, "Cannot write " + conf + ": " + st.error().message);
      }
    }
    run(b, "pfctl", {"-a", std::string(kPfAnchor), "-f", anchor_file});
    run(b, "pfctl", {"-e"});
    b.Mode = "pf";
    ok(b, fmt::format("pf: anchor {} blocks {} C2 IPs", kPfAnchor, ips.size()));
    return true;
  }

  void Unblock(const NetBlocker& b) const override {
    // Limited by -a to this anchor, so other packet-filter rules stay.
    run(b, "pfctl", {"-a", std::string(kPfAnchor), "-F", "all"});
  }

  std::string Status(const NetBlocker& b) const override {
    auto list = run(b, "pfctl", {"-a", std::string(kPfAnchor), "-sr"});
    if (list.ok() && !base::strings::TrimSpace(list.out).empty()) {
      // Each rule Block writes holds the word "block" once, so three addresses read as "pf: 3
      // rules".
      return fmt::format("pf: {} rules", Count(list.out, "block"));
    }
    return "not active";
  }

  std::string SystemDir(const NetBlocker& b) const override { return sys(b, kMacSystemDir); }
  std::string SystemBin(const NetBlocker& b) const override { return sys(b, kMacSystemBin); }

  bool JobInstalled(const NetBlocker& b) const override {
    return base::fs::Exists(sys(b, kLaunchdPlist));
  }

  std::string PreviewJob(const NetBlocker& b) const override {
    return fmt::format("would write {} (RunAtLoad + daily)", sys(b, kLaunchdPlist));
  }

  base::Result<std::string> InstallJob(const NetBlocker& b, const std::string& bin,
                                       const std::string&) const override {
    const platform::Info& p = b.P;
    const std::string plist = sys(b, kLaunchdPlist);
    // launchd refuses to bootstrap a label that is already loaded, so an earlier job is unloaded
    // first. On a first install there is none, and this failure is ignored.
    p.RunRC(kCommandTimeout, "launchctl", {"bootout", "system/" + std::string(kLaunchdLabel)});
    (void)base::fs::MkdirAll(base::filepath::Dir(plist), 0755);  // the write below reports
    if (auto st = base::fs::WriteAtomic(plist, NetblockLaunchd(bin, kLaunchdLog), 0644); !st) {
      return std::unexpected(st.error());
    }
    auto boot = p.RunRC(kCommandTimeout, "launchctl", {"bootstrap", "system", plist});
    if (boot.ok()) return std::string();
    // The legacy form is tried only when bootstrap fails; the message below carries the error
    // output of both.
    auto load = p.RunRC(kCommandTimeout, "launchctl", {"load", "-w", plist});
    if (load.ok()) return std::string();
    (void)base::fs::Remove(plist);
    // Returned as a value, not an error, so the install goes on without the job. The plist is
    // removed first so that JobInstalled does not report a job that was never registered.
    return "launchctl failed: " + Trimmed(boot.err + " " + load.err);
  }

  void UninstallJob(const NetBlocker& b, std::vector<std::string>& left) const override {
    // Read before the plist is removed below; without a plist, a failing bootout is not reported.
    const bool had = base::fs::Exists(sys(b, kLaunchdPlist));
    const std::string target = "system/" + std::string(kLaunchdLabel);
    auto out = b.P.RunRC(kCommandTimeout, "launchctl", {"bootout", target});
    // 3 (no such process) and 113 (service not found): it was not loaded.
    if (had && !out.ok() && !(out.started && (out.code == 3 || out.code == 113))) {
      AddFailed(left, "launchctl bootout " + target, out);
    }
    RemoveFile(left, sys(b, kLaunchdPlist));
  }
};

}  // namespace

const Backend& DarwinBackend() {
  static const Darwin b;
  return b;
}

}  // namespace rookhollow::netblock::internal
