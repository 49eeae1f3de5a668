#include "base/re.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "base/strings.h"
#include "base/threads.h"

namespace re2 {
// The named type the header forward-declares.
class RE2_Set : public RE2::Set {  // NOLINT
 public:
  using RE2::Set::Set;
  // The members one by one, for when the set's DFA runs out of memory.
  std::vector<std::unique_ptr<RE2>> members;
  // Members whose match the set may report inside a character (see may_match_inside_rune);
  // each match of such a member is checked on its own.
  std::vector<bool> runes;
  bool any_runes = false;
};
}  // namespace re2

namespace rookhollow::base::re {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

RE2::Options make_options(const Options& opts) {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_max_mem(opts.max_mem);
  o.set_encoding(RE2::Options::EncodingUTF8);
  o.set_longest_match(false);
  o.set_case_sensitive(!opts.case_insensitive);
  o.set_never_nl(false);
  o.set_dot_nl(false);
  return o;
}

// The text as the engine sees it: the original when it is valid UTF-8, otherwise a copy with
// each invalid byte replaced by U+FFFD, with offsets mapped back to the original.
class Subject {
 public:
  explicit Subject(std::string_view text) : orig_(text), view_(text) {
    if (strings::ValidUTF8(text)) return;
    copy_.reserve(text.size() + text.size() / 8 + 8);
    size_t i = 0;
    while (i < text.size()) {
      strings::Rune d = strings::DecodeRune(text.substr(i));
      if (d.size == 1 && d.r == 0xFFFD) {
        reps_.push_back(copy_.size());
        copy_ += kReplacement;
        i += 1;
      } else {
        copy_.append(text.substr(i, static_cast<size_t>(d.size)));
        i += static_cast<size_t>(d.size);
      }
    }
    view_ = copy_;
  }

  std::string_view view() const { return view_; }
  std::string_view orig() const { return orig_; }

  // Maps an engine offset to the original text; `end` picks the end of a replaced byte when
  // the offset falls inside its replacement.
  size_t map(size_t pos, bool end) const {
    if (reps_.empty()) return pos;
    // Replacements starting before pos.
    auto it = std::lower_bound(reps_.begin(), reps_.end(), pos);
    size_t k = static_cast<size_t>(it - reps_.begin());
    if (k > 0) {
      size_t start = reps_[k - 1];
      if (pos < start + kReplacement.size()) {
        // Inside the replacement of one byte.
        size_t orig_start = start - 2 * (k - 1);
        return end ? orig_start + 1 : orig_start;
      }
    }
    return pos - 2 * k;
  }

  Span span(const re2::StringPiece& sp) const {
    size_t b = static_cast<size_t>(sp.data() - view_.data());
    size_t e = b + sp.size();
    return Span{map(b, false), map(e, true)};
  }

