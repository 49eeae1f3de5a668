/*
 * Checks version parsing, precedence and npm range matching with tables of literal strings. The
 * first test settles which texts parse. The later ones dereference the result of ParseVersion
 * unchecked, so their tables may hold only complete, valid versions. Ranges are parsed once and
 * then asked about versions on both sides of their bounds.
 */
#include "base/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rookhollow::base::semver {
namespace {

TEST(SemverTest, ParseVersion) {
  struct Case {
    std::string text;
    bool ok;
    // The pre-release identifiers are split at the dots and kept as text. Build metadata takes no
    // part, so 1.2.3-rc.1+build.5 expects just {"rc", "1"}. Unread when ok is false.
    Version want;
  };
  // Outer spaces and a leading v or = are accepted. All three numbers are required, an identifier
  // may not be empty or hold an underscore, and a 20-digit major is refused instead of wrapping.
  const std::vector<Case> cases = {
      {"1.2.3", true, {1, 2, 3, {}}},
      {" v1.2.3 ", true, {1, 2, 3, {}}},
      {"=1.2.3", true, {1, 2, 3, {}}},
      {"1.2.3-rc.1+build.5", true, {1, 2, 3, {"rc", "1"}}},
      {"0.1.2-2773.beta.0", true, {0, 1, 2, {"2773", "beta", "0"}}},
      {"2026.3.31-2", true, {2026, 3, 31, {"2"}}},
      {"1.0.1786316795", true, {1, 0, 1786316795, {}}},
      {"1.2", false, {}},
      {"1.2.x", false, {}},
      {"1.2.3.4", false, {}},
      {"1.2.3-", false, {}},
      {"1.2.3-rc..1", false, {}},
      {"1.2.3-r_c", false, {}},
      {"99999999999999999999.0.0", false, {}},
      {"latest", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    const auto v = ParseVersion(c.text);
    // The assertion ends the test at a mismatch, so past this point v is set exactly when the case
    // expects it.
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (v) {
      EXPECT_EQ(*v, c.want) << c.text;
    }
  }
}

TEST(SemverTest, VersionOrder) {
  // Strictly ascending, because the loops take the expected result from the positions alone; a new
  // entry must go in its sorted place and may not equal another. A pre-release comes before its
  // release, a numeric identifier before a word, and numbers compare by value, so beta.2 precedes
  // beta.11.
  const std::vector<std::string> ordered = {
      "0.0.0",      "0.0.1",        "1.0.0-0",       "1.0.0-alpha", "1.0.0-alpha.1",
      "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",
      "1.2.3",      "1.10.0",       "2.0.0",         "10.0.0",      "2026.3.31",
  };
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) {
      // Each pair is compared in both directions and each entry with itself, 225 calls for 15
      // entries. Compare has to return exactly -1, 0 or 1, not just the right sign.
      const int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(Compare(*ParseVersion(ordered[i]), *ParseVersion(ordered[j])), want)
          << ordered[i] << " vs " << ordered[j];
    }
  }
}

