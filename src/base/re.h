// RE2 regular expressions that read each invalid UTF-8 byte as U+FFFD.
//
// So `.`, `\S` and negated classes match across an invalid byte, and one byte cannot hide a
// payload from a rule. Matching runs on a copy with invalid bytes replaced by U+FFFD when the text
// is not valid UTF-8, and offsets are mapped back to the original text.
//
// Compiling refuses, where RE2 alone would not, a pattern that is not
// valid UTF-8 (UTF-8-encoded surrogates included) and the one-byte escape \C. Matching looks
// only between characters: RE2 alone also finds \B between two bytes of one character.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace re2 {
class RE2;
class RE2_Set;  // NOLINT
}  // namespace re2

namespace rookhollow::base::re {

struct Span {
  size_t begin = 0;
  size_t end = 0;
  size_t size() const { return end - begin; }
};

// Instructions that a group of compiles (the expressions of one file) takes its programs from
// together. A compile with a budget has its memory budget cut to what is left (and, unless it is
// compiled alone, to the share one compile may take), takes its program's size from it and
// fails, of kind ErrorKind::kOverBudget, when it needs more: the budget is then spent, and every
// later compile fails at once. Shared between threads: as several compile at once, each within
// its share, what they cost together stays bounded.
class Budget {
 public:
  Budget(int64_t instructions, int64_t share)
      : total_(instructions), share_(share), left_(instructions) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  int64_t Total() const { return total_; }
  int64_t Share() const { return share_; }
  // What is left; negative once a compile took more than there was.
  int64_t Left() const { return left_.load(std::memory_order_relaxed); }
  // A compile found it spent (or took it past its end).
  bool Spent() const { return spent_.load(std::memory_order_relaxed); }
  void MarkSpent() { spent_.store(true, std::memory_order_relaxed); }
  // Takes n instructions; false, and spent, when that was more than was left.
  bool Take(int64_t n);
  // `max_mem` cut to what a program of the instructions left (at most the share, unless
  // `alone`) needs at most; `by_share` tells whether the share cut it further than what is left.
  int64_t Cap(int64_t max_mem, bool alone, bool* by_share = nullptr) const;
  // The error of a compile that found it spent, and of one that needed more than its share.
  Error Over() const;
  Error OverShare() const;

 private:
  const int64_t total_;
  const int64_t share_;
  std::atomic<int64_t> left_;
  std::atomic<bool> spent_{false};
};

struct Options {
  bool case_insensitive = false;
  // Memory budget of the compiled program; large combined alternations need more.
  int64_t max_mem = 64 << 20;
  // Shared with other compiles when set (see Budget).
  Budget* budget = nullptr;
  // With a budget: the compile may take all that is left, not only a share (one that runs alone).
  bool alone = false;
};

class Regex {
 public:
  Regex() = default;
  static Result<Regex> Compile(std::string_view pattern, const Options& opts = {});
  // A pattern compiled when first used (from any thread), for patterns known to compile (the
  // program's own, checked by its tests): one that fails then matches nothing.
  static Regex Later(std::string_view pattern, const Options& opts = {});
  // Compiles the Later patterns among `list` that are not compiled yet, on up to `threads`
  // threads.
  static void Prepare(const std::vector<const Regex*>& list, size_t threads);

  bool valid() const { return re_ != nullptr || later_ != nullptr; }
  const std::string& pattern() const { return pattern_; }

  bool Match(std::string_view text) const;
  // Leftmost-first match.
  std::optional<Span> Find(std::string_view text) const;
  // Whole match then each group; a group that did not take part has no value.
  std::optional<std::vector<std::optional<Span>>> FindSubmatch(std::string_view text) const;
  // Non-overlapping matches, at most `limit` (negative: all); no empty match right after a match.
  std::vector<Span> FindAll(std::string_view text, int limit = -1) const;
  // Convenience: text of the match / of group n.
  std::optional<std::string> FindString(std::string_view text) const;
  std::vector<std::string> FindStringSubmatch(std::string_view text) const;
  // Replaces every match, expanding $1, ${1} and ${name} in `repl` ($$ is a dollar).
  std::string ReplaceAll(std::string_view text, std::string_view repl) const;

 private:
  struct Pending;
  // The compiled form (a Later pattern compiles here); null when there is none.
  const re2::RE2* get() const;

  std::shared_ptr<const re2::RE2> re_;
  std::shared_ptr<Pending> later_;  // a Later pattern, shared by the copies
  std::string pattern_;
  bool runes_ = false;  // matches inside a character are possible and passed over
};

// A pattern and its options, for CompileEach.
struct Pattern {
  std::string pattern;
  Options opts;
};
// Compiles each pattern as Regex::Compile does, on up to `threads` threads; results by index.
std::vector<Result<Regex>> CompileEach(const std::vector<Pattern>& patterns, size_t threads);

// A set of expressions searched in one pass; Match returns the indices that match.
class RegexSet {
 public:
  RegexSet() = default;
  // Fails on the first pattern that does not compile.
  static Result<RegexSet> Compile(const std::vector<std::string>& patterns,
                                  const Options& opts = {});
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // Indices of matching patterns, ascending.
  std::vector<int> Match(std::string_view text) const;
  bool Any(std::string_view text) const;

 private:
  std::shared_ptr<re2::RE2_Set> set_;
  size_t size_ = 0;
};

// Escapes every meta character with a backslash.
std::string QuoteMeta(std::string_view s);

}  // namespace rookhollow::base::re
