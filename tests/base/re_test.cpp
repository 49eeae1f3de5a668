#include "base/re.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace re = rookhollow::base::re;

namespace {

re::Regex must(std::string_view pattern, const re::Options& opts = {}) {
  auto r = re::Regex::Compile(pattern, opts);
  EXPECT_TRUE(r.has_value()) << pattern << ": " << (r ? "" : r.error().message);
  return r ? *r : re::Regex();
}

std::vector<std::pair<size_t, size_t>> spans(const std::vector<re::Span>& v) {
  std::vector<std::pair<size_t, size_t>> out;
  for (const auto& s : v) out.emplace_back(s.begin, s.end);
  return out;
}

}  // namespace

TEST(Regex, InvalidBytesReadAsReplacementCharacter) {
  auto r = must(R"(curl[^\n|;&]*\|\s*sh)");
  const std::string text = "x curl http://x\xff | sh";
  EXPECT_TRUE(r.Match(text));
  auto m = r.Find(text);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->begin, 2u);
  EXPECT_EQ(m->end, text.size());
  EXPECT_EQ(r.FindString(text), "curl http://x\xff | sh");

  // "." and "\S" cross an invalid byte.
  EXPECT_TRUE(
      must("a.b").Match("a\x80"
                        "b"));
  EXPECT_TRUE(must(R"(a\S+b)")
                  .Match("a\xc3\xff"
                         "b"));
  EXPECT_FALSE(must("a.b").Match("a\nb"));
}

TEST(Regex, OffsetsMapBackAroundInvalidBytes) {
  auto r = must("b+");
  const std::string text =
      "\xff\xfe"
      "bb\xff"
      "b\xe2\x82"
      "bbb";
  //                        0   1      23   4    5  6   7  8  9
  EXPECT_EQ(spans(r.FindAll(text)),
            (std::vector<std::pair<size_t, size_t>>{{2, 4}, {5, 6}, {8, 11}}));
  // A match that is one replaced byte maps to exactly that byte.
  auto f = must("\xEF\xBF\xBD+").FindAll(text);
  EXPECT_EQ(spans(f), (std::vector<std::pair<size_t, size_t>>{{0, 2}, {4, 5}, {6, 8}}));
  // A real U+FFFD in valid text stays three bytes.
  EXPECT_EQ(spans(must("\xEF\xBF\xBD").FindAll("a\xEF\xBF\xBD")),
            (std::vector<std::pair<size_t, size_t>>{{1, 4}}));
  auto sub = must("(b)(x)?(b)")
                 .FindSubmatch(
                     "\xff"
                     "bb");
  ASSERT_TRUE(sub.has_value());
  ASSERT_EQ(sub->size(), 4u);
  EXPECT_EQ((*sub)[0]->begin, 1u);
  EXPECT_EQ((*sub)[0]->end, 3u);
  EXPECT_FALSE((*sub)[2].has_value());
  EXPECT_EQ((*sub)[3]->begin, 2u);
}

TEST(Regex, FindAllSkipsAnEmptyMatchRightAfterAMatch) {
  EXPECT_EQ(spans(must("a*").FindAll("baaab")),
            (std::vector<std::pair<size_t, size_t>>{{0, 0}, {1, 4}, {5, 5}}));
  EXPECT_EQ(spans(must("a|b").FindAll("abab", 3)),
            (std::vector<std::pair<size_t, size_t>>{{0, 1}, {1, 2}, {2, 3}}));
  EXPECT_TRUE(must("x").FindAll("abc").empty());
  // ^ anchors at the start of the text only, not at each search position.
  EXPECT_EQ(must("^a").FindAll("aaa").size(), 1u);
  EXPECT_EQ(spans(must("").FindAll("\xe2\x98\xba")),
            (std::vector<std::pair<size_t, size_t>>{{0, 0}, {3, 3}}));
}

TEST(Regex, SubmatchesAndStrings) {
  auto r = must(R"((\w+)@(\w+)\.com)");
  auto s = r.FindStringSubmatch("mail bob@example.com now");
  EXPECT_EQ(s, (std::vector<std::string>{"bob@example.com", "bob", "example"}));
  EXPECT_TRUE(r.FindStringSubmatch("nothing").empty());
  EXPECT_FALSE(r.FindString("nothing").has_value());
  EXPECT_FALSE(r.FindSubmatch("nothing").has_value());
  // Leftmost-first, not leftmost-longest.
  EXPECT_EQ(must("a|ab").FindString("ab"), "a");
}

