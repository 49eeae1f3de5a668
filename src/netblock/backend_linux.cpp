// The Linux back end of the C2 block: iptables (nftables when only nft is there) and a
// systemd service with a daily timer.
#include <fmt/format.h>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/strings.h"
#include "netblock/backend.h"

namespace rookhollow::netblock::internal {
namespace {

using namespace std::chrono_literals;

// Blocks addresses with iptables, or with nftables when only nft is present, and keeps the block
// applied through a systemd service and timer. Block fills a chain of its own and hooks it into
// outbound traffic, emptying the chain first so that a new list replaces the old one. Unblock
// tries to undo both layers, whichever was used. InstallJob writes the units before systemctl is
// asked to enable them, and UninstallJob disables them before deleting the files.
constexpr auto kCommandTimeout = 30s;
// Jumps from OUTPUT removed at most; each earlier apply added at most one.
constexpr int kMaxJumpDeletes = 64;

class Linux final : public Backend {
 public:
  bool Block(NetBlocker& b, const std::vector<std::string>& ips) const override {
    const std::string table(kNftTable), chain(kNftChain), c2(kChain);
    const bool iptables = has(b, "iptables");
    if (!iptables && has(b, "nft")) {
      // Adding a table or chain that exists already is not an error in nft, so these steps can be
      // repeated; the flush then clears the rules of an earlier call.
      run(b, "nft", {"add", "table", "inet", table});
      run(b, "nft",
          {"add", "chain", "inet", table, chain, "{ type filter hook output priority 0 ; }"});
      run(b, "nft", {"flush", "chain", "inet", table, chain});
      // All addresses go into one set in a single rule, so they are accepted or refused together
      // and no partial count is needed.
      auto rule = run(b, "nft",
                      {"add", "rule", "inet", table, chain, "ip", "daddr",
                       "{ " + base::strings::Join(ips, ", ") + " }", "drop"});
      if (!rule.ok()) {
        warn(b, "nftables failed: " + Failure(rule) + "; no C2 IP is blocked");
        return false;
      }
      b.Mode = "nftables";
      ok(b, fmt::format("nftables: dropped outbound traffic to {} C2 IPs (table inet rookhollow)",
                        ips.size()));
      return true;
    }
    if (!iptables) {
      warn(b, "Neither iptables nor nft found; cannot block at the firewall.");
      return false;
    }
    // Fails when the chain is left from an earlier call, which does no harm: the flush that
    // follows empties it either way.
    run(b, "iptables", {"-N", c2});
    run(b, "iptables", {"-F", c2});
    size_t added = 0;
    std::string add_error;
    // A refused address does not stop the loop, and only the first reason is kept. With five
    // addresses and one refused, `added` ends at 4 and the warning says 4 of 5.
    for (const auto& ip : ips) {
      auto r = run(b, "iptables", {"-A", c2, "-d", ip, "-j", "DROP"});
      if (r.ok()) {
        ++added;
      } else if (add_error.empty()) {
        add_error = Failure(r);
      }
    }
    // -C asks whether the jump is already there, so repeated calls do not stack jumps. A new one
    // goes in at position 1, ahead of rules that might accept the traffic first.
    if (!run(b, "iptables", {"-C", "OUTPUT", "-j", c2}).ok()) {
      auto ins = run(b, "iptables", {"-I", "OUTPUT", "1", "-j", c2});
      if (!ins.ok()) {
        warn(b, "iptables failed: " + Failure(ins) + "; no C2 IP is blocked");
        return false;
      }
    }
    if (added < ips.size()) {
      warn(b, fmt::format("iptables failed: {}; {} of {} C2 IPs are blocked", add_error, added,
                          ips.size()));
      return false;
    }
    b.Mode = "iptables";
    ok(b,
       fmt::format("iptables: chain {} drops outbound traffic to {} C2 IPs", kChain, ips.size()));
    return true;
  }