 private:
  std::string_view orig_;
  std::string_view view_;
  std::string copy_;
  std::vector<size_t> reps_;  // engine offsets of replacements, ascending
};

// Whether an empty match of the pattern may fall between two bytes of one character. RE2 tests
// \B at every byte, and the two sides of a byte inside a character are both non-word, while Go
// only looks between characters. Every other match begins and ends between characters.
bool may_match_inside_rune(std::string_view pattern) {
  return pattern.find("\\B") != std::string_view::npos;
}

bool rune_start(std::string_view text, size_t pos) {
  return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

// Runs a leftmost-first search from pos (a character start of the engine text, which is valid
// UTF-8); fills n pieces. With `runes`, a match inside a character is passed over.
bool search(const RE2& re, bool runes, std::string_view text, size_t pos, re2::StringPiece* out,
            int n) {
  const re2::StringPiece all(text.data(), text.size());
  if (!runes) return re.Match(all, pos, text.size(), RE2::UNANCHORED, out, n);
  re2::StringPiece whole;
  re2::StringPiece* m = n > 0 ? out : &whole;
  while (re.Match(all, pos, text.size(), RE2::UNANCHORED, m, n > 0 ? n : 1)) {
    const size_t b = static_cast<size_t>(m[0].data() - text.data());
    if (rune_start(text, b)) return true;
    pos = b + 1;
    while (!rune_start(text, pos)) ++pos;
  }
  return false;
}

// Calls f with the engine pieces of each non-overlapping match of the engine text, left to right;
// after an empty match the search moves on by one character.
template <class F>
void all_matches(const RE2& re, bool runes, std::string_view text, int limit, int ngroups, F&& f) {
  std::vector<re2::StringPiece> m(static_cast<size_t>(ngroups));
  size_t pos = 0;
  long prev_end = -1;
  int count = 0;
  while ((limit < 0 || count < limit) && pos <= text.size()) {
    if (!search(re, runes, text, pos, m.data(), ngroups)) break;
    size_t b = static_cast<size_t>(m[0].data() - text.data());
    size_t e = b + m[0].size();
    bool accept = true;
    if (e == pos) {
      // An empty match right after a previous match is not reported.
      if (static_cast<long>(b) == prev_end) accept = false;
      size_t width =
          pos < text.size() ? static_cast<size_t>(strings::DecodeRune(text.substr(pos)).size) : 0;
      pos = width > 0 ? pos + width : text.size() + 1;
    } else {
      pos = e;
    }
    prev_end = static_cast<long>(e);
    if (accept) {
      f(m);
      count++;
    }
  }
}

// The checks of a pattern that RE2 does not make itself: the pattern must be valid UTF-8 (RE2
// takes UTF-8-encoded surrogates, which then never match), and \C (one byte) is refused, as it
// would split a character of the text and report one invalid byte up to three times. "" when the
// pattern passes.
std::string go_syntax_error(std::string_view pattern) {
  if (!strings::ValidUTF8(pattern)) return "invalid UTF-8";
  for (size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] != '\\') continue;
    if (pattern[i + 1] == 'Q') {
      // Literal text up to \E (or the end).
      size_t end = pattern.find("\\E", i + 2);
      if (end == std::string_view::npos) break;
      i = end + 1;
    } else if (pattern[i + 1] == 'C') {
      return "invalid escape sequence: \\C";
    } else {
      ++i;
    }
  }
  return {};
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

struct Regex::Pending {
  std::once_flag once;
  Options opts;
  std::shared_ptr<const RE2> re;  // set once compiled
};

Regex Regex::Later(std::string_view pattern, const Options& opts) {
  Regex r;
  r.later_ = std::make_shared<Pending>();
  r.later_->opts = opts;
  r.pattern_ = std::string(pattern);
  r.runes_ = may_match_inside_rune(pattern);
  return r;
}

const RE2* Regex::get() const {
  if (re_ || !later_) return re_.get();
  std::call_once(later_->once, [this] {
    if (auto r = Compile(pattern_, later_->opts); r) later_->re = std::move(r->re_);
  });
  return later_->re.get();
}

void Regex::Prepare(const std::vector<const Regex*>& list, size_t threads) {
  OnThreads(list.size(), threads, [&](size_t k) { list[k]->get(); });
}

bool Budget::Take(int64_t n) {
  if (left_.fetch_sub(n, std::memory_order_relaxed) >= n) return true;
  MarkSpent();
  return false;
}

int64_t Budget::Cap(int64_t max_mem, bool alone, bool* by_share) const {
  // RE2 compiles a program within about 14 to 21 bytes of memory budget per instruction
  // (measured on RE2 2022-06-01): 24 lets a program of what is left compile, and stops a larger
  // one before it costs much more.
  constexpr int64_t kBytesPerInstruction = 24;
  constexpr int64_t kFixed = 64 << 10;
  const int64_t left = std::max<int64_t>(Left(), 0);
  const int64_t most = alone ? left : std::min(left, share_);
  if (by_share != nullptr) *by_share = most < left;
  if (most >= (max_mem - kFixed) / kBytesPerInstruction) return max_mem;
  return most * kBytesPerInstruction + kFixed;
}

Error Budget::Over() const {
  return Error{
      "the expressions together compile to more than " + std::to_string(total_) + " instructions",
      ErrorKind::kOverBudget};
}

Error Budget::OverShare() const {
  return Error{"compiles to more than " + std::to_string(share_) +
                   " instructions, the most one expression may take",
               ErrorKind::kOverBudget};
}

Result<Regex> Regex::Compile(std::string_view pattern, const Options& opts) {
  if (std::string err = go_syntax_error(pattern); !err.empty()) return Fail(err);
  Options cut = opts;
  bool by_share = false;
  if (opts.budget != nullptr) {
    if (opts.budget->Spent() || opts.budget->Left() <= 0) {
      opts.budget->MarkSpent();
      return std::unexpected(opts.budget->Over());
    }
    cut.max_mem = opts.budget->Cap(opts.max_mem, opts.alone, &by_share);
  }
  auto re =
      std::make_shared<RE2>(re2::StringPiece(pattern.data(), pattern.size()), make_options(cut));
  if (!re->ok()) {
    // Too large for what was left of the budget, not for its own memory budget.
    if (cut.max_mem < opts.max_mem && re->error_code() == RE2::ErrorPatternTooLarge) {
      if (by_share) return std::unexpected(opts.budget->OverShare());
      opts.budget->MarkSpent();
      return std::unexpected(opts.budget->Over());
    }
    return Fail(re->error());
  }
  if (opts.budget != nullptr) {
    if (!opts.alone && re->ProgramSize() > opts.budget->Share()) {
      return std::unexpected(opts.budget->OverShare());
    }
    if (!opts.budget->Take(re->ProgramSize())) return std::unexpected(opts.budget->Over());
  }
  Regex r;
  r.re_ = std::move(re);
  r.pattern_ = std::string(pattern);
  r.runes_ = may_match_inside_rune(pattern);
  return r;
}

std::vector<Result<Regex>> CompileEach(const std::vector<Pattern>& patterns, size_t threads) {
  std::vector<std::optional<Result<Regex>>> done(patterns.size());
  // Longest first: the long ones take longest, and the short ones fill the gaps at the end.
  std::vector<size_t> order(patterns.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return patterns[a].pattern.size() > patterns[b].pattern.size();
  });
  OnThreads(order.size(), threads, [&](size_t k) {
    const size_t i = order[k];
    done[i].emplace(Regex::Compile(patterns[i].pattern, patterns[i].opts));
  });
  std::vector<Result<Regex>> out;
  out.reserve(patterns.size());
  for (auto& d : done) out.push_back(std::move(*d));
  return out;
}

