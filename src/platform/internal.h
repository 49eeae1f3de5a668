// Helpers shared by the platform sources; not for other packages.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace rookhollow::platform::internal {

// Largest PID accepted anywhere: a larger value (such as 4294967295) would wrap to a negative
// pid_t, and kill(-1) signals every process.
inline constexpr int64_t kMaxPid = 0x7fffffff;

// Facts of the running host, asked from the system this program was built for.
std::string HostOS();  // "linux", "darwin", "windows", ...
std::string HostName();
std::string HomeDir();
std::string KernelRelease();  // empty where there is none to tell
UserID EffectiveUser();

// The tables of the system this program was built for, when `info` describes that system and
// they are read without the runner; null to use the listing tools (or /proc) instead.
std::shared_ptr<Host> NativeHost(const Info& info);

// The macOS and Windows tables, read through the runner of `info`'s copy.
std::shared_ptr<Host> MacHost(const Info& info);
std::shared_ptr<Host> WindowsHost(const Info& info);

// "::ffff:a.b.c.d" (any letter case) as "a.b.c.d"; any other text unchanged.
std::string UnmapIPv4(std::string_view ip);
// A row Connections keeps: ESTABLISHED or SYN_SENT to a peer other than 127.x and ::1.
bool Wanted(const TcpEntry& e);

// The environment variable's value, "" when unset.
std::string Env(const char* name);

// The per-OS half of Info: one back end per OS, each in a file of its own (info_linux.cpp,
// info_darwin.cpp, info_win.cpp), all built on every host and chosen at run time from Info.OS.
// The defaults are what the Unix systems share.
class OSInfo {
 public:
  virtual ~OSInfo() = default;
  virtual std::string ExeName() const { return "rookhollow"; }
  virtual std::string DisplayName(const Info& i) const = 0;
  virtual bool SystemInstalled(const Info&) const { return false; }
  virtual std::string InstallDir(const Info& i) const = 0;
  virtual std::string LocalShare(const Info& i) const = 0;
  virtual std::string ConfigDir(const Info& i) const;
  virtual std::string HostsFile(const Info& i) const;
  // The desktop apps' folders that EditorDirs looks at after the editors' extension folders.
  virtual std::vector<std::string> AppDirs(const Info&) const { return {}; }
  // The folder of an editor's own settings, by the editor's folder name.
  virtual std::string EditorConfigDir(const Info& i, std::string_view folder) const = 0;
};

const OSInfo& LinuxInfo();
const OSInfo& DarwinInfo();
const OSInfo& WindowsInfo();
// An OS without a back end of its own: the Linux layout, without the Linux system service and
// app folders.
const OSInfo& OtherInfo();
// The back end of the record's OS.
const OSInfo& OSInfoFor(const Info& i);

}  // namespace rookhollow::platform::internal
