// External commands, processes, connections and host queries.
#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <unistd.h>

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

std::shared_ptr<Host> Info::HostTables() const {
  if (host) return host;
  if (auto own = internal::NativeHost(*this)) return own;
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

bool Info::IsKernelThread(int64_t pid) const {
  if (pid == 0 || (IsWindows() && pid == 4)) return true;
  if (pid < 0 || pid > internal::kMaxPid) return false;
  return HostTables()->IsKernelThread(pid);
}

bool Info::KillableOwner(int64_t pid) const {
  return pid > 1 && pid <= internal::kMaxPid && pid != getpid() && !IsKernelThread(pid);
}

bool Info::Kill(int64_t pid, std::string_view expected_cmd) const {
  if (!KillableOwner(pid)) return false;
  if (IsWindows()) {
    if (!expected_cmd.empty()) {
      bool same = false;
      for (const auto& p : Processes()) {
        if (p.PID == pid) same = std::string_view(p.Cmd).starts_with(expected_cmd);
      }
      if (!same) return false;
    }
    auto r = RunRC(20s, "taskkill", {"/PID", std::to_string(pid), "/F", "/T"});
    return r.ok();
  }
  return HostTables()->Signal(pid, expected_cmd);
}

}  // namespace rookhollow::platform
