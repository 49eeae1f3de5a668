// The Linux host: its facts, and the process and connection tables read from /proc.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <type_traits>

#include "base/cpus.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/strings.h"
#include "platform/internal.h"
#include "platform/platform.h"

namespace rookhollow::platform {
namespace {

constexpr int64_t kCmdlineCap = 1 << 20;
constexpr int64_t kSmallCap = 64 << 10;
constexpr size_t kDiagBuffer = 64 << 10;          // room for one netlink dump message batch
constexpr unsigned long kPfKthread = 0x00200000;  // PF_KTHREAD in /proc/<pid>/stat flags

template <class T>
bool ParseInt(std::string_view s, T& out, int base = 10) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && ptr == s.data() + s.size() && !s.empty();
}

// /proc/<pid>/stat: "pid (comm) state ppid pgrp session tty tpgid flags ...". The name may
// hold blanks and parentheses, so it runs to the last ")".
struct Stat {
  std::string comm;
  int64_t ppid = 0;
  unsigned long flags = 0;
  bool ok = false;
};

Stat ParseStat(std::string_view text) {
  Stat st;
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return st;
  }
  st.comm = std::string(text.substr(open + 1, close - open - 1));
  auto fields = base::strings::Fields(text.substr(close + 1));
  if (fields.size() < 7) return st;
  st.ok = ParseInt(fields[1], st.ppid) && ParseInt(fields[6], st.flags);
  return st;
}

// Arguments joined by blanks; trailing NULs dropped.
std::string JoinCmdline(std::string raw) {
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  std::replace(raw.begin(), raw.end(), '\0', ' ');
  return raw;
}

// The numeric entries of the /proc folder open at `fd`, in order.
std::vector<int64_t> ListPids(int fd) {
  std::vector<int64_t> pids;
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return pids;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return pids;
  }
  ::rewinddir(d);
  while (const struct dirent* e = ::readdir(d)) {
    int64_t pid = 0;
    if (ParseInt(std::string_view(e->d_name), pid) && pid > 0) pids.push_back(pid);
  }
  ::closedir(d);
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::vector<int64_t> ListPids(const std::string& proc) {
  base::fs::Fd fd(::open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.is_open() ? ListPids(fd.get()) : std::vector<int64_t>();
}

std::string FormatIP(std::string_view hex) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (hex.size() == 8) {
    uint32_t word = 0;
    if (!ParseInt(hex, word, 16)) return {};
    in_addr a{};
    std::memcpy(&a, &word, 4);  // the kernel prints the address word in host byte order
    return inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : std::string();
  }
  if (hex.size() == 32) {
    in6_addr a{};
    for (int i = 0; i < 4; ++i) {
      uint32_t word = 0;
      if (!ParseInt(hex.substr(static_cast<size_t>(i) * 8, 8), word, 16)) return {};
      std::memcpy(reinterpret_cast<char*>(&a) + i * 4, &word, 4);
    }
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      return inet_ntop(AF_INET, reinterpret_cast<char*>(&a) + 12, buf, sizeof buf) ? buf
                                                                                   : std::string();
    }
    return inet_ntop(AF_INET6, &a, buf, sizeof buf) ? buf : std::string();
  }
  return {};
}

std::string StateName(int st) {
  static const std::map<int, std::string> kNames = {
      {1, "ESTABLISHED"}, {2, "SYN_SENT"},  {3, "SYN_RECV"}, {4, "FIN_WAIT1"},
      {5, "FIN_WAIT2"},   {6, "TIME_WAIT"}, {7, "CLOSE"},    {8, "CLOSE_WAIT"},
      {9, "LAST_ACK"},    {10, "LISTEN"},   {11, "CLOSING"}, {12, "NEW_SYN_RECV"},
  };
  auto it = kNames.find(st);
  return it == kNames.end() ? "UNKNOWN" : it->second;
}

std::string StateName(std::string_view hex) {
  int st = 0;
  if (!ParseInt(hex, st, 16)) return "UNKNOWN";
  return StateName(st);
}

// A TCP row with the inode of its socket (0 when it has none).
struct TcpRow {
  TcpEntry e;
  uint64_t inode = 0;
};

// The rows of net/tcp and net/tcp6 under `proc`; none when neither can be read.
std::optional<std::vector<TcpRow>> TextTable(const std::string& proc) {
  std::vector<TcpRow> rows;
  bool any = false;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    auto f = base::fs::ReadCapped(proc + table, 256 << 20);
    if (!f) continue;
    any = true;
    bool header = true;
    base::fs::ForEachLine(f->data, 4096, [&](std::string_view line) {
      if (header) {
        header = false;
        return true;
      }
      auto fields = base::strings::Fields(line);
      if (fields.size() < 10) return true;
      auto colon = fields[2].find(':');
      if (colon == std::string_view::npos) return true;
      TcpRow r;
      r.e.RemoteIP = FormatIP(fields[2].substr(0, colon));
      uint32_t port = 0;
      if (!ParseInt(fields[2].substr(colon + 1), port, 16)) return true;
      r.e.RemotePort = port;
      r.e.State = StateName(fields[3]);
      ParseInt(fields[9], r.inode);
      rows.push_back(std::move(r));
      return true;
    });
  }
  if (!any) return std::nullopt;
  return rows;
}

