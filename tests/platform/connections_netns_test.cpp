// The live TCP table, inside a private network namespace: this test program runs itself again
// under `unshare -n`, where only loopback exists and every socket is the test's own.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/exec.h"
#include "platform/platform.h"
#include "platform/printers.h"

namespace rookhollow::platform {

namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAreArray;

constexpr const char* kChildEnv = "RH_PLATFORM_NETNS_CHILD";
constexpr const char* kReady = "netns child ready";
// Documentation addresses, put on the namespace's loopback device only.
constexpr const char* kV4 = "192.0.2.1";
constexpr const char* kV6 = "2001:db8::1";

struct Addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

Addr MakeAddr(int family, const char* ip, uint16_t port) {
  Addr a;
  if (family == AF_INET) {
    auto* s = reinterpret_cast<sockaddr_in*>(&a.ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET, ip, &s->sin_addr), 1) << ip;
    a.len = sizeof *s;
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&a.ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET6, ip, &s->sin6_addr), 1) << ip;
    a.len = sizeof *s;
  }
  return a;
}

uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

class Sockets {
 public:
  ~Sockets() {
    for (int fd : fds_) close(fd);
  }
  int Listen(int family, const char* ip, int backlog, bool v6only = true) {
    int fd = Keep(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (family == AF_INET6) {
      int v = v6only ? 1 : 0;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v, sizeof v);
    }
    Addr a = MakeAddr(family, ip, 0);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a.ss), a.len), 0) << ip << strerror(errno);
    EXPECT_EQ(listen(fd, backlog), 0);
    return fd;
  }
  int Connect(int family, const char* ip, uint16_t port, bool wait = true) {
    int fd = Keep(socket(family, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0));
    Addr a = MakeAddr(family, ip, port);
    int r = connect(fd, reinterpret_cast<sockaddr*>(&a.ss), a.len);
    if (wait) {
      EXPECT_EQ(r, 0) << ip << " " << strerror(errno);
    } else {
      EXPECT_TRUE(r == 0 || errno == EINPROGRESS) << strerror(errno);
    }
    return fd;
  }
  int Accept(int listener) { return Keep(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)); }
  void Close(int fd) {
    std::erase(fds_, fd);
    close(fd);
  }

 private:
  int Keep(int fd) {
    EXPECT_GE(fd, 0) << strerror(errno);
    fds_.push_back(fd);
    return fd;
  }
  std::vector<int> fds_;
};

bool HasRow(const std::vector<TcpEntry>& rows, std::string_view state, std::string_view ip,
            uint32_t port) {
  for (const auto& r : rows) {
    if (r.State == state && r.RemoteIP == ip && r.RemotePort == port) return true;
  }
  return false;
}

