// The per-OS half of the C2 block, for the netblock sources only: one Backend per OS (the
// firewall layer, the system locations and the boot job), each in a file of its own
// (backend_linux.cpp, backend_darwin.cpp, backend_win.cpp), all built on every host and chosen
// at run time from Info.OS. The base class is what an OS without one does: nothing is blocked,
// no job is installed, and the locations are the Linux ones.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/exec.h"
#include "netblock/netblock.h"

namespace rookhollow::netblock::internal {

// Largest hosts file or pf.conf read.
inline constexpr int64_t kSystemFileCap = 16ll << 20;

// Replaces a system file through a temp file in its folder and one rename, keeping its mode and
// owner (new_mode for a new file); falls back to writing an existing file in place.
base::Status ReplaceKeepingMode(const std::string& path, std::string_view data, mode_t new_mode,
                                const HostsStepHook* hook = nullptr);
// The text with blanks trimmed.
std::string Trimmed(std::string_view s);
// What a failed command said: its trimmed error output, else its exit code.
std::string Failure(const base::exec::Output& r);
// How often word occurs in text, without overlaps.
size_t Count(std::string_view text, std::string_view word);
// "<what> failed: <error output or exit code>" added to left.
void AddFailed(std::vector<std::string>& left, const std::string& what,
               const base::exec::Output& r);
// Removes a file; a failure other than a missing file is added to left.
void RemoveFile(std::vector<std::string>& left, const std::string& path);
// Joins path elements with the separator of the record's OS. Windows paths are joined as
// text, without cleaning, so a test on another OS keeps them below the folder it names.
std::string JoinOS(const platform::Info& p, std::initializer_list<std::string_view> parts);

class Backend {
 public:
  virtual ~Backend() = default;

  // --- firewall layer (NetBlocker::BlockIPs, UnblockIPs, Status) ---
  // Blocks the addresses and sets b.Mode; false (with a warning) when nothing was blocked.
  virtual bool Block(NetBlocker& b, const std::vector<std::string>& ips) const;
  virtual void Unblock(const NetBlocker& b) const;
  // The rules in force, or "not active".
  virtual std::string Status(const NetBlocker& b) const;

  // --- locations ---
  virtual std::string SystemDir(const NetBlocker& b) const;
  virtual std::string SystemBin(const NetBlocker& b) const;
  // The system indicator copy must be owned by root and writable by no one else.
  virtual bool ChecksOwner() const { return true; }

  // --- boot job ---
  virtual bool JobInstalled(const NetBlocker& b) const;
  // The preview line of the job; empty for none.
  virtual std::string PreviewJob(const NetBlocker& b) const;
  // Registers the job running `bin`: an error when the install must stop, else why the job
  // could not be registered (empty when it was).
  virtual base::Result<std::string> InstallJob(const NetBlocker& b, const std::string& bin,
                                               const std::string& dir) const;
  // Removes the job; adds what was left in place to `left`.
  virtual void UninstallJob(const NetBlocker& b, std::vector<std::string>& left) const;

 protected:
  // NetBlocker's private helpers, for the back ends.
  static base::exec::Output run(const NetBlocker& b, std::string_view name,
                                std::vector<std::string> args);
  static bool has(const NetBlocker& b, std::string_view program);
  static std::string sys(const NetBlocker& b, std::string_view path);
  static void ok(const NetBlocker& b, std::string_view text);
  static void warn(const NetBlocker& b, std::string_view text);
};

const Backend& LinuxBackend();
const Backend& DarwinBackend();
const Backend& WindowsBackend();
// The back end of the record's OS; the base class for any other OS.
const Backend& BackendFor(const platform::Info& p);

}  // namespace rookhollow::netblock::internal
