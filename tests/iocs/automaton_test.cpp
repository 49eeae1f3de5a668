#include "iocs/automaton.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace rookhollow::iocs {
namespace {

using namespace std::string_literals;

struct Pat {
  std::string bytes;
  bool exact = false;
};
using Pats = std::vector<Pat>;

std::string Folded(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Every pattern searched on its own.
std::set<int> Naive(const Pats& pats, const std::string& text) {
  const std::string folded = Folded(text);
  std::set<int> out;
  for (size_t i = 0; i < pats.size(); ++i) {
    const bool in = pats[i].exact ? text.find(pats[i].bytes) != std::string::npos
                                  : folded.find(Folded(pats[i].bytes)) != std::string::npos;
    if (in) out.insert(static_cast<int>(i));
  }
  return out;
}

// A text of common source bytes, none of them letters the patterns below use in upper case.
std::string Filler(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  const std::string alphabet = "etaoinsrhl ;(){}.=,\n_0123456789";
  std::string s(n, ' ');
  for (char& c : s) c = alphabet[rng() % alphabet.size()];
  return s;
}

std::string With(std::string text, size_t at, const std::string& s) {
  text.replace(at, s.size(), s);
  return text;
}

class AutomatonScan : public ::testing::Test {
 protected:
  void TearDown() override { Automaton::LimitLevel(std::nullopt); }

  // The levels this CPU runs.
  static std::vector<Automaton::Level> Levels() {
    std::vector<Automaton::Level> out;
    for (auto l : {Automaton::Level::kScalar, Automaton::Level::kAVX512}) {
      if (Automaton::Supports(l)) out.push_back(l);
    }
    return out;
  }

  static Automaton Built(const Pats& pats) {
    Automaton a;
    for (const auto& p : pats) a.Add(p.bytes, p.exact);
    EXPECT_TRUE(a.Build(size_t{16} << 20));
    return a;
  }

  // Scans at every level: the ids the naive search finds, each once, empty patterns first.
  static void Check(const Pats& pats, const std::string& text, const std::string& what) {
    const Automaton a = Built(pats);
    const std::set<int> want = Naive(pats, text);
    for (auto level : Levels()) {
      Automaton::LimitLevel(level);
      const std::string where = what + " at level " + std::to_string(static_cast<int>(level));
      std::vector<int> got;
      a.Scan(text, [&](int id) {
        got.push_back(id);
        return true;
      });
      const std::set<int> unique(got.begin(), got.end());
      EXPECT_EQ(unique.size(), got.size()) << where;
      EXPECT_EQ(unique, want) << where;
      bool past_empty = false;
      for (int id : got) {
        const bool empty = pats[static_cast<size_t>(id)].bytes.empty();
        EXPECT_FALSE(empty && past_empty) << where << ": empty pattern after another";
        past_empty = past_empty || !empty;
      }
    }
  }
};

TEST_F(AutomatonScan, FindsWhatEachPatternSearchedAloneFinds) {
  const Pats words = {
      {"globalthis", false},   {"obal", false},    {"http", true},         {"HTTP", true},
      {"Hello", true},         {"hello", true},    {"abcab", false},       {"cabca", false},
      {"\xC4\xB0", true},      {"\xC5\xBF", true}, {"\xE2\x84\xAA", true}, {"x\0y"s, false},
      {"\x80\xFF\x81", false}, {"q", false},       {"Zz", false},
  };
  const std::string base = Filler(5000, 1);
  const struct {
    std::string what;
    Pats pats;
    std::string text;
  } cases[] = {
      {"nothing there", words, base},
      {"at the start", words, With(base, 0, "GlobalThis")},
      {"at the end", words, With(base, base.size() - 4, "http")},
      {"a short one at the last byte", words, With(base, base.size() - 1, "Q")},
      {"a short one inside", words, With(base, 1000, "Q")},
      {"a two-byte one at the end", words, With(base, base.size() - 2, "\xC4\xB0")},
      {"across the 32-byte seam", words, With(base, 30, "globalTHIS")},
      {"across the 64-byte seam", words, With(base, 62, "hTTp")},
      {"across the second 64-byte seam", words, With(base, 127, "zZ")},
      {"across the chunk seam", words, With(base, 2046, "GLOBALthis")},
      {"overlapping", words, With(base, 700, "abcabca")},
      {"one a suffix of another", words, With(base, 900, "globalthis")},
      {"suffix alone", words, With(base, 900, "xobal")},
      {"exact differs only in case", words, With(With(base, 100, "HTTP"), 300, "hello")},
      {"exact in neither case", words, With(With(base, 100, "hTtP"), 300, "HELLO")},
      {"NULs and high bytes", words, With(With(base, 1000, "X\0Y"s), 1200, "\x80\xFF\x81")},
      {"the runes", words, With(With(base, 64, "\xE2\x84\xAA"), 2047, "\xC5\xBF")},
      {"shorter than a block", words, "xx http \xC4\xB0 q"},
      {"one byte", words, "q"},
      {"empty text", words, ""},
      {"empty pattern", {{"", false}, {"http", true}, {"", true}}, With(base, 10, "http")},
      {"the same pattern twice",
       {{"dup", false}, {"dup", false}, {"DUP", true}},
       With(base, 500, "DUP")},
      {"only short patterns", {{"a", false}, {"\xC4\xB0", true}}, With(base, 4999, "A")},
      {"three bytes at the very end", {{"xyz", false}}, With(base, 4997, "XYZ")},
  };
  for (const auto& c : cases) Check(c.pats, c.text, c.what);
}

TEST_F(AutomatonScan, MatchesTheNaiveSearchOnRandomTexts) {
  // Few distinct bytes, so that windows, candidates and partial matches are frequent.
  const std::string alphabet = "abAB\0\x80 cC"s;
  std::mt19937 rng(7);
  auto random = [&](size_t n) {
    std::string s(n, ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    Pats pats;
    const size_t count = 1 + rng() % 12;
    for (size_t k = 0; k < count; ++k) pats.push_back({random(1 + rng() % 9), rng() % 2 == 0});
    std::string text = random(rng() % 3000);
    // Plant some of the patterns, some in the other case.
    for (const auto& p : pats) {
      if (rng() % 2 != 0 || text.size() < p.bytes.size()) continue;
      std::string planted = p.bytes;
      if (rng() % 3 == 0) {
        for (char& c : planted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      text = With(text, rng() % (text.size() - planted.size() + 1), planted);
    }
    Check(pats, text, "round " + std::to_string(round));
  }
}

TEST_F(AutomatonScan, StaysExactWhereCandidatesAreEverywhere) {
  // An exact pattern in the other case than the text keeps its window live at every position,
  // so that the scan hands the rest of the text to the table; what starts before that point and
  // ends after it is still found.
  const std::string dense(6000, 'a');
  const struct {
    std::string what;
    Pats pats;
    std::string text;
  } cases[] = {
      {"every position a candidate", {{"AAA", true}, {"aab", false}}, With(dense, 4000, "AB")},
      {"across the hand-over",
       {{"AAA", true}, {"eeee#~", false}},
       With(Filler(2048, 3) + dense, 2045, "eeee#~")},
      {"after the hand-over",
       {{"AAA", true}, {"qzq", false}, {"aab", true}},
       With(Filler(2048, 4) + dense, 5000, "aab") + "QZQ"},
  };
  for (const auto& c : cases) Check(c.pats, c.text, c.what);

  // More short patterns or windows than the vector search takes: the table alone.
  Pats shorts, many;
  for (char c = 'a'; c <= 'l'; ++c) shorts.push_back({std::string(1, c), false});
  for (int i = 0; i < 2100; ++i) many.push_back({"w" + std::to_string(i * 7919) + "x", false});
  Check(shorts, Filler(3000, 5) + "L", "many short patterns");
  Check(many, With(Filler(3000, 6), 1500, "W" + std::to_string(2099 * 7919) + "X"), "many windows");
}

TEST_F(AutomatonScan, StopsWhenToldTo) {
  const Pats pats = {
      {"", false}, {"one", false}, {"two", false}, {"six", false}, {"\xC4\xB0", true}};
  std::string text = Filler(4000, 8);
  text = With(With(With(With(text, 10, "one"), 1000, "two"), 3000, "six"), 3500, "\xC4\xB0");
  const Automaton a = Built(pats);
  for (auto level : Levels()) {
    Automaton::LimitLevel(level);
    for (size_t stop_after = 1; stop_after <= 5; ++stop_after) {
      std::vector<int> got;
      a.Scan(text, [&](int id) {
        got.push_back(id);
        return got.size() < stop_after;
      });
      EXPECT_EQ(got.size(), stop_after) << "level " << static_cast<int>(level);
      EXPECT_EQ(got.front(), 0);  // the empty pattern first
    }
  }
}

}  // namespace
}  // namespace rookhollow::iocs
