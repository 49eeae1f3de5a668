// The back end of an OS without one, the helpers every back end shares, and the choice by OS.
#include "netblock/backend.h"

#include <unistd.h>

#include <cerrno>

#include "base/fs.h"

namespace rookhollow::netblock::internal {

// Supplies the do-nothing back end, the forwarders to NetBlocker and the small helpers the real
// back ends share. BackendFor picks one object by OS; callers then work through the virtual
// methods, and whatever a back end does not override falls back to the answers given here.
// Uninstall steps do not stop at a failure but append a message to `left`, so the remaining steps
// still run.
size_t Count(std::string_view text, std::string_view word) {
  size_t n = 0;
  for (size_t pos = text.find(word); pos != std::string_view::npos;
       pos = text.find(word, pos + word.size())) {
    ++n;
  }
  return n;
}

bool Backend::Block(NetBlocker&, const std::vector<std::string>&) const { return false; }

void Backend::Unblock(const NetBlocker&) const {}

std::string Backend::Status(const NetBlocker&) const { return "not active"; }

std::string Backend::SystemDir(const NetBlocker& b) const { return sys(b, kLinuxSystemDir); }

std::string Backend::SystemBin(const NetBlocker& b) const { return sys(b, kLinuxSystemBin); }

bool Backend::JobInstalled(const NetBlocker&) const { return false; }

std::string Backend::PreviewJob(const NetBlocker&) const { return {}; }

base::Result<std::string> Backend::InstallJob(const NetBlocker&, const std::string&,
                                              const std::string&) const {
  // An error, not a reason returned as text, so the install stops.
  return base::Fail("unsupported platform");
}

void Backend::UninstallJob(const NetBlocker&, std::vector<std::string>&) const {}

// NetBlocker's helpers are private, and C++ friendship does not extend to derived classes, so the
// back ends reach them through these protected forwarders.
base::exec::Output Backend::run(const NetBlocker& b, std::string_view name,
                                std::vector<std::string> args) {
  return b.run(name, std::move(args));
}

bool Backend::has(const NetBlocker& b, std::string_view program) { return b.has(program); }

std::string Backend::sys(const NetBlocker& b, std::string_view path) { return b.sys(path); }

void Backend::ok(const NetBlocker& b, std::string_view text) { b.ok(text); }

void Backend::warn(const NetBlocker& b, std::string_view text) { b.warn(text); }

void AddFailed(std::vector<std::string>& left, const std::string& what,
               const base::exec::Output& r) {
  left.push_back(what + " failed: " + Failure(r));
}

void RemoveFile(std::vector<std::string>& left, const std::string& path) {
  // A file that is already missing counts as removed, so an uninstall can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    left.push_back(base::fs::PathError("remove", path, errno).error().message);
  }
}

const Backend& BackendFor(const platform::Info& p) {
  // Static, so the returned reference stays valid after the call.
  static const Backend none;
  if (p.IsLinux()) return LinuxBackend();
  if (p.IsMac()) return DarwinBackend();
  if (p.IsWindows()) return WindowsBackend();
  return none;
}

}  // namespace rookhollow::netblock::internal
