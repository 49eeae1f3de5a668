// A script's text as node reads its tokens: string escapes decoded, comments gone, joined string
// literals made one, and `globalThis` written as `global`.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "helpers/payload.h"
#include "iocs/squeeze.h"

namespace rookhollow::helpers {

namespace {

bool ascii_ident(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Reader {
 public:
  Reader(std::string_view s, bool map) : s_(s), map_(map) {
    out_.reserve(s.size());
    if (map_) from_.reserve(s.size());
  }

  std::optional<ScriptText> Run() {
    code(/*until_brace=*/false);
    if (!changed_) return std::nullopt;
    return ScriptText{std::move(out_), std::move(from_)};
  }

 private:
  void put(char c, size_t at) {
    out_.push_back(c);
    if (map_) from_.push_back(static_cast<uint32_t>(at));
  }
  void put(std::string_view t, size_t at) {
    out_.append(t);
    if (map_) from_.insert(from_.end(), t.size(), static_cast<uint32_t>(at));
  }
  // The bytes from `from` to `to`, each from its own place.
  void put_run(size_t from, size_t to) {
    out_.append(s_.substr(from, to - from));
    if (map_) {
      for (size_t k = from; k < to; ++k) from_.push_back(static_cast<uint32_t>(k));
    }
  }
  // The end of the run from k of white space and of punctuation that opens nothing (no
  // comment, literal, brace or escape).
  size_t plain_run(size_t k) const {
    while (k < s_.size()) {
      const auto d = static_cast<unsigned char>(s_[k]);
      if (d >= 0x80 || ascii_ident(d) || d == '/' || d == '\'' || d == '"' || d == '`' ||
          d == '{' || d == '}' || d == '\\' || (d < ' ' && (d < '\t' || d > '\r')) ||
          d == 0x7F) {
        break;
      }
      ++k;
    }
    return k;
  }
  void put_rune(uint32_t r, size_t at) {
    std::string buf;
    base::strings::AppendRune(buf, static_cast<char32_t>(r));
    put(buf, at);
  }
  bool line_end(size_t k) const {
    if (s_[k] == '\n' || s_[k] == '\r') return true;
    return k + 2 < s_.size() && static_cast<unsigned char>(s_[k]) == 0xE2 &&
           static_cast<unsigned char>(s_[k + 1]) == 0x80 &&
           (static_cast<unsigned char>(s_[k + 2]) == 0xA8 ||
            static_cast<unsigned char>(s_[k + 2]) == 0xA9);
  }

  // A \u escape at i ("\u" then four hex digits or braces): its code point and the bytes it
  // takes, or 0 bytes when it is none.
  std::pair<uint32_t, size_t> unicode_escape(size_t i) const {
    if (i + 1 >= s_.size() || s_[i] != '\\' || s_[i + 1] != 'u') return {0, 0};
    size_t k = i + 2;
    uint32_t r = 0;
    if (k < s_.size() && s_[k] == '{') {
      ++k;
      // Any number of digits, as node reads them, while the value stays a code point.
      size_t digits = 0;
      while (k < s_.size() && hex_value(s_[k]) >= 0 && r <= 0x10FFFF) {
        r = r * 16 + static_cast<uint32_t>(hex_value(s_[k]));
        ++k;
        ++digits;
      }
      if (digits == 0 || k >= s_.size() || s_[k] != '}' || r > 0x10FFFF) return {0, 0};
      return {r, k + 1 - i};
    }
    for (size_t d = 0; d < 4; ++d, ++k) {
      if (k >= s_.size() || hex_value(s_[k]) < 0) return {0, 0};
      r = r * 16 + static_cast<uint32_t>(hex_value(s_[k]));
    }
    // A surrogate pair written as two escapes is one character.
    if (r >= 0xD800 && r < 0xDC00) {
      const auto [low, n] = unicode_escape(k);
      if (n > 0 && low >= 0xDC00 && low < 0xE000) {
        return {0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00), k + n - i};
      }
    }
    if (r >= 0xD800 && r < 0xE000) r = 0xFFFD;
    return {r, k - i};
  }

  // Skips white space and comments from k; the first byte after them.
  size_t gap(size_t k) const {
    while (k < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[k]);
      if (c == ' ' || (c >= '\t' && c <= '\r')) {
        ++k;
      } else if (const size_t w = iocs::WideSpaceAt(s_.substr(k, 3)); w > 0) {
        k += w;
      } else if (c == '/' && k + 1 < s_.size() && s_[k + 1] == '*') {
        const size_t close = s_.find("*/", k + 2);
        if (close == std::string_view::npos) return s_.size();
        k = close + 2;
      } else if (c == '/' && k + 1 < s_.size() && s_[k + 1] == '/') {
        while (k < s_.size() && !line_end(k)) ++k;
      } else {
        break;
      }
    }
    return k;
  }

