// The Windows half of Info.
#include "base/json.h"
#include "base/strings.h"
#include "platform/internal.h"

namespace rookhollow::platform::internal {
namespace {

using namespace std::chrono_literals;

// Gives Info the Windows answers, with folders taken from AppData and LocalAppData, the hosts file
// from the system folder, and the display name from a PowerShell query whose JSON is parsed here.
class Windows final : public OSInfo {
 public:
  std::string ExeName() const override { return "rookhollow.exe"; }

  std::string DisplayName(const Info& i) const override {
    auto r = i.RunRC(30s, "powershell",
                     {"-NoProfile", "-NonInteractive", "-Command",
                      "[Console]::OutputEncoding=[Text.Encoding]::UTF8; Get-CimInstance "
                      "Win32_OperatingSystem | Select-Object Caption,Version | ConvertTo-Json "
                      "-Compress"});
    if (!r.ok()) return i.OS;
    auto doc = base::json::Parse(base::strings::TrimSpace(r.out));
    // One operating system is expected, so the JSON must be a single object; anything else falls
    // back to the plain OS name.
    if (!doc || !doc->is_object()) return i.OS;
    std::string caption, version;
    base::json::ObjectReader rd(*doc);
    rd.Get("Caption", caption);
    rd.Get("Version", version);
    if (caption.empty() && version.empty()) return i.OS;
    // Either part alone is enough; the trim removes the blank left over when the other is missing.
    return std::string(base::strings::TrimSpace(caption + " " + version));
  }

  std::string InstallDir(const Info& i) const override {
    return i.Join({i.LocalAppData(), "Programs", "Rookhollow"});
  }

  std::string LocalShare(const Info& i) const override { return i.LocalAppData(); }

  std::string ConfigDir(const Info& i) const override { return i.AppData(); }

  std::string HostsFile(const Info& i) const override {
    // Read from this process's environment, so unlike the Unix default the record's root plays no
    // part here.
    std::string sysroot = Env("SystemRoot");
    if (sysroot.empty()) sysroot = "C:\\Windows";
    return i.Join({sysroot, "System32", "drivers", "etc", "hosts"});
  }

  std::vector<std::string> AppDirs(const Info& i) const override {
    // LocalShare is the same folder as LocalAppData on Windows, but discord sits under AppData, so
    // the two parents differ.
    return {i.Join({i.AppData(), "discord"}), i.Join({i.LocalAppData(), "GitHubDesktop"})};
  }

  std::string EditorConfigDir(const Info& i, std::string_view folder) const override {
    return i.Join({i.AppData(), folder});
  }
};

}  // namespace

const OSInfo& WindowsInfo() {
  static const Windows os;
  return os;
}

}  // namespace rookhollow::platform::internal