TEST(Regex, OptionsAndErrors) {
  re::Options ci;
  ci.case_insensitive = true;
  EXPECT_TRUE(must("hello", ci).Match("HeLLo"));
  EXPECT_FALSE(must("hello").Match("HeLLo"));
  EXPECT_TRUE(must("(?i)hello").Match("HELLO"));
  auto bad = re::Regex::Compile("a(b");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "missing ): a(b");
  re::Regex empty;
  EXPECT_FALSE(empty.valid());
  EXPECT_FALSE(empty.Match("x"));
  auto copy = must("abc");
  re::Regex other = copy;
  EXPECT_TRUE(other.Match("xabcx"));
  EXPECT_EQ(other.pattern(), "abc");
}

// Compiled on several threads, each result is the one Regex::Compile gives, at its own index.
TEST(Regex, CompileEachKeepsEachResultInPlace) {
  re::Options ci;
  ci.case_insensitive = true;
  std::vector<re::Pattern> patterns;
  for (int i = 0; i < 40; ++i) {
    patterns.push_back({"word" + std::to_string(i) + "\\d", i % 2 == 0 ? ci : re::Options{}});
    if (i % 7 == 0) patterns.push_back({"bad(" + std::to_string(i), {}});
    if (i % 9 == 0) patterns.push_back({"x\\C", {}});
  }
  for (size_t threads : {size_t{0}, size_t{1}, size_t{3}, size_t{200}}) {
    const auto got = re::CompileEach(patterns, threads);
    ASSERT_EQ(got.size(), patterns.size());
    for (size_t i = 0; i < patterns.size(); ++i) {
      const auto want = re::Regex::Compile(patterns[i].pattern, patterns[i].opts);
      ASSERT_EQ(got[i].has_value(), want.has_value()) << patterns[i].pattern;
      if (!want) {
        EXPECT_EQ(got[i].error().message, want.error().message);
        continue;
      }
      EXPECT_EQ(got[i]->pattern(), patterns[i].pattern);
      for (const char* text : {"word127", "WORD127", "WORD38", "word5x"}) {
        EXPECT_EQ(got[i]->Match(text), want->Match(text)) << patterns[i].pattern << " " << text;
      }
    }
  }
  EXPECT_TRUE(re::CompileEach({}, 4).empty());
}