  // The escape at i_ (a backslash) inside a literal closed by `quote`: written decoded.
  void escape(char quote) {
    const size_t at = i_;
    if (i_ + 1 >= s_.size()) {
      put('\\', at);
      ++i_;
      return;
    }
    const char e = s_[i_ + 1];
    uint32_t r = 0;
    size_t n = 2;
    if (e == 'x') {
      const int h = i_ + 3 < s_.size() ? hex_value(s_[i_ + 2]) : -1;
      const int l = h >= 0 ? hex_value(s_[i_ + 3]) : -1;
      if (l < 0) {
        put(s_.substr(i_, 2), at);
        i_ += 2;
        return;
      }
      r = static_cast<uint32_t>(h * 16 + l);
      n = 4;
    } else if (e == 'u') {
      const auto [u, len] = unicode_escape(i_);
      if (len == 0) {
        put(s_.substr(i_, 2), at);
        i_ += 2;
        return;
      }
      r = u;
      n = len;
    } else if (e >= '0' && e <= '7') {
      // Legacy octal: up to three digits from 0-3, else up to two.
      const size_t most = e <= '3' ? 3 : 2;
      size_t k = i_ + 1;
      while (k < s_.size() && k - i_ - 1 < most && s_[k] >= '0' && s_[k] <= '7') {
        r = r * 8 + static_cast<uint32_t>(s_[k] - '0');
        ++k;
      }
      n = k - i_;
    } else if (e == '\r' || e == '\n' || line_end(i_ + 1)) {
      // A line continuation: nothing.
      size_t k = i_ + 1;
      if (s_[k] == '\r' && k + 1 < s_.size() && s_[k + 1] == '\n') {
        k += 2;
      } else {
        k += s_[k] == '\r' || s_[k] == '\n' ? 1 : 3;
      }
      i_ = k;
      changed_ = true;
      return;
    } else {
      switch (e) {
        case 'n':
          r = '\n';
          break;
        case 't':
          r = '\t';
          break;
        case 'r':
          r = '\r';
          break;
        case 'b':
          r = '\b';
          break;
        case 'f':
          r = '\f';
          break;
        case 'v':
          r = '\v';
          break;
        default:
          if (static_cast<unsigned char>(e) >= 0x80) {
            // "\" before a multi-byte character stands for that character.
            put(s_[i_ + 1], at);
            i_ += 2;
            changed_ = true;
            return;
          }
          r = static_cast<unsigned char>(e);
          break;
      }
    }
    i_ += n;
    if (r == static_cast<unsigned char>(quote) || r == '\\') {
      // Kept escaped, so that the text still reads as the same literals.
      changed_ = changed_ || n != 2;
      put('\\', at);
      put(static_cast<char>(r), at);
      return;
    }
    changed_ = true;
    put_rune(r, at);
  }

