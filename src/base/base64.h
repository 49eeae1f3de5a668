// Standard base64 (RFC 4648 alphabet with "+" and "/", padded with "=").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rookhollow::base::base64 {

std::string Encode(std::string_view bytes);
// The bytes of `text`, or nothing when it is not padded standard base64; "\r" and "\n" inside
// are skipped.
std::optional<std::string> Decode(std::string_view text);
// The value (0 to 63) of one character of the standard alphabet, or -1.
int Value(char c);

}  // namespace rookhollow::base::base64
