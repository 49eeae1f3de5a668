/*
 * Text is handled as views over bytes that are decoded one rune at a time where characters matter.
 * DecodeRune and DecodeLastRune are the base: trimming, splitting, case mapping and validation
 * step by the size they return, which is at least 1 for non-empty input, so these loops end.
 * Trimming and splitting return views into the caller's text, which must outlive them, while
 * mapping, joining and replacing build new strings.
 */
#include "base/strings.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace rookhollow::base::strings {

namespace {

// Also a real character, three bytes long in UTF-8, so only a decoded size of 1 marks an invalid
// byte.
constexpr char32_t kRuneError = 0xFFFD;

// Continuation bytes have 10 as their top two bits, the range 0x80 to 0xBF.
bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

char32_t simple_lower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

char32_t simple_upper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  if (r == 0xDF) return r;  // ß has no simple upper case (utf8proc maps it to U+1E9E)
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

// Representative of a rune's simple case-folding orbit. The Turkic dotted/dotless i are alone
// in their orbits.
char32_t fold(char32_t r) {
  if (r == 0x130 || r == 0x131) return r;
  // Going up and then down joins letters that share an upper case: final sigma U+03C2 becomes
  // U+03A3 and then U+03C3, as plain sigma does.
  return simple_lower(simple_upper(r));
}

// Runes of a cutset, decoded once.
std::vector<char32_t> runes_of(std::string_view cutset) {
  std::vector<char32_t> out;
  while (!cutset.empty()) {
    Rune d = DecodeRune(cutset);
    out.push_back(d.r);
    cutset.remove_prefix(d.size);
  }
  return out;
}

bool contains(const std::vector<char32_t>& set, char32_t r) {
  return std::find(set.begin(), set.end(), r) != set.end();
}

// Maps each rune with f; an ASCII byte maps as f does, by moving the 26 letters from `first` on
// by `shift`, without decoding.
std::string map_runes(std::string_view s, char32_t (*f)(char32_t), char first, int shift) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      // The unsigned cast makes one comparison test both ends: a byte below `first` wraps to a
      // huge number and fails, as '0' - 'A' = -17 does.
      const bool letter = static_cast<unsigned>(c - static_cast<unsigned char>(first)) < 26u;
      out.push_back(static_cast<char>(letter ? c + shift : c));
      s.remove_prefix(1);
      continue;
    }
    Rune d = DecodeRune(s);
    // A real U+FFFD has size 3 and takes the other branch.
    if (d.size == 1 && d.r == kRuneError) {
      out.push_back(s[0]);  // invalid byte kept
    } else {
      AppendRune(out, f(d.r));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

}  // namespace

