/*
 * Turns text into forms that can be printed, put in XML or passed to a shell, and turns one of
 * those forms back. The escaping functions for UTF-8 text walk a view from the front: they decode
 * one character, append it or its escape, and drop the bytes just used, so an invalid byte costs
 * one step and the walk goes on after it. UnescapeControls reads the backslash forms that
 * EscapeControls and EscapeInvalidUTF8 write. XmlEscape and ShellQuote work byte by byte without
 * decoding. No state is kept between calls.
 */
#include "base/quote.h"

#include <utf8proc.h>

#include <algorithm>

#include "base/strings.h"

namespace rookhollow::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` hex digits, highest first, so short values get leading zeros and bits
// above that width are dropped. For v 0x85 and 4 digits the shifts 12, 8, 4, 0 give "0085".
void append_hex(std::string& out, const char* prefix, uint32_t v, int digits) {
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

// The embedding and isolate controls that reorder how a terminal draws text: U+202A to U+202E
// and U+2066 to U+2069.
bool is_bidi_control(char32_t r) {
  return (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

// Goes by Unicode category. U+0020 is let through by hand because its category, a space separator,
// falls to the default; other spaces such as U+00A0 are therefore not printable, nor are format
// characters such as the bidi controls.
bool IsPrint(char32_t r) {
  if (r == ' ') return true;
  if (r < 0x20 || r > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    strings::Rune d = strings::DecodeRune(s);
    // The size tells an invalid byte from a real U+FFFD in the input, which takes three bytes and
    // is kept as a printable character.
    if (d.size == 1 && d.r == 0xFFFD) {
      append_hex(out, "\\x", static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    char32_t r = d.r;
    // Tested before IsPrint, which accepts both characters and would let them through unescaped.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out += s.substr(0, d.size);
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            append_hex(out, "\\x", r, 2);
          } else if (r < 0x10000) {
            append_hex(out, "\\u", r, 4);
          } else {
            append_hex(out, "\\U", r, 8);
          }
      }
    }
    s.remove_prefix(d.size);
  }
  out.push_back('"');
  return out;
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x20 || c == 0x7F) {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          append_hex(out, "\\x", c, 2);
      }
      s.remove_prefix(1);
      continue;
    }
    if (c < 0x80) {
      out.push_back(s[0]);
      s.remove_prefix(1);
      continue;
    }
    strings::Rune d = strings::DecodeRune(s);
    // ASCII was handled above, so a size of 1 can only mean a byte that does not decode.
    if (d.size == 1) {
      append_hex(out, "\\x", c, 2);  // an invalid byte
    } else if ((d.r >= 0x80 && d.r <= 0x9F) || is_bidi_control(d.r)) {
      // Four digits are enough, as the C1 and bidi ranges all lie below U+10000.
      append_hex(out, "\\u", d.r, 4);
    } else {
      out += s.substr(0, d.size);
    }
    s.remove_prefix(d.size);
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `digits` hex digits at the start of s, or -1.
int64_t hex_at(std::string_view s, size_t digits) {
  // Text that ends too early gives -1, so a cut-off escape such as "\x4" stays as written.
  if (s.size() < digits) return -1;
  int64_t v = 0;
  for (size_t i = 0; i < digits; ++i) {
    const int d = hex_value(s[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

std::string UnescapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    // A backslash at the very end has nothing to escape and is copied.
    if (s[0] != '\\' || s.size() < 2) {
      out.push_back(s[0]);
      s.remove_prefix(1);
      continue;
    }
    const char k = s[1];
    if (k == 'n' || k == 't' || k == 'r') {
      out.push_back(k == 'n' ? '\n' : k == 't' ? '\t' : '\r');
      s.remove_prefix(2);
    } else if (k == 'x' && hex_at(s.substr(2), 2) >= 0) {
      out.push_back(static_cast<char>(hex_at(s.substr(2), 2)));
      s.remove_prefix(4);
    } else if (k == 'u' && hex_at(s.substr(2), 4) >= 0) {
      strings::AppendRune(out, static_cast<char32_t>(hex_at(s.substr(2), 4)));
      s.remove_prefix(6);
    } else {
      // Only the backslash is used up; the character after it is looked at afresh in the next
      // round.
      out.push_back(s[0]);
      s.remove_prefix(1);
    }
  }
  return out;
}

// Unlike EscapeControls, this leaves control characters and bidi controls as they are.
std::string EscapeInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    const size_t n = c < 0x80 ? 1 : static_cast<size_t>(strings::DecodeRune(s).size);
    if (c >= 0x80 && n == 1) {
      append_hex(out, "\\x", c, 2);
    } else {
      out += s.substr(0, n);
    }
    s.remove_prefix(n);
  }
  return out;
}

// One pass over the input, so the "&" of an entity just written is not escaped again, while
// "&amp;" already in the input becomes "&amp;amp;".
std::string XmlEscape(std::string_view s, XmlQuotes quotes) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        if (quotes == XmlQuotes::kDouble) {
          out += "&quot;";
        } else {
          out.push_back(c);
        }
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string ShellQuote(std::string_view s, ShellQuoting how) {
  auto portable = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("._/@%+=:,-").find(c) != std::string_view::npos;
  };
  // An empty text left bare would vanish from the command line instead of being an empty argument.
  bool bare = !s.empty();
  switch (how.bare) {
    case ShellBare::kPortable:
      bare = bare && std::all_of(s.begin(), s.end(), portable);
      break;
    case ShellBare::kUnspecial:
      // Bytes not listed pass, so a word with "é" stays bare here but is quoted under kPortable.
      bare = bare && s.find_first_of(" \t\n'\"\\$`!&|;<>()*?[]{}~#") == std::string_view::npos;
      break;
    case ShellBare::kNever:
      bare = false;
      break;
  }
  if (bare) return std::string(s);
  // Nothing can be escaped inside single quotes, so both forms close the quotes, write the
  // apostrophe and open them again: "it's" becomes 'it'\''s' or 'it'"'"'s'.
  const std::string_view apostrophe =
      how.apostrophe == ShellApostrophe::kBackslash ? "'\\''" : "'\"'\"'";
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += apostrophe;
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace rookhollow::base
