#include "iocs/automaton.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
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

// The ids a full scan reports, in the order reported.
std::vector<int> Reported(const Automaton& a, const std::string& text) {
  std::vector<int> got;
  a.Scan(text, [&](int id) {
    got.push_back(id);
    return true;
  });
  return got;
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
      const std::vector<int> got = Reported(a, text);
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

// Patterns that share their window are each compared at every candidate of it: where they
// crowd one window, the scan hands the rest of the text to the table as it does where
// candidates crowd, with the same answer.
TEST_F(AutomatonScan, HandsOverWherePatternsCrowdOneWindow) {
  Pats pats;
  for (int i = 0; i < 1700; ++i) pats.push_back({fmt::format("~~~eeee{:04}", i), false});
  std::string text;
  while (text.size() < (size_t{64} << 10)) text += "~~~eeeexxxxxxxxxx";
  text += "~~~EEEE1234";
  Check(pats, text, "1,700 patterns behind one window");
  if (!Automaton::Supports(Automaton::Level::kAVX512)) return;
  const Automaton a = Built(pats);
  Automaton::LimitLevel(Automaton::Level::kAVX512);
  const uint64_t before = Automaton::HandOvers();
  EXPECT_EQ(Reported(a, text), std::vector<int>{1234});
  EXPECT_GT(Automaton::HandOvers(), before);
}

// Short patterns tried at every candidate are cheap: they do not count toward the hand-over, so
// a text with many candidates of one window stays in the vector search.
TEST_F(AutomatonScan, ShortPatternsTriedAtCandidatesDoNotHandOver) {
  Pats pats = {{"ABC", true}};  // never confirmed in the lower-case text, a candidate each time
  for (char c = '1'; c <= '8'; ++c) pats.push_back({std::string("#") + c, false});
  std::string text;
  while (text.size() < (size_t{64} << 10)) text += "abc" + std::string(17, 'x');
  Check(pats, text, "a window at every twentieth byte and eight absent short patterns");
  if (!Automaton::Supports(Automaton::Level::kAVX512)) return;
  const Automaton a = Built(pats);
  Automaton::LimitLevel(Automaton::Level::kAVX512);
  const uint64_t before = Automaton::HandOvers();
  EXPECT_TRUE(Reported(a, text).empty());
  EXPECT_EQ(Automaton::HandOvers(), before);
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

// Bytes at the edges of ASCII folding ('@' '[' '`' '{' beside the letters, and the same with the
// high bit set), NUL, high bytes and white space.
const std::string kEdges = "aAzZbB@[`{\0\x80\xC1\xDA\xE1\xFA\xFF \t\n\v\f\r"s;

std::string Random(std::mt19937& rng, const std::string& alphabet, size_t n) {
  std::string s(n, ' ');
  for (char& c : s) c = alphabet[rng() % alphabet.size()];
  return s;
}

// The pattern written with its letters in random case (exact ones as they are).
std::string Written(std::mt19937& rng, const Pat& p) {
  std::string s = p.bytes;
  if (p.exact) return s;
  for (char& c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u) != 0 && rng() % 2 == 0) c = static_cast<char>(u ^ 0x20);
  }
  return s;
}

// Scans at every level and with a scan stopped after each report: what the naive search finds.
void Compare(const Automaton& a, const Pats& pats, const std::string& text,
             const std::string& what) {
  const std::set<int> want = Naive(pats, text);
  for (auto level : {Automaton::Level::kScalar, Automaton::Level::kAVX512}) {
    if (!Automaton::Supports(level)) continue;
    Automaton::LimitLevel(level);
    const std::string where = what + " (" + std::to_string(text.size()) + " bytes) at level " +
                              std::to_string(static_cast<int>(level));
    const std::vector<int> got = Reported(a, text);
    const std::set<int> unique(got.begin(), got.end());
    ASSERT_EQ(unique.size(), got.size()) << where;
    ASSERT_EQ(unique, want) << where;
    if (want.size() < 2) continue;
    size_t calls = 0;
    a.Scan(text, [&](int id) {
      EXPECT_TRUE(want.count(id)) << where;
      return ++calls < want.size() / 2;
    });
    ASSERT_EQ(calls, want.size() / 2) << where;
  }
}

