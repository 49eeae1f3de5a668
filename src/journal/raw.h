// How a path that is not UTF-8 is kept in a journal line beside its U+FFFD form ("path_raw").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rookhollow::journal {

// The bytes as lower-case hex, and back (none for text that is not such hex).
std::string RawHex(std::string_view bytes);
std::optional<std::string> FromRawHex(std::string_view hex);

}  // namespace rookhollow::journal
