// Go's path.Match: a pattern without meta characters matches only itself, an escaped name
// matches itself, "*" matches any name without "/", one "?" per rune matches such a name too.
//
// Input: pattern, NUL, name (without a NUL the name is the pattern).

#include "base/glob.h"

#include <string>
#include <string_view>

#include "base/strings.h"
#include "fuzz/fuzz.h"

namespace {

namespace glob = rookhollow::base::glob;
using rookhollow::fuzz::Q;

constexpr std::string_view kMeta = "*?[\\";

std::string escaped(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (kMeta.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

void check_name(std::string_view name) {
  const bool has_slash = name.find('/') != std::string_view::npos;
  auto star = glob::Match("*", name);
  RH_CHECK(star && *star == !has_slash, "\"*\" against " + Q(name));
  auto self = glob::Match(escaped(name), name);
  RH_CHECK(self && *self, "escaped " + Q(name) + " does not match itself");
  if (name.find_first_of(kMeta) == std::string_view::npos) {
    auto lit = glob::Match(name, name);
    RH_CHECK(lit && *lit, "literal " + Q(name) + " does not match itself");
  }
  if (!has_slash) {
    std::string any(rookhollow::base::strings::RuneCount(name), '?');
    auto q = glob::Match(any, name);
    RH_CHECK(q && *q, Q(any) + " does not match " + Q(name));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  auto parts = rookhollow::fuzz::Split(rookhollow::fuzz::Text(data, size), '\0', 2);
  const std::string_view pattern = parts[0];
  const std::string_view name = parts.size() > 1 ? parts[1] : parts[0];

  auto r = glob::Match(pattern, name);
  RH_CHECK(glob::Matches(pattern, name) == (r && *r), "Matches differs from Match");
  if (pattern.find_first_of(kMeta) == std::string_view::npos) {
    RH_CHECK(r && *r == (pattern == name), "literal " + Q(pattern) + " against " + Q(name));
  }
  check_name(name);
  return 0;
}
