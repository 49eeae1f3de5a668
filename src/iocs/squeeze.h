// Literals a marker expression needs once whitespace is left out of the text.
//
// A marker such as `\)\s*;\s*var` holds no long literal, yet every text it matches holds ");var"
// when the bytes `\s` matches are removed. Such literals filter the expressions to run far better
// than the literals found between the `\s*` gaps.
#pragma once

#include <bitset>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rookhollow::iocs {

// The one-byte white space of scripts: what RE2's `\s` matches, and the vertical tab.
inline constexpr std::string_view kRegexSpaces = " \t\n\f\r\v";
inline bool IsRegexSpace(unsigned char c) {
  return c != 0 && kRegexSpaces.find(static_cast<char>(c)) != std::string_view::npos;
}

// The other characters ECMAScript reads as white space or as a line end, written for an RE2
// class: U+000B, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 and
// U+FEFF (the Zs category and the byte-order mark).
inline constexpr std::string_view kWideSpaceClass =
    R"(\x{0B}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}\x{FEFF})";

// The expression with its `\s` (and `\S` outside a class) standing for every character a
// script reads as white space, so that a loader spaced with U+00A0 or U+FEFF matches as it does
// spaced with blanks. Everything else is kept as written.
std::string WithScriptSpaces(std::string_view expr);

// Bytes of the multi-byte script white space (kWideSpaceClass beyond U+000B) at the start of
// `s`, or 0.
size_t WideSpaceAt(std::string_view s);
// The text without its multi-byte script white space; the same text when it holds none.
std::string WithoutWideSpaces(std::string_view text);
bool HasWideSpace(std::string_view text);
// What WithoutWideSpaces(text) holds across its removed characters: around each multi-byte
// white space, the squeezed text reaching `reach` ASCII bytes other than white space to either
// side (or the text's ends), nearby stretches joined, the stretches apart by a 0xFF byte. An
// ASCII pattern of at most `reach` + 1 such bytes that occurs in WithoutWideSpaces(text) occurs in
// `text` or in these seams; each occurrence in either is one there. Empty when there are none;
// nullopt when the seams would exceed `most` bytes.
std::optional<std::string> WideSpaceSeams(std::string_view text, size_t reach, size_t most);

// The text with each of `runes` (as UTF-8) written as its letter.
std::string RunesAsLetters(std::string_view text,
                           std::initializer_list<std::pair<std::string_view, char>> runes);
// Calls f(at, len) for each occurrence of rune `a` or `b` in text, in text order; f returns
// false to stop.
template <class F>
void EachOfTwoRunes(std::string_view text, std::string_view a, std::string_view b, F&& f) {
  size_t next_a = text.find(a), next_b = text.find(b);
  while (next_a != std::string_view::npos || next_b != std::string_view::npos) {
    const bool first =
        next_b == std::string_view::npos || (next_a != std::string_view::npos && next_a < next_b);
    const size_t at = first ? next_a : next_b;
    const size_t len = first ? a.size() : b.size();
    if (!f(at, len)) return;
    if (first) {
      next_a = text.find(a, at + len);
    } else {
      next_b = text.find(b, at + len);
    }
  }
}
// What the text holds through the runes that fold with ASCII letters (U+212A with "k", U+017F
// with "s"): around each, the text reaching `reach` ASCII bytes to either side (or the text's
// ends), the runes written as "k" and "s", nearby stretches joined, the stretches apart by a 0xFF
// byte. An ASCII pattern of at most `reach` + 1 bytes that occurs, folded, in the text with those
// runes written as letters, and holds one of them there, occurs in these. `squeeze`: one-byte
// white space is not counted in the reach and multi-byte white space is left out, for patterns
// looked for without white space. Empty when the text holds neither rune; nullopt when the
// stretches would exceed `most` bytes.
std::optional<std::string> FoldedStretches(std::string_view text, size_t reach, bool squeeze,
                                           size_t most);

// Literals, ASCII lower-cased, of at least `min_len` bytes, each of which occurs in the text with
// every script white space character removed (IsRegexSpace bytes and WideSpaceAt sequences)
// whenever `(?i:WithScriptSpaces(expr))` matches it (an ASCII case-folded
// comparison: the Kelvin sign and the long s, which fold to "k" and "s", are not seen). Empty when
// the expression holds an alternation at its top level or a construct this reading does not follow.
std::vector<std::string> SqueezedLiterals(std::string_view expr, size_t min_len);

// Bytes one character of a shape may be.
using ByteSet = std::bitset<256>;
// Characters an expression needs in a row once whitespace is left out: like SqueezedLiterals,
// but a single class (`[a-z]`, `\d`) is one position of the run, and a repeated character opens
// or closes one (`\d+` is at least one digit). Letters stand for both cases. Runs of at least
// `min_len` positions; empty where SqueezedLiterals claims nothing.
std::vector<std::vector<ByteSet>> SqueezedShapes(std::string_view expr, size_t min_len);

// Whether `text`, its IsRegexSpace bytes left out, holds `shape`; decided around each occurrence
// of the byte `shape[at]` must be (a position holding one byte only). `text` holds no
// multi-byte white space (WithoutWideSpaces).
bool ShapeOccurs(std::string_view text, const std::vector<ByteSet>& shape, size_t at);

}  // namespace rookhollow::iocs
