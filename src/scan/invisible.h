// Runs of characters that draw nothing: zero-width and direction-control characters, variation
// selectors, tag characters (which spell ASCII text no editor shows) and the Hangul fillers. A
// run is 12 or more of them in a row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace rookhollow::scan {

// Shortest run that counts.
inline constexpr int64_t kInvisibleRunMin = 12;

struct InvisibleRun {
  size_t begin = 0;   // byte offset of the first character
  size_t end = 0;     // byte offset after the last one
  int64_t chars = 0;  // characters (code points) in the run
};

// Whether the code point is one of U+200B-U+200F, U+2060-U+2064, U+202A-U+202E, U+2066-U+2069,
// U+FE00-U+FE0F, U+E0000-U+E007F, U+E0100-U+E01EF, U+3164, U+115F, U+1160.
bool IsInvisible(char32_t r);

// The runs of the text, left to right, at most `limit` of them (negative: all). An invalid
// UTF-8 byte ends a run. One linear pass; ASCII bytes are skipped without decoding.
std::vector<InvisibleRun> InvisibleRuns(std::string_view text, int limit);

}  // namespace rookhollow::scan
