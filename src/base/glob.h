// Path-style glob: "*" and "?" within one element ("/" is never matched), "[...]" classes with
// ranges and "^" negation ("[!x]" is a literal class of "!" and "x"), "\\" escapes.
#pragma once

#include <string_view>

#include "base/error.h"

namespace rookhollow::base::glob {

// Error "syntax error in pattern" for a malformed pattern.
Result<bool> Match(std::string_view pattern, std::string_view name);
// A malformed pattern matches nothing.
inline bool Matches(std::string_view pattern, std::string_view name) {
  auto r = Match(pattern, name);
  return r.has_value() && *r;
}

}  // namespace rookhollow::base::glob
