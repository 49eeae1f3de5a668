// Host facts and per-OS locations.
#include <cstdlib>
#include <set>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/internal.h"
#include "platform/platform.h"

namespace rookhollow::platform {
namespace {

using namespace std::chrono_literals;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool PathExists(const std::string& p) { return base::fs::Stat(p).has_value(); }

}  // namespace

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

Info New() {
  Info i;
  i.OS = internal::HostOS();
  i.Hostname = internal::HostName();
  i.Arch = BuildArch();
  i.Home = internal::HomeDir();
  return i;
}

std::string Info::ExeName() const { return IsWindows() ? "rookhollow.exe" : "rookhollow"; }

std::string Info::Join(std::initializer_list<std::string_view> parts) const {
  const auto& f = base::filepath::Flavor::ForOS(OS);
  std::vector<std::string> converted;
  converted.reserve(parts.size());
  for (auto p : parts) converted.push_back(f.FromSlash(p));
  return f.Join(converted);
}

UserID Info::EUID() const { return euid ? *euid : internal::EffectiveUser(); }

std::string Info::DisplayName() const {
  if (IsMac()) {
    auto r = RunRC(10s, "sw_vers", {"-productVersion"});
    auto v = base::strings::TrimSpace(r.out);
    if (!r.ok() || v.empty()) return OS;
    return "macOS " + std::string(v);
  }
  if (IsWindows()) {
    auto r = RunRC(30s, "powershell",
                   {"-NoProfile", "-NonInteractive", "-Command",
                    "[Console]::OutputEncoding=[Text.Encoding]::UTF8; Get-CimInstance "
                    "Win32_OperatingSystem | Select-Object Caption,Version | ConvertTo-Json "
                    "-Compress"});
    if (!r.ok()) return OS;
    auto doc = base::json::Parse(base::strings::TrimSpace(r.out));
    if (!doc || !doc->is_object()) return OS;
    std::string caption, version;
    base::json::ObjectReader rd(*doc);
    rd.Get("Caption", caption);
    rd.Get("Version", version);
    if (caption.empty() && version.empty()) return OS;
    return std::string(base::strings::TrimSpace(caption + " " + version));
  }
  std::string release = internal::KernelRelease();
  if (release.empty()) return OS;
  return "Linux " + release;
}

bool Info::SystemInstalled() const {
  if (!IsLinux()) return false;
  auto st = base::fs::Stat(root + "/etc/systemd/system/rookhollow-guard.service");
  return st.has_value() && !st->is_dir();
}

std::string Info::DataDir() const {
  std::string env = Env("ROOKHOLLOW_HOME");
  if (!env.empty()) return env;
  if (!IsWindows() && EUID() == 0 && SystemInstalled()) return root + "/var/lib/rookhollow";
  std::string dir = Join({Home, ".rookhollow"});
  if (base::fs::IsDir(dir)) return dir;
  std::string legacy = Join({Home, ".cindervale"});
  if (base::fs::IsDir(legacy)) return legacy;
  return dir;
}

std::string Info::InstallDir() const {
  std::string env = Env("ROOKHOLLOW_INSTALL_DIR");
  if (!env.empty()) return env;
  if (IsMac()) return Join({Home, "Library", "Application Support", "Rookhollow"});
  if (IsWindows()) return Join({LocalAppData(), "Programs", "Rookhollow"});
  return Join({Home, ".local", "share", "rookhollow"});
}

std::string Info::LocalAppData() const {
  std::string env = Env("LOCALAPPDATA");
  if (!env.empty()) return env;
  return Join({Home, "AppData", "Local"});
}

std::string Info::AppData() const {
  std::string env = Env("APPDATA");
  if (!env.empty()) return env;
  return Join({Home, "AppData", "Roaming"});
}

std::string Info::LocalShare() const {
  if (IsWindows()) return LocalAppData();
  if (IsMac()) return Join({Home, "Library", "Application Support"});
  return Join({Home, ".local", "share"});
}

std::string Info::ConfigDir() const {
  if (IsWindows()) return AppData();
  return Join({Home, ".config"});
}

std::string Info::HostsFile() const {
  if (IsWindows()) {
    std::string sysroot = Env("SystemRoot");
    if (sysroot.empty()) sysroot = "C:\\Windows";
    return Join({sysroot, "System32", "drivers", "etc", "hosts"});
  }
  return root + "/etc/hosts";
}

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
  if (IsMac()) {
    candidates.push_back(Join({LocalShare(), "discord"}));
    candidates.push_back(Join({LocalShare(), "GitHub Desktop"}));
  } else if (IsWindows()) {
    candidates.push_back(Join({AppData(), "discord"}));
    candidates.push_back(Join({LocalAppData(), "GitHubDesktop"}));
  } else if (IsLinux()) {
    candidates.push_back(Join({Home, ".config/discord"}));
    candidates.push_back(Join({Home, ".config/GitHub Desktop"}));
  }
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
  for (auto [display, folder] : kEditors) {
    std::string dir;
    if (IsMac()) {
      dir = Join({Home, "Library", "Application Support", folder});
    } else if (IsWindows()) {
      dir = Join({AppData(), folder});
    } else {
      dir = Join({Home, ".config", folder});
    }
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
    std::string key = base::strings::ToLower(resolved ? *resolved : p);
    if (!seen.insert(key).second) continue;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace rookhollow::platform
