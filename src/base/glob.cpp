/*
 * Matches a name against a glob by cutting the pattern into chunks, each a run without a free "*"
 * that may have stars before it. Match takes the chunks from left to right: scan_chunk cuts one
 * off, match_chunk tries it at the start of what is left of the name, and after a star later start
 * positions are tried too. The first position that fits is kept, with no return to an earlier
 * star. A failed match still reads the rest of the pattern, so a syntax error is reported whatever
 * the name is.
 */
#include "base/glob.h"

#include "base/strings.h"

namespace rookhollow::base::glob {

namespace {

constexpr char kBadPattern[] = "syntax error in pattern";

struct Chunk {
  bool star = false;
  std::string_view chunk;
  std::string_view rest;
};

Chunk scan_chunk(std::string_view pattern) {
  Chunk c;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    c.star = true;
  }
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); i++) {
    char ch = pattern[i];
    // The escaped character is stepped over, so an escaped "*" does not end the chunk; a lone
    // backslash at the end stays in the chunk for match_chunk to reject.
    if (ch == '\\') {
      if (i + 1 < pattern.size()) i++;
    } else if (ch == '[') {
      inrange = true;
    } else if (ch == ']') {
      inrange = false;
    } else if (ch == '*' && !inrange) {
      break;
    }
  }
  c.chunk = pattern.substr(0, i);
  c.rest = pattern.substr(i);
  return c;
}

// One (possibly escaped) character of a class; false on a malformed pattern.
bool get_esc(std::string_view& chunk, char32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  strings::Rune d = strings::DecodeRune(chunk);
  r = d.r;
  chunk.remove_prefix(static_cast<size_t>(d.size));
  // A real U+FFFD takes three bytes in UTF-8; a single byte here means invalid input.
  if (r == 0xFFFD && d.size == 1) return false;
  // The class must still be closed by "]", so running out here is an error; after a success the
  // caller may read chunk[0] without a check.
  if (chunk.empty()) return false;
  return true;
}

enum class ChunkResult { kMatch, kNoMatch, kBad };

// Matches chunk at the start of s; on a match `s` is left at the rest. After a failed match the
// rest of the chunk is still checked for syntax errors.
ChunkResult match_chunk(std::string_view chunk, std::string_view& s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          strings::Rune d = strings::DecodeRune(s);
          r = d.r;
          s.remove_prefix(static_cast<size_t>(d.size));
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        while (true) {
          // An empty class is malformed: in "[]a]" the first "]" does not close the class, and
          // get_esc then rejects it.
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = 0, hi = 0;
          if (!get_esc(chunk, lo)) return ChunkResult::kBad;
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!get_esc(chunk, hi)) return ChunkResult::kBad;
          }
          if (lo <= r && r <= hi) match = true;
          nrange++;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(static_cast<size_t>(strings::DecodeRune(s).size));
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return ChunkResult::kBad;
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  return failed ? ChunkResult::kNoMatch : ChunkResult::kMatch;
}

}  // namespace

Result<bool> Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = scan_chunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) {
      // A trailing "*" matches the rest of the name unless it holds a "/".
      return name.find('/') == std::string_view::npos;
    }
    std::string_view t = name;
    ChunkResult res = match_chunk(c.chunk, t);
    // The last chunk must use up the name: "ab" on "abc" leaves "c" and is no match.
    if (res == ChunkResult::kMatch && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    if (res == ChunkResult::kBad) return Fail(kBadPattern);
    bool advanced = false;
    if (c.star) {
      // Try skipping i+1 bytes; "*" cannot skip "/".
      for (size_t i = 0; i < name.size() && name[i] != '/'; i++) {
        std::string_view t2 = name.substr(i + 1);
        ChunkResult r2 = match_chunk(c.chunk, t2);
        if (r2 == ChunkResult::kMatch) {
          // A last chunk that stops short of the end needs a later start: "*.c" on "a.c.c" first
          // fits at byte 1, leaving ".c", and is accepted at byte 3.
          if (pattern.empty() && !t2.empty()) continue;
          name = t2;
          advanced = true;
          break;
        }
        if (r2 == ChunkResult::kBad) return Fail(kBadPattern);
      }
    }
    if (advanced) continue;
    // No match: still report a malformed remainder of the pattern.
    while (!pattern.empty()) {
      Chunk rest = scan_chunk(pattern);
      pattern = rest.rest;
      // Against an empty name match_chunk fails at once and goes on only to check the syntax.
      std::string_view empty;
      if (match_chunk(rest.chunk, empty) == ChunkResult::kBad) return Fail(kBadPattern);
    }
    return false;
  }
  return name.empty();
}

}  // namespace rookhollow::base::glob
