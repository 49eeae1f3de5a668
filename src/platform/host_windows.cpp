// The Windows host: its facts, the administrator test, and the process and connection tables
// read through the system's own interfaces (a process snapshot, each process's command line,
// the TCP tables with their owners) rather than the listing tools.
#include <winsock2.h>
// winsock2.h before windows.h.
#include <iphlpapi.h>
#include <tlhelp32.h>
#include <windows.h>
#include <winternl.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "base/cpus.h"
#include "base/fs.h"
#include "base/wide_windows.h"
#include "platform/internal.h"
#include "platform/platform.h"

namespace rookhollow::platform {
namespace {

using namespace std::chrono_literals;
using base::win::Handle;
using base::win::Narrow;

// NtQueryInformationProcess: the command line directly (ProcessCommandLineInformation, Windows
// 8.1 and later), else from the process's parameter block, read out of its memory.
using QueryFn = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
// Lists processes and TCP connections through Win32 and ntdll calls, and supplies facts about the
// running machine such as its name, boot time, program path and elevation. Processes walks a
// snapshot and asks CommandLineOf about each pid, which tries a direct query and then the other
// process's memory. TcpTable reads the IPv4 and IPv6 owner tables through TcpRows. NativeHost
// hands this back end out only for a record that describes the local system; ending a process
// still goes through the taskkill command. A failed call shows up as an empty value, a skipped row
// or false.
constexpr int kProcessBasicInformation = 0;
constexpr int kProcessCommandLineInformation = 60;

// Looked up at run time and kept for the life of the program. Null when the lookup fails, which
// CommandLineOf tests before any use.
QueryFn NtQuery() {
  static QueryFn fn = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<QueryFn>(
                       reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationProcess")))
                 : nullptr;
  }();
  return fn;
}

std::string QueriedCommandLine(QueryFn query, HANDLE h) {
  std::vector<char> buf(4096);
  for (int attempt = 0; attempt < 4; ++attempt) {
    ULONG need = 0;
    LONG status =
        query(h, kProcessCommandLineInformation, buf.data(), static_cast<ULONG>(buf.size()), &need);
    // Negative NTSTATUS values are errors. On success buf starts with a UNICODE_STRING whose
    // Buffer points at characters further on in buf, so the text has to be copied out before buf
    // goes away.
    if (status >= 0) {
      const auto* s = reinterpret_cast<const UNICODE_STRING*>(buf.data());
      if (!s->Buffer || s->Length == 0) return {};
      // Length counts bytes, not characters: 20 bytes are 10 wide characters.
      return Narrow(std::wstring_view(s->Buffer, s->Length / sizeof(wchar_t)));
    }
    // Only a buffer that was too small is worth another try: a need of 6000 against 4096 grows it
    // to 6000, while a need that already fits means some other error.
    if (need <= buf.size()) return {};  // denied or not supported
    buf.resize(need);
  }
  return {};
}

// Copies one T out of another process. T must be a plain struct, since its bytes are overwritten,
// and a partial read counts as failure.
template <class T>
bool ReadMemory(HANDLE h, const void* at, T& out) {
  SIZE_T got = 0;
  return ReadProcessMemory(h, at, &out, sizeof out, &got) && got == sizeof out;
}

// Follows basic information to the PEB, to the parameters, to the command line. Each pointer found
// on the way is an address in the other process, so it must go through ReadProcessMemory and must
// not be dereferenced here.
std::string ParameterBlockCommandLine(QueryFn query, HANDLE h) {
  PROCESS_BASIC_INFORMATION basic{};
  ULONG got = 0;
  if (query(h, kProcessBasicInformation, &basic, sizeof basic, &got) < 0 || !basic.PebBaseAddress) {
    return {};
  }
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS params{};
  if (!ReadMemory(h, basic.PebBaseAddress, peb) || !peb.ProcessParameters ||
      !ReadMemory(h, peb.ProcessParameters, params)) {
    return {};
  }
  const UNICODE_STRING& cmd = params.CommandLine;
  if (!cmd.Buffer || cmd.Length == 0) return {};
  std::wstring text(cmd.Length / sizeof(wchar_t), L'\0');
  SIZE_T n = 0;
  if (!ReadProcessMemory(h, cmd.Buffer, text.data(), cmd.Length, &n) || n != cmd.Length) return {};
  return Narrow(text);
}

std::string CommandLineOf(DWORD pid) {
  QueryFn query = NtQuery();
  if (!query) return {};
  // The limited right is granted for more processes than the full one, so it is tried first.
  Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h.valid()) return {};
  std::string cmd = QueriedCommandLine(query, h.get());
  if (!cmd.empty()) return cmd;
  // Reading memory needs stronger rights, so a second handle is opened, and only when the direct
  // query gave nothing.
  Handle full(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
  return full.valid() ? ParameterBlockCommandLine(query, full.get()) : std::string();
}

// Uses the same spellings as UpperSnake in the PowerShell back end for ESTABLISHED and SYN_SENT,
// the states that Wanted is described as keeping. States not listed become UNKNOWN.
std::string StateName(DWORD state) {
  switch (state) {
    case MIB_TCP_STATE_CLOSED:
      return "CLOSE";
    case MIB_TCP_STATE_LISTEN:
      return "LISTEN";
    case MIB_TCP_STATE_SYN_SENT:
      return "SYN_SENT";
    case MIB_TCP_STATE_SYN_RCVD:
      return "SYN_RECV";
    case MIB_TCP_STATE_ESTAB:
      return "ESTABLISHED";
    case MIB_TCP_STATE_FIN_WAIT1:
      return "FIN_WAIT1";
    case MIB_TCP_STATE_FIN_WAIT2:
      return "FIN_WAIT2";
    case MIB_TCP_STATE_CLOSE_WAIT:
      return "CLOSE_WAIT";
    case MIB_TCP_STATE_CLOSING:
      return "CLOSING";
    case MIB_TCP_STATE_LAST_ACK:
      return "LAST_ACK";
    case MIB_TCP_STATE_TIME_WAIT:
      return "TIME_WAIT";
    default:
      return "UNKNOWN";
  }
}

// The owner table of one address family, or false when it cannot be read.
bool TcpRows(ULONG family, std::vector<char>& buf) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = static_cast<DWORD>(buf.size());
    // The first call passes no buffer and only learns the size. If it reports 20000, the next try
    // has 24096 bytes; a table that outgrew even that goes round again, up to four calls in all.
    DWORD rc = GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE, family,
                                   TCP_TABLE_OWNER_PID_ALL, 0);
    if (rc == NO_ERROR) return true;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return false;
    buf.resize(size + 4096);  // room for connections opened meanwhile
  }
  return false;
}

