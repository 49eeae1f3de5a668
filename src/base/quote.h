// Go-compatible value printing: %q and %v.
#pragma once

#include <string>
#include <string_view>

namespace rookhollow::base {

// Go's strconv.Quote / fmt %q of a string: double-quoted with Go escapes (\" \\ \a \b \f \n \r
// \t \v, \xNN for each invalid UTF-8 byte, \uNNNN / \UNNNNNNNN for non-printable runes).
std::string Quote(std::string_view s);

// Go's unicode.IsPrint (letters, marks, numbers, punctuation, symbols and U+0020).
bool IsPrint(char32_t r);

// Escapes C0 and C1 control characters (and DEL) of untrusted text for a terminal, leaving
// everything else (including valid UTF-8) as is. "\n" becomes "\\n", other controls "\\xNN" /
// "\\u0085".
std::string EscapeControls(std::string_view s);

}  // namespace rookhollow::base
