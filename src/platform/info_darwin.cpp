// The macOS half of Info.
#include "base/strings.h"
#include "platform/internal.h"

namespace rookhollow::platform::internal {
namespace {

using namespace std::chrono_literals;

// Gives Info the macOS answers, a display name read from sw_vers and folders under
// Library/Application Support in the home, while the hosts file, config folder and program name
// stay at the shared defaults of OSInfo.
class Darwin final : public OSInfo {
 public:
  std::string DisplayName(const Info& i) const override {
    auto r = i.RunRC(10s, "sw_vers", {"-productVersion"});
    auto v = base::strings::TrimSpace(r.out);
    // The output is trimmed first, so a lone newline counts as empty. A failed command or empty
    // output falls back to the plain OS name.
    if (!r.ok() || v.empty()) return i.OS;
    return "macOS " + std::string(v);
  }

  std::string InstallDir(const Info& i) const override {
    return i.Join({i.Home, "Library", "Application Support", "Rookhollow"});
  }

  std::string LocalShare(const Info& i) const override {
    return i.Join({i.Home, "Library", "Application Support"});
  }

  std::vector<std::string> AppDirs(const Info& i) const override {
    const std::string share = i.LocalShare();
    return {i.Join({share, "discord"}), i.Join({share, "GitHub Desktop"})};
  }

  std::string EditorConfigDir(const Info& i, std::string_view folder) const override {
    return i.Join({i.Home, "Library", "Application Support", folder});
  }
};

}  // namespace

const OSInfo& DarwinInfo() {
  static const Darwin os;
  return os;
}

}  // namespace rookhollow::platform::internal