  // A string literal from i_ (its opening quote), joined with the literals that follow it
  // through "+".
  void string_literal() {
    char quote = s_[i_];
    put(quote, i_);
    ++i_;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\\') {
        escape(quote);
        continue;
      }
      if (c == '\n' || c == '\r') return;  // unclosed: the line ends it
      if (c == quote) {
        const size_t close = i_;
        ++i_;
        // "a" + "b" reads as "ab".
        const size_t plus = gap(i_);
        if (plus < s_.size() && s_[plus] == '+' && (plus + 1 >= s_.size() || s_[plus + 1] != '+')) {
          const size_t next = gap(plus + 1);
          if (next < s_.size() && (s_[next] == '"' || s_[next] == '\'')) {
            quote = s_[next];
            i_ = next + 1;
            changed_ = true;
            continue;
          }
        }
        put(quote, close);
        return;
      }
      put(c, i_);
      ++i_;
    }
  }

  // A template literal's text from i_ (after its "`" or the "}" of a substitution); true when a
  // substitution opens.
  bool template_text() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\\') {
        escape('`');
        continue;
      }
      if (c == '`') {
        put(c, i_);
        ++i_;
        return false;
      }
      if (c == '$' && i_ + 1 < s_.size() && s_[i_ + 1] == '{') {
        put("${", i_);
        i_ += 2;
        // Substitutions nested deeper than scripts write them are read as text.
        if (nested_ < kMostNested) return true;
      }
      put(c, i_);
      ++i_;
    }
    return false;
  }

  // Code from i_; with `until_brace`, up to the "}" that closes a template substitution.
  void code(bool until_brace) {
    int depth = 0;
    char prev = 0;  // the last byte of code that is not white space
    std::string word;
    bool after_word = false;
    while (i_ < s_.size()) {
      // A run of white space and punctuation that needs no reading, copied at once.
      if (const size_t end = plain_run(i_); end > i_) {
        put_run(i_, end);
        for (size_t k = end; k-- > i_;) {
          const auto d = static_cast<unsigned char>(s_[k]);
          if (d != ' ' && (d < '\t' || d > '\r')) {
            prev = static_cast<char>(d);
            after_word = false;
            break;
          }
        }
        i_ = end;
        continue;
      }
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (ascii_ident(c) || c >= 0x80 || (c == '\\' && unicode_escape(i_).second > 0)) {
        if (c >= 0x80 && (line_end(i_) || iocs::WideSpaceAt(s_.substr(i_, 3)) > 0)) {
          const size_t w = line_end(i_) ? 3 : iocs::WideSpaceAt(s_.substr(i_, 3));
          put(s_.substr(i_, w), i_);
          i_ += w;
          after_word = false;
          continue;
        }
        const size_t start = i_;
        word.clear();
        while (i_ < s_.size()) {
          const auto d = static_cast<unsigned char>(s_[i_]);
          if (ascii_ident(d)) {
            // The run of plain identifier bytes at once.
            size_t end = i_ + 1;
            while (end < s_.size() && ascii_ident(static_cast<unsigned char>(s_[end]))) ++end;
            word.append(s_.substr(i_, end - i_));
            i_ = end;
          } else if (d == '\\') {
            const auto [r, n] = unicode_escape(i_);
            if (n == 0) break;
            base::strings::AppendRune(word, static_cast<char32_t>(r));
            i_ += n;
            changed_ = true;
          } else if (d >= 0x80 && !line_end(i_) && iocs::WideSpaceAt(s_.substr(i_, 3)) == 0) {
            word.push_back(static_cast<char>(d));
            ++i_;
          } else {
            break;
          }
        }
        if (word == "globalThis") {
          word = "global";
          changed_ = true;
        }
        put(word, start);
        prev = 'a';
        after_word = true;
        continue;
      }
      if (c == ' ' || (c >= '\t' && c <= '\r')) {
        put(static_cast<char>(c), i_);
        ++i_;
        continue;
      }
      const bool was_word = after_word;
      after_word = false;
      if (c == '/' && i_ + 1 < s_.size() && (s_[i_ + 1] == '*' || s_[i_ + 1] == '/')) {
        const size_t at = i_;
        i_ = gap(i_);
        put(' ', at);
        changed_ = true;
        after_word = was_word;
        continue;
      }
      if (c == '/') {
        const bool regex = (prev == 0 && !was_word) ||
                           (!was_word && std::string_view("(,=:[!&|?{};+-*%<>~^").find(
                                             static_cast<char>(prev)) != std::string_view::npos) ||
                           (was_word && detail::regex_after_word(word));
        if (regex) {
          const size_t start = i_;
          bool closed = false;
          i_ = detail::regex_literal_end(s_, i_ + 1, closed);
          while (i_ < s_.size() && ascii_ident(static_cast<unsigned char>(s_[i_]))) ++i_;
          for (size_t k = start; k < i_; ++k) put(s_[k], k);
          prev = ')';
          continue;
        }
      }
      if (c == '"' || c == '\'') {
        string_literal();
        prev = '"';
        continue;
      }
      if (c == '`') {
        put('`', i_);
        ++i_;
        ++nested_;
        while (template_text()) code(/*until_brace=*/true);
        --nested_;
        prev = '"';
        continue;
      }
      if (c == '{') ++depth;
      if (c == '}') {
        if (until_brace && depth == 0) {
          put('}', i_);
          ++i_;
          return;
        }
        --depth;
      }
      put(static_cast<char>(c), i_);
      prev = static_cast<char>(c);
      ++i_;
    }
  }

  std::string_view s_;
  bool map_;
  size_t i_ = 0;
  bool changed_ = false;
  // Template literals open around the reading.
  static constexpr int kMostNested = 64;
  int nested_ = 0;
  std::string out_;
  std::vector<uint32_t> from_;
};

}  // namespace