bool IsSpace(char32_t r) {
  if (r <= 0xFF) {
    switch (r) {
      case '\t':
      case '\n':
      case '\v':
      case '\f':
      case '\r':
      case ' ':
      case 0x85:
      case 0xA0:
        return true;
      default:
        return false;
    }
  }
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200A)) return true;
  return r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune d = DecodeRune(s);
    // An invalid byte decodes to U+FFFD, which is not white space, so trimming stops there.
    if (!IsSpace(d.r)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    Rune d = DecodeLastRune(s);
    if (!IsSpace(d.r)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  if (s.empty() || cutset.empty()) return s;
  // The cutset is a set of runes, not a prefix: with "ab", "baac" becomes "c".
  auto set = runes_of(cutset);
  while (!s.empty()) {
    Rune d = DecodeRune(s);
    if (!contains(set, d.r)) break;
    s.remove_prefix(d.size);
  }
  return s;
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  if (s.empty() || cutset.empty()) return s;
  auto set = runes_of(cutset);
  while (!s.empty()) {
    Rune d = DecodeLastRune(s);
    if (!contains(set, d.r)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  return TrimRight(TrimLeft(s, cutset), cutset);
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  // Removed once at most: "aab" without "a" is "ab".
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = 0;
  bool in_field = false;
  while (i < s.size()) {
    Rune d = DecodeRune(s.substr(i));
    if (IsSpace(d.r)) {
      // `start` is the field's first byte and i the white space that ends it, so the view leaves
      // the space out.
      if (in_field) out.push_back(s.substr(start, i - start));
      in_field = false;
    } else if (!in_field) {
      in_field = true;
      start = i;
    }
    i += d.size;
  }
  // A field that reaches the end has no white space after it to close it.
  if (in_field) out.push_back(s.substr(start));
  return out;
}

// A negative n sets no limit, 0 gives no pieces, and a positive n gives at most n, the last
// holding the unsplit rest: "a,b,c" with n = 2 gives "a" and "b,c".
std::vector<std::string_view> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string_view> out;
  if (n == 0) return out;
  if (sep.empty()) {
    // One element per UTF-8 sequence (each invalid byte alone); the last takes the rest.
    size_t count = RuneCount(s);
    // Never more pieces than sequences: "abc" with n = 2 gives "a" and "bc", and an empty s gives
    // none.
    size_t limit = (n < 0 || static_cast<size_t>(n) > count) ? count : static_cast<size_t>(n);
    while (out.size() + 1 < limit) {
      Rune d = DecodeRune(s);
      out.push_back(s.substr(0, d.size));
      s.remove_prefix(d.size);
    }
    if (limit > 0) out.push_back(s);
    return out;
  }
  // The added 1 keeps a place for the rest, which is pushed after the loop even when it is empty,
  // so "a," gives "a" and "".
  while (n < 0 || out.size() + 1 < static_cast<size_t>(n)) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  out.push_back(s);
  return out;
}

bool IsDecimal(std::string_view s) {
  // One sign is dropped before the digits are tested, so "+" alone fails and so does "+-1".
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  return SplitN(s, sep, -1);
}

namespace {
template <class T>
std::string join_impl(const std::vector<T>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}
}  // namespace

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  return join_impl(parts, sep);
}

std::string Join(const std::vector<std::string_view>& parts, std::string_view sep) {
  return join_impl(parts, sep);
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  // An empty `from` would be found at position 0 for ever in the loop below, so it is handled
  // apart: "ab" with "-" gives "-a-b-".
  if (from.empty()) {
    // Go: `to` before each UTF-8 sequence and at the end.
    out += to;
    while (!s.empty()) {
      Rune d = DecodeRune(s);
      out += s.substr(0, d.size);
      out += to;
      s.remove_prefix(d.size);
    }
    return out;
  }
  out.reserve(s.size());
  while (true) {
    size_t at = s.find(from);
    if (at == std::string_view::npos) break;
    out += s.substr(0, at);
    out += to;
    // The search resumes after the match, so inserted text is not searched again and matches do
    // not overlap: "aaa" with "aa" replaced by "b" gives "ba".
    s.remove_prefix(at + from.size());
  }
  out += s;
  return out;
}

std::string ToLower(std::string_view s) { return map_runes(s, simple_lower, 'A', 32); }

std::string ToUpper(std::string_view s) { return map_runes(s, simple_upper, 'a', -32); }

// Compares rune by rune, since equal texts can differ in byte length: the Kelvin sign U+212A takes
// three bytes and folds to the one-byte "k".
bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    Rune x = DecodeRune(a);
    Rune y = DecodeRune(b);
    a.remove_prefix(x.size);
    b.remove_prefix(y.size);
    if (x.r == y.r) continue;
    if (fold(x.r) != fold(y.r)) return false;
  }
  // One text may end first, and then they differ: "ab" is not equal to "abc".
  return a.empty() && b.empty();
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool ContainsFold(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  // Compares bytes at each offset, so letters outside ASCII must match exactly.
  if (needle.size() > haystack.size()) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    size_t j = 0;
    while (j < needle.size() && lower(haystack[i + j]) == lower(needle[j])) ++j;
    if (j == needle.size()) return true;
  }
  return false;
}

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  const Rune bad{kRuneError, 1};
  int n;
  // Bounds of the second byte, narrowed for some lead bytes: 0xE0 and 0xF0 raise `lo` to refuse
  // overlong forms, and 0xF4 lowers `hi` to stay within U+10FFFF. Lead bytes 0xC0 and 0xC1 could
  // only start overlong forms and are refused outright.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return bad;
  }
  // A sequence that is cut short or broken uses up only its first byte, so decoding resumes at the
  // next one.
  if (s.size() < static_cast<size_t>(n)) return bad;
  if (p[1] < lo || p[1] > hi) return bad;
  for (int i = 2; i < n; ++i) {
    if (!is_cont(p[i])) return bad;
  }
  char32_t r;
  if (n == 2) {
    // For C3 A9, 0x03 << 6 is 0xC0, and with 0x29 that makes U+00E9.
    r = (char32_t(c0 & 0x1F) << 6) | (p[1] & 0x3F);
  } else if (n == 3) {
    r = (char32_t(c0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  } else {
    r = (char32_t(c0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
        (p[3] & 0x3F);
  }
  return {r, n};
}

Rune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t end = s.size();
  if (p[end - 1] < 0x80) return {p[end - 1], 1};
  // Back up to the start of the last sequence (at most 4 bytes).
  size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && is_cont(p[start])) --start;
  Rune d = DecodeRune(s.substr(start));
  // The sequence found must end exactly at the end of s. In C3 A9 80 the walk back reaches C3,
  // whose sequence is two bytes of the three, so the last byte is invalid by itself.
  if (start + d.size != end) return {kRuneError, 1};
  return d;
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so U+FFFD is written in their place.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // U+00E9 gives 0xC0 | 0x03 = C3 and then 0x80 | 0x29 = A9.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).size);
    ++n;
  }
  return n;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    // ASCII eight bytes at a time.
    uint64_t word = 0;
    if (s.size() >= sizeof word) {
      // Copied rather than read through a cast pointer, since the text may not be aligned for a
      // 64-bit read.
      std::memcpy(&word, s.data(), sizeof word);
      // The mask picks the top bit of each byte, which is clear in ASCII.
      if ((word & 0x8080808080808080ULL) == 0) {
        s.remove_prefix(sizeof word);
        continue;
      }
    }
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    Rune d = DecodeRune(s);
    // ASCII was handled above, so size 1 here means an invalid byte.
    if (d.size == 1) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

std::string ToValidUTF8(std::string_view s, std::string_view repl) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      out.push_back(s[0]);
      s.remove_prefix(1);
      continue;
    }
    Rune d = DecodeRune(s);
    if (d.size == 1) {
      out += repl;
    } else {
      out += s.substr(0, d.size);
    }
    s.remove_prefix(d.size);
  }
  return out;
}

std::string Hex(std::string_view raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  // Read as unsigned, so that the shift gives an index from 0 to 15 for bytes of 0x80 and up too.
  for (unsigned char b : raw) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

std::string_view CutBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  // s[n] is the first byte dropped. Unless it continues a sequence, the cut already falls on a
  // boundary.
  if (n == 0 || !is_cont(static_cast<unsigned char>(s[n]))) return s.substr(0, n);
  // s[n] continues a sequence: if a valid sequence starts within the last three bytes and runs
  // past n, cut before it.
  size_t lim = n >= 3 ? n - 3 : 0;
  // Looks at n - 1 down to `lim`. For 61 C3 A9 with n = 2, j = 1 finds C3, whose two bytes run
  // past 2, so only the first byte is kept.
  for (size_t j = n; j-- > lim;) {
    if (is_cont(static_cast<unsigned char>(s[j]))) continue;
    Rune d = DecodeRune(s.substr(j));
    if (d.size > 1 && j + d.size > n) return s.substr(0, j);
    break;
  }
  return s.substr(0, n);
}

}  // namespace rookhollow::base::strings
