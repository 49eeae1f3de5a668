#include "iocs/squeeze.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "iocs/bytes.h"

namespace rookhollow::iocs {

namespace {

// Whether a byte can start a multi-byte white space (see WideSpaceAt).
bool wide_lead(unsigned char c) {
  return c == 0xC2 || c == 0xE1 || c == 0xE2 || c == 0xE3 || c == 0xEF;
}

// The index of the first byte at or after `i` that can start a multi-byte white space, or the
// text's size. Sixteen bytes at a time where the CPU allows, as most texts hold none.
size_t next_wide_lead(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
#if defined(__SSE2__)
  const __m128i c2 = _mm_set1_epi8(static_cast<char>(0xC2));
  const __m128i e1 = _mm_set1_epi8(static_cast<char>(0xE1));
  const __m128i ef = _mm_set1_epi8(static_cast<char>(0xEF));
  const __m128i two = _mm_set1_epi8(2);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // 0xE1 to 0xE3 as one range: v - 0xE1 is at most 2, unsigned.
    const __m128i in_e = _mm_cmpeq_epi8(_mm_max_epu8(_mm_sub_epi8(v, e1), two), two);
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, c2), _mm_cmpeq_epi8(v, ef)), in_e);
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (i < n && !wide_lead(p[i])) ++i;
  return i;
}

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
  std::optional<bool> skip_quantifier() {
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
  bool skip_class() {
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
  bool skip_group() {
    int depth = 0;
    while (!done()) {
      const char c = e_[i_];
      if (c == '\\') {
        i_ += 2;
        continue;
      }
      if (c == '[') {
        if (!skip_class()) return false;
        continue;
      }
      ++i_;
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0) return true;
    }
    return false;
  }

  // The least count the quantifier at the current position allows (1 when there is none).
  size_t quantifier_min() const {
    const char c = peek();
    if (c == '*' || c == '?') return 0;
    if (c != '{') return 1;
    size_t n = 0;
    for (size_t j = i_ + 1; j < e_.size() && is_digit(e_[j]) && n < 1000; ++j) {
      n = n * 10 + static_cast<size_t>(e_[j] - '0');
    }
    return n;
  }
  size_t at() const { return i_; }
  std::string_view from(size_t start) const { return e_.substr(start, i_ - start); }

  char peek(size_t ahead = 0) const { return i_ + ahead < e_.size() ? e_[i_ + ahead] : '\0'; }
  void advance(size_t n) { i_ += n; }

 private:
  std::string_view e_;
  size_t i_ = 0;
};

ByteSet with_cases(unsigned char c) {
  ByteSet s;
  s.set(c);
  if (c >= 'a' && c <= 'z') s.set(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') s.set(c - 'A' + 'a');
  return s;
}

ByteSet digits() {
  ByteSet s;
  for (unsigned char c = '0'; c <= '9'; ++c) s.set(c);
  return s;
}

ByteSet word_bytes() {
  ByteSet s = digits();
  for (unsigned char c = 'a'; c <= 'z'; ++c) s |= with_cases(c);
  s.set('_');
  return s;
}

// The bytes of a class written `[...]` (brackets included) when every member is an ASCII
// character other than white space, a range of them, `\d`, `\w` or an escaped punctuation
// byte; none for anything else (negation, named classes, white space, other escapes).
std::optional<ByteSet> class_bytes(std::string_view cls) {
  if (cls.size() < 3 || cls[1] == '^') return std::nullopt;
  ByteSet out;
  const std::string_view body = cls.substr(1, cls.size() - 2);
  auto plain = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && c != '\\' && c != '[';
  };
  for (size_t i = 0; i < body.size();) {
    char lo = body[i];
    if (lo == '\\') {
      const char n = i + 1 < body.size() ? body[i + 1] : '\0';
      if (n == 'd') {
        out |= digits();
      } else if (n == 'w') {
        out |= word_bytes();
      } else if (is_escaped_literal(n) && n != '-') {
        out |= with_cases(static_cast<unsigned char>(n));
      } else {
        return std::nullopt;
      }
      i += 2;
      continue;
    }
    if (!plain(lo)) return std::nullopt;
    if (i + 2 < body.size() && body[i + 1] == '-') {
      const char hi = body[i + 2];
      if (!plain(hi) || hi < lo) return std::nullopt;
      for (int c = lo; c <= hi; ++c) out |= with_cases(static_cast<unsigned char>(c));
      i += 3;
      continue;
    }
    out |= with_cases(static_cast<unsigned char>(lo));
    ++i;
  }
  return out;
}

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
  for (size_t i = next_wide_lead(text, 0); i < text.size(); i = next_wide_lead(text, i + 1)) {
    if (WideSpaceAt(text.substr(i, 3)) > 0) return true;
  }
  return false;
}

