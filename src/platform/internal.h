// Helpers shared by the platform sources; not for other packages.
#pragma once

#include <memory>
#include <string>
#include <string_view>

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

}  // namespace rookhollow::platform::internal
