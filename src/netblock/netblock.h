// The system-wide block of the command-and-control servers of the indicator database.
//
// Two layers: a firewall rule dropping outbound traffic to every `malicious_ips` address
// (Windows Firewall, iptables, nftables or the macOS packet filter), and a marked block in the
// hosts file pointing every `malicious_hosts` name at 0.0.0.0. The persistent block keeps a
// root-owned copy of the program and of the indicators and a privileged job that re-applies both
// layers at boot and daily (locations and job texts in netblock/netpersist.h).
//
// Only well-formed entries reach the system: an address must be a dotted IPv4 address in range,
// and a host name made of host-name characters (an entry "host/path" sinkholes its host part);
// others are skipped, so one bad entry cannot break the firewall rule or add hosts-file lines.
//
// Every external program runs through the host facts' runner, and every fixed system path lies
// below `Info.root`. The methods need administrator rights to change anything; their callers
// check the rights or elevate first. There are no locks: the last writer's list wins.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "iocs/iocs.h"
#include "netblock/elevate.h"
#include "netblock/netpersist.h"
#include "platform/platform.h"
#include "ui/ui.h"
#include "update/update.h"

namespace rookhollow::netblock {

namespace internal {
class Backend;
}

// Firewall names.
inline constexpr std::string_view kWinRuleName = "Rookhollow C2 block";
inline constexpr std::string_view kChain = "ROOKHOLLOW_C2";
inline constexpr std::string_view kNftTable = "rookhollow";
inline constexpr std::string_view kNftChain = "out";
inline constexpr std::string_view kPfAnchor = "com.rookhollow.c2";
inline constexpr std::string_view kPfAnchorFile = "/etc/pf.anchors/com.rookhollow.c2";
inline constexpr std::string_view kPfConf = "/etc/pf.conf";

// Hosts-file block markers.
inline constexpr std::string_view kSinkholeBegin = "# BEGIN ROOKHOLLOW C2 SINKHOLE";
inline constexpr std::string_view kSinkholeEnd = "# END ROOKHOLLOW C2 SINKHOLE";

// The addresses the firewall layer blocks: the dotted IPv4 entries in range, in list order.
// NetBlocker leaves out those of a host this machine needs as well (ToBlock).
std::vector<std::string> BlockableIPs(const std::vector<std::string>& ips);
// The names the hosts block holds: each entry cut at its first "/", kept when it is made of
// host-name characters (no blank, control character or "#"), each name once, in list order.
std::vector<std::string> SinkholeNames(const std::vector<std::string>& hosts);
// The marked block for the names, every line ending in a line feed.
std::string SinkholeBlock(const std::vector<std::string>& names);
// The text with every marked block (and the line feeds before it, and one after) replaced by
// one line feed. A block is the begin marker's line, lines "0.0.0.0 <name>" and the end marker's
// line; a begin marker without its end, or with any other line before it, stays as it is.
std::string StripSinkhole(std::string_view text);
// The text holds a marked block.
bool HasSinkhole(std::string_view text);

// What is and is not in force after an apply of the two layers; empty when both are.
std::string BlockSummary(bool firewall, bool hosts);

// Test seam of the hosts-file write: called before each step ("rename", "write in place",
// "sync", "truncate"); a non-zero errno it returns fails that step.
using HostsStepHook = std::function<int(std::string_view step)>;

struct NetBlocker {
  platform::Info P{};    // OS, runner, root prefix; required
  iocs::IOCsPtr I{};     // the indicators; required by BlockIPs, SinkholeHosts, Refresh
  ui::UI* UI = nullptr;  // progress lines; null prints nothing
  std::string SysDir{};  // system-directory override; empty: ROOKHOLLOW_SYSTEM_DIR or default
  std::string Mode{};    // mechanism BlockIPs last applied: windows-firewall iptables nftables pf
  int64_t BlockedIPs = 0;  // addresses BlockIPs last put in the rule

  // Seams; the defaults reach the real host.
  LookPathFunc Find{};              // program look-up; null: base::exec::LookPath
  std::function<int64_t()> Boot{};  // boot time; null: platform::BootTime
  std::string Exe{};                // the running program; empty: platform::Exe()
  std::function<base::Result<update::Fetched>()> Fetch{};  // null: update::FetchIOCs("")
  HostsStepHook OnHostsStep{};                             // null in real use

  // --- firewall and hosts layers ---
  // BlockableIPs of the indicators less the addresses of a host this machine needs (in GitHub's
  // published ranges, or one that update::NeededAddresses of P gives), whatever the file lists;
  // each of those left out is named with a warning when `tell`.
  std::vector<std::string> ToBlock(const iocs::IOCs* db, bool tell) const;
  bool BlockIPs();
  void UnblockIPs();
  // "iptables chain ROOKHOLLOW_C2: N drop rules", "nftables table active", "pf: N rules",
  // "Windows Firewall rule active" or "not active".
  std::string Status() const;
  bool SinkholeHosts();
  // False (with a warning naming the cause) when the hosts file could not be rewritten.
  bool UnsinkholeHosts();
  // Both layers removed: UnblockIPs and UnsinkholeHosts, then a check of what is still in force.
  base::Outcome Unblock();
  // What of the block is still in force, each as one clause; empty when nothing is.
  std::vector<std::string> StillInForce() const;

  // --- persistent block ---
  std::string SystemDir() const;
  std::string SystemBin() const;
  std::string state_path() const;
  // The state, and whether the file was read and decoded.
  std::pair<State, bool> ReadState() const;
  // Fills ts, boot_time and version and writes the file; errors are ignored.
  void write_state(State s) const;
  bool JobInstalled() const;
  // The system copy of the indicators when it is trustworthy (root-owned, not writable by group
  // or others) and not older than the built-in one, else the built-in copy.
  iocs::IOCsPtr system_iocs() const;
  base::Result<std::string> place_binary(bool dry_run) const;
  std::string PreviewInstall() const;
  base::Outcome InstallPersistent();
  base::Outcome Refresh();
  base::Outcome UninstallPersistent();
  // One line on the block's state for the status views.
  std::string Describe() const;

 private:
  friend class internal::Backend;  // the per-OS half (netblock/backend.h)

  // Runs a command with the 30-second limit.
  base::exec::Output run(std::string_view name, std::vector<std::string> args) const;
  bool has(std::string_view program) const;
  bool admin() const;
  int64_t boot_time() const;
  std::string exe_path() const;
  // A fixed system path below Info.root.
  std::string sys(std::string_view path) const;
  // One apply of both layers: which layers are in force and the state written for it.
  struct Applied {
    State S;
    bool Blocked = false;
    bool Sinkholed = false;
  };
  Applied apply();
  void ok(std::string_view text) const;
  void info(std::string_view text) const;
  void warn(std::string_view text) const;
};

}  // namespace rookhollow::netblock
