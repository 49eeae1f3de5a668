// Small, well-formed image and font files made by the tests: each is what its format's reader
// accepts, and each carries chosen bytes inside its binary data (pixel values, a GIF comment, a
// font name), as real compressed or binary data holds text such as "=>" by chance.
#pragma once

#include <string>
#include <string_view>

namespace rookhollow::testing {

// A one-row 8-bit grey PNG whose pixels are `pixels`, stored uncompressed in its zlib stream.
std::string RealPNG(std::string_view pixels);

// A 1x1 GIF89a with a comment extension holding `comment`.
std::string RealGIF(std::string_view comment);

// A TrueType font with one empty glyph whose family name (a Macintosh-encoded name record) is
// `family`.
std::string RealTTF(std::string_view family);

// The tables of RealTTF(family) in a WOFF2 file (null transforms, an uncompressed Brotli
// stream).
std::string RealWOFF2(std::string_view family);

}  // namespace rookhollow::testing
