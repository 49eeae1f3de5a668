// Literals a marker expression needs once whitespace is left out of the text.
//
// A marker such as `\)\s*;\s*var` holds no long literal, yet every text it matches holds ");var"
// when the bytes `\s` matches are removed. Such literals filter the expressions to run far better
// than the literals found between the `\s*` gaps.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rookhollow::iocs {

// The bytes `\s` matches.
inline constexpr std::string_view kRegexSpaces = " \t\n\f\r";
inline bool IsRegexSpace(unsigned char c) {
  return c != 0 && kRegexSpaces.find(static_cast<char>(c)) != std::string_view::npos;
}

// Literals, ASCII lower-cased, of at least `min_len` bytes, each of which occurs in the text with
// every IsRegexSpace byte removed whenever `(?i:expr)` matches it (an ASCII case-folded
// comparison: the Kelvin sign and the long s, which fold to "k" and "s", are not seen). Empty when
// the expression holds an alternation at its top level or a construct this reading does not follow.
std::vector<std::string> SqueezedLiterals(std::string_view expr, size_t min_len);

}  // namespace rookhollow::iocs