// The same rows, in the same order, from the kernel's socket diagnostics: the older TCP dump
// request answers for both address families in one walk of the socket tables (the per-family
// request walks them once per family). None when the kernel does not answer it in full.
std::optional<std::vector<TcpRow>> DiagTable() {
  base::fs::Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.is_open()) return std::nullopt;
  timeval wait{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  constexpr uint32_t kSeq = 1;
  struct {
    nlmsghdr h;
    inet_diag_req r;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = TCPDIAG_GETSOCK;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = kSeq;
  req.r.idiag_family = AF_INET;
  req.r.idiag_states = ~0u;  // every state, as the text tables list them
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof req)) {
    return std::nullopt;
  }
  std::vector<TcpRow> v4, v6;
  auto buf = std::make_unique_for_overwrite<char[]>(kDiagBuffer);
  for (;;) {
    sockaddr_nl from{};
    iovec iov{buf.get(), kDiagBuffer};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd.get(), &msg, 0);
    if (n < 0 && errno == EINTR) continue;
    // Only the kernel's own answer counts, and only whole.
    if (n <= 0 || (msg.msg_flags & MSG_TRUNC) || from.nl_pid != 0) return std::nullopt;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.get()); NLMSG_OK(h, static_cast<size_t>(n));
         h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_seq != kSeq) continue;
      if (h->nlmsg_type == NLMSG_DONE) {
        for (auto& r : v6) v4.push_back(std::move(r));
        return v4;
      }
      if (h->nlmsg_type != TCPDIAG_GETSOCK || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::nullopt;  // an error, or not a socket row
      }
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      char ip[INET6_ADDRSTRLEN] = {};
      in6_addr a6{};
      std::memcpy(&a6, m->id.idiag_dst, sizeof a6);
      if (m->idiag_family == AF_INET) {
        if (!inet_ntop(AF_INET, m->id.idiag_dst, ip, sizeof ip)) ip[0] = 0;
      } else if (m->idiag_family == AF_INET6) {
        if (IN6_IS_ADDR_V4MAPPED(&a6) ? !inet_ntop(AF_INET, &a6.s6_addr[12], ip, sizeof ip)
                                      : !inet_ntop(AF_INET6, &a6, ip, sizeof ip)) {
          ip[0] = 0;
        }
      } else {
        continue;
      }
      TcpRow r;
      r.e.RemoteIP = ip;
      r.e.RemotePort = ntohs(m->id.idiag_dport);
      r.e.State = StateName(m->idiag_state);
      r.inode = m->idiag_inode;
      (m->idiag_family == AF_INET ? v4 : v6).push_back(std::move(r));
    }
  }
}

class LinuxHost final : public Host {
 public:
  LinuxHost(std::string proc, TcpSource tcp) : proc_(std::move(proc)), tcp_(tcp) {}