std::string AddressText(int family, const void* addr) {
  char text[INET6_ADDRSTRLEN] = {};
  return inet_ntop(family, addr, text, sizeof text) ? text : std::string();
}

// Only the low 16 bits carry the port, in network byte order. Port 443 is 0x01BB and arrives as
// 0xBB01 on a little-endian machine; ntohs turns it back.
uint32_t Port(DWORD net_order) { return ntohs(static_cast<u_short>(net_order & 0xFFFF)); }

class WindowsNative final : public Host {
 public:
  explicit WindowsNative(const Info& info) : info_(info) {}

  std::vector<Proc> Processes() override {
    std::vector<Proc> out;
    Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap.valid()) return out;
    PROCESSENTRY32W e{};
    // Process32FirstW fails unless dwSize is set beforehand.
    e.dwSize = sizeof e;
    for (BOOL ok = Process32FirstW(snap.get(), &e); ok; ok = Process32NextW(snap.get(), &e)) {
      Proc p;
      p.PID = e.th32ProcessID;
      p.PPID = e.th32ParentProcessID;
      p.Name = Narrow(e.szExeFile);
      p.Cmd = CommandLineOf(e.th32ProcessID);
      // A process whose command line cannot be read is left out, as in the tool-based listings.
      if (p.Cmd.empty()) continue;
      out.push_back(std::move(p));
    }
    return out;
  }

  std::vector<TcpEntry> TcpTable() override {
    std::vector<TcpEntry> out;
    std::vector<char> v4, v6;
    bool any = false;
    if (TcpRows(AF_INET, v4)) {
      any = true;
      const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data());
      for (DWORD i = 0; i < t->dwNumEntries; ++i) {
        const auto& r = t->table[i];
        in_addr a{};
        // Already in network byte order, as inet_ntop expects, so it is not swapped.
        a.s_addr = r.dwRemoteAddr;
        // Filled by position: state, remote address, remote port, pid. The order must match the
        // fields of TcpEntry.
        out.push_back({StateName(r.dwState), AddressText(AF_INET, &a), Port(r.dwRemotePort),
                       static_cast<int64_t>(r.dwOwningPid)});
      }
    }
    // Independent of the IPv4 read, so if one family fails the rows of the other are still
    // returned.
    if (TcpRows(AF_INET6, v6)) {
      any = true;
      const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6.data());
      for (DWORD i = 0; i < t->dwNumEntries; ++i) {
        const auto& r = t->table[i];
        out.push_back({StateName(r.dwState), AddressText(AF_INET6, r.ucRemoteAddr),
                       Port(r.dwRemotePort), static_cast<int64_t>(r.dwOwningPid)});
      }
    }
    if (!any) return {};
    return out;
  }

  bool IsKernelThread(int64_t pid) override { return pid == 0 || pid == 4; }

  bool Signal(int64_t pid, std::string_view) override {
    return info_.RunRC(20s, "taskkill", {"/PID", std::to_string(pid), "/F", "/T"}).ok();
  }

 private:
  Info info_;
};

