// The persistent command-and-control block: its fixed locations, the state file
// "netblock-state.json" and the texts of the privileged job that re-applies the block at boot
// and once a day (systemd units, a LaunchDaemon property list, a Scheduled Task definition).
// The operations themselves are methods of NetBlocker (netblock/netblock.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace rookhollow::netblock {

// The program version written into the state file: "dev" until the front end sets it.
void SetVersion(std::string version);
std::string Version();

inline constexpr std::string_view kStateFileName = "netblock-state.json";
inline constexpr std::string_view kSystemIOCsName = "iocs.json";
inline constexpr std::string_view kTaskFileName = "netblock-task.xml";

// The job.
inline constexpr std::string_view kTaskName = "Rookhollow NetBlock";
inline constexpr std::string_view kLaunchdLabel = "com.rookhollow.netblock";
inline constexpr std::string_view kLaunchdPlist =
    "/Library/LaunchDaemons/com.rookhollow.netblock.plist";
inline constexpr std::string_view kLaunchdLog = "/var/log/rookhollow-netblock.log";
inline constexpr std::string_view kServiceUnit = "/etc/systemd/system/rookhollow-netblock.service";
inline constexpr std::string_view kTimerUnit = "/etc/systemd/system/rookhollow-netblock.timer";
inline constexpr std::string_view kTimerName = "rookhollow-netblock.timer";
inline constexpr std::string_view kServiceName = "rookhollow-netblock.service";

// System locations on macOS and Linux (below Info.root); Windows takes its from %ProgramData%
// and %ProgramFiles%.
inline constexpr std::string_view kMacSystemDir = "/Library/Application Support/Rookhollow";
inline constexpr std::string_view kLinuxSystemDir = "/etc/rookhollow";
inline constexpr std::string_view kMacSystemBin = "/usr/local/libexec/rookhollow/rookhollow";
inline constexpr std::string_view kLinuxSystemBin = "/usr/local/lib/rookhollow/rookhollow";

// The record of netblock-state.json.
struct State {
  std::string TS{};          // ts: RFC 3339 local time of the refresh
  int64_t BootTime = 0;      // boot_time: Unix seconds, 0 when unknown
  bool Persistent = false;   // persistent: the job was installed at the refresh
  std::string Mode{};        // mode: "windows-firewall", "iptables", "nftables", "pf" or ""
  int64_t IPs = 0;           // ips
  int64_t Hosts = 0;         // hosts
  std::string IOCVersion{};  // ioc_version
  std::string Version{};     // version: the program version
  bool OK = false;           // ok: at least one layer applied
  std::string Error{};       // error: left out when empty

  bool operator==(const State&) const = default;
};

base::json::Json ToJson(const State& s);
// Keys exact or without regard to case; a wrong-typed value is an error.
base::Result<State> StateFromJson(const base::json::Json& v);
// Two-space indentation, no trailing line feed.
std::string EncodeState(const State& s);

// The LaunchDaemon property list running `program` with "protect --refresh".
std::string NetblockLaunchd(std::string_view program, std::string_view log_path);
// The systemd service and timer units.
std::string NetblockService(std::string_view program);
std::string NetblockTimer();
// The Scheduled Task definition as text (UTF-8), and the bytes written to the task file.
std::string NetblockTaskXML(std::string_view program);
// UTF-16 little-endian with the byte-order mark FF FE; a character above U+FFFF becomes "?",
// an invalid UTF-8 byte U+FFFD.
std::string UTF16LE(std::string_view text);

// "moments", "%dm", "%dh" (under 48 hours) or "%dd".
std::string human_age(base::timefmt::Duration d);

}  // namespace rookhollow::netblock