std::string WithoutWideSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t kept = 0;  // the bytes before it are copied or left out
  for (size_t i = next_wide_lead(text, 0); i < text.size(); i = next_wide_lead(text, i + 1)) {
    const size_t n = WideSpaceAt(text.substr(i, 3));
    if (n == 0) continue;
    out.append(text.substr(kept, i - kept));
    kept = i + n;
    i = kept - 1;
  }
  out.append(text.substr(kept));
  return out;
}

namespace {

// Stretches of a text around marks, joined into one text apart by a 0xFF byte: each reaches
// `reach` bytes that `counted` accepts to either side of its mark (or the text's ends), nearby
// ones joined; `spell` writes a stretch [begin, end) as it is kept.
template <class Counted, class Spell>
struct Stretches {
  Stretches(std::string_view t, size_t r, size_t m, Counted c, Spell w)
      : text(t), reach(r), most(m), counted(std::move(c)), spell(std::move(w)) {}

  std::string_view text;
  size_t reach, most;
  Counted counted;
  Spell spell;
  std::string out;
  size_t begin = 0, end = 0;  // the stretch being gathered
  bool open = false;

  bool flush() {
    if (!open) return true;
    if (!out.empty()) out.push_back('\xFF');
    out += spell(begin, end);
    return out.size() <= most;
  }
  // Adds the mark [at, at + len); false once the stretches exceed `most` bytes.
  bool Add(size_t at, size_t len) {
    size_t from = at;
    for (size_t left = reach; from > 0 && left > 0;) {
      if (counted(--from)) --left;
    }
    size_t to = at + len;
    for (size_t left = reach; to < text.size() && left > 0; ++to) {
      if (counted(to)) --left;
    }
    if (open && from <= end) {
      end = std::max(end, to);
      return true;
    }
    if (!flush()) return false;
    begin = from;
    end = to;
    open = true;
    return true;
  }
  std::optional<std::string> Done() {
    if (!flush()) return std::nullopt;
    return std::move(out);
  }
};

}  // namespace