bool Regex::Match(std::string_view text) const {
  const RE2* re = get();
  if (re == nullptr) return false;
  Subject s(text);
  return search(*re, runes_, s.view(), 0, nullptr, 0);
}

std::optional<Span> Regex::Find(std::string_view text) const {
  const RE2* re = get();
  if (re == nullptr) return std::nullopt;
  Subject s(text);
  re2::StringPiece m;
  if (!search(*re, runes_, s.view(), 0, &m, 1)) return std::nullopt;
  return s.span(m);
}

std::optional<std::vector<std::optional<Span>>> Regex::FindSubmatch(std::string_view text) const {
  const RE2* re = get();
  if (re == nullptr) return std::nullopt;
  Subject s(text);
  int n = re->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> m(static_cast<size_t>(n));
  if (!search(*re, runes_, s.view(), 0, m.data(), n)) return std::nullopt;
  std::vector<std::optional<Span>> out;
  out.reserve(m.size());
  for (const auto& p : m) {
    if (p.data() == nullptr) {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(s.span(p));
    }
  }
  return out;
}

std::vector<Span> Regex::FindAll(std::string_view text, int limit) const {
  std::vector<Span> out;
  const RE2* re = get();
  if (re == nullptr) return out;
  Subject s(text);
  all_matches(*re, runes_, s.view(), limit, 1,
              [&](const std::vector<re2::StringPiece>& m) { out.push_back(s.span(m[0])); });
  return out;
}

std::optional<std::string> Regex::FindString(std::string_view text) const {
  auto span = Find(text);
  if (!span) return std::nullopt;
  return std::string(text.substr(span->begin, span->size()));
}

std::vector<std::string> Regex::FindStringSubmatch(std::string_view text) const {
  std::vector<std::string> out;
  auto m = FindSubmatch(text);
  if (!m) return out;
  for (const auto& g : *m) {
    out.push_back(g ? std::string(text.substr(g->begin, g->size())) : std::string());
  }
  return out;
}

