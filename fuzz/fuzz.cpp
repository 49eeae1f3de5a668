/*
 * Reports broken invariants and supplies the text, file and match-span helpers that fuzz harnesses
 * share. A failed check goes through Fail, which writes to standard error and aborts. The scratch
 * folder is made on the first call to Scratch, and later calls return the same one. CheckSpans
 * passes each span to CheckSpan before comparing it with its predecessor.
 */
#include "fuzz/fuzz.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/fs.h"
#include "base/quote.h"
#include "base/strings.h"

namespace rookhollow::fuzz {

namespace {

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    // Gives up on an error, so that Fail still reaches its abort.
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void Fail(std::string_view what, std::string_view detail) {
  std::string msg = "invariant failed: " + std::string(what) + "\n";
  if (!detail.empty()) msg += "  " + std::string(detail) + "\n";
  write_all(2, msg);
  // abort runs no exit handlers, so the scratch folder stays behind after a failure.
  std::abort();
}

std::vector<std::string_view> Split(std::string_view s, char sep, size_t max_parts) {
  std::vector<std::string_view> out;
  // Leaves room for the remainder: "a,b,c" with a limit of 2 gives "a" and "b,c". A limit of 0 or
  // 1 gives the whole text as one part. The parts are views into s and must not outlive its bytes.
  while (out.size() + 1 < max_parts) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  out.push_back(s);
  return out;
}

const std::string& Scratch() {
  // Never destroyed, so the exit handler that removes it can still read it.
  static const std::string* dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    auto* d = new std::string(std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                              "/rh-fuzz-XXXXXX");
    // mkdtemp replaces the X's in place, so the string then holds the real name.
    if (::mkdtemp(d->data()) == nullptr) Fail("mkdtemp", *d);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(Scratch(), ec);
    });
    return d;
  }();
  return *dir;
}

void WriteFile(const std::string& path, std::string_view data) {
  auto st = base::fs::WriteFile(path, data, 0600);
  if (!st) Fail("write " + path, st.error().message);
}

std::string Q(std::string_view s) { return base::Quote(s); }

bool GoRejectsPattern(std::string_view p) {
  if (!base::strings::ValidUTF8(p)) return true;
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    if (p[i] != '\\') continue;
    if (p[i + 1] == 'Q') {
      size_t end = p.find("\\E", i + 2);
      if (end == std::string_view::npos) return false;
      // Puts i on the E, and the loop's step moves past it. In \Qa\E\C the quote ends at index 4,
      // and the \C at index 5 is still found.
      i = end + 1;
      continue;
    }
    if (p[i + 1] == 'C') return true;
    // Skips the escaped character, so an escaped backslash followed by a C is not taken for \C.
    ++i;
  }
  return false;
}

namespace {

bool rune_boundary(std::string_view t, size_t at) {
  if (at == 0 || at >= t.size()) return at <= t.size();
  // A byte that does not continue a valid sequence begun before it starts a rune.
  for (size_t back = 1; back <= 3 && back <= at; ++back) {
    auto d = base::strings::DecodeRune(t.substr(at - back));
    if (d.size > static_cast<int>(back)) return false;
  }
  return true;
}

std::string show(const base::re::Span& s) {
  return "[" + std::to_string(s.begin) + "," + std::to_string(s.end) + ")";
}

}  // namespace

void CheckSpan(std::string_view text, const base::re::Span& s, std::string_view what) {
  RH_CHECK(s.begin <= s.end && s.end <= text.size(), std::string(what) + " " + show(s));
  RH_CHECK(rune_boundary(text, s.begin) && rune_boundary(text, s.end),
           std::string(what) + " off a rune boundary " + show(s) + " in " + Q(text));
}

void CheckSpans(std::string_view text, const std::vector<base::re::Span>& spans,
                std::string_view what) {
  for (size_t i = 0; i < spans.size(); ++i) {
    CheckSpan(text, spans[i], what);
    if (i == 0) continue;
    const base::re::Span& prev = spans[i - 1];
    // After [0,2), the spans [2,3) and [3,3) pass, but the empty [2,2) fails.
    RH_CHECK(spans[i].begin >= prev.end && (spans[i].size() > 0 || spans[i].begin > prev.end),
             std::string(what) + " " + show(prev) + " then " + show(spans[i]) + " in " + Q(text));
  }
}

}  // namespace rookhollow::fuzz
