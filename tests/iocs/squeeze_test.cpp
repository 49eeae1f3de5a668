// rookhollow:allow-signatures (this file holds indicator text)
#include "iocs/squeeze.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "iocs/automaton.h"

namespace rookhollow::iocs {
namespace {

using Strings = std::vector<std::string>;

TEST(SqueezedLiterals, ReadsLiteralsAcrossWhitespaceGaps) {
  const struct {
    const char* expr;
    Strings want;
  } cases[] = {
      {R"(\)\s*\+\s*\(\s*[a-z]\s*%\s*\d+\s*\)\s*;\s*var\s+[a-z])", {")+(", ");var"}},
      {R"(function\s+MDy\s*\(\s*f\s*\)\s*\{\s*var\s+r\s*=\s*\d+)", {"functionmdy(f){varr="}},
      {R"(global(This)?\s*\.\s*i\s*=\s*["']A\d+-)", {"global", ".i="}},
      {R"(typeof\s+module\s*===?\s*['"]object)", {"typeofmodule==", "object"}},
      {"Cot%3t=shtP", {"cot%3t=shtp"}},
      {"a b\tc", {"abc"}},              // literal whitespace is a gap too
      {R"(abc\s{2,}def)", {"abcdef"}},  // so is any count of \s
      {R"(abcd?efg)", {"abc", "efg"}},  // an optional byte ends the run
      {R"(abcd+efg)", {"abc", "efg"}},  // so does a repeated one
      {R"(abcd{2}efg)", {"abc", "efg"}},
      {R"(abcd*?xyz)", {"abc", "xyz"}},  // lazy
      {R"(ab[a-z]cd)", {}},              // too short
      {R"(ab[])]cd[^]x]efg[[:alpha:]]hij)", {"efg", "hij"}},
      {R"(abc(x|y(z))def\bghi)", {"abc", "def", "ghi"}},
      {R"(abc\Sdef.ghi^jkl$)", {"abc", "def", "ghi", "jkl"}},
      {R"(x\.y\-z\/w\$)", {"x.y-z/w$"}},
      {"abcabc.abc", {"abcabc", "abc"}},  // each literal once
  };
  for (const auto& c : cases) EXPECT_EQ(SqueezedLiterals(c.expr, 3), c.want) << c.expr;

  // Not followed: nothing is claimed.
  for (const char* expr :
       {"abcd|efgh", R"(abc\x41def)", R"(abc\p{L}def)", R"(abc\Qx\Edef)", "abc(def", "abc[def",
        "abc{x}def", "abc)def", "*abc", "caf\xC3\xA9x", R"(abc\)", R"(abc\ndef)"}) {
    EXPECT_EQ(SqueezedLiterals(expr, 3), Strings{}) << expr;
  }
}

// The text with the skipped bytes removed, ASCII lower-cased.
std::string Squeezed(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (IsRegexSpace(c)) continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
  }
  return out;
}

TEST(AutomatonSkip, FindsWhatTheSqueezedTextHolds) {
  const Strings patterns = {");var", "abc", "ba", "cab;", "v"};
  Automaton ac;
  ac.Skip(kRegexSpaces);
  for (const auto& p : patterns) ac.Add(p, false);
  ASSERT_TRUE(ac.Build(1 << 20));

  // Short and long texts (long ones are scanned in parts), mostly whitespace or mostly not, so
  // that occurrences cross the cuts between parts with long runs of whitespace inside them.
  const std::string alphabet = "abcABC);vr \n\t\r\f";
  std::mt19937 rng(5);
  for (int t = 0; t < 300; ++t) {
    const size_t size = std::uniform_int_distribution<size_t>(0, t % 3 == 0 ? 12000 : 60)(rng);
    const int spaces = std::uniform_int_distribution<int>(0, 99)(rng);
    std::string text;
    while (text.size() < size) {
      if (std::uniform_int_distribution<int>(0, 99)(rng) < spaces) {
        text.push_back(" \n\t\r\f"[std::uniform_int_distribution<size_t>(0, 4)(rng)]);
      } else {
        text.push_back(alphabet[std::uniform_int_distribution<size_t>(0, 9)(rng)]);
      }
    }
    std::set<int> got;
    ac.Scan(text, [&](int id) {
      got.insert(id);
      return true;
    });
    std::set<int> want;
    const std::string plain = Squeezed(text);
    for (size_t i = 0; i < patterns.size(); ++i) {
      if (plain.find(patterns[i]) != std::string::npos) want.insert(static_cast<int>(i));
    }
    EXPECT_EQ(got, want) << "text " << t << " of " << text.size() << " bytes";
  }

  // One occurrence spread over thousands of spaces across every cut.
  std::string text(20000, ' ');
  text[4990] = ')';
  text[5003] = ';';
  text[5100] = 'v';
  text[5200] = 'A';
  text[9999] = 'R';
  std::set<int> got;
  ac.Scan(text, [&](int id) {
    got.insert(id);
    return true;
  });
  EXPECT_EQ(got, (std::set<int>{0, 4}));
}

// Occurs answers as Scan does for every pattern, from any of its bytes, or leaves it open when
// that byte is too common; exact patterns are compared byte for byte.
TEST(AutomatonOccurs, AnswersAsTheScan) {
  const Strings patterns = {");var", "abc", "ba", "cab;", "v", "A)b"};
  Automaton spaced;
  spaced.Skip(kRegexSpaces);
  for (const auto& p : patterns) spaced.Add(p, false);
  ASSERT_TRUE(spaced.Build(1 << 20));
  Automaton exact;
  for (const auto& p : patterns) exact.Add(p, true);
  ASSERT_TRUE(exact.Build(1 << 20));

  const std::string alphabet = "abcABC);vVr \n\t";
  std::mt19937 rng(7);
  for (int t = 0; t < 400; ++t) {
    const size_t size = std::uniform_int_distribution<size_t>(0, t % 4 == 0 ? 3000 : 40)(rng);
    std::string text;
    while (text.size() < size) {
      text.push_back(alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)]);
    }
    for (const Automaton* ac : {&spaced, &exact}) {
      std::set<int> found;
      ac->Scan(text, [&](int id) {
        found.insert(id);
        return true;
      });
      for (size_t id = 0; id < patterns.size(); ++id) {
        const bool want = found.contains(static_cast<int>(id));
        for (size_t at = 0; at < patterns[id].size(); ++at) {
          const auto got = ac->Occurs(text, static_cast<int>(id), at, text.size());
          ASSERT_TRUE(got.has_value());
          EXPECT_EQ(*got, want) << "text " << t << " pattern " << id << " byte " << at
                                << (ac == &exact ? " exact" : " spaced");
          if (const auto tight = ac->Occurs(text, static_cast<int>(id), at, 1); tight) {
            EXPECT_EQ(*tight, want) << "text " << t << " pattern " << id;
          }
        }
      }
    }
  }
  // Too many tries leave the answer to a scan.
  const std::string bs = "a" + std::string(100, 'b');
  EXPECT_EQ(spaced.Occurs(bs, 2, 0, 10), std::nullopt);
  EXPECT_EQ(spaced.Occurs(bs, 2, 1, 10), std::optional<bool>(false));
}

TEST(AutomatonSkip, RefusesPatternsItCannotConfirm) {
  Automaton exact;
  exact.Skip(" ");
  exact.Add("abc", true);
  EXPECT_FALSE(exact.Build(1 << 20));
  Automaton spaced;
  spaced.Skip(" ");
  spaced.Add("a c", false);
  EXPECT_FALSE(spaced.Build(1 << 20));
}

}  // namespace
}  // namespace rookhollow::iocs
