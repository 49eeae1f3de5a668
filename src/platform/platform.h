// Host facts, per-OS locations, external commands, processes and connections.
//
// `Info` is built once per command (or once per guard) by `New` and then only read; every
// method reads the environment and the file system afresh. The OS is the host's at run time
// ("linux", "darwin", "windows"); every per-OS branch is ordinary code, so a test builds an
// `Info` for another OS, with a fake runner and a fake host.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/exec.h"

namespace rookhollow::platform {

using Duration = std::chrono::nanoseconds;

// A numeric user id (uid_t on POSIX systems; Windows has none).
using UserID = uint32_t;

// One running process.
struct Proc {
  int64_t PID = 0;
  int64_t PPID = 0;  // 0 when it cannot be read
  std::string Name;  // the executable's name as the process list reports it; may be empty
  std::string Cmd;   // the full command line, arguments joined by blanks; never empty
  bool operator==(const Proc&) const = default;
};

// One TCP connection to a remote peer.
struct Conn {
  std::string IP;     // remote address: dotted IPv4 (also for ::ffff:a.b.c.d) or IPv6
  uint32_t Port = 0;  // remote port
  int64_t PID = 0;    // owning process, 0 when the table does not tell
  bool operator==(const Conn&) const = default;
};

// One row of the host's TCP table, before `Connections` filters it.
struct TcpEntry {
  std::string State;  // "ESTABLISHED", "SYN_SENT", "LISTEN", "TIME_WAIT", "CLOSE_WAIT", ...
  std::string RemoteIP;
  uint32_t RemotePort = 0;
  int64_t PID = 0;
  bool operator==(const TcpEntry&) const = default;
};

// The host's process and connection tables and its kill signal. `Info` uses the OS's own
// (/proc on Linux; the listing tools through the runner on macOS and Windows) unless a test
// installs another.
class Host {
 public:
  virtual ~Host() = default;
  // Empty when the table cannot be read.
  virtual std::vector<Proc> Processes() = 0;
  virtual std::vector<TcpEntry> TcpTable() = 0;
  virtual bool IsKernelThread(int64_t pid) = 0;
  // Sends the kill signal (pid already range-checked). With a non-empty expected_cmd the
  // process's current command line must still begin with it, so a reused PID is never killed.
  virtual bool Signal(int64_t pid, std::string_view expected_cmd) = 0;
};

// Where the Linux host reads its TCP table from: the kernel's socket diagnostics (for the real
// /proc only) with the text of net/tcp and net/tcp6 when they do not answer, one of the two only.
enum class TcpSource { kAuto, kDiag, kText };

// The Linux host read from `proc_root` (normally "/proc").
std::shared_ptr<Host> ProcHost(std::string proc_root = "/proc", TcpSource tcp = TcpSource::kAuto);

// Answers the addresses of a host name ("" for none): the seam of Info::Resolve.
using Resolver = std::function<std::vector<std::string>(std::string_view name)>;

struct Info {
  std::string OS;        // "linux", "darwin" or "windows"
  std::string Hostname;  // empty when it cannot be read
  std::string Arch;      // "amd64", "arm64", ... (the names release assets carry)
  std::string Home;      // empty when it cannot be found

  // Seams for tests; the defaults reach the real host.
  std::shared_ptr<base::exec::Runner> runner;  // null: base::exec::System()
  std::shared_ptr<Host> host;                  // null: the OS's own tables
  // Prefix of the fixed system paths ("/etc/hosts", "/etc/systemd/system/...",
  // "/var/lib/rookhollow", "/proc"); empty for the real root. With a prefix, the Linux
  // kill never signals a real process.
  std::string root;
  std::optional<UserID> euid;  // null: geteuid()
  // Null: the addresses of the hosts file named by ROOKHOLLOW_RESOLVE_FILE when it is set (none
  // when it cannot be read), else the system's resolver.
  Resolver resolver;

  bool IsLinux() const { return OS == "linux"; }
  bool IsMac() const { return OS == "darwin"; }
  bool IsWindows() const { return OS == "windows"; }
  // "rookhollow.exe" on Windows, else "rookhollow".
  std::string ExeName() const;

  // Joins home-relative names ("a/b" converted to the OS separator) by the OS's path rules.
  std::string Join(std::initializer_list<std::string_view> parts) const;

  // "Linux <kernel>", "macOS <version>", "<name> <version>" on Windows; OS when unreadable.
  std::string DisplayName() const;
  // The Linux system service of the guard is installed (its unit file exists, not a folder).
  bool SystemInstalled() const;
  std::string DataDir() const;
  std::string InstallDir() const;
  std::string LocalAppData() const;
  std::string AppData() const;
  std::string LocalShare() const;
  std::string ConfigDir() const;
  std::string HostsFile() const;
  std::vector<std::string> ShellRCFiles() const;
  std::vector<std::string> CredentialFiles() const;
  std::vector<std::string> EditorDirs() const;
  // Editor display name -> its user "settings.json" (the file need not exist).
  std::map<std::string, std::string> EditorSettings() const;
  std::vector<std::string> CommonProjectDirs() const;

  // Runs name with args (empty stdin) under the deadline: (code, output, error output).
  base::exec::Output RunRC(Duration deadline, std::string_view name,
                           const std::vector<std::string>& args) const;
  // Feeds input to the child, discards its output: (code, error output).
  base::exec::Output RunInput(Duration deadline, std::string_view input, std::string_view name,
                              const std::vector<std::string>& args) const;

  // Running processes with a readable, non-empty command line, in the system's order.
  std::vector<Proc> Processes() const;
  // TCP connections in ESTABLISHED or SYN_SENT to a peer other than 127.x and ::1.
  std::vector<Conn> Connections() const;
  // False for a PID <= 1, above the largest PID, this program's own PID or a kernel thread.
  // On Windows through "taskkill /PID n /F /T"; elsewhere the kill signal. With a non-empty
  // expected_cmd (Meta.Cmd of a finding) only a process whose command line still begins with
  // it is killed.
  bool Kill(int64_t pid, std::string_view expected_cmd = {}) const;

  // A kernel thread (Linux), the System process 4 (Windows) or kernel_task 0 (macOS).
  bool IsKernelThread(int64_t pid) const;
  // Whether a connection's owner may be offered for killing: not 0 or 1, not this program's
  // own PID, not a kernel thread. (Excluding the program's whole process tree is left to the
  // caller, which holds the process list.)
  bool KillableOwner(int64_t pid) const;

  // The addresses each of `names` resolves to, looked up at once; a name that does not resolve
  // within the deadline, or fails to, has none. Every name is a key of the answer.
  std::map<std::string, std::vector<std::string>> Resolve(const std::vector<std::string>& names,
                                                          Duration deadline) const;

  // The runner and the process tables in use (the installed seams or the host's own).
  base::exec::Runner& Runner() const;
  std::shared_ptr<platform::Host> HostTables() const;
  // geteuid(); on Windows, which has no user ids, the "no user" value 0xFFFFFFFF.
  UserID EUID() const;
};

// The host's facts: OS from uname, host name, architecture of the build, home directory.
Info New();

// The processor this program was built for: "amd64", "arm64", ... (as release assets name it).
std::string BuildArch();

// Boot time in Unix seconds, 0 when it cannot be read.
int64_t BootTime();
// Path of the running executable with links resolved; unresolved when that fails; "" unknown.
std::string Exe();
// The process runs with administrator rights: root, or on Windows an elevated member of the
// Administrators group.
bool IsAdmin();
// The CPUs this process may run on (its affinity mask, as `taskset` sets it); at least 1.
int UsableCPUs();

}  // namespace rookhollow::platform
