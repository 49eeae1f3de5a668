// rookhollow:allow-signatures (this file holds indicator text)
#include "iocs/squeeze.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/re.h"
#include "iocs/automaton.h"

namespace rookhollow::iocs {
namespace {

using Strings = std::vector<std::string>;
using namespace std::string_literals;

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
  // Too many tries leave the answer to a scan; a place is a try only where the byte beside it
  // (or white space the scan steps over) could be the pattern's.
  std::string bs = "a";
  for (int i = 0; i < 50; ++i) bs += "b\t";
  EXPECT_EQ(spaced.Occurs(bs, 2, 0, 10), std::nullopt);
  EXPECT_EQ(spaced.Occurs(bs, 2, 1, 10), std::optional<bool>(false));
  EXPECT_EQ(spaced.Occurs(std::string(100, 'b'), 2, 0, 10), std::optional<bool>(false));
}

// The places Occurs and ShapeOccurs look at are found sixteen bytes at a time: a pattern is
// found at every offset of a text, across the seams of those blocks and at both ends, with white
// space between its bytes where the search steps over it, from every byte of it.
TEST(AutomatonOccurs, FindsPatternsAtEveryOffset) {
  struct Case {
    std::string pattern, written;  // as added, as it stands in the text
    bool exact, spaced;
  };
  const Case cases[] = {
      {");var", ");VaR", false, false},
      {");var", ") ;\tv\n\na r", false, true},
      {"ab", "aB", false, false},
      {"ab", "a\r\vb", false, true},
      {"Ab\x80\0"s, "Ab\x80\0"s, true, false},
  };
  for (const auto& c : cases) {
    Automaton ac;
    if (c.spaced) ac.Skip(kRegexSpaces);
    const int id = ac.Add(c.pattern, c.exact);
    ASSERT_TRUE(ac.Build(1 << 20));
    for (size_t size : {c.written.size(), size_t{17}, size_t{40}, size_t{70}}) {
      if (size < c.written.size()) continue;
      for (size_t o = 0; o + c.written.size() <= size; ++o) {
        std::string text(size, 'x');
        text.replace(o, c.written.size(), c.written);
        for (size_t at = 0; at < c.pattern.size(); ++at) {
          EXPECT_EQ(ac.Occurs(text, id, at, size), std::optional<bool>(true))
              << c.written << " at " << o << " of " << size << ", from byte " << at;
          // One byte of it other: not there.
          std::string cut = text;
          cut[o + c.written.size() - 1] = '~';
          EXPECT_EQ(ac.Occurs(cut, id, at, size), std::optional<bool>(false))
              << c.written << " at " << o << " of " << size << ", from byte " << at;
        }
      }
    }
  }
}

TEST(ShapeOccurs, FindsShapesAtEveryOffset) {
  const auto shapes = SqueezedShapes(R"(\+\s*\(\s*[a-z]\s*%\s*\d+)", 5);
  ASSERT_EQ(shapes.size(), 1u);
  const auto& shape = shapes[0];
  for (const std::string written : {"+(q%7", "+ (\tQ %\n\n7"}) {
    for (size_t size : {written.size(), size_t{17}, size_t{40}, size_t{70}}) {
      for (size_t o = 0; o + written.size() <= size; ++o) {
        std::string text(size, 'x');
        text.replace(o, written.size(), written);
        std::string cut = text;
        cut[o + written.size() - 1] = '~';
        for (size_t at = 0; at < shape.size(); ++at) {
          if (shape[at].count() != 1) continue;
          EXPECT_TRUE(ShapeOccurs(text, shape, at)) << written << " at " << o << " of " << size;
          EXPECT_FALSE(ShapeOccurs(cut, shape, at)) << written << " at " << o << " of " << size;
        }
      }
    }
  }
}

// Occurs and ShapeOccurs against a plain search of the text without the bytes they step over:
// random texts over few bytes (white space of every kind, NUL, high bytes, the bytes beside the
// letters), from every byte of the pattern, with every set of skipped bytes the search takes.
std::string Squeezed(const std::string& text, const std::string& skipped) {
  std::string out;
  for (char c : text) {
    if (skipped.find(c) == std::string::npos) out.push_back(c);
  }
  return out;
}

std::string Lowered(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

TEST(AutomatonOccurs, MatchesAPlainSearchOfTheSqueezedText) {
  const std::string alphabet = "aAbB@[`{\0\x80\xFF~"s;
  const std::string spaces = " \t\n\v\f\r"s;
  std::mt19937 rng(60);
  auto random = [&](const std::string& from, size_t n) {
    std::string out(n, ' ');
    for (char& c : out) c = from[rng() % from.size()];
    return out;
  };
  for (const std::string& skipped : {""s, std::string(kRegexSpaces), " "s, "\n\t"s, " _"s}) {
    for (int round = 0; round < 60; ++round) {
      Automaton ac;
      ac.Skip(skipped);
      std::vector<std::pair<std::string, bool>> pats;
      for (int k = 0; k < 6; ++k) {
        pats.push_back({random(alphabet, 1 + rng() % 6), skipped.empty() && rng() % 2 == 0});
        ac.Add(pats.back().first, pats.back().second);
      }
      for (int t = 0; t < 12; ++t) {
        const size_t n = t < 8 ? rng() % 140 : 500 + rng() % 3000;
        std::string text = random(alphabet + spaces + "_"s, n);
        // Plant patterns with white space (and the other skipped bytes) between their bytes.
        for (size_t k = 0; k < pats.size() && n > 0; ++k) {
          if (rng() % 2 == 0) continue;
          std::string w;
          for (char c : pats[k].first) {
            const auto u = static_cast<unsigned char>(c);
            w.push_back(!pats[k].second && std::isalpha(u) && rng() % 2 ? char(u ^ 0x20) : c);
            if (!skipped.empty() && rng() % 3 == 0) w += random(skipped, 1 + rng() % 3);
          }
          if (w.size() <= n) text.replace(rng() % (n - w.size() + 1), w.size(), w);
        }
        for (size_t id = 0; id < pats.size(); ++id) {
          const auto& [pat, exact] = pats[id];
          const std::string squeezed = Squeezed(text, skipped);
          const bool want = exact ? squeezed.find(pat) != std::string::npos
                                  : Lowered(squeezed).find(Lowered(pat)) != std::string::npos;
          for (size_t at = 0; at < pat.size(); ++at) {
            EXPECT_EQ(ac.Occurs(text, static_cast<int>(id), at, text.size() + 1),
                      std::optional<bool>(want))
                << "skipping " << testing::PrintToString(skipped) << ": "
                << testing::PrintToString(pat) << (exact ? " exact" : "") << " from byte " << at
                << " in " << testing::PrintToString(text);
          }
        }
      }
    }
  }
}

TEST(ShapeOccurs, MatchesAPlainSearchOfTheSqueezedText) {
  std::mt19937 rng(66);
  const std::string bytes = "%+(;aB\0\x80\xFF~9"s;
  // One position of a shape: one byte, a letter in both cases, two bytes, or more.
  auto position = [&]() {
    ByteSet b;
    const auto c = static_cast<unsigned char>(bytes[rng() % bytes.size()]);
    switch (rng() % 5) {
      case 0:
      case 1:
        b.set(c);
        break;
      case 2:
        b.set('a').set('A');
        break;
      case 3:
        b.set(c).set(static_cast<unsigned char>(bytes[rng() % bytes.size()]));
        break;
      default:
        for (int d = '0'; d <= '9'; ++d) b.set(d);
        b.set(c);
        break;
    }
    return b;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<ByteSet> shape;
    const size_t len = 1 + rng() % 6;
    for (size_t k = 0; k < len; ++k) shape.push_back(position());
    for (int t = 0; t < 10; ++t) {
      const size_t n = t < 7 ? rng() % 120 : 300 + rng() % 2000;
      std::string text(n, ' ');
      for (char& c : text) c = (bytes + " \t\n\v\f\rA")[rng() % (bytes.size() + 7)];
      if (n >= 2 * len && rng() % 2 == 0) {
        // A random instance of the shape, spaced.
        std::string w;
        for (const auto& b : shape) {
          int c = static_cast<int>(rng() % 256);
          while (!b.test(static_cast<size_t>(c))) c = (c + 1) % 256;
          w.push_back(static_cast<char>(c));
          if (rng() % 3 == 0) w.push_back("\t\v "[rng() % 3]);
        }
        if (w.size() <= n) text.replace(rng() % (n - w.size() + 1), w.size(), w);
      }
      const std::string squeezed = Squeezed(text, std::string(kRegexSpaces));
      bool want = false;
      for (size_t i = 0; i + len <= squeezed.size() && !want; ++i) {
        want = true;
        for (size_t k = 0; k < len && want; ++k) {
          want = shape[k].test(static_cast<unsigned char>(squeezed[i + k]));
        }
      }
      for (size_t at = 0; at < len; ++at) {
        if (shape[at].count() != 1) continue;
        EXPECT_EQ(ShapeOccurs(text, shape, at), want)
            << "round " << round << " from position " << at << " in "
            << testing::PrintToString(text);
      }
    }
  }
}

// A shape written one character a position: the letter or byte itself (both cases), "#" for
// a digit, "@" for a letter, "?" for any other set.
std::string Shown(const std::vector<ByteSet>& shape) {
  std::string out;
  for (const auto& s : shape) {
    ByteSet digits, letters;
    for (int c = '0'; c <= '9'; ++c) digits.set(c);
    for (int c = 'a'; c <= 'z'; ++c) letters.set(c).set(c - 'a' + 'A');
    std::string one = "?";
    if (s == digits) one = "#";
    if (s == letters) one = "@";
    for (int c = 0x21; c < 0x7F; ++c) {
      ByteSet b;
      b.set(c);
      if (c >= 'a' && c <= 'z') b.set(c - 'a' + 'A');
      if (s == b && !(c >= 'A' && c <= 'Z')) one = std::string(1, static_cast<char>(c));
    }
    out += one;
  }
  return out;
}

TEST(SqueezedShapes, ReadsClassesAndRepeatsAsPositions) {
  const struct {
    const char* expr;
    Strings want;
  } cases[] = {
      {R"(\)\s*\+\s*\(\s*[a-z]\s*%\s*\d+\s*\)\s*;\s*var\s+[a-z]\s*=)", {")+(@%#", "#);var@="}},
      {R"(Cot%3t=shtP)", {"cot%3t=shtp"}},
      {R"(ab[0-9]cd\de)", {"ab#cd#e"}},
      {R"(abc\d{2,}xyz)", {"abc#", "#xyz"}},  // at least two: one at each end
      {R"(abc\d*xyz)", {"abc", "xyz"}},       // maybe none: the run ends
      {R"(abc[^x]def)", {"abc", "def"}},      // a negated class can be white space
      {R"(abc[ x]def)", {"abc", "def"}},      // so can one that holds a blank
      {R"(abc.def(x)ghi\bjkl)", {"abc", "def", "ghi", "jkl"}},
      {R"(a[bc]d)", {"a?d"}},
  };
  for (const auto& c : cases) {
    Strings got;
    for (const auto& shape : SqueezedShapes(c.expr, 3)) got.push_back(Shown(shape));
    EXPECT_EQ(got, c.want) << c.expr;
  }
  for (const char* expr : {"abcd|efgh", R"(abc\x41def)", "caf\xC3\xA9x", R"(abc\ndef)"}) {
    EXPECT_TRUE(SqueezedShapes(expr, 3).empty()) << expr;
  }
}

// A shape is found wherever its expression matches, white space (one-byte here; the caller
// removes the multi-byte kinds) between any two characters, in any letter case; and not in
// ordinary code that shares its literals.
TEST(ShapeOccurs, FollowsTheExpression) {
  const std::string expr =
      R"(=\s*[a-z]\s*\*\s*\(\s*[a-z]\s*\+\s*\d+\s*\)\s*\+\s*\(\s*[a-z]\s*%\s*\d+\s*\)\s*;\s*var\s+[a-z])";
  auto re = base::re::Regex::Compile("(?i)" + WithScriptSpaces(expr));
  ASSERT_TRUE(re);
  const auto shapes = SqueezedShapes(expr, 5);
  ASSERT_FALSE(shapes.empty());
  auto all_occur = [&](const std::string& text) {
    for (const auto& shape : shapes) {
      std::optional<bool> found;  // the same from every one-byte position
      for (size_t at = 0; at < shape.size(); ++at) {
        if (shape[at].count() != 1) continue;
        const bool got = ShapeOccurs(text, shape, at);
        if (found) EXPECT_EQ(got, *found) << Shown(shape) << " from " << at << ": " << text;
        found = got;
      }
      if (!found.value_or(false)) return false;
    }
    return true;
  };
  for (const char* gap : {"", " ", "\t\n", "\r\f\v  "}) {
    std::string text;
    for (char c : std::string("x~=~a~*~(~b~+~12~)~+~(~C~%~345~)~;~VAR~d~;")) {
      if (c == '~') {
        text += gap;
      } else {
        text += c;
      }
    }
    if (gap[0] != '\0') ASSERT_TRUE(re->Match(text)) << text;
    EXPECT_TRUE(all_occur(text)) << text;
    // Any byte of it cut: the shapes answer no where the expression does not match.
    for (size_t cut = 0; cut < text.size(); ++cut) {
      const std::string less = text.substr(0, cut) + text.substr(cut + 1);
      if (re->Match(less)) EXPECT_TRUE(all_occur(less)) << less;
    }
  }
  for (const char* ordinary : {
           "var n=a*(b+1)+(c%2)?x:y;var m=1;",
           "h=(h*31+c)%4294967296;var t=e*(r+1);",
           "return e*(t+1)+(n%3)+';'+(r%4);var o=0",
           "for(var i=0;i<n;i++){s+=(i%7)+(j+2)}",
           "t=Math.floor(n*(r+1))+(o%1e3);var i=e",
       }) {
    EXPECT_FALSE(re->Match(ordinary)) << ordinary;
    EXPECT_FALSE(all_occur(ordinary)) << ordinary;
  }
}

TEST(WithoutWideSpaces, LeavesOutEachMultiByteSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain text\t\n", "plain text\t\n"},
      {"a\xC2\xA0"
       "b",
       "ab"},
      {"\xEF\xBB\xBFx\xE2\x80\xA8", "x"},
      {"\xC2\xA0\xC2\xA0\xE3\x80\x80", ""},
      {"\xC2\xC2\xA0"
       "a",
       "\xC2"
       "a"},                                                         // a stray lead byte stays
      {"x\xE2\x80", "x\xE2\x80"},                                    // cut at the end
      {"\xC3\xA9\xE2\x80\x8A\xE2\x80\x8B", "\xC3\xA9\xE2\x80\x8B"},  // U+200A goes, U+200B stays
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(WithoutWideSpaces(text), want) << text;
    EXPECT_EQ(HasWideSpace(text), want != text) << text;
  }
}

// Long texts are searched sixteen bytes at a time: each wide space is seen at every offset of a
// block, and characters sharing its lead byte stay.
TEST(WithoutWideSpaces, FindsEachKindAtEveryOffsetOfLongTexts) {
  const std::string_view wide[] = {"\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x8A",
                                   "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
                                   "\xE3\x80\x80", "\xEF\xBB\xBF"};
  const std::string_view kept[] = {"\xC2\xA9",     "\xE2\x80\x8B", "\xE1\x9A\x81", "\xE3\x81\x80",
                                   "\xEF\xBB\xBE", "\xE4\x80\x80", "\xC3\xA0"};
  for (size_t at : {0, 1, 15, 16, 17, 31, 32, 47, 61}) {
    const std::string before(at, 'a'), after(64 - at, 'b');
    for (std::string_view w : wide) {
      const std::string text = before + std::string(w) + after;
      EXPECT_EQ(WithoutWideSpaces(text), before + after) << at;
      EXPECT_TRUE(HasWideSpace(text)) << at;
      EXPECT_EQ(
          WideSpaceSeams(text, 2, 100),
          std::optional<std::string>(before.substr(before.size() - std::min<size_t>(2, at)) + "bb"))
          << at;
    }
    for (std::string_view k : kept) {
      const std::string text = before + std::string(k) + after;
      EXPECT_EQ(WithoutWideSpaces(text), text) << at;
      EXPECT_FALSE(HasWideSpace(text)) << at;
      EXPECT_EQ(WideSpaceSeams(text, 2, 100), std::optional<std::string>("")) << at;
    }
  }
}

// A squeezed pattern found in the text without its wide spaces is found in the text itself or in
// its seams, and nowhere else.
TEST(WideSpaceSeams, HoldWhatStraddlesTheLeftOutSpaces) {
  std::mt19937 rng(5);
  const std::vector<std::string> pieces = {
      "a", "b", "c", " ", "\n", "\xC2\xA0", "\xE3\x80\x80", "\xC3\xA9"};
  auto squeezed_find = [](std::string_view text, std::string_view pat) {
    std::vector<ByteSet> shape;
    for (char c : pat) shape.push_back(ByteSet().set(static_cast<unsigned char>(c)));
    return ShapeOccurs(text, shape, 0);
  };
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const int n = std::uniform_int_distribution<int>(0, 60)(rng);
    for (int i = 0; i < n; ++i) {
      text += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(rng)];
    }
    const std::string narrowed = WithoutWideSpaces(text);
    for (const std::string pat : {"ab", "abc", "cab", "acca", "bbb"}) {
      const auto seams = WideSpaceSeams(text, pat.size() - 1, 1 << 20);
      ASSERT_TRUE(seams);
      const bool want = squeezed_find(narrowed, pat);
      EXPECT_EQ(squeezed_find(text, pat) || squeezed_find(*seams, pat), want) << text << " " << pat;
      if (!want) EXPECT_FALSE(squeezed_find(*seams, pat)) << text << " " << pat;
    }
  }
  EXPECT_EQ(WideSpaceSeams("plain text", 3, 100), std::optional<std::string>(""));
  EXPECT_EQ(WideSpaceSeams("xyz ab\xC2\xA0"
                           "cd  efg",
                           2, 100),
            std::optional<std::string>("abcd"));
  EXPECT_EQ(WideSpaceSeams("a\xC2\xA0"
                           "b\xC2\xA0"
                           "c",
                           1, 100),
            std::optional<std::string>("abc"));
  EXPECT_EQ(WideSpaceSeams("ab\xC2\xA0"
                           "cdefgh\xC2\xA0"
                           "ij",
                           1, 100),
            std::optional<std::string>("bc\xFF"
                                       "hi"));
  EXPECT_FALSE(
      WideSpaceSeams("ab\xC2\xA0"
                     "cdefgh\xC2\xA0"
                     "ij",
                     1, 3));
}