// Each operator of npm's range grammar, with the versions just inside and just outside it.
TEST(SemverTest, RangeContains) {
  struct Case {
    std::string range;
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  // Partial versions stand for a whole span: ">1" starts at 2.0.0 and "<=1.2" reaches up to 1.3.0,
  // exclusive. A pre-release needs more than lying between the bounds: ^1.2.3-beta.2 refuses
  // 1.2.4-beta, whose release no comparator names.
  const std::vector<Case> cases = {
      // Caret: up to the next change of the first non-zero part.
      {"^1.2.3", {"1.2.3", "1.9.9"}, {"1.2.2", "2.0.0", "2.0.0-rc.1", "1.3.0-beta"}},
      {"^0.2.3", {"0.2.3", "0.2.9"}, {"0.3.0", "0.2.2"}},
      {"^0.0.3", {"0.0.3"}, {"0.0.4", "0.0.2"}},
      {"^1.2.3-beta.2",
       {"1.2.3-beta.2", "1.2.3-beta.10", "1.2.3", "1.5.0"},
       {"1.2.3-alpha", "1.2.4-beta", "2.0.0"}},
      {"^1.2.x", {"1.2.0", "1.9.0"}, {"1.1.9", "2.0.0"}},
      {"^1.x", {"1.0.0", "1.9.9"}, {"0.9.9", "2.0.0"}},
      {"^0.x", {"0.0.0", "0.9.9"}, {"1.0.0"}},
      {"^0.0.x", {"0.0.0", "0.0.9"}, {"0.1.0"}},
      {"^0.1.x", {"0.1.0", "0.1.9"}, {"0.2.0"}},
      {"^ 1.2.3", {"1.5.0"}, {"2.0.0"}},
      // Tilde: patch-level changes (minor-level when only a major is given).
      {"~1.2.3", {"1.2.3", "1.2.9"}, {"1.2.2", "1.3.0"}},
      {"~1.2", {"1.2.0", "1.2.9"}, {"1.3.0"}},
      {"~1", {"1.0.0", "1.9.9"}, {"2.0.0"}},
      {"~>1.2.3", {"1.2.4"}, {"1.3.0"}},
      {"~0.2.3", {"0.2.4"}, {"0.3.0"}},
      {"~1.2.3-beta.2", {"1.2.3-beta.3", "1.2.4"}, {"1.2.4-beta", "1.3.0"}},
      // X-ranges and the empty range; pre-releases need a comparator of the same release.
      {"*", {"0.0.0", "9.9.9"}, {"1.2.3-rc.1"}},
      {"", {"1.0.0"}, {"1.0.0-rc.1"}},
      {"x", {"2.0.0"}, {}},
      {"1.x", {"1.0.0", "1.9.9"}, {"2.0.0", "0.9.9"}},
      {"1.2.X", {"1.2.0", "1.2.9"}, {"1.3.0"}},
      {"1", {"1.5.0"}, {"2.0.0"}},
      {"1.2", {"1.2.5"}, {"1.3.0"}},
      // Hyphen ranges: inclusive, partial ends widened.
      {"1.2.3 - 2.3.4", {"1.2.3", "2.3.4"}, {"1.2.2", "2.3.5"}},
      {"1.2 - 2.3.4", {"1.2.0"}, {"1.1.9"}},
      {"1.2.3 - 2.3", {"2.3.9"}, {"2.4.0"}},
      {"1.2.3 - 2", {"2.9.9"}, {"3.0.0"}},
      // Primitive comparators, full and partial.
      {">=1.2.3", {"1.2.3", "9.0.0"}, {"1.2.2"}},
      {">1.2.3", {"1.2.4"}, {"1.2.3"}},
      {"<1.2.3", {"1.2.2", "0.0.0"}, {"1.2.3", "1.2.3-rc.1"}},
      {"<=1.2.3", {"1.2.3"}, {"1.2.4"}},
      {"=1.2.3", {"1.2.3"}, {"1.2.4"}},
      {"v1.2.3", {"1.2.3"}, {"1.2.4"}},
      {">1", {"2.0.0"}, {"1.9.9"}},
      {">1.2", {"1.3.0"}, {"1.2.9"}},
      {"<1.2", {"1.1.9"}, {"1.2.0"}},
      {"<=1.2", {"1.2.9"}, {"1.3.0"}},
      {">=1.2", {"1.2.0"}, {"1.1.9"}},
      {"<*", {}, {"0.0.0", "1.0.0"}},
      {">= 1.2.3  < 2", {"1.2.3", "1.9.9"}, {"2.0.0"}},
      {">=1.0.0-rc.1 <1.0.0", {"1.0.0-rc.2"}, {"1.0.0", "0.9.0-rc.2"}},
      // Unions.
      {"1.2.7 || >=1.2.9 <2.0.0", {"1.2.7", "1.2.9", "1.9.0"}, {"1.2.8", "2.0.0"}},
      {"^1 || ^3", {"1.0.0", "3.1.0"}, {"2.0.0"}},
  };
  for (const auto& c : cases) {
    const auto r = Range::Parse(c.range);
    // A range that matches nothing, such as "<*", still has to parse; emptiness is not a syntax
    // error.
    ASSERT_TRUE(r.has_value()) << c.range;
    for (const auto& v : c.in) EXPECT_TRUE(r->Contains(*ParseVersion(v))) << c.range << " " << v;
    for (const auto& v : c.out) {
      EXPECT_FALSE(r->Contains(*ParseVersion(v))) << c.range << " " << v;
    }
  }
}

TEST(SemverTest, RangeParseAndExact) {
  // One bad piece spoils the whole text, as the lone "<" does in ">=1.2.3 <". Tags, paths and
  // repository names are not ranges either.
  for (const char* text :
       {"latest", "next", "1.2.3.4", "^", "~>", ">=", "1.2.3 -", "a.b.c", "1..2", "^1.2.3-",
        "github:user/repo", "file:../x", "1.2.3 - 2.0.0 - 3", ">=1.2.3 <"}) {
    EXPECT_FALSE(Range::Parse(text).has_value()) << text;
  }
  EXPECT_EQ(Range::Parse("1.2.3")->Exact(), (Version{1, 2, 3, {}}));
  EXPECT_EQ(Range::Parse(" =1.2.3-rc.1 ")->Exact(), (Version{1, 2, 3, {"rc", "1"}}));
  // All of these parse, yet none pins one version: 1.2 covers every patch release, and the union
  // names two.
  for (const char* text : {"^1.2.3", "1.2", "1.2.3 || 1.2.4", ">=1.2.3", "*"}) {
    EXPECT_FALSE(Range::Parse(text)->Exact().has_value()) << text;
  }
}

}  // namespace
}  // namespace rookhollow::base::semver
