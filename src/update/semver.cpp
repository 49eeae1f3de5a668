// Semantic Versioning 2.0 precedence for program versions.
#include "base/semver.h"

#include <array>
#include <string_view>

#include "update/update.h"

namespace rookhollow::update {
namespace {

// Entries are bare versions with no leading "v" and no suffix, since IsWithdrawn strips those
// before it compares.
constexpr std::array<std::string_view, 1> kWithdrawn = {"6.0.0"};

}  // namespace

std::string Release::Version() const {
  std::string_view t = Tag;
  if (t.starts_with('v')) t.remove_prefix(1);
  return std::string(t);
}

int CompareVersions(std::string_view a, std::string_view b) { return base::semver::Compare(a, b); }

// A withdrawn version takes its pre-releases and builds with it: "v6.0.0-rc.1+b5" loses the "v",
// then "+b5", then "-rc.1", and matches "6.0.0".
bool IsWithdrawn(std::string_view version) {
  std::string_view v = version;
  if (v.starts_with('v')) v.remove_prefix(1);
  if (size_t plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  if (size_t dash = v.find('-'); dash != std::string_view::npos) v = v.substr(0, dash);
  for (std::string_view w : kWithdrawn) {
    if (v == w) return true;
  }
  return false;
}

bool IsPrerelease(std::string_view version) {
  std::string_view v = version;
  if (v.starts_with('v')) v.remove_prefix(1);
  // Build metadata goes first because it may hold hyphens of its own: "1.2.0+build-7" is no
  // pre-release, "1.2.0-rc.1+7" is one.
  if (size_t plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  return v.find('-') != std::string_view::npos;
}

}  // namespace rookhollow::update
