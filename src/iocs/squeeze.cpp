#include "iocs/squeeze.h"

#include <algorithm>
#include <cstddef>
#include <optional>

namespace rookhollow::iocs {

namespace {

unsigned char fold(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Escaped characters that stand for themselves.
bool is_escaped_literal(char c) {
  return std::string_view(R"(\.+*?()|[]{}^$/-'"%=;,!:<>&#@~`_)").find(c) != std::string_view::npos;
}

// Reads one top-level element of an expression at a time.
class Reader {
 public:
  explicit Reader(std::string_view e) : e_(e) {}

  bool done() const { return i_ >= e_.size(); }

  // A quantifier at the current position (`*`, `+`, `?`, `{n}`, `{n,}`, `{n,m}`, each with an
  // optional lazy `?`): true when one was skipped; nullopt when a `{` is not a valid one.
  std::optional<bool> skipQuantifier() {
    if (done()) return false;
    const char c = e_[i_];
    if (c == '*' || c == '+' || c == '?') {
      ++i_;
    } else if (c == '{') {
      size_t j = i_ + 1;
      const size_t digits = j;
      while (j < e_.size() && is_digit(e_[j])) ++j;
      if (j == digits) return std::nullopt;
      if (j < e_.size() && e_[j] == ',') {
        ++j;
        while (j < e_.size() && is_digit(e_[j])) ++j;
      }
      if (j >= e_.size() || e_[j] != '}') return std::nullopt;
      i_ = j + 1;
    } else {
      return false;
    }
    if (!done() && e_[i_] == '?') ++i_;
    return true;
  }

  // Skips a class that opens at the current `[`; false when it does not close.
  bool skipClass() {
    size_t j = i_ + 1;
    if (j < e_.size() && e_[j] == '^') ++j;
    if (j < e_.size() && e_[j] == ']') ++j;  // a leading "]" is a member
    while (j < e_.size() && e_[j] != ']') {
      if (e_[j] == '\\') {
        j += 2;
      } else if (e_[j] == '[' && j + 1 < e_.size() && e_[j + 1] == ':') {
        const size_t end = e_.find(":]", j + 2);
        if (end == std::string_view::npos) return false;
        j = end + 2;
      } else {
        ++j;
      }
    }
    if (j >= e_.size()) return false;
    i_ = j + 1;
    return true;
  }

  // Skips a group that opens at the current `(`; false when it does not close.
  bool skipGroup() {
    int depth = 0;
    while (!done()) {
      const char c = e_[i_];
      if (c == '\\') {
        i_ += 2;
        continue;
      }
      if (c == '[') {
        if (!skipClass()) return false;
        continue;
      }
      ++i_;
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0) return true;
    }
    return false;
  }

  char peek(size_t ahead = 0) const { return i_ + ahead < e_.size() ? e_[i_ + ahead] : '\0'; }
  void advance(size_t n) { i_ += n; }

 private:
  std::string_view e_;
  size_t i_ = 0;
};

}  // namespace

std::string WithScriptSpaces(std::string_view expr) {
  std::string out;
  out.reserve(expr.size() + 64);
  bool in_class = false;
  size_t i = 0;
  while (i < expr.size()) {
    const char c = expr[i];
    if (c == '\\' && i + 1 < expr.size()) {
      const char n = expr[i + 1];
      if (n == 'Q') {
        // Quoted text up to \E stands for itself.
        const size_t end = expr.find("\\E", i + 2);
        const size_t stop = end == std::string_view::npos ? expr.size() : end + 2;
        out.append(expr.substr(i, stop - i));
        i = stop;
        continue;
      }
      if (n == 's') {
        out += in_class ? "\\s" + std::string(kWideSpaceClass)
                        : "[\\s" + std::string(kWideSpaceClass) + "]";
      } else if (n == 'S' && !in_class) {
        out += "[^\\s" + std::string(kWideSpaceClass) + "]";
      } else {
        out.append(expr.substr(i, 2));
      }
      i += 2;
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out.push_back(c);
      ++i;
      // A "]" right after "[" or "[^" is a member.
      if (i < expr.size() && expr[i] == '^') out.push_back(expr[i++]);
      if (i < expr.size() && expr[i] == ']') out.push_back(expr[i++]);
      continue;
    }
    if (in_class && c == '[' && i + 1 < expr.size() && expr[i + 1] == ':') {
      const size_t end = expr.find(":]", i + 2);
      const size_t stop = end == std::string_view::npos ? expr.size() : end + 2;
      out.append(expr.substr(i, stop - i));
      i = stop;
      continue;
    }
    if (in_class && c == ']') in_class = false;
    out.push_back(c);
    ++i;
  }
  return out;
}

size_t WideSpaceAt(std::string_view s) {
  if (s.size() < 2) return 0;
  const auto b = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  switch (b(0)) {
    case 0xC2:
      return b(1) == 0xA0 ? 2 : 0;  // U+00A0
    case 0xE1:
      return b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;  // U+1680
    case 0xE2:
      if (b(1) == 0x80) {
        const unsigned char c = b(2);
        // U+2000 to U+200A, U+2028, U+2029, U+202F
        return (c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF ? 3 : 0;
      }
      return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;  // U+205F
    case 0xE3:
      return b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;  // U+3000
    case 0xEF:
      return b(1) == 0xBB && b(2) == 0xBF ? 3 : 0;  // U+FEFF
    default:
      return 0;
  }
}

bool HasWideSpace(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0xC2 && WideSpaceAt(text.substr(i, 3)) > 0) return true;
  }
  return false;
}

std::string WithoutWideSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t n = c >= 0xC2 ? WideSpaceAt(text.substr(i, 3)) : 0;
    if (n > 0) {
      i += n;
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

std::vector<std::string> SqueezedLiterals(std::string_view expr, size_t min_len) {
  std::vector<std::string> out;
  std::string run;
  auto flush = [&] {
    if (run.size() >= min_len && std::find(out.begin(), out.end(), run) == out.end()) {
      out.push_back(run);
    }
    run.clear();
  };
  Reader r(expr);
  while (!r.done()) {
    const char c = r.peek();
    // Whitespace, one byte or a repeated class of them, leaves the run going: a squeezed text
    // holds none of it.
    const bool space_class = c == '\\' && r.peek(1) == 's';
    if (space_class || IsRegexSpace(static_cast<unsigned char>(c))) {
      r.advance(space_class ? 2 : 1);
      if (!r.skipQuantifier()) return {};
      continue;
    }
    std::optional<char> literal;
    if (c == '\\') {
      const char n = r.peek(1);
      if (is_escaped_literal(n)) {
        literal = n;
      } else if (std::string_view("dDwWSbBAz").find(n) == std::string_view::npos || n == '\0') {
        return {};  // \x.., \p{..}, \Q..\E, octal and the like: not followed
      }
      r.advance(2);
    } else if (c == '(') {
      if (!r.skipGroup()) return {};
    } else if (c == '[') {
      if (!r.skipClass()) return {};
    } else if (c == '.' || c == '^' || c == '$') {
      r.advance(1);
    } else if (std::string_view("|)]}*+?{").find(c) != std::string_view::npos ||
               static_cast<unsigned char>(c) >= 0x80) {
      return {};
    } else {
      literal = c;
      r.advance(1);
    }
    const auto quantified = r.skipQuantifier();
    if (!quantified) return {};
    if (literal && !*quantified) {
      run.push_back(static_cast<char>(fold(static_cast<unsigned char>(*literal))));
    } else {
      flush();  // a class, a group, an assertion or a repeated byte ends the run
    }
  }
  flush();
  return out;
}

}  // namespace rookhollow::iocs