namespace {

// UTF-16 (`width` 2) or UTF-32 (`width` 4) to UTF-8; a unit that is no character, or trailing
// bytes short of a unit, is U+FFFD.
std::string decode_wide(std::string_view s, bool big_endian, size_t width) {
  auto add = [](std::string& out, long cp) {
    // A lone surrogate or a value past Unicode is no character of the text.
    if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out += "\xEF\xBF\xBD";
      return;
    }
    base::strings::AppendRune(out, static_cast<char32_t>(cp));
  };
  std::string out;
  out.reserve(s.size());
  auto unit = [&](size_t at) {
    uint64_t v = 0;
    for (size_t k = 0; k < width; ++k) {
      const auto b = static_cast<unsigned char>(s[at + (big_endian ? k : width - 1 - k)]);
      v = v << 8 | b;
    }
    return v > 0x7FFFFFFF ? -1L : static_cast<long>(v);
  };
  size_t i = 0;
  for (; i + width <= s.size(); i += width) {
    const long u = unit(i);
    if (width == 2 && u >= 0xD800 && u <= 0xDBFF && i + 2 * width <= s.size()) {
      const long low = unit(i + width);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        add(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += width;
        continue;
      }
    }
    add(out, u);
  }
  if (i < s.size()) add(out, -1);
  return out;
}

}  // namespace

std::string DecodeUTF16(std::string_view s, bool big_endian) {
  return decode_wide(s, big_endian, 2);
}

std::optional<std::string> FromUTF16Marked(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  // A UTF-32 mark, which PowerShell reads too (FF FE 00 00 would be UTF-16 opening with NUL).
  if (text.starts_with(std::string_view("\xFF\xFE\0\0", 4))) {
    return decode_wide(text.substr(4), false, 4);
  }
  if (text.starts_with(std::string_view("\0\0\xFE\xFF", 4))) {
    return decode_wide(text.substr(4), true, 4);
  }
  const auto a = static_cast<unsigned char>(text[0]);
  const auto b = static_cast<unsigned char>(text[1]);
  if (a == 0xFF && b == 0xFE) return DecodeUTF16(text.substr(2), false);
  if (a == 0xFE && b == 0xFF) return DecodeUTF16(text.substr(2), true);
  return std::nullopt;
}