void RunInChild() {
  std::printf("%s\n", kReady);
  std::fflush(stdout);
  if (!base::exec::LookPath("ip")) GTEST_SKIP() << "the ip tool is not installed";
  Info info = New();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"link", "set", "lo", "up"},
        std::vector<std::string>{"addr", "add", std::string(kV4) + "/32", "dev", "lo"},
        std::vector<std::string>{"-6", "addr", "add", std::string(kV6) + "/128", "dev", "lo"}}) {
    auto o = info.RunRC(20s, "ip", args);
    ASSERT_EQ(o.code, 0) << "ip " << args[0] << ": " << o.err;
  }
  ASSERT_TRUE(info.Connections().empty()) << "the namespace is not fresh";

  const int64_t self = getpid();
  Sockets s;
  std::vector<Conn> want;

  // Established both ways on a non-loopback address of this namespace.
  int l4 = s.Listen(AF_INET, kV4, 16);
  uint16_t l4_port = LocalPort(l4);
  int c1 = s.Connect(AF_INET, kV4, l4_port);
  s.Accept(l4);
  want.push_back({kV4, l4_port, self});
  want.push_back({kV4, LocalPort(c1), self});

  // 127.0.0.1 and ::1 are never listed.
  int lo = s.Listen(AF_INET, "127.0.0.1", 16);
  s.Connect(AF_INET, "127.0.0.1", LocalPort(lo));
  s.Accept(lo);
  int lo6 = s.Listen(AF_INET6, "::1", 16);
  s.Connect(AF_INET6, "::1", LocalPort(lo6));
  s.Accept(lo6);

  // SYN_SENT: a listener with backlog 1 takes two connections into its queue (not accepted, so
  // their server ends have no owner) and then drops the SYN of the third.
  int l0 = s.Listen(AF_INET, kV4, 1);
  uint16_t l0_port = LocalPort(l0);
  for (int k = 0; k < 2; ++k) {
    int f = s.Connect(AF_INET, kV4, l0_port);
    std::this_thread::sleep_for(50ms);
    want.push_back({kV4, l0_port, self});
    want.push_back({kV4, LocalPort(f), 0});
  }
  s.Connect(AF_INET, kV4, l0_port, /*wait=*/false);
  want.push_back({kV4, l0_port, self});

  // CLOSE_WAIT and FIN_WAIT2: the client closes first and the server end stays open.
  int c3 = s.Connect(AF_INET, kV4, l4_port);
  uint16_t c3_port = LocalPort(c3);
  s.Accept(l4);
  s.Close(c3);
  // TIME_WAIT: the server closes first, then the client.
  int c4 = s.Connect(AF_INET, kV4, l4_port);
  uint16_t c4_port = LocalPort(c4);
  int s4 = s.Accept(l4);
  s.Close(s4);
  std::this_thread::sleep_for(50ms);
  s.Close(c4);

  // IPv6 sockets talking to IPv4 through v4-mapped addresses: written as dotted IPv4.
  int l6m = s.Listen(AF_INET6, "::", 16, /*v6only=*/false);
  uint16_t l6m_port = LocalPort(l6m);
  int cm = s.Connect(AF_INET6, (std::string("::ffff:") + kV4).c_str(), l6m_port);
  s.Accept(l6m);
  want.push_back({kV4, l6m_port, self});
  want.push_back({kV4, LocalPort(cm), self});
  s.Connect(AF_INET6, "::ffff:127.0.0.1", l6m_port);  // mapped loopback: not listed
  s.Accept(l6m);

  // Plain IPv6.
  int l6 = s.Listen(AF_INET6, kV6, 16);
  uint16_t l6_port = LocalPort(l6);
  int c6 = s.Connect(AF_INET6, kV6, l6_port);
  s.Accept(l6);
  want.push_back({kV6, l6_port, self});
  want.push_back({kV6, LocalPort(c6), self});
  std::this_thread::sleep_for(100ms);

  // The raw table holds the states the filter must drop, so the check below means something.
  auto rows = ProcHost()->TcpTable();
  EXPECT_TRUE(HasRow(rows, "SYN_SENT", kV4, l0_port));
  EXPECT_TRUE(HasRow(rows, "CLOSE_WAIT", kV4, c3_port));
  EXPECT_TRUE(HasRow(rows, "FIN_WAIT2", kV4, l4_port));
  EXPECT_TRUE(HasRow(rows, "TIME_WAIT", kV4, c4_port));
  EXPECT_TRUE(HasRow(rows, "LISTEN", "0.0.0.0", 0) || HasRow(rows, "LISTEN", "::", 0));
  EXPECT_TRUE(HasRow(rows, "ESTABLISHED", "127.0.0.1", LocalPort(lo)));
  EXPECT_TRUE(HasRow(rows, "ESTABLISHED", "::1", LocalPort(lo6)));
  EXPECT_TRUE(HasRow(rows, "ESTABLISHED", "127.0.0.1", l6m_port));
  // The kernel's socket diagnostics give the rows of the text tables, in their order.
  EXPECT_EQ(ProcHost("/proc", TcpSource::kDiag)->TcpTable(), rows);
  EXPECT_EQ(ProcHost("/proc", TcpSource::kText)->TcpTable(), rows);

  EXPECT_THAT(info.Connections(), UnorderedElementsAreArray(want));
}

TEST(ConnectionsNetns, LiveTable) {
  if (std::getenv(kChildEnv)) {
    RunInChild();
    return;
  }
  if (!base::exec::LookPath("unshare")) GTEST_SKIP() << "unshare is not installed";
  std::string self = Exe();
  ASSERT_FALSE(self.empty());
  base::exec::Command c;
  c.name = "unshare";
  c.args = {"-n", "--", self, "--gtest_filter=ConnectionsNetns.LiveTable", "--gtest_color=no"};
  c.env = {std::string(kChildEnv) + "=1"};
  c.timeout = 120s;
  auto o = base::exec::Run(c);
  if (o.out.find(kReady) == std::string::npos) {
    GTEST_SKIP() << "private network namespaces are refused here: " << o.err;
  }
  if (o.out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << o.out;
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("[  PASSED  ] 1 test"), std::string::npos) << o.out;
}

}  // namespace
}  // namespace rookhollow::platform
