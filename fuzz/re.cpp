// The RE2 wrapper: Go's compile-time rules, and spans that stay inside the text, ordered and
// non-overlapping on rune boundaries, also when the text is not valid UTF-8.
//
// Input: one option byte, the pattern, a NUL, the subject text, a NUL, a replacement. Without a
// NUL the pattern is matched against itself.

#include "base/re.h"

#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz.h"

namespace {

namespace re = rookhollow::base::re;
namespace fz = rookhollow::fuzz;
using fz::Q;

void check_matches(const re::Regex& r, std::string_view text, std::string_view repl) {
  const auto first = r.Find(text);
  RH_CHECK(r.Match(text) == first.has_value(), "Match and Find disagree");
  if (first) fz::CheckSpan(text, *first, "Find");

  const std::vector<re::Span> all = r.FindAll(text);
  fz::CheckSpans(text, all, "FindAll");
  RH_CHECK(all.empty() == !first.has_value(), "FindAll and Find disagree");
  if (first) {
    RH_CHECK(all[0].begin == first->begin && all[0].end == first->end,
             "the first of FindAll is not Find");
  }
  const std::vector<re::Span> two = r.FindAll(text, 2);
  RH_CHECK(two.size() == std::min<size_t>(2, all.size()), "FindAll limit");

  if (auto sub = r.FindSubmatch(text)) {
    RH_CHECK(first && (*sub)[0] && (*sub)[0]->begin == first->begin && (*sub)[0]->end == first->end,
             "FindSubmatch whole match is not Find");
    for (const auto& g : *sub) {
      if (!g) continue;
      fz::CheckSpan(text, *g, "group");
      RH_CHECK(g->begin >= first->begin && g->end <= first->end, "group outside the match");
    }
  } else {
    RH_CHECK(!first, "FindSubmatch found nothing");
  }

  // Replacing every match by itself gives the text back; bracketing each match gives the
  // FindAll spans.
  RH_CHECK(r.ReplaceAll(text, "$0") == text, "ReplaceAll with $0 changed the text");
  std::string bracketed;
  size_t last = 0;
  for (const auto& s : all) {
    bracketed.append(text.substr(last, s.begin - last));
    bracketed += "<" + std::string(text.substr(s.begin, s.size())) + ">";
    last = s.end;
  }
  bracketed.append(text.substr(last));
  const std::string replaced = r.ReplaceAll(text, "<${0}>");
  RH_CHECK(replaced == bracketed, "ReplaceAll " + Q(replaced) + " but FindAll " + Q(bracketed));
  (void)r.ReplaceAll(text, repl);
}

void check_set(std::string_view pattern, const re::Options& opts, bool alone_ok,
               std::string_view text) {
  const std::vector<std::string> patterns = {std::string(pattern), "a", R"(\d+)", "(?i)curl"};
  auto set = re::RegexSet::Compile(patterns, opts);
  if (!set) return;  // a set may be too large where its members are not
  RH_CHECK(alone_ok, "a set compiles " + Q(pattern) + ", which does not compile alone");
  std::vector<int> want;
  for (size_t i = 0; i < patterns.size(); ++i) {
    auto one = re::Regex::Compile(patterns[i], opts);
    if (one && one->Match(text)) want.push_back(static_cast<int>(i));
  }
  RH_CHECK(set->Match(text) == want, "RegexSet::Match differs from its members");
  RH_CHECK(set->Any(text) == !want.empty(), "RegexSet::Any differs from its members");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  const uint8_t flags = data[0];
  const auto parts = fz::Split(fz::Text(data + 1, size - 1), '\0', 3);
  const std::string_view pattern = parts[0];
  const std::string_view text = parts.size() > 1 ? parts[1] : pattern;
  const std::string_view repl = parts.size() > 2 ? parts[2] : "$1";
  const re::Options opts{.case_insensitive = (flags & 1) != 0};

  auto r = re::Regex::Compile(pattern, opts);
  if (r) {
    RH_CHECK(!fz::GoRejectsPattern(pattern), "compiled a pattern Go rejects: " + Q(pattern));
    check_matches(*r, text, repl);
  }
  if (flags & 2) check_set(pattern, opts, r.has_value(), text);
  return 0;
}
