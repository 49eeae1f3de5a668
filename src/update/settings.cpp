/*
 * Supplies the build's fixed settings and the running version to the rest of the update code. The
 * release host and keys are macros that a build can define beforehand, and both default URLs are
 * built on the host. The version is process-wide state behind one mutex, so it can be set and read
 * from different threads.
 */
#include <mutex>
#include <string>

#include "base/base64.h"
#include "base/strings.h"
#include "platform/platform.h"
#include "update/update.h"

#ifndef RH_RELEASE_HOST
#define RH_RELEASE_HOST "https://releases.rookhollow.invalid"
#endif
#ifndef RH_RELEASE_KEYS
#define RH_RELEASE_KEYS ""
#endif

namespace rookhollow::update {
namespace {

std::mutex& VersionMutex() {
  static std::mutex m;
  return m;
}

std::string& VersionText() {
  static std::string v = "dev";
  return v;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void SetVersion(std::string version) {
  std::lock_guard lock(VersionMutex());
  VersionText() = std::move(version);
}

// Returns a copy made under the lock, so the caller's string is unaffected by a later SetVersion.
std::string Version() {
  std::lock_guard lock(VersionMutex());
  return VersionText();
}

std::string UserAgent() { return "rookhollow/" + Version(); }

std::string ReleaseHost() {
  // Trailing slashes are dropped because the URL builders append paths that begin with one.
  std::string host = RH_RELEASE_HOST;
  while (host.ends_with('/')) host.pop_back();
  return host;
}

std::string DefaultIOCURL() { return ReleaseHost() + "/iocs.json"; }

std::string DefaultReleaseURL(std::string_view channel) {
  return ReleaseHost() + (channel == "beta" ? "/releases.json" : "/latest.json");
}

// Turns the comma-separated hex keys into base64. An entry must be 64 hex digits, that is 32
// bytes; others are skipped without an error.
std::vector<std::string> BuiltinKeys() {
  std::vector<std::string> keys;
  for (std::string_view entry : base::strings::Split(RH_RELEASE_KEYS, ",")) {
    entry = base::strings::TrimSpace(entry);
    if (entry.size() != 64) continue;
    std::string raw;
    bool ok = true;
    for (size_t i = 0; i < entry.size() && ok; i += 2) {
      int hi = HexDigit(entry[i]), lo = HexDigit(entry[i + 1]);
      ok = hi >= 0 && lo >= 0;
      // "1f" gives 1 * 16 + 15 = 31. After a bad digit the byte pushed here is meaningless, but ok
      // is false, so the loop ends and the key is dropped.
      raw.push_back(static_cast<char>(hi * 16 + lo));
    }
    if (ok) keys.push_back(base::base64::Encode(raw));
  }
  return keys;
}

std::string TargetOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

std::string TargetArch() { return platform::BuildArch(); }

}  // namespace rookhollow::update
