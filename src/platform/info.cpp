// Host facts and the locations every OS shares; the per-OS ones are in info_<os>.cpp.
#include <cstdlib>
#include <set>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/strings.h"
#include "platform/internal.h"
#include "platform/platform.h"

namespace rookhollow::platform {
namespace internal {

// Answers where things are on a described machine: data, install and config folders, credential
// files, editors and likely project folders. New fills the record from the running host, but the
// answers follow the record's fields, so another OS or Home gives that system's layout. What
// differs by OS goes through OSInfoFor to one back end, and Join writes paths in that OS's style.
// Some folders can be set by environment variables, read through Env, where unset and empty count
// the same. Methods that return lists look at the disk and leave out what is not there.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string OSInfo::ConfigDir(const Info& i) const { return i.Join({i.Home, ".config"}); }

// root is a plain prefix: empty gives "/etc/hosts", "/mnt" gives "/mnt/etc/hosts".
std::string OSInfo::HostsFile(const Info& i) const { return i.root + "/etc/hosts"; }

// Chooses by the record's OS, not the host's. The back ends are function-local statics, so the
// reference stays valid, and an OS that matches none still gets one.
const OSInfo& OSInfoFor(const Info& i) {
  if (i.IsLinux()) return LinuxInfo();
  if (i.IsMac()) return DarwinInfo();
  if (i.IsWindows()) return WindowsInfo();
  return OtherInfo();
}

}  // namespace internal

namespace {

using internal::Env;
using internal::OSInfoFor;

// A file or a directory will do; callers that need a folder use IsDir instead.
bool PathExists(const std::string& p) { return base::fs::Stat(p).has_value(); }

}  // namespace

// Fixed when the program is compiled, so it tells the build, not the machine: an amd64 build run
// under emulation on arm64 still says "amd64".
std::string BuildArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

// root, runner and euid keep their defaults, so the record describes the live system until a
// caller changes them.
Info New() {
  Info i;
  i.OS = internal::HostOS();
  i.Hostname = internal::HostName();
  i.Arch = BuildArch();
  i.Home = internal::HomeDir();
  return i;
}

std::string Info::ExeName() const { return OSInfoFor(*this).ExeName(); }

std::string Info::Join(std::initializer_list<std::string_view> parts) const {
  const auto& f = base::filepath::Flavor::ForOS(OS);
  std::vector<std::string> converted;
  converted.reserve(parts.size());
  // Slashes are converted before joining, so callers can write ".config/discord" for every OS; on
  // a Windows record it becomes ".config\discord".
  for (auto p : parts) converted.push_back(f.FromSlash(p));
  return f.Join(converted);
}

// Tests whether euid is set, not its value, since 0 is a meaningful override: it means root.
UserID Info::EUID() const { return euid ? *euid : internal::EffectiveUser(); }

std::string Info::DisplayName() const { return OSInfoFor(*this).DisplayName(*this); }

bool Info::SystemInstalled() const { return OSInfoFor(*this).SystemInstalled(*this); }

std::string Info::DataDir() const {
  std::string env = Env("ROOKHOLLOW_HOME");
  if (!env.empty()) return env;
  // Root uses the system folder only when the service is installed. Other users keep a folder in
  // their home even then.
  if (EUID() == 0 && SystemInstalled()) return root + "/var/lib/rookhollow";
  std::string dir = Join({Home, ".rookhollow"});
  if (base::fs::IsDir(dir)) return dir;
  // The old folder counts only while the new one does not exist; once ".rookhollow" is there, it
  // is no longer looked at. With neither present the new path is returned, but not created.
  std::string legacy = Join({Home, ".cindervale"});
  if (base::fs::IsDir(legacy)) return legacy;
  return dir;
}

std::string Info::InstallDir() const {
  std::string env = Env("ROOKHOLLOW_INSTALL_DIR");
  if (!env.empty()) return env;
  return OSInfoFor(*this).InstallDir(*this);
}

std::string Info::LocalAppData() const {
  // The variable comes from this process, so it wins even over a Home set on the record.
  std::string env = Env("LOCALAPPDATA");
  if (!env.empty()) return env;
  return Join({Home, "AppData", "Local"});
}

std::string Info::AppData() const {
  std::string env = Env("APPDATA");
  if (!env.empty()) return env;
  return Join({Home, "AppData", "Roaming"});
}

std::string Info::LocalShare() const { return OSInfoFor(*this).LocalShare(*this); }

std::string Info::ConfigDir() const { return OSInfoFor(*this).ConfigDir(*this); }

std::string Info::HostsFile() const { return OSInfoFor(*this).HostsFile(*this); }

std::vector<std::string> Info::ShellRCFiles() const {
  static constexpr std::string_view kNames[] = {
      ".bashrc",
      ".bash_profile",
      ".profile",
      ".zshrc",
      ".zprofile",
      ".zshenv",
      ".config/fish/config.fish",
      "Documents/WindowsPowerShell/Microsoft.PowerShell_profile.ps1",
      "Documents/PowerShell/Microsoft.PowerShell_profile.ps1",
  };
  std::vector<std::string> out;
  // Every name is tried on every OS, and the disk decides which apply.
  for (auto name : kNames) {
    std::string p = Join({Home, name});
    if (PathExists(p)) out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::string> Info::CredentialFiles() const {
  static constexpr std::string_view kNames[] = {
      ".npmrc",
      ".git-credentials",
      ".netrc",
      "_netrc",
      ".config/gh/hosts.yml",
      ".config/hub",
      ".docker/config.json",
      ".aws/credentials",
      ".yarnrc",
      ".yarnrc.yml",
      ".pypirc",
      ".config/runtimedev-link/agent.env",
  };
  std::vector<std::string> out;
  // Returns paths only; the contents are not read here. Both ".netrc" and "_netrc", the spelling
  // used on Windows, are tried everywhere.
  for (auto name : kNames) {
    std::string p = Join({Home, name});
    if (PathExists(p)) out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::string> Info::EditorDirs() const {
  std::vector<std::string> candidates = {
      Join({Home, ".vscode/extensions"}),
      Join({Home, ".cursor/extensions"}),
      Join({Home, ".vscode-oss/extensions"}),
      Join({Home, ".windsurf/extensions"}),
  };
  // Appended last, so editor folders come before app folders in the result.
  for (auto& d : OSInfoFor(*this).AppDirs(*this)) candidates.push_back(std::move(d));
  std::vector<std::string> out;
  for (auto& c : candidates) {
    if (base::fs::IsDir(c)) out.push_back(std::move(c));
  }
  return out;
}

std::map<std::string, std::string> Info::EditorSettings() const {
  static constexpr std::pair<std::string_view, std::string_view> kEditors[] = {
      {"VS Code", "Code"},      {"VS Code Insiders", "Code - Insiders"},
      {"VSCodium", "VSCodium"}, {"Cursor", "Cursor"},
      {"Windsurf", "Windsurf"}, {"Positron", "Positron"},
  };
  std::map<std::string, std::string> out;
  const internal::OSInfo& os = OSInfoFor(*this);
  for (auto [display, folder] : kEditors) {
    std::string dir = os.EditorConfigDir(*this, folder);
    // The editor's folder is what is tested. settings.json may not exist yet, so callers must
    // allow for a missing file.
    if (base::fs::IsDir(dir)) out[std::string(display)] = Join({dir, "User", "settings.json"});
  }
  return out;
}

std::vector<std::string> Info::CommonProjectDirs() const {
  static constexpr std::string_view kNames[] = {
      "projects",
      "Projects",
      "dev",
      "Dev",
      "code",
      "Code",
      "work",
      "src",
      "repos",
      "Documents/projects",
      "Documents/dev",
      "Documents/code",
      "Documents/GitHub",
      "Desktop/projects",
      "Desktop/dev",
      "Developer",
      "Coding",
      "workspace",
      "www",
      "sites",
      "source",
      "source/repos",
      "git",
      "GitHub",
      "Downloads",
      "Desktop",
  };
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto name : kNames) {
    std::string p = Join({Home, name});
    if (!base::fs::IsDir(p)) continue;
    auto resolved = base::fs::RealPath(p);
    // The key is the resolved path in lower case, so a folder reached twice is listed once, under
    // the name that comes first in kNames. If "code" is a link to "dev", only "dev" is returned.
    // "source" and "source/repos" have different keys, so a folder and its parent can both appear.
    std::string key = base::strings::ToLower(resolved ? *resolved : p);
    if (!seen.insert(key).second) continue;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace rookhollow::platform