std::string Regex::ReplaceAll(std::string_view text, std::string_view repl) const {
  const RE2* re = get();
  if (re == nullptr) return std::string(text);
  Subject s(text);
  std::string_view v = s.view();
  int n = re->NumberOfCapturingGroups() + 1;
  const std::map<std::string, int>& names = re->NamedCapturingGroups();
  std::vector<re2::StringPiece> m(static_cast<size_t>(n));
  std::string out;
  size_t last_end = 0;  // engine offsets
  size_t search_pos = 0;

  auto expand = [&]() {
    std::string_view t = repl;
    while (!t.empty()) {
      size_t d = t.find('$');
      if (d == std::string_view::npos) break;
      out += t.substr(0, d);
      t.remove_prefix(d + 1);
      if (!t.empty() && t[0] == '$') {
        out += '$';
        t.remove_prefix(1);
        continue;
      }
      // $name or ${name}.
      std::string_view str = t;
      bool brace = false;
      if (!str.empty() && str[0] == '{') {
        brace = true;
        str.remove_prefix(1);
      }
      size_t i = 0;
      while (i < str.size() && is_name_char(str[i])) i++;
      bool ok = i > 0;
      std::string_view name = str.substr(0, i);
      if (ok && brace) {
        if (i >= str.size() || str[i] != '}') {
          ok = false;
        } else {
          i++;
        }
      }
      if (!ok) {
        out += '$';  // malformed: the "$" is literal
        continue;
      }
      t = str.substr(i);
      long num = 0;
      for (char c : name) {
        if (c < '0' || c > '9' || num >= 100000000) {
          num = -1;
          break;
        }
        num = num * 10 + (c - '0');
      }
      if (name[0] == '0' && name.size() > 1) num = -1;
      int group = -1;
      if (num >= 0) {
        if (num < n) group = static_cast<int>(num);
      } else {
        auto it = names.find(std::string(name));
        if (it != names.end()) group = it->second;
      }
      if (group >= 0 && m[static_cast<size_t>(group)].data() != nullptr) {
        Span sp = s.span(m[static_cast<size_t>(group)]);
        out += text.substr(sp.begin, sp.size());
      }
    }
    out += t;
  };

  while (search_pos <= v.size()) {
    if (!search(*re, runes_, v, search_pos, m.data(), n)) break;
    size_t a0 = static_cast<size_t>(m[0].data() - v.data());
    size_t a1 = a0 + m[0].size();
    size_t from = s.map(last_end, true), to = s.map(a0, false);
    if (to > from) out += text.substr(from, to - from);
    if (a1 > last_end || a0 == 0) expand();
    last_end = a1;
    size_t width = search_pos < v.size()
                       ? static_cast<size_t>(strings::DecodeRune(v.substr(search_pos)).size)
                       : 0;
    if (search_pos + width > a1) {
      search_pos += width;
    } else if (search_pos + 1 > a1) {
      search_pos++;
    } else {
      search_pos = a1;
    }
  }
  size_t from = s.map(last_end, true);
  if (from < text.size()) out += text.substr(from);
  return out;
}

Result<RegexSet> RegexSet::Compile(const std::vector<std::string>& patterns, const Options& opts) {
  RE2::Options o = make_options(opts);
  auto set = std::make_shared<re2::RE2_Set>(o, RE2::UNANCHORED);
  for (const std::string& p : patterns) {
    std::string err = go_syntax_error(p);
    if (!err.empty()) return Fail(err);
    if (set->Add(re2::StringPiece(p.data(), p.size()), &err) < 0) return Fail(err);
    auto one = std::make_unique<RE2>(re2::StringPiece(p.data(), p.size()), o);
    if (!one->ok()) return Fail(one->error());
    set->members.push_back(std::move(one));
    set->runes.push_back(may_match_inside_rune(p));
    set->any_runes = set->any_runes || set->runes.back();
  }
  if (!set->Compile()) return Fail("regular expression set too large");
  RegexSet r;
  r.set_ = std::move(set);
  r.size_ = patterns.size();
  return r;
}

std::vector<int> RegexSet::Match(std::string_view text) const {
  std::vector<int> v;
  if (!set_) return v;
  Subject s(text);
  std::string_view t = s.view();
  RE2::Set::ErrorInfo info{};
  if (!set_->Match(re2::StringPiece(t.data(), t.size()), &v, &info) &&
      info.kind != RE2::Set::kNoError) {
    // The set could not run (DFA out of memory): fall back to each member.
    v.clear();
    for (size_t i = 0; i < set_->members.size(); i++) {
      if (search(*set_->members[i], set_->runes[i], t, 0, nullptr, 0)) {
        v.push_back(static_cast<int>(i));
      }
    }
  } else if (set_->any_runes) {
    std::erase_if(v, [&](int i) {
      const auto k = static_cast<size_t>(i);
      return set_->runes[k] && !search(*set_->members[k], true, t, 0, nullptr, 0);
    });
  }
  std::sort(v.begin(), v.end());
  return v;
}

bool RegexSet::Any(std::string_view text) const {
  if (!set_) return false;
  if (set_->any_runes) return !Match(text).empty();
  Subject s(text);
  std::string_view t = s.view();
  RE2::Set::ErrorInfo info{};
  if (set_->Match(re2::StringPiece(t.data(), t.size()), nullptr, &info)) return true;
  if (info.kind == RE2::Set::kNoError) return false;
  for (const auto& m : set_->members) {
    if (search(*m, false, t, 0, nullptr, 0)) return true;
  }
  return false;
}

std::string QuoteMeta(std::string_view s) {
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace rookhollow::base::re
