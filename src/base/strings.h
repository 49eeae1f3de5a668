// String helpers: white space, fields, case and UTF-8, Unicode-aware where a text may hold any
// character.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rookhollow::base::strings {

// Unicode white space: \t \n \v \f \r, U+0085, the space separators (U+0020, U+00A0, U+1680,
// U+2000 to U+200A, U+202F, U+205F, U+3000) and U+2028, U+2029.
bool IsSpace(char32_t r);

std::string_view TrimSpace(std::string_view s);
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);

// Splits around runs of Unicode white space; no empty fields.
std::vector<std::string_view> Fields(std::string_view s);
// Splits at every `sep`; an empty sep splits into UTF-8 sequences; "" gives {""}.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
std::vector<std::string_view> SplitN(std::string_view s, std::string_view sep, int n);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string Join(const std::vector<std::string_view>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
// An optional "+" or "-" followed by at least one ASCII digit and nothing else: a whole number
// in decimal, whatever its size.
bool IsDecimal(std::string_view s);

// Unicode simple case mapping (EqualFold: equal under simple case folding). Invalid bytes are
// kept as they are.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
// ASCII-only lower case, for extensions and hosts.
std::string AsciiLower(std::string_view s);
bool ContainsFold(std::string_view haystack, std::string_view needle);  // ASCII fold

// UTF-8.
bool ValidUTF8(std::string_view s);
// Replaces each invalid byte with `repl`: one replacement per byte, never one for a run of
// them, so the JSON reader and the regular expressions see the text the same way.
std::string ToValidUTF8(std::string_view s, std::string_view repl = "\xEF\xBF\xBD");
// Decodes the rune at s[0]; size 1 and U+FFFD for an invalid byte; size 0 for empty input.
struct Rune {
  char32_t r;
  int size;
};
Rune DecodeRune(std::string_view s);
Rune DecodeLastRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);
size_t RuneCount(std::string_view s);

// Cuts s to at most n bytes, never inside a UTF-8 sequence.
std::string_view CutBytes(std::string_view s, size_t n);

// Each byte of `raw` as two lower-case hex digits.
std::string Hex(std::string_view raw);

}  // namespace rookhollow::base::strings