  std::vector<Proc> Processes() override {
    std::vector<Proc> out;
    base::fs::Fd proc(::open(proc_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc.is_open()) return out;
    // One buffer serves every read of the pass.
    std::string buf;
    char name[32];
    for (int64_t pid : ListPids(proc.get())) {
      std::snprintf(name, sizeof name, "%lld/cmdline", static_cast<long long>(pid));
      auto raw = base::fs::ReadCappedInto(proc.get(), name, kCmdlineCap, buf);
      if (!raw) continue;
      std::string argv0(raw->substr(0, raw->find('\0')));
      std::string cmd = JoinCmdline(std::string(*raw));
      if (cmd.empty()) continue;
      Proc p;
      p.PID = pid;
      p.Cmd = std::move(cmd);
      std::snprintf(name, sizeof name, "%lld/stat", static_cast<long long>(pid));
      if (auto text = base::fs::ReadCappedInto(proc.get(), name, kSmallCap, buf)) {
        Stat st = ParseStat(*text);
        if (st.ok) p.PPID = st.ppid;
        p.Name = st.comm;
        // The kernel keeps 15 bytes of the name; take the full one from argv[0] when it fits.
        if (p.Name.size() >= 15) {
          std::string base = base::filepath::Base(argv0);
          if (base.starts_with(p.Name)) p.Name = base;
        }
      }
      out.push_back(std::move(p));
    }
    return out;
  }

  std::vector<TcpEntry> TcpTable() override {
    std::optional<std::vector<TcpRow>> table;
    // The kernel's own table is that of the real /proc only.
    if (tcp_ != TcpSource::kText && proc_ == "/proc") table = DiagTable();
    if (!table && tcp_ != TcpSource::kDiag) table = TextTable(proc_);
    if (!table) return {};
    // Owners are looked up only for the rows Connections keeps.
    std::set<uint64_t> wanted;
    for (const auto& r : *table) {
      if (r.inode != 0 && internal::Wanted(r.e)) wanted.insert(r.inode);
    }
    std::map<uint64_t, int64_t> owners;
    if (!wanted.empty()) owners = SocketOwners(wanted);
    std::vector<TcpEntry> rows;
    rows.reserve(table->size());
    for (auto& r : *table) {
      auto it = owners.find(r.inode);
      if (it != owners.end()) r.e.PID = it->second;
      rows.push_back(std::move(r.e));
    }
    return rows;
  }

  bool IsKernelThread(int64_t pid) override {
    auto text = base::fs::ReadCapped(proc_ + "/" + std::to_string(pid) + "/stat", kSmallCap);
    if (!text) return false;
    Stat st = ParseStat(text->data);
    return st.ok && ((st.flags & kPfKthread) != 0 || pid == 2 || st.ppid == 2);
  }

  bool Signal(int64_t pid, std::string_view expected_cmd) override {
    // A test tree under another root holds no real processes.
    if (proc_ != "/proc" || pid <= 1 || pid > internal::kMaxPid) return false;
    // The pidfd pins this very process: if the PID is reused after this point the signal
    // goes nowhere, and the checks below concern the process the pidfd names.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (pidfd < 0 && errno != ENOSYS) return false;
    bool ok = StillSame(pid, expected_cmd);
    if (ok) {
      if (pidfd >= 0) {
        ok = syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
      } else {
        ok = ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
      }
    }
    if (pidfd >= 0) ::close(pidfd);
    return ok;
  }

 private:
  bool StillSame(int64_t pid, std::string_view expected_cmd) {
    if (IsKernelThread(pid)) return false;
    if (expected_cmd.empty()) return true;
    auto raw = base::fs::ReadCapped(proc_ + "/" + std::to_string(pid) + "/cmdline", kCmdlineCap);
    if (!raw) return false;
    return JoinCmdline(std::move(raw->data)).starts_with(expected_cmd);
  }

  // Socket inode -> owning PID. Of several holders the first in PID order is taken, except
  // that PID 1 gives way to any other holder.
  std::map<uint64_t, int64_t> SocketOwners(const std::set<uint64_t>& wanted) {
    std::map<uint64_t, int64_t> owners;
    for (int64_t pid : ListPids(proc_)) {
      std::string fd_dir = proc_ + "/" + std::to_string(pid) + "/fd";
      auto ents = base::fs::ReadDir(fd_dir);
      if (!ents) continue;
      for (const auto& e : *ents) {
        auto target = base::fs::ReadLink(fd_dir + "/" + e.name);
        if (!target) continue;
        std::string_view t = *target;
        if (!t.starts_with("socket:[") || !t.ends_with("]")) continue;
        uint64_t inode = 0;
        if (!ParseInt(t.substr(8, t.size() - 9), inode) || !wanted.contains(inode)) continue;
        auto [it, fresh] = owners.emplace(inode, pid);
        if (!fresh && it->second == 1) it->second = pid;
      }
    }
    return owners;
  }

  std::string proc_;
  TcpSource tcp_;
};

}  // namespace

std::shared_ptr<Host> ProcHost(std::string proc_root, TcpSource tcp) {
  return std::make_shared<LinuxHost>(std::move(proc_root), tcp);
}

namespace internal {

std::string HostOS() {
  struct utsname u {};
  std::string sys = uname(&u) == 0 ? base::strings::AsciiLower(u.sysname) : "linux";
  return sys.empty() ? "linux" : sys;
}

std::string HostName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

std::string HomeDir() {
  const char* env = std::getenv("HOME");
  if (env && *env) return env;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* res = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir) {
    return res->pw_dir;
  }
  return {};
}

std::string KernelRelease() {
  struct utsname u {};
  if (uname(&u) != 0) return {};
  return u.release;
}

static_assert(std::is_same_v<uid_t, UserID>);
UserID EffectiveUser() { return geteuid(); }

std::shared_ptr<Host> NativeHost(const Info&) { return nullptr; }

}  // namespace internal

int64_t BootTime() {
  auto f = base::fs::ReadCapped("/proc/stat", 4 << 20);
  if (!f) return 0;
  int64_t boot = 0;
  base::fs::ForEachLine(f->data, 4096, [&](std::string_view line) {
    if (!line.starts_with("btime ")) return true;
    auto v = base::strings::TrimSpace(line.substr(6));
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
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

int UsableCPUs() { return base::UsableCPUs(); }

}  // namespace rookhollow::platform