  void Unblock(const NetBlocker& b) const override {
    const std::string c2(kChain);
    for (int i = 0; i < kMaxJumpDeletes; ++i) {
      // Each -D removes one matching jump, so the loop runs until a delete fails because none is
      // left.
      if (!run(b, "iptables", {"-D", "OUTPUT", "-j", c2}).ok()) break;
    }
    // The order matters: iptables deletes a chain only when nothing jumps to it and it is empty.
    run(b, "iptables", {"-F", c2});
    run(b, "iptables", {"-X", c2});
    run(b, "nft", {"delete", "table", "inet", std::string(kNftTable)});
  }

  std::string Status(const NetBlocker& b) const override {
    auto list = run(b, "iptables", {"-S", std::string(kChain)});
    if (list.ok() && !base::strings::TrimSpace(list.out).empty()) {
      // -S also prints the line that creates the chain, so rules are counted by their "-j DROP"
      // and not by lines. An empty chain shows as 0 drop rules.
      return fmt::format("iptables chain {}: {} drop rules", kChain, Count(list.out, "-j DROP"));
    }
    if (run(b, "nft", {"list", "table", "inet", std::string(kNftTable)}).ok()) {
      return "nftables table active";
    }
    return "not active";
  }

  bool JobInstalled(const NetBlocker& b) const override {
    // The timer unit is the last file InstallJob writes, so its presence stands for the whole job.
    return base::fs::Exists(sys(b, kTimerUnit));
  }

  std::string PreviewJob(const NetBlocker& b) const override {
    return fmt::format("would write {} and {}, enable the timer (boot + daily)",
                       sys(b, kServiceUnit), sys(b, kTimerUnit));
  }

  base::Result<std::string> InstallJob(const NetBlocker& b, const std::string& bin,
                                       const std::string&) const override {
    const platform::Info& p = b.P;
    const std::string service = sys(b, kServiceUnit), timer = sys(b, kTimerUnit);
    (void)base::fs::MkdirAll(base::filepath::Dir(service), 0755);  // the write below reports
    if (auto st = base::fs::WriteAtomic(service, NetblockService(bin), 0644); !st) {
      return std::unexpected(st.error());
    }
    if (auto st = base::fs::WriteAtomic(timer, NetblockTimer(), 0644); !st) {
      return std::unexpected(st.error());
    }
    // systemd has to reread its unit files before it can enable the ones just written.
    p.RunRC(kCommandTimeout, "systemctl", {"daemon-reload"});
    auto en = p.RunRC(kCommandTimeout, "systemctl", {"enable", "--now", std::string(kTimerName)});
    if (en.ok()) {
      // Without --now: the service is set up for later boots but not started by this command.
      p.RunRC(kCommandTimeout, "systemctl", {"enable", std::string(kServiceName)});
      return std::string();
    }
    (void)base::fs::Remove(timer);
    (void)base::fs::Remove(service);
    // Both units are gone by now, so JobInstalled is false; the reason is returned as a value and
    // the install may go on.
    return "systemctl enable failed: " + Trimmed(en.err);
  }

  void UninstallJob(const NetBlocker& b, std::vector<std::string>& left) const override {
    const platform::Info& p = b.P;
    // Read before the unit is deleted; when there was no timer, a failing disable is expected and
    // not reported.
    const bool had = base::fs::Exists(sys(b, kTimerUnit));
    auto off = p.RunRC(kCommandTimeout, "systemctl", {"disable", "--now", std::string(kTimerName)});
    if (had && !off.ok())
      AddFailed(left, "systemctl disable --now " + std::string(kTimerName), off);
    p.RunRC(kCommandTimeout, "systemctl", {"disable", std::string(kServiceName)});
    RemoveFile(left, sys(b, kServiceUnit));
    RemoveFile(left, sys(b, kTimerUnit));
    // Run after the files are gone, so that systemd drops the units it had loaded from them.
    p.RunRC(kCommandTimeout, "systemctl", {"daemon-reload"});
  }
};

}  // namespace

const Backend& LinuxBackend() {
  static const Linux b;
  return b;
}

}  // namespace rookhollow::netblock::internal