namespace {

// A character a marker's tokens are made of, which a script has no need to escape.
bool plain_char(uint32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!$%-_=[]().,;:").find(static_cast<char>(c)) != std::string_view::npos;
}

// The value of the escape that starts at the backslash s[i] when it is a hex, unicode or octal
// one; -1 for any other.
int64_t escaped_value(std::string_view s, size_t i) {
  if (i + 1 >= s.size()) return -1;
  const char e = s[i + 1];
  auto hex_run = [&](size_t from, size_t n) -> int64_t {
    if (from + n > s.size()) return -1;
    int64_t v = 0;
    for (size_t k = from; k < from + n; ++k) {
      const int h = hex_value(s[k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  };
  if (e == 'x') return hex_run(i + 2, 2);
  if (e == 'u') {
    if (i + 2 < s.size() && s[i + 2] == '{') {
      int64_t v = 0;
      for (size_t k = i + 3; k < s.size() && v <= 0x10FFFF; ++k) {
        if (s[k] == '}') return k > i + 3 ? v : -1;
        const int h = hex_value(s[k]);
        if (h < 0) return -1;
        v = v * 16 + h;
      }
      return -1;
    }
    return hex_run(i + 2, 4);
  }
  if (e >= '0' && e <= '7') {
    int64_t v = 0;
    for (size_t k = i + 1; k < s.size() && k < i + 4 && s[k] >= '0' && s[k] <= '7'; ++k) {
      v = v * 8 + (s[k] - '0');
    }
    return v;
  }
  return -1;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// Comments of at most this many bytes are stepped over beside a join or after globalThis.
constexpr size_t kStepComment = 64;

// The offset past the white space and short block comments from s[i] on.
size_t past_space(std::string_view s, size_t i) {
  while (i < s.size()) {
    if (std::isspace(static_cast<unsigned char>(s[i]))) {
      ++i;
    } else if (s.substr(i, 2) == "/*") {
      const size_t close = s.substr(i + 2, kStepComment).find("*/");
      if (close == std::string_view::npos) break;
      i += close + 4;
    } else {
      break;
    }
  }
  return i;
}

// The offset where the white space and short block comments ending at s[i] begin.
size_t before_space(std::string_view s, size_t i) {
  while (i > 0) {
    if (std::isspace(static_cast<unsigned char>(s[i - 1]))) {
      --i;
    } else if (i >= 4 && s.substr(i - 2, 2) == "*/") {
      const size_t from = i - 2 - std::min(i - 2, kStepComment);
      const size_t open = s.substr(from, i - 2 - from).rfind("/*");
      if (open == std::string_view::npos) break;
      i = from + open;
    } else {
      break;
    }
  }
  return i;
}

// A comment of at most this many bytes ("/**/", "/*x*/") between two tokens on one line is one
// a hidden marker may be written with; longer ones are the notes and annotations of ordinary
// code, which compilers write between tokens by the thousand.
constexpr size_t kShortComment = 8;
// A string literal of at most this many bytes joined to another may be a piece of a marker.
constexpr size_t kShortLiteral = 24;

}  // namespace

bool HidesTokens(std::string_view s) {
  // Escapes of plain characters, in strings and identifiers.
  for (size_t i = s.find('\\'); i != std::string_view::npos; i = s.find('\\', i + 2)) {
    const int64_t v = escaped_value(s, i);
    if (v >= 0 && plain_char(static_cast<uint32_t>(v))) return true;
  }
  // globalThis indexed, which node reads as global.
  for (size_t i = s.find("globalThis"); i != std::string_view::npos;
       i = s.find("globalThis", i + 10)) {
    const size_t k = past_space(s, i + 10);
    if (k < s.size() && (s[k] == '[' || s[k] == '/')) return true;
  }
  // Short comments between tokens.
  for (size_t i = s.find("/*"); i != std::string_view::npos; i = s.find("/*", i + 2)) {
    // Only a short comment counts: its end is looked for just as far (a search to the text's
    // end from every "/*" of an unclosed run would be quadratic).
    const size_t end = s.substr(i + 2, kShortComment - 2).find("*/");
    if (end == std::string_view::npos) continue;
    const size_t close = i + 2 + end;
    // A token on either side on its line: a line break beside the comment hides as well.
    size_t left = i;
    while (left > 0 && blank(s[left - 1])) --left;
    size_t right = close + 2;
    while (right < s.size() && blank(s[right])) ++right;
    auto token = [](char c) { return c != '\n' && c != '\r'; };
    if ((left > 0 && token(s[left - 1]) && right < s.size()) ||
        (right < s.size() && token(s[right]) && left > 0)) {
      return true;
    }
  }
  // Short string literals joined by "+".
  for (size_t i = s.find('+'); i != std::string_view::npos; i = s.find('+', i + 1)) {
    const size_t left = before_space(s, i);
    if (left == 0 || (s[left - 1] != '\'' && s[left - 1] != '"')) continue;
    const size_t right = past_space(s, i + 1);
    if (right >= s.size() || (s[right] != '\'' && s[right] != '"')) continue;
    const size_t closing = left - 1;
    if (closing == 0) continue;
    const size_t from = closing - std::min(closing, kShortLiteral + 1);
    const size_t found = s.substr(from, closing - from).rfind(s[closing]);
    if (found == std::string_view::npos) continue;
    const size_t open = from + found;
    // Pieces of a marker's strings: letters, digits and "%!_-".
    auto piece = [](std::string_view t) {
      return std::all_of(t.begin(), t.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '%' || c == '!' || c == '_' ||
               c == '-';
      });
    };
    const size_t next = s.substr(right + 1, kShortLiteral + 1).find(s[right]);
    if (piece(s.substr(open + 1, closing - open - 1)) && next != std::string_view::npos &&
        piece(s.substr(right + 1, next))) {
      return true;
    }
  }
  return false;
}

std::optional<ScriptText> ScriptForm(std::string_view text, bool map) {
  // Offsets are kept in 32 bits: a larger text is read in parts by its callers.
  if (text.size() > UINT32_MAX) return std::nullopt;
  return Reader(text, map).Run();
}

}  // namespace rookhollow::helpers
