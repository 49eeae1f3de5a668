// Value printing: quoted strings (%q) and plain forms (%v).
#pragma once

#include <string>
#include <string_view>

namespace rookhollow::base {

// A double-quoted string with backslash escapes (\" \\ \a \b \f \n \r
// \t \v, \xNN for each invalid UTF-8 byte, \uNNNN / \UNNNNNNNN for non-printable runes).
std::string Quote(std::string_view s);

// Printable: letters, marks, numbers, punctuation, symbols and U+0020.
bool IsPrint(char32_t r);

// Escapes untrusted text for a terminal: C0 and C1 control characters and DEL, the bidi controls
// U+202A to U+202E and U+2066 to U+2069, and each invalid UTF-8 byte. "\n" becomes "\\n", "\t"
// "\\t", "\r" "\\r", other bytes "\\xNN" and other characters "\\u0085" / "\\u202e"; every
// other text (valid UTF-8 included) is kept as is. The result holds no line break.
std::string EscapeControls(std::string_view s);
// The text EscapeControls shows turned back into the bytes it stood for: "\\n", "\\t", "\\r",
// "\\xNN" and "\\uNNNN" are decoded; every other text is kept as is.
std::string UnescapeControls(std::string_view s);
// Only the invalid UTF-8 bytes of the text written as "\\xNN" (the rest kept raw): the form a
// JSON writer can carry and UnescapeControls reads back, where the writer would put U+FFFD.
std::string EscapeInvalidUTF8(std::string_view s);

// Whether XmlEscape also writes "\"" as "&quot;" (for attribute values or a reader that wants
// it); "'" is always kept.
enum class XmlQuotes { kKeep, kDouble };
// The text with "&", "<" and ">" written as entities, and "\"" too with XmlQuotes::kDouble.
std::string XmlEscape(std::string_view s, XmlQuotes quotes);

// Which texts ShellQuote leaves bare (an empty text is always quoted).
enum class ShellBare {
  kPortable,   // every byte one of [A-Za-z0-9._/@%+=:,-]
  kUnspecial,  // no byte one of the shell's special characters: space, tab, newline and
               // ' " \ $ ` ! & | ; < > ( ) * ? [ ] { } ~ #
  kNever,      // always quoted
};
// How a "'" inside the quotes is written: '\'' or '"'"'.
enum class ShellApostrophe { kBackslash, kDoubleQuoted };
struct ShellQuoting {
  ShellBare bare = ShellBare::kPortable;
  ShellApostrophe apostrophe = ShellApostrophe::kBackslash;
};

// A text as one POSIX shell word: bare when `how.bare` allows, else single-quoted.
std::string ShellQuote(std::string_view s, ShellQuoting how = {});

}  // namespace rookhollow::base
