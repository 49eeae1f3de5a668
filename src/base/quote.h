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

// Escapes untrusted text for a terminal: C0 and C1 control characters and DEL, the bidi controls
// U+202A to U+202E and U+2066 to U+2069, and each invalid UTF-8 byte. "\n" becomes "\\n", "\t"
// "\\t", "\r" "\\r", other bytes "\\xNN" and other characters "\\u0085" / "\\u202e"; every
// other text (valid UTF-8 included) is kept as is. The result holds no line break.
std::string EscapeControls(std::string_view s);

// A text as one POSIX shell word: unchanged when it is not empty and every byte is one of
// [A-Za-z0-9._/@%+=:,-], else single-quoted with each "'" written as '\''.
std::string ShellQuote(std::string_view s);

}  // namespace rookhollow::base
