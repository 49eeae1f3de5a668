// Small helpers the rule files share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/re.h"
#include "base/strings.h"

namespace rookhollow::scan {

// A fixed expression; an invalid one (a programming error) matches nothing.
inline base::re::Regex fixed_regex(std::string_view pattern) {
  auto re = base::re::Regex::Compile(pattern);
  return re ? std::move(*re) : base::re::Regex();
}

// At most `n` bytes of `s`, never ending inside a UTF-8 sequence.
inline std::string cut(std::string_view s, size_t n) {
  return std::string(base::strings::CutBytes(s, n));
}

}  // namespace rookhollow::scan
