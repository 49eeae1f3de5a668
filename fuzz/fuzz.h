// Shared pieces of the fuzz harnesses.
//
// Each harness defines the engine entry point `LLVMFuzzerTestOneInput` and checks invariants
// with RH_CHECK: a broken one prints what failed and aborts, so the engine records a crash and
// a replay of the input fails. The same harness links either with the engine (AFL++'s driver,
// `make fuzz`) or with replay.cpp, which feeds it the seed and regression files (`make test`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/re.h"

namespace rookhollow::fuzz {

// Prints "invariant failed: <what>" and the detail on standard error, then aborts.
[[noreturn]] void Fail(std::string_view what, std::string_view detail = {});

// The input as text.
inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits at `sep` into at most `max_parts` parts; the last part keeps any further separators.
std::vector<std::string_view> Split(std::string_view s, char sep, size_t max_parts);

// A folder of this process for files the harness writes; removed at normal exit. It lies under
// TMPDIR (or /tmp).
const std::string& Scratch();
// Replaces the file at `path` with `data`; aborts when that fails.
void WriteFile(const std::string& path, std::string_view data);

// Go-style quoting of a text for a failure message.
std::string Q(std::string_view s);

// Whether Go's regexp/syntax rejects the pattern for a reason RE2 does not share: text that is
// not valid UTF-8 (surrogates included), or the one-byte escape \C outside \Q...\E.
bool GoRejectsPattern(std::string_view pattern);

// Checks match spans as Go's FindAllIndex gives them for `text`: inside it, on rune
// boundaries (each invalid byte is a rune of its own), ordered, not overlapping, and no empty
// match right after the previous match.
void CheckSpans(std::string_view text, const std::vector<base::re::Span>& spans,
                std::string_view what);
// Checks one span: inside the text and on rune boundaries.
void CheckSpan(std::string_view text, const base::re::Span& span, std::string_view what);

}  // namespace rookhollow::fuzz

#define RH_CHECK(cond, detail)                              \
  do {                                                      \
    if (!(cond)) ::rookhollow::fuzz::Fail(#cond, (detail)); \
  } while (0)
