// The Linux half of Info, and that of an OS without one of its own.
#include "base/fs.h"
#include "platform/internal.h"

namespace rookhollow::platform::internal {
namespace {

// Gives Info the Linux folders, display name and service test, and serves as the base for the back
// end of other systems, which keeps the folder layout.
class Linux : public OSInfo {
 public:
  std::string DisplayName(const Info& i) const override {
    // Comes from the running host, not from the record; when it is empty the record's OS name is
    // used.
    std::string release = KernelRelease();
    if (release.empty()) return i.OS;
    return "Linux " + release;
  }

  bool SystemInstalled(const Info& i) const override {
    // The unit file is the mark of a system-wide install, looked up under root, and DataDir relies
    // on it. A directory of that name does not count.
    auto st = base::fs::Stat(i.root + "/etc/systemd/system/rookhollow-guard.service");
    return st.has_value() && !st->is_dir();
  }

  std::string InstallDir(const Info& i) const override {
    return i.Join({i.Home, ".local", "share", "rookhollow"});
  }

  std::string LocalShare(const Info& i) const override {
    return i.Join({i.Home, ".local", "share"});
  }

  std::vector<std::string> AppDirs(const Info& i) const override {
    return {i.Join({i.Home, ".config/discord"}), i.Join({i.Home, ".config/GitHub Desktop"})};
  }

  std::string EditorConfigDir(const Info& i, std::string_view folder) const override {
    return i.Join({i.Home, ".config", folder});
  }
};

class Other final : public Linux {
 public:
  bool SystemInstalled(const Info&) const override { return false; }
  std::vector<std::string> AppDirs(const Info&) const override { return {}; }
};

}  // namespace

const OSInfo& LinuxInfo() {
  static const Linux os;
  return os;
}

const OSInfo& OtherInfo() {
  static const Other os;
  return os;
}

}  // namespace rookhollow::platform::internal
