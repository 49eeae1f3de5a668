// External commands, processes, connections and host queries.
#include <arpa/inet.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "base/fs.h"
#include "base/strings.h"
#include "platform/internal.h"
#include "platform/platform.h"

namespace rookhollow::platform {
namespace internal {

std::string UnmapIPv4(std::string_view ip) {
  static constexpr std::string_view kPrefix = "::ffff:";
  if (ip.size() > kPrefix.size() &&
      base::strings::AsciiLower(ip.substr(0, kPrefix.size())) == kPrefix) {
    std::string v4(ip.substr(kPrefix.size()));
    in_addr a{};
    if (inet_pton(AF_INET, v4.c_str(), &a) == 1) return v4;
  }
  return std::string(ip);
}

bool Wanted(const TcpEntry& e) {
  if (e.State != "ESTABLISHED" && e.State != "SYN_SENT") return false;
  std::string ip = UnmapIPv4(e.RemoteIP);
  return !ip.empty() && !ip.starts_with("127.") && ip != "::1";
}

}  // namespace internal

using namespace std::chrono_literals;

base::exec::Runner& Info::Runner() const { return runner ? *runner : base::exec::System(); }

// Without an installed host, the tables are asked for anew on each call, so nothing read by an
// earlier call is relied on here.
std::shared_ptr<Host> Info::HostTables() const {
  if (host) return host;
  if (IsMac()) return internal::MacHost(*this);
  if (IsWindows()) return internal::WindowsHost(*this);
  return ProcHost(root + "/proc");
}

base::exec::Output Info::RunRC(Duration deadline, std::string_view name,
                               const std::vector<std::string>& args) const {
  base::exec::Command c;
  c.name = std::string(name);
  c.args = args;
  c.timeout = deadline;
  return Runner().Run(c);
}

base::exec::Output Info::RunInput(Duration deadline, std::string_view input, std::string_view name,
                                  const std::vector<std::string>& args) const {
  base::exec::Command c;
  c.name = std::string(name);
  c.args = args;
  c.timeout = deadline;
  c.input = std::string(input);
  c.discard_stdout = true;
  auto o = Runner().Run(c);
  o.out.clear();
  // Error output survives only a failed run; a warning from a command that succeeded does not
  // reach the caller.
  if (o.ok()) o.err.clear();
  return o;
}

std::vector<Proc> Info::Processes() const {
  std::vector<Proc> out;
  for (auto& p : HostTables()->Processes()) {
    if (!p.Cmd.empty()) out.push_back(std::move(p));
  }
  return out;
}

std::vector<Conn> Info::Connections() const {
  std::vector<Conn> out;
  for (const auto& e : HostTables()->TcpTable()) {
    if (!internal::Wanted(e)) continue;
    out.push_back({internal::UnmapIPv4(e.RemoteIP), e.RemotePort, e.PID});
  }
  return out;
}

// PID 0 counts as a kernel thread on every OS, and an out-of-range PID gives false without asking
// the host. False alone is therefore no leave to kill; KillableOwner checks the range as well.
bool Info::IsKernelThread(int64_t pid) const {
  if (pid == 0 || (IsWindows() && pid == 4)) return true;
  if (pid < 0 || pid > internal::kMaxPid) return false;
  return HostTables()->IsKernelThread(pid);
}

bool Info::KillableOwner(int64_t pid) const {
  // The cheap range tests come first, so the host's tables are consulted only for a plausible PID.
  return pid > 1 && pid <= internal::kMaxPid && pid != getpid() && !IsKernelThread(pid);
}

bool Info::Kill(int64_t pid, std::string_view expected_cmd) const {
  if (!KillableOwner(pid)) return false;
  if (IsWindows()) {
    if (!expected_cmd.empty()) {
      // Stays false when the PID is no longer listed or its command line is unreadable, as
      // Processes() drops such rows; the kill is then refused. The match is by prefix: expected
      // "a.exe -x" accepts "a.exe -x -y".
      bool same = false;
      for (const auto& p : Processes()) {
        if (p.PID == pid) same = std::string_view(p.Cmd).starts_with(expected_cmd);
      }
      if (!same) return false;
    }
    auto r = RunRC(20s, "taskkill", {"/PID", std::to_string(pid), "/F", "/T"});
    return r.ok();
  }
  // Here the host's Signal compares expected_cmd itself, so no process list is read first.
  return HostTables()->Signal(pid, expected_cmd);
}

int64_t BootTime() {
  auto f = base::fs::ReadCapped("/proc/stat", 4 << 20);
  if (!f) return 0;
  int64_t boot = 0;
  base::fs::ForEachLine(f->data, 4096, [&](std::string_view line) {
    if (!line.starts_with("btime ")) return true;
    auto v = base::strings::TrimSpace(line.substr(6));
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole field must be a positive number: "btime 1700000000" gives 1700000000, while "btime
    // 17x" stops short of the end and leaves 0. Either way the scan ends at this line.
    if (ec == std::errc() && ptr == v.data() + v.size() && n > 0) boot = n;
    return false;
  });
  return boot;
}

std::string Exe() {
  auto link = base::fs::ReadLink("/proc/self/exe");
  if (!link) return {};
  auto real = base::fs::RealPath(*link);
  return real ? *real : *link;
}

bool IsAdmin() { return geteuid() == 0; }

int UsableCPUs() {
  // Sized for hosts with more CPUs than a plain cpu_set_t holds.
  constexpr int kMaxCPUs = 4096;
  cpu_set_t* set = CPU_ALLOC(kMaxCPUs);
  if (set == nullptr) return 1;
  const size_t size = CPU_ALLOC_SIZE(kMaxCPUs);
  int n = 1;
  // When the affinity call fails, n keeps its starting value of 1; a mask of CPUs 0 to 3 gives 4.
  if (sched_getaffinity(0, size, set) == 0) n = std::max(1, CPU_COUNT_S(size, set));
  CPU_FREE(set);
  return n;
}

}  // namespace rookhollow::platform