// Compiles sharing a budget take their programs' sizes from it. One that needs more than is left
// fails (of kind kOverBudget, not as too large for its own memory budget) and spends the
// budget: every later compile fails at once. One that needs more than its share fails alone,
// unless it is compiled alone, and spends nothing; nor does a syntax error.
TEST(Regex, CompilesShareABudget) {
  const std::string costly = "(?i)[a-z]{1,900}[0-9]{1,900}q0[a-z]{1,900}";  // 14,403 instructions
  const std::string over_total = "the expressions together compile to more than ";
  const std::string over_share =
      "compiles to more than 10000 instructions, the most one "
      "expression may take";
  struct Step {
    std::string pattern;
    bool alone;
    std::string error;  // "" compiled; a prefix of the message
  };
  struct Case {
    std::string name;
    int64_t budget;
    std::vector<Step> steps;
    bool spent;
  };
  const Case cases[] = {
      {"within",
       100000,
       {{"abc", false, ""}, {costly, true, ""}, {"a(b", false, "missing )"}, {"xyz", false, ""}},
       false},
      {"one too many",
       20000,
       {{costly, true, ""}, {costly + "x", true, over_total + "20000"}, {"abc", false, over_total}},
       true},
      {"past what is left",
       5000,
       {{"abc", true, ""}, {costly, true, over_total + "5000"}, {"abc", true, over_total}},
       true},
      {"past its share",
       100000,
       {{costly, false, over_share}, {"abc", false, ""}, {costly, true, ""}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    re::Budget budget(c.budget, 10000);
    for (const auto& step : c.steps) {
      auto r = re::Regex::Compile(step.pattern, {.budget = &budget, .alone = step.alone});
      const std::string got = r ? std::string() : r.error().message;
      EXPECT_TRUE(got.starts_with(step.error) && got.empty() == step.error.empty())
          << step.pattern << ": " << got;
      if (!r && step.error != "missing )") {
        EXPECT_TRUE(r.error().Is(rookhollow::base::ErrorKind::kOverBudget));
      }
    }
    EXPECT_EQ(budget.Spent(), c.spent);
  }
  // Without a budget the same pattern compiles within its own memory budget.
  EXPECT_TRUE(re::Regex::Compile(costly).has_value());

  // Many threads at once: the compiles that fit are the ones that took it, and none past it.
  re::Budget shared(100000, 100000);
  std::vector<re::Pattern> many;
  for (int i = 0; i < 40; ++i) many.push_back({costly + std::to_string(i), {.budget = &shared}});
  const auto got = re::CompileEach(many, 8);
  size_t ok = 0;
  for (const auto& r : got) ok += r.has_value() ? 1 : 0;
  EXPECT_TRUE(shared.Spent());
  EXPECT_GE(ok, 1u);
  EXPECT_LE(ok, size_t{100000 / 14403});
}

// A Later pattern answers as the compiled one, from its copies and from several threads at once,
// whether Prepare compiled it first or its first use did; one that fails to compile matches
// nothing.
TEST(Regex, LaterAnswersAsCompiled) {
  const std::vector<std::string> patterns = {"(?i)word\\d+", "a(b|c)+d", "(?i)\\bnode\\s+-e\\s+.{0,100}x",
                                             "bad(", "x\\C"};
  const std::vector<std::string> texts = {"WORD12 abcbd", "node -e ...x", "nothing", "a\xffabd"};
  for (const bool prepared : {false, true}) {
    std::vector<re::Regex> later;
    for (const auto& p : patterns) later.push_back(re::Regex::Later(p));
    if (prepared) {
      std::vector<const re::Regex*> list;
      for (const auto& r : later) list.push_back(&r);
      re::Regex::Prepare(list, 3);
    }
    const std::vector<re::Regex> copies = later;
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        const auto& set = t % 2 == 0 ? later : copies;
        for (size_t i = 0; i < patterns.size(); ++i) {
          const auto want = re::Regex::Compile(patterns[i]);
          for (const auto& text : texts) {
            const bool match = want ? want->Match(text) : false;
            const auto all = want ? spans(want->FindAll(text)) : decltype(spans({})){};
            const std::string replaced = want ? want->ReplaceAll(text, "<$0>") : text;
            if (set[i].Match(text) != match || spans(set[i].FindAll(text)) != all ||
                set[i].ReplaceAll(text, "<$0>") != replaced) {
              ++wrong;
            }
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0) << (prepared ? "prepared" : "on first use");
    EXPECT_EQ(later[0].pattern(), patterns[0]);
  }
}

TEST(Regex, RejectsInvalidUTF8AndTheOneByteEscape) {
  struct Case {
    std::string pattern;
    std::string error;  // "" when the pattern compiles
  };
  const Case cases[] = {
      {R"(\C)", "invalid escape sequence: \\C"},
      {R"(a(?i)\C+b)", "invalid escape sequence: \\C"},
      {R"(x\Qy\E\C)", "invalid escape sequence: \\C"},
      {"a\xED\xA0\x80", "invalid UTF-8"},                // U+D800 encoded in UTF-8
      {"[\xED\xA0\x80-\xED\xBF\xBF]", "invalid UTF-8"},  // a class of surrogates
      {"a\xC0\x80", "invalid UTF-8"},                    // overlong
      {"\xFF", "invalid UTF-8"},
      // Not the escape: a backslash-C in literal text, an escaped backslash, a class name.
      {R"(\Q\C\E)", ""},
      {R"(\Qa\C)", ""},
      {R"(\\C)", ""},
      {R"(\pC)", ""},
      {"\xE2\x82\xAC+", ""},
      {R"(\x{D800})", ""},  // the code point is taken; it never matches
  };
  for (const auto& c : cases) {
    auto r = re::Regex::Compile(c.pattern);
    auto set = re::RegexSet::Compile({"ok", c.pattern});
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.pattern << ": " << r.error().message;
      EXPECT_TRUE(set.has_value()) << c.pattern;
    } else {
      ASSERT_FALSE(r.has_value()) << c.pattern;
      EXPECT_EQ(r.error().message, c.error) << c.pattern;
      ASSERT_FALSE(set.has_value()) << c.pattern;
      EXPECT_EQ(set.error().message, c.error) << c.pattern;
    }
  }
}

// Matches are looked for between characters only; RE2 alone also tests \B between two bytes of one
// character, where both sides are non-word.
TEST(Regex, EmptyMatchesOnlyBetweenCharacters) {
  using Spans = std::vector<std::pair<size_t, size_t>>;
  auto nb = must(R"(\B)");
  EXPECT_EQ(spans(nb.FindAll("ab")), (Spans{{1, 1}}));
  EXPECT_EQ(spans(nb.FindAll("\xC3\xA9")), (Spans{{0, 0}, {2, 2}}));
  for (std::string_view text : {"a\xC3\xA9"
                                "b",
                                "R\xFF"
                                "b",
                                "a\xE2\x82\xAC"
                                "b"}) {
    EXPECT_FALSE(nb.Match(text)) << text;
    EXPECT_FALSE(nb.Find(text).has_value()) << text;
    EXPECT_TRUE(nb.FindAll(text).empty()) << text;
    EXPECT_EQ(nb.ReplaceAll(text, "-"), text);
  }
  EXPECT_EQ(nb.ReplaceAll("\xC3\xA9", "-"), "-\xC3\xA9-");
  auto sub = must(R"(x?(\B))").FindSubmatch("a\xC3\xA9xb");
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ((*sub)[0]->begin, 3u);  // not 2, between the two bytes of the e with acute
  EXPECT_EQ((*sub)[0]->end, 4u);
  EXPECT_EQ((*sub)[1]->begin, 4u);

  auto set = re::RegexSet::Compile({R"(\B)", "zz"});
  ASSERT_TRUE(set.has_value());
  EXPECT_TRUE(set->Match("a\xC3\xA9"
                         "b")
                  .empty());
  EXPECT_FALSE(
      set->Any("a\xC3\xA9"
               "b"));
  EXPECT_EQ(set->Match("ab zz"), (std::vector<int>{0, 1}));
  EXPECT_TRUE(set->Any("ab"));
}

TEST(Regex, ReplaceAll) {
  auto r = must(R"((\w+)=(\w+))");
  EXPECT_EQ(r.ReplaceAll("a=1 b=2", "$2=$1"), "1=a 2=b");
  EXPECT_EQ(r.ReplaceAll("a=1", "${1}x"), "ax");
  EXPECT_EQ(r.ReplaceAll("a=1", "$1x"), "");  // group "1x" does not exist
  EXPECT_EQ(r.ReplaceAll("a=1", "$$"), "$");
  EXPECT_EQ(r.ReplaceAll("a=1", "$"), "$");
  EXPECT_EQ(must("(?P<k>\\w+)=").ReplaceAll("key=v", "[$k]"), "[key]v");
  EXPECT_EQ(must("a*").ReplaceAll("baaac", "-"), "-b-c-");
  EXPECT_EQ(must("x").ReplaceAll("\xff"
                                 "x\xfe",
                                 "y"),
            "\xff"
            "y\xfe");
  EXPECT_EQ(must("x").ReplaceAll("abc", "y"), "abc");
}

TEST(RegexSet, MatchAndAny) {
  auto set = re::RegexSet::Compile({"foo", R"(curl[^\n|;&]*\|\s*sh)", "ba+r"});
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->size(), 3u);
  EXPECT_FALSE(set->empty());
  EXPECT_EQ(set->Match("xx baaar foo"), (std::vector<int>{0, 2}));
  EXPECT_EQ(set->Match("curl http://x\xff | sh"), (std::vector<int>{1}));
  EXPECT_TRUE(set->Any("curl http://x\xff | sh"));
  EXPECT_FALSE(set->Any("nothing here"));
  EXPECT_TRUE(set->Match("nothing").empty());

  auto bad = re::RegexSet::Compile({"ok", "a(b"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "missing ): a(b");
  re::RegexSet none;
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(none.Any("x"));
}

TEST(RegexSet, ManyPatternsReportEachIndex) {
  std::vector<std::string> pats;
  for (int i = 0; i < 300; i++) pats.push_back("w" + std::to_string(i) + "[a-z]{0,20}x.*y");
  auto set = re::RegexSet::Compile(pats);
  ASSERT_TRUE(set.has_value()) << set.error().message;
  EXPECT_EQ(set->Match("w17abcx w250x \xff y"), (std::vector<int>{17, 250}));
  EXPECT_TRUE(set->Match("w17abcx no").empty());
}

TEST(Regex, QuoteMeta) {
  EXPECT_EQ(re::QuoteMeta("escape\\.+*?()|[]{}^$x"),
            "escape\\\\\\.\\+\\*\\?\\(\\)\\|\\[\\]\\{\\}\\^\\$x");
  EXPECT_EQ(re::QuoteMeta("a-b"), "a-b");
  auto r = must(re::QuoteMeta("1.2.3 (x)"));
  EXPECT_TRUE(r.Match("v1.2.3 (x)"));
  EXPECT_FALSE(r.Match("1x2x3 (x)"));
}