std::string RunesAsLetters(std::string_view text,
                           std::initializer_list<std::pair<std::string_view, char>> runes) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const std::string_view rest = text.substr(i);
    const auto it = std::find_if(runes.begin(), runes.end(),
                                 [&](const auto& r) { return rest.starts_with(r.first); });
    if (it != runes.end()) {
      out.push_back(it->second);
      i += it->first.size();
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

std::optional<std::string> WideSpaceSeams(std::string_view text, size_t reach, size_t most) {
  Stretches seams(
      text, reach, most,
      [&](size_t k) {
        const auto c = static_cast<unsigned char>(text[k]);
        return c < 0x80 && !IsRegexSpace(c);
      },
      [&](size_t begin, size_t end) { return WithoutWideSpaces(text.substr(begin, end - begin)); });
  for (size_t i = next_wide_lead(text, 0); i < text.size(); i = next_wide_lead(text, i + 1)) {
    const size_t n = WideSpaceAt(text.substr(i, 3));
    if (n == 0) continue;
    if (!seams.Add(i, n)) return std::nullopt;
    i += n - 1;
  }
  return seams.Done();
}

std::optional<std::string> FoldedStretches(std::string_view text, size_t reach, bool squeeze,
                                           size_t most) {
  constexpr std::string_view kKelvin = "\xE2\x84\xAA", kLongS = "\xC5\xBF";
  // Bytes the reach counts: every character of a pattern but the runes is one of them.
  Stretches around(
      text, reach, most,
      [&](size_t k) {
        const auto c = static_cast<unsigned char>(text[k]);
        return c < 0x80 && !(squeeze && IsRegexSpace(c));
      },
      [&](size_t begin, size_t end) {
        std::string mapped =
            RunesAsLetters(text.substr(begin, end - begin), {{kKelvin, 'k'}, {kLongS, 's'}});
        return squeeze ? WithoutWideSpaces(mapped) : mapped;
      });
  bool fits = true;
  EachOfTwoRunes(text, kKelvin, kLongS,
                 [&](size_t at, size_t len) { return fits = around.Add(at, len); });
  if (!fits) return std::nullopt;
  return around.Done();
}

namespace {

// One top-level element of an expression, white space left out: a character (`literal`, its
// bytes in `one`), a class of known bytes (`one`), or anything else (neither), with the least
// count its quantifier allows.
struct Element {
  std::optional<char> literal;
  std::optional<ByteSet> one;
  bool quantified = false;
  size_t least = 1;
};

// Calls f for each element but white space; false when the expression holds a construct this
// reading does not follow (a top-level alternation, an unknown escape, a non-ASCII byte).
template <class F>
bool each_element(std::string_view expr, F&& f) {
  Reader r(expr);
  while (!r.done()) {
    const char c = r.peek();
    // Whitespace, one byte or a repeated class of them: a squeezed text holds none of it.
    const bool space_class = c == '\\' && r.peek(1) == 's';
    if (space_class || IsRegexSpace(static_cast<unsigned char>(c))) {
      r.advance(space_class ? 2 : 1);
      if (!r.skip_quantifier()) return false;
      continue;
    }
    Element e;
    if (c == '\\') {
      const char n = r.peek(1);
      if (is_escaped_literal(n)) {
        e.literal = n;
      } else if (n == 'd') {
        e.one = digits();
      } else if (n == 'w') {
        e.one = word_bytes();
      } else if (std::string_view("DWSbBAz").find(n) == std::string_view::npos || n == '\0') {
        return false;  // \x.., \p{..}, \Q..\E, octal and the like: not followed
      }
      r.advance(2);
    } else if (c == '(') {
      if (!r.skip_group()) return false;
    } else if (c == '[') {
      const size_t start = r.at();
      if (!r.skip_class()) return false;
      e.one = class_bytes(r.from(start));
    } else if (c == '.' || c == '^' || c == '$') {
      r.advance(1);
    } else if (std::string_view("|)]}*+?{").find(c) != std::string_view::npos ||
               static_cast<unsigned char>(c) >= 0x80) {
      return false;
    } else {
      e.literal = c;
      r.advance(1);
    }
    if (e.literal) e.one = with_cases(static_cast<unsigned char>(*e.literal));
    e.least = r.quantifier_min();
    const auto quantified = r.skip_quantifier();
    if (!quantified) return false;
    e.quantified = *quantified;
    f(e);
  }
  return true;
}

}  // namespace

std::vector<std::string> SqueezedLiterals(std::string_view expr, size_t min_len) {
  std::vector<std::string> out;
  std::string run;
  auto flush = [&] {
    if (run.size() >= min_len && std::find(out.begin(), out.end(), run) == out.end()) {
      out.push_back(run);
    }
    run.clear();
  };
  const bool read = each_element(expr, [&](const Element& e) {
    if (e.literal && !e.quantified) {
      run.push_back(static_cast<char>(fold(static_cast<unsigned char>(*e.literal))));
    } else {
      flush();  // a class, a group, an assertion or a repeated byte ends the run
    }
  });
  if (!read) return {};
  flush();
  return out;
}

std::vector<std::vector<ByteSet>> SqueezedShapes(std::string_view expr, size_t min_len) {
  std::vector<std::vector<ByteSet>> out;
  std::vector<ByteSet> run;
  auto flush = [&] {
    if (run.size() >= min_len && std::find(out.begin(), out.end(), run) == out.end()) {
      out.push_back(run);
    }
    run.clear();
  };
  const bool read = each_element(expr, [&](const Element& e) {
    if (e.one && !e.quantified) {
      run.push_back(*e.one);
    } else if (e.one && e.least > 0) {
      // At least one: it ends this run and begins the next.
      run.push_back(*e.one);
      flush();
      run.push_back(*e.one);
    } else {
      flush();
    }
  });
  if (!read) return {};
  flush();
  return out;
}

bool ShapeOccurs(std::string_view text, const std::vector<ByteSet>& shape, size_t at) {
  if (shape.empty() || at >= shape.size() || shape[at].count() != 1) return false;
  unsigned char anchor = 0;
  while (!shape[at].test(anchor)) ++anchor;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  auto holds_at = [&](size_t pos) {
    bool ok = true;
    size_t j = pos;
    for (size_t k = at; ok && k-- > 0;) {
      do {
        ok = j-- > 0;
      } while (ok && IsRegexSpace(p[j]));
      ok = ok && shape[k].test(p[j]);
    }
    j = pos;
    for (size_t k = at + 1; ok && k < shape.size(); ++k) {
      do {
        ok = ++j < n;
      } while (ok && IsRegexSpace(p[j]));
      ok = ok && shape[k].test(p[j]);
    }
    return ok;
  };
  // Where the position beside the anchor takes one or two bytes (a letter in both cases), only
  // places where that byte or white space stands beside it.
  const bool ahead = at + 1 < shape.size();
  const ByteSet* by = shape.size() > 1 ? &shape[ahead ? at + 1 : at - 1] : nullptr;
  if (by != nullptr && by->count() <= 2) {
    unsigned char c = 0, d = 0;
    for (size_t k = 0, seen = 0; k < by->size(); ++k) {
      if (!by->test(k)) continue;
      (seen++ == 0 ? c : d) = static_cast<unsigned char>(k);
    }
    if (by->count() == 1) d = c;
    return !EachPairAt(text, 0, anchor, anchor, c, d, ahead, true,
                       [&](size_t pos) { return !holds_at(pos); });
  }
  for (size_t i = 0; i < n;) {
    const void* hit = std::memchr(p + i, anchor, n - i);
    if (hit == nullptr) return false;
    const size_t pos = static_cast<size_t>(static_cast<const unsigned char*>(hit) - p);
    i = pos + 1;
    if (holds_at(pos)) return true;
  }
  return false;
}

}  // namespace rookhollow::iocs
