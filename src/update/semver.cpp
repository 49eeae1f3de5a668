// Semantic Versioning 2.0 precedence for program versions.
#include <array>
#include <cstdint>
#include <limits>
#include <string_view>

#include "base/strings.h"
#include "update/update.h"

namespace rookhollow::update {
namespace {

constexpr std::array<std::string_view, 1> kWithdrawn = {"6.0.0"};

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A core part as a number: 0 when it is not all digits or does not fit.
int64_t CorePart(std::string_view s) {
  if (!AllDigits(s)) return 0;
  int64_t v = 0;
  for (char c : s) {
    int d = c - '0';
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

int Sign(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

int CompareBytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Numeric identifiers by length, then bytes (so any length compares without overflow); a
// numeric identifier ranks below a non-numeric one; others byte-wise.
int CompareIdentifier(std::string_view a, std::string_view b) {
  bool an = AllDigits(a), bn = AllDigits(b);
  if (an && bn) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return CompareBytes(a, b);
  }
  if (an) return -1;
  if (bn) return 1;
  return CompareBytes(a, b);
}

std::string_view StripMeta(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  if (size_t plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  return v;
}

}  // namespace

std::string Release::Version() const {
  std::string_view t = Tag;
  if (t.starts_with('v')) t.remove_prefix(1);
  return std::string(t);
}

int CompareVersions(std::string_view a, std::string_view b) {
  a = StripMeta(a);
  b = StripMeta(b);
  auto split_pre = [](std::string_view v, std::string_view& core, std::string_view& pre) {
    size_t dash = v.find('-');
    core = v.substr(0, dash);
    pre = dash == std::string_view::npos ? std::string_view() : v.substr(dash + 1);
  };
  std::string_view a_core, a_pre, b_core, b_pre;
  split_pre(a, a_core, a_pre);
  split_pre(b, b_core, b_pre);

  auto a_parts = base::strings::Split(a_core, ".");
  auto b_parts = base::strings::Split(b_core, ".");
  for (size_t i = 0; i < 3; ++i) {
    int64_t x = i < a_parts.size() ? CorePart(a_parts[i]) : 0;
    int64_t y = i < b_parts.size() ? CorePart(b_parts[i]) : 0;
    if (int c = Sign(x, y); c != 0) return c;
  }

  if (a_pre == b_pre) return 0;
  if (a_pre.empty()) return 1;
  if (b_pre.empty()) return -1;
  auto a_ids = base::strings::Split(a_pre, ".");
  auto b_ids = base::strings::Split(b_pre, ".");
  for (size_t i = 0; i < a_ids.size() && i < b_ids.size(); ++i) {
    if (int c = CompareIdentifier(a_ids[i], b_ids[i]); c != 0) return c;
  }
  return Sign(static_cast<int64_t>(a_ids.size()), static_cast<int64_t>(b_ids.size()));
}

bool IsWithdrawn(std::string_view version) {
  std::string_view v = StripMeta(version);
  if (size_t dash = v.find('-'); dash != std::string_view::npos) v = v.substr(0, dash);
  for (std::string_view w : kWithdrawn) {
    if (v == w) return true;
  }
  return false;
}

}  // namespace rookhollow::update