class AutomatonAgainstNaive : public ::testing::Test {
 protected:
  void TearDown() override { Automaton::LimitLevel(std::nullopt); }
};

// Every length of text up to past the vector search's threshold, each pattern planted at both
// ends and across the 16-, 32- and 64-byte seams; then long texts with patterns across the
// seams of the chunks the search takes at a time.
TEST_F(AutomatonAgainstNaive, AtEveryLengthAndSeam) {
  const struct {
    std::string what;
    Pats pats;
  } sets[] = {
      {"mixed",
       {{"a", false},
        {"@[", false},
        {"\xE1\xC1", true},
        {"Zz{", false},
        {"`aZ\x80", true},
        {"bbbb", false},
        {"bbb", false},
        {"\0\0\xFF"s, false},
        {"aBaBaBaBaBaBaBaBaBaB", false},
        {"zab", true},
        {"zab", false},
        {"ZAB", true}}},
      {"windows only",
       {{"\x80\x80\x80z", false}, {"Zzz", true}, {"abz", false}, {"ab\0z"s, false}}},
      {"long patterns",
       {{std::string(70, 'a') + "@", false}, {"b" + std::string(130, 'Z'), false}}},
  };
  std::mt19937 rng(60);
  const std::string filler = "cdefghijkl;.=(){} \n0123";
  for (const auto& set : sets) {
    Automaton a;
    for (const auto& p : set.pats) a.Add(p.bytes, p.exact);
    ASSERT_TRUE(a.Build(size_t{16} << 20));
    auto plant_all = [&](size_t n, const std::vector<size_t>& offsets) {
      const std::string base = Random(rng, filler, n);
      Compare(a, set.pats, base, set.what + ": none");
      for (size_t k = 0; k < set.pats.size(); ++k) {
        const std::string w = Written(rng, set.pats[k]);
        if (w.size() > n) continue;
        for (size_t o : offsets) {
          for (size_t at : {o, o >= w.size() / 2 ? o - w.size() / 2 : o}) {
            if (at + w.size() > n) continue;
            Compare(a, set.pats, With(base, at, w),
                    set.what + ": pattern " + std::to_string(k) + " at " + std::to_string(at));
          }
        }
        Compare(a, set.pats, With(base, n - w.size(), w),
                set.what + ": pattern " + std::to_string(k) + " at the end");
        // The pattern less its last byte at the end: not there.
        Compare(a, set.pats, With(base, n - w.size() + 1, w.substr(0, w.size() - 1)),
                set.what + ": pattern " + std::to_string(k) + " cut by the end");
      }
    };
    for (size_t n = 0; n <= 300; ++n) {
      plant_all(n, n < 240 ? std::vector<size_t>{n / 2} : std::vector<size_t>{1, 32, 64, 128, 256});
    }
    for (size_t n : {2047, 2048, 2049, 2050, 2113, 2114, 4095, 4096, 4097, 6200, 9000}) {
      std::vector<size_t> offsets = {0, 1, n / 2};
      for (size_t seam = 2048; seam < n + 64; seam += 2048) {
        for (size_t d = 0; d < 4; ++d) offsets.push_back(seam + d);
      }
      plant_all(n, offsets);
    }
  }
}