// A pattern the text holds only with its Kelvin signs and long s written as letters is found in
// the stretches around those runes, and nothing the text does not hold so; plain and squeezed.
TEST(FoldedStretches, HoldWhatTheRunesFoldTo) {
  std::mt19937 rng(7);
  const std::vector<std::string> pieces = {
      "a", "k", "s", " ", "\n", "\xC2\xA0", "\xE2\x84\xAA", "\xC5\xBF", "\xC3\xA9"};
  auto folded = [](std::string_view text, bool squeeze) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
      const std::string_view rest = text.substr(i);
      if (rest.starts_with("\xE2\x84\xAA")) {
        out += 'k';
        i += 3;
      } else if (rest.starts_with("\xC5\xBF")) {
        out += 's';
        i += 2;
      } else {
        out += text[i++];
      }
    }
    return squeeze ? WithoutWideSpaces(out) : out;
  };
  auto find = [](std::string_view text, std::string_view pat, bool squeeze) {
    if (!squeeze) return text.find(pat) != std::string_view::npos;
    std::vector<ByteSet> shape;
    for (char c : pat) shape.push_back(ByteSet().set(static_cast<unsigned char>(c)));
    return ShapeOccurs(text, shape, 0);
  };
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const int n = std::uniform_int_distribution<int>(0, 40)(rng);
    for (int i = 0; i < n; ++i) {
      text += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(rng)];
    }
    for (bool squeeze : {false, true}) {
      for (const std::string pat : {"ks", "aka", "sak", "kk s", "ssks"}) {
        if (squeeze && pat.find(' ') != std::string::npos) continue;
        const auto around = FoldedStretches(text, pat.size() - 1, squeeze, 1 << 20);
        ASSERT_TRUE(around);
        const std::string as_is = squeeze ? WithoutWideSpaces(text) : text;
        const bool want = find(folded(text, squeeze), pat, squeeze);
        EXPECT_EQ(find(as_is, pat, squeeze) || find(*around, pat, squeeze), want)
            << text << " " << pat << " " << squeeze;
        if (!want) EXPECT_FALSE(find(*around, pat, squeeze)) << text << " " << pat;
      }
    }
  }
  EXPECT_EQ(FoldedStretches("plain text", 3, false, 100), std::optional<std::string>(""));
  EXPECT_EQ(FoldedStretches("xyz a\xE2\x84\xAA  b\xC2\xA0"
                            "cd",
                            2, true, 100),
            std::optional<std::string>("z ak  bc"));
  EXPECT_EQ(FoldedStretches("ab\xC5\xBF"
                            "cdefgh\xE2\x84\xAA"
                            "ij",
                            1, false, 100),
            std::optional<std::string>("bsc\xFF"
                                       "hki"));
  EXPECT_FALSE(
      FoldedStretches("ab\xC5\xBF"
                      "cdefgh\xC5\xBF"
                      "ij",
                      1, false, 3));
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