// No /proc on Windows.
class NoTables final : public Host {
 public:
  std::vector<Proc> Processes() override { return {}; }
  std::vector<TcpEntry> TcpTable() override { return {}; }
  bool IsKernelThread(int64_t) override { return false; }
  bool Signal(int64_t, std::string_view) override { return false; }
};

}  // namespace

// Both arguments are ignored. The caller gets a non-null host with empty tables, whose Signal
// reports failure.
std::shared_ptr<Host> ProcHost(std::string, TcpSource) { return std::make_shared<NoTables>(); }

namespace internal {

std::string HostOS() { return "windows"; }

std::string HostName() {
  wchar_t buf[256];
  DWORD n = 256;
  // n goes in as the buffer size and comes back as the length without the terminator, so it bounds
  // the view below.
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &n)) return {};
  return Narrow(std::wstring_view(buf, n));
}

std::string HomeDir() {
  const wchar_t* profile = _wgetenv(L"USERPROFILE");
  return profile ? Narrow(profile) : std::string();
}

std::string KernelRelease() { return {}; }

// Must not be 0, or DataDir would treat the user as root.
UserID EffectiveUser() { return 0xFFFFFFFF; }

std::shared_ptr<Host> NativeHost(const Info& info) {
  // With a runner or a root set, the record may stand for something other than this machine, whose
  // own tables would then be the wrong answer.
  if (!info.IsWindows() || info.runner || !info.root.empty()) return nullptr;
  return std::make_shared<WindowsNative>(info);
}

}  // namespace internal

int64_t BootTime() {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // GetTickCount64 counts milliseconds since the start: at 1700000000 with 3600500 ticks the
  // result is 1699996400. Both parts are cut to whole seconds, so two calls can differ by one.
  return now - static_cast<int64_t>(GetTickCount64() / 1000);
}

std::string Exe() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A path that does not fit is cut and n equals the buffer size, so only a smaller n is a
    // complete path. Otherwise the buffer doubles, 260 to 520 and so on.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  std::string path = Narrow(buf);
  auto real = base::fs::RealPath(path);
  return real ? *real : path;
}

bool IsAdmin() {
  // S-1-5-32-544: the built-in Administrators group. Without elevation an administrator's
  // token holds it only for deny checks, so the test answers yes for elevated processes only.
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0,
                                0, 0, 0, 0, &admins)) {
    return false;
  }
  BOOL member = FALSE;
  // Both the call and the membership must succeed. The null token stands for the calling thread's
  // own identity.
  bool ok = CheckTokenMembership(nullptr, admins, &member) && member;
  // The SID was allocated by the system and has to go back through FreeSid, so the answer is
  // stored first.
  FreeSid(admins);
  return ok;
}

int UsableCPUs() { return base::UsableCPUs(); }

}  // namespace rookhollow::platform