// Random pattern sets over few bytes, with duplicates, patterns inside others and patterns that
// share windows, against texts of every size that plant them, alone and crowded.
TEST_F(AutomatonAgainstNaive, OnRandomPatternSets) {
  std::mt19937 rng(6060);
  for (int round = 0; round < 400; ++round) {
    const std::string alphabet = round % 2 == 0 ? kEdges : "aAbB\0 "s;
    Pats pats;
    const size_t count = 1 + rng() % (round % 5 == 0 ? 60 : 12);
    for (size_t k = 0; k < count; ++k) {
      const bool exact = rng() % 3 == 0;
      const size_t kind = rng() % 6;
      if (kind == 0 && !pats.empty()) {  // a duplicate, maybe the other kind
        pats.push_back({pats[rng() % pats.size()].bytes, exact});
      } else if (kind == 1 && !pats.empty()) {  // inside another
        const std::string& of = pats[rng() % pats.size()].bytes;
        const size_t from = rng() % of.size();
        pats.push_back({of.substr(from, 1 + rng() % (of.size() - from)), exact});
      } else if (kind == 2 && !pats.empty()) {  // another's bytes with more around them
        pats.push_back({Random(rng, alphabet, rng() % 3) + pats[rng() % pats.size()].bytes +
                            Random(rng, alphabet, rng() % 3),
                        exact});
      } else {
        pats.push_back({Random(rng, alphabet, 1 + rng() % (kind == 3 ? 2 : 14)), exact});
      }
    }
    Automaton a;
    for (const auto& p : pats) a.Add(p.bytes, p.exact);
    ASSERT_TRUE(a.Build(size_t{16} << 20));
    for (int t = 0; t < 6; ++t) {
      const size_t n = t == 0 ? rng() % 300 : t < 4 ? 200 + rng() % 5000 : 2048 * (1 + rng() % 4);
      std::string text = Random(rng, round % 3 == 0 ? alphabet : "etaoin ;(){}\n"s, n);
      const size_t plants = rng() % (t == 5 ? 400 : 4);
      for (size_t k = 0; k < plants && !pats.empty(); ++k) {
        const std::string w = Written(rng, pats[rng() % pats.size()]);
        if (w.size() > text.size()) continue;
        const size_t at =
            rng() % 4 == 0 ? text.size() - w.size() : rng() % (text.size() - w.size() + 1);
        text = With(text, at, w);
      }
      Compare(a, pats, text, "round " + std::to_string(round) + " text " + std::to_string(t));
    }
  }
}

// Where candidates crowd, the rest of the text runs the table: what straddles that point, at
// every distance from it, and what lies before it is found once, after it too.
TEST_F(AutomatonAgainstNaive, AcrossTheHandOverToTheTable) {
  const Pats pats = {{"AAA", true}, {"q~!#", false}, {"#x", false}, {"zzzzzzzzzq", false}};
  Automaton a;
  for (const auto& p : pats) a.Add(p.bytes, p.exact);
  ASSERT_TRUE(a.Build(size_t{16} << 20));
  for (size_t chunk : {0, 1, 2}) {
    const std::string before = Filler(2048 * chunk, 11);
    for (size_t d = 0; d < 12; ++d) {
      for (const std::string& w : {"q~!#"s, "#X"s, "ZZZZZZZZZQ"s}) {
        if (before.size() + d < w.size()) continue;
        std::string text = before + std::string(3000, 'a');
        text = With(text, before.size() + d - w.size(), w);
        Compare(a, pats, text, "chunk " + std::to_string(chunk) + " d " + std::to_string(d));
        Compare(a, pats, With(text, 100, "q~!#"), "found before, chunk " + std::to_string(chunk));
      }
    }
  }
}

// The workers share one matcher: scans from several threads at once find what one finds.
TEST_F(AutomatonAgainstNaive, FromManyThreadsAtOnce) {
  std::mt19937 rng(606);
  Pats pats;
  for (int k = 0; k < 40; ++k) pats.push_back({Random(rng, kEdges, 1 + rng() % 8), k % 3 == 0});
  pats.push_back({"a", false});
  Automaton a;
  for (const auto& p : pats) a.Add(p.bytes, p.exact);
  ASSERT_TRUE(a.Build(size_t{16} << 20));
  std::vector<std::string> texts;
  std::vector<std::set<int>> want;
  for (int t = 0; t < 24; ++t) {
    std::string text = Random(rng, "xyz;. \n"s, 256 + rng() % 9000);
    for (int k = 0; k < t; ++k) {
      const std::string w = Written(rng, pats[rng() % pats.size()]);
      text = With(text, rng() % (text.size() - w.size()), w);
    }
    want.push_back(Naive(pats, text));
    texts.push_back(std::move(text));
  }
  std::vector<std::thread> workers;
  std::atomic<int> wrong{0};
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      for (int round = 0; round < 20; ++round) {
        for (size_t t = 0; t < texts.size(); ++t) {
          const size_t i = (t + static_cast<size_t>(w)) % texts.size();
          const std::vector<int> got = Reported(a, texts[i]);
          if (std::set<int>(got.begin(), got.end()) != want[i]) ++wrong;
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace rookhollow::iocs
