// rookhollow:allow-signatures (this file holds indicator text)
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/re.h"
#include "base/strings.h"
#include "iocs/automaton.h"
#include "iocs/iocs.h"

namespace rookhollow::iocs {
namespace {

using Json = base::json::Json;

IOCsPtr MustParse(std::string_view data) {
  auto r = Parse(data, "test");
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : nullptr;
}

bool Contains(std::string_view text, std::string_view s) {
  return text.find(s) != std::string_view::npos;
}

// What Scan must report, computed entry by entry the plain way.
TextHits Reference(const IOCs& x, std::string_view text) {
  TextHits h;
  auto each = [&](const std::vector<std::string>& list, std::vector<int>& out) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (Contains(text, list[i])) out.push_back(static_cast<int>(i));
    }
  };
  each(x.LiteralSignatures, h.literals);
  each(x.XorKeys, h.xor_keys);
  each(x.BlockchainRPCHosts, h.rpc_hosts);
  each(x.MaliciousIPs, h.ips);
  each(x.MaliciousHosts, h.hosts);
  each(x.C2URLPaths, h.url_paths);
  each(x.TelegramIndicators, h.telegram);
  const std::string lower = base::strings::ToLower(text);
  for (size_t i = 0; i < x.Wallets.size(); ++i) {
    if (Contains(lower, base::strings::ToLower(x.Wallets[i]))) {
      h.wallets.push_back(static_cast<int>(i));
    }
  }
  h.marker = x.Marker.Match(text);
  h.has_http = Contains(text, "http");
  return h;
}

void ExpectSameHits(const IOCs& x, std::string_view text, const std::string& label) {
  const TextHits got = x.Scan(text);
  const TextHits want = Reference(x, text);
  EXPECT_EQ(got.literals, want.literals) << label;
  EXPECT_EQ(got.xor_keys, want.xor_keys) << label;
  EXPECT_EQ(got.rpc_hosts, want.rpc_hosts) << label;
  EXPECT_EQ(got.wallets, want.wallets) << label;
  EXPECT_EQ(got.ips, want.ips) << label;
  EXPECT_EQ(got.hosts, want.hosts) << label;
  EXPECT_EQ(got.url_paths, want.url_paths) << label;
  EXPECT_EQ(got.telegram, want.telegram) << label;
  EXPECT_EQ(got.marker, want.marker) << label;
  EXPECT_EQ(got.has_http, want.has_http) << label;
  EXPECT_EQ(x.HasMarker(text), want.HasMarker()) << label;
}

// Texts built from pieces of the indicators, in changed case, cut, and mixed with invalid bytes,
// so that one-pass answers are compared with plain substring answers on near misses too.
std::vector<std::string> MixedTexts(const IOCs& x, unsigned seed, int count) {
  std::vector<std::string> pieces;
  for (const auto* list :
       {&x.LiteralSignatures, &x.XorKeys, &x.BlockchainRPCHosts, &x.Wallets, &x.MaliciousIPs,
        &x.MaliciousHosts, &x.C2URLPaths, &x.TelegramIndicators}) {
    pieces.insert(pieces.end(), list->begin(), list->end());
  }
  pieces.insert(pieces.end(),
                {"global['_V']='8-st12';", "global.i=\"A9-3727-2\"", "http", "\xff", "\xc3",
                 "\xC4\xB0", "\xC5\xBF", "\xE2\x84\xAA", " ", "\n", "var Klu='',QcU=794-783;"});
  std::mt19937 rng(seed);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  std::vector<std::string> out;
  for (int t = 0; t < count; ++t) {
    std::string text;
    const size_t n = 1 + pick(6);
    for (size_t i = 0; i < n; ++i) {
      std::string p = pieces[pick(pieces.size())];
      switch (pick(5)) {
        case 0:
          p = base::strings::ToUpper(p);
          break;
        case 1:
          if (p.size() > 2) p.erase(pick(p.size()), 1);
          break;
        case 2:
          if (p.size() > 2) p.insert(pick(p.size()), "\xff");
          break;
        default:
          break;
      }
      text += p;
    }
    out.push_back(std::move(text));
  }
  return out;
}

TEST(Scan, MatchesPlainSearchOnBuiltinIndicators) {
  auto x = MustParse(Bundled());
  ASSERT_TRUE(x);
  int i = 0;
  for (const auto& text : MixedTexts(*x, 7, 1500)) {
    ExpectSameHits(*x, text, "text " + std::to_string(i++));
  }
}

TEST(Scan, LongTextsLoseNothingAtTheirCuts) {
  // A long text is scanned in interleaved parts: indicators across a cut between two parts, at
  // the start and at the end are found as a plain search finds them.
  auto x = MustParse(Bundled());
  ASSERT_TRUE(x);
  std::vector<std::string> pieces = {"global['_V']='8-st12';"};
  for (const auto* list :
       {&x->LiteralSignatures, &x->XorKeys, &x->BlockchainRPCHosts, &x->Wallets, &x->MaliciousIPs,
        &x->MaliciousHosts, &x->C2URLPaths, &x->TelegramIndicators}) {
    if (!list->empty()) pieces.push_back(list->back());
  }
  // Texts cut in two, four and eight parts: every cut is a multiple of an eighth.
  for (size_t size : {size_t{320}, size_t{640}, size_t{1280}, size_t{20000}}) {
    for (const auto& piece : pieces) {
      std::vector<size_t> at = {0, size - piece.size()};
      for (size_t cut = size / 8; cut < size; cut += size / 8) {
        for (size_t before : {piece.size(), piece.size() - 1, piece.size() / 2, size_t{1}}) {
          if (before <= cut && cut - before + piece.size() <= size) at.push_back(cut - before);
        }
        if (cut + piece.size() <= size) at.push_back(cut);
      }
      for (size_t pos : at) {
        std::string text(size, '.');
        text.replace(pos, piece.size(), piece);
        ExpectSameHits(*x, text,
                       piece + " at " + std::to_string(pos) + " of " + std::to_string(size));
      }
    }
  }
}

// Long texts take the vector search where the CPU has it: the built-in indicators (and texts
// mixed from their pieces) planted at both ends, across the 64-byte blocks and the chunks the
// search takes at a time, and where near misses crowd, give the plain answers at every level.
TEST(Scan, LongTextsGiveThePlainAnswersAtEveryLevel) {
  auto x = MustParse(Bundled());
  ASSERT_TRUE(x);
  std::vector<std::string> pieces = {"global['_V']='8-st12';", "( 'rmcej%otb%' ,\t12 )",
                                     "global [ \"!\" ] = '8-270-2'", "\xC4\xB0", "\xE2\x84\xAA"};
  for (const auto* list :
       {&x->LiteralSignatures, &x->XorKeys, &x->BlockchainRPCHosts, &x->Wallets, &x->MaliciousIPs,
        &x->MaliciousHosts, &x->C2URLPaths, &x->TelegramIndicators}) {
    pieces.insert(pieces.end(), list->begin(), list->end());
  }
  std::mt19937 rng(60);
  const std::string filler = "var x = (a, b) => { return a + b; };\n";
  auto base = [&](size_t n, bool crowded) {
    std::string s;
    while (s.size() < n) s += crowded ? pieces[rng() % pieces.size()].substr(0, 3) : filler;
    return s.substr(0, n);
  };
  std::vector<std::string> texts;
  for (size_t n : {size_t{256}, size_t{300}, size_t{2049}, size_t{4200}}) {
    for (const auto& piece : pieces) {
      if (piece.size() > n) continue;
      for (size_t at : {size_t{0}, size_t{63}, size_t{64} - piece.size() / 2, size_t{2047},
                        size_t{2048} - piece.size() / 2, n - piece.size()}) {
        if (at + piece.size() > n) continue;
        texts.push_back(base(n, at % 2 == 1).replace(at, piece.size(), piece));
      }
    }
  }
  for (const auto& mixed : MixedTexts(*x, 60, 200)) {
    texts.push_back(base(rng() % 3000, rng() % 2 == 0) + mixed + base(rng() % 300, false));
  }
  for (auto level : {Automaton::Level::kScalar, Automaton::Level::kAVX512}) {
    if (!Automaton::Supports(level)) continue;
    Automaton::LimitLevel(level);
    for (size_t i = 0; i < texts.size(); ++i) {
      ExpectSameHits(
          *x, texts[i],
          "text " + std::to_string(i) + " at level " + std::to_string(static_cast<int>(level)));
    }
  }
  Automaton::LimitLevel(std::nullopt);
}

TEST(Scan, ReportsEntriesInFileOrder) {
  Json doc = {{"version", "1"},
              {"literal_signatures", {"beta", "alpha", "alp"}},
              {"xor_keys", {"KEY-B", "KEY-A"}},
              {"marker_regexes", {"mark\\d"}},
              {"config_files", {"c"}},
              {"wallets", {"TWallet", "0xAbC"}},
              {"blockchain_rpc_hosts", {"rpc.example.invalid"}},
              {"malicious_ips", {"192.0.2.1"}},
              {"malicious_hosts", {"c2.example.invalid/p"}},
              {"c2_url_paths", {"/x", "/y/"}},
              {"telegram_indicators", {"123:AB"}}};
  auto x = MustParse(doc.dump());
  ASSERT_TRUE(x);
  const std::string text =
      "alpha beta KEY-A twallet 0XABC rpc.example.invalid 192.0.2.10 c2.example.invalid/p "
      "/x-y /y/z 123:AB MARK5";
  const TextHits h = x->Scan(text);
  EXPECT_EQ(h.literals, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(h.xor_keys, std::vector<int>{1});
  EXPECT_EQ(h.wallets, (std::vector<int>{0, 1}));
  EXPECT_EQ(h.rpc_hosts, std::vector<int>{0});
  EXPECT_EQ(h.ips, std::vector<int>{0});
  EXPECT_EQ(h.hosts, std::vector<int>{0});
  EXPECT_EQ(h.url_paths, (std::vector<int>{0, 1}));  // substrings; the whole-path test is later
  EXPECT_EQ(h.telegram, std::vector<int>{0});
  EXPECT_TRUE(h.marker);
  EXPECT_FALSE(h.has_http);
  EXPECT_TRUE(h.Any());
  EXPECT_TRUE(h.HasMarker());

  const TextHits none = x->Scan("nothing to see over http here");
  EXPECT_FALSE(none.Any());
  EXPECT_TRUE(none.has_http);
  ExpectSameHits(*x, text, "ordered");
}

// Lower-casing and RE2's case folding differ on two runes; wallets follow lower-casing.
TEST(Scan, WalletCaseFollowsLowerCasing) {
  Json doc = {{"version", "1"},
              {"literal_signatures", {"x-sig"}},
              {"marker_regexes", {"x-marker"}},
              {"config_files", {"c"}},
              {"wallets", {"Tis", "Tks"}}};
  auto x = MustParse(doc.dump());
  ASSERT_TRUE(x);
  EXPECT_EQ(x->Scan("T\xC4\xB0S").wallets, std::vector<int>{0});  // "TİS" lower-cases to "tis"
  EXPECT_EQ(x->Scan("TI\xC5\xBF").wallets, std::vector<int>{});   // "ſ" does not lower-case to s
  EXPECT_EQ(x->Scan("T\xE2\x84\xAAS").wallets, std::vector<int>{1});  // Kelvin sign is "k"
  EXPECT_EQ(x->Scan("tKs").wallets, std::vector<int>{1});
  for (const char* t : {"T\xC4\xB0S", "TI\xC5\xBF", "T\xE2\x84\xAAS", "tKs"}) {
    ExpectSameHits(*x, t, t);
  }
}

// The runes that lower-case to ASCII letters (U+0130 to "i", U+212A to "k") make wallets match
// as in the lower-cased text, wherever they stand: inside a wallet, beside one, far from one, at
// the text's ends, many of them, and around cuts of long texts; literals keep their exact case.
TEST(Scan, WalletsAroundFoldingRunesAsLowerCasing) {
  auto x = MustParse(Bundled());
  ASSERT_TRUE(x);
  const std::string dotted = "\xC4\xB0", kelvin = "\xE2\x84\xAA";
  auto with = [](std::string s, char from, const std::string& to) {
    const size_t at = s.find(from);
    if (at != std::string::npos) s.replace(at, 1, to);
    return s;
  };
  // Wallets with an "i" or a "k" written as the rune, upper-cased, lower-cased.
  std::vector<std::string> wallets;
  for (const auto& w : x->Wallets) {
    wallets.push_back(w);
    wallets.push_back(base::strings::ToUpper(w));
    wallets.push_back(base::strings::AsciiLower(w));
    for (char c : {'i', 'I'}) wallets.push_back(with(w, c, dotted));
    for (char c : {'k', 'K'}) wallets.push_back(with(w, c, kelvin));
    wallets.push_back(with(with(base::strings::ToUpper(w), 'I', dotted), 'K', kelvin));
  }
  const std::string& literal = x->LiteralSignatures.front();
  const std::vector<std::string> around = {"",     dotted,     kelvin,      dotted + kelvin + "x",
                                           "\xC4", "\xE2\x84", dotted + " "};
  int n = 0;
  for (const auto& w : wallets) {
    for (const auto& a : around) {
      for (const std::string& text :
           {a + w, w + a, a + w + a, w.substr(0, w.size() / 2) + a + w.substr(w.size() / 2),
            std::string(300, 'q') + a + std::string(300, 'q') + w,
            w + std::string(5000, ' ') + dotted, dotted + base::strings::ToUpper(literal) + w,
            kelvin + literal + a + w.substr(1)}) {
        ExpectSameHits(*x, text, "text " + std::to_string(n++));
      }
    }
  }
  // Across the parts of a long text, with many runes spread out.
  std::string big;
  for (int i = 0; big.size() < (1 << 20); ++i) {
    big += i % 7 == 0 ? dotted : (i % 11 == 0 ? kelvin : "var a=b;");
    if (i % 4001 == 0) big += wallets[static_cast<size_t>(i / 4001) % wallets.size()];
  }
  ExpectSameHits(*x, big, "big");
  EXPECT_FALSE(x->Scan(big).wallets.empty());
  // A wallet found by ASCII folding stays found when a rune stands far away.
  const std::string far = x->Wallets.front() + std::string(10000, 'z') + dotted;
  EXPECT_EQ(x->Scan(far).wallets, std::vector<int>{0});
}

// An indicator decoded from invalid UTF-8 holds U+FFFD; it matches only that rune, never the
// invalid byte it stood for.
TEST(Scan, IndicatorHoldingReplacementRune) {
  const std::string data =
      "{\"version\":\"1\",\"literal_signatures\":[\"ab\xff\",\"plain\"],"
      "\"xor_keys\":[\"k\xfe\"],\"marker_regexes\":[\"m1\"],\"config_files\":[\"c\"],"
      "\"malicious_hosts\":[\"h\xff.invalid\"]}";
  auto x = MustParse(data);
  ASSERT_TRUE(x);
  ASSERT_EQ(x->LiteralSignatures[0], "ab\xEF\xBF\xBD");
  EXPECT_TRUE(x->Scan("xx ab\xff yy").literals.empty());
  EXPECT_EQ(x->Scan("xx ab\xEF\xBF\xBD yy").literals, std::vector<int>{0});
  EXPECT_EQ(x->Scan("ab\xEF\xBF\xBD plain").literals, (std::vector<int>{0, 1}));
  EXPECT_FALSE(x->HasMarker("k\xfe"));
  EXPECT_TRUE(x->HasMarker("k\xEF\xBF\xBD"));
  EXPECT_EQ(x->Scan("h\xEF\xBF\xBD.invalid").hosts, std::vector<int>{0});
  for (const char* t : {"ab\xff", "ab\xEF\xBF\xBD plain", "k\xfe", "h\xff.invalid"}) {
    ExpectSameHits(*x, t, t);
  }
}

// An invalid byte inside a payload must not hide a marker whose class spans it.
TEST(Scan, InvalidByteDoesNotHideMarker) {
  Json doc = {{"version", "1"},
              {"literal_signatures", {"x-sig"}},
              {"marker_regexes", {"evil[^;]{0,5}end"}},
              {"config_files", {"c"}}};
  auto x = MustParse(doc.dump());
  ASSERT_TRUE(x);
  EXPECT_TRUE(x->Scan("evil\xff\xfe end").marker);
  EXPECT_TRUE(
      x->HasMarker("evil\xff"
                   "end"));
}

// Markers run only when their required substrings occur; that shortcut must never lose a match,
// including runes that fold to ASCII letters and non-ASCII literals.
TEST(Scan, MarkerPrefilterLosesNothing) {
  Json doc = {{"version", "1"},
              {"literal_signatures", {"x-sig"}},
              {"marker_regexes", {"kitten\\d+", "sunrise-[a-z]{2}", "caf\u00e9x", "plain"}},
              {"config_files", {"c"}}};
  auto x = MustParse(doc.dump());
  ASSERT_TRUE(x);
  const std::pair<const char*, bool> cases[] = {
      {"KITTEN42", true},          {"\xE2\x84\xAAitten7", true},  // Kelvin sign folds with k
      {"\xC5\xBFunrise-ab", true},                                // long s folds with s
      {"SUNRISE-XY", true},        {"CAF\xC3\x89X", true},        // non-ASCII literal in other case
      {"kitten", false},           {"sunrise-a", false},         {"PLAIN", true},
      {"pla\xffin", false},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(x->Scan(text).marker, want) << text;
    EXPECT_EQ(x->HasMarker(text), want) << text;
    ExpectSameHits(*x, text, text);
  }
}

// Markers whose literals only occur once whitespace is left out run only where the text holds
// them so; spaced, cut, upper-cased and near-miss texts get the answer of the whole alternation.
TEST(Scan, SqueezedMarkerLiteralsLoseNothing) {
  auto x = MustParse(Bundled());
  ASSERT_TRUE(x);
  // "~" stands where the markers allow whitespace (and some require it).
  const std::vector<std::string> samples = {
      "var~Klu~=~''~,~QcU~=~794-783~;~function~Abc~(~x~)~{~var~y~=~1234567~;",
      "=~a~*~(~b~+~12~)~+~(~c~%~34~)~;~var~d~=~e~*~(~f~+~5~)~+~(~g~%~6~)",
      "globalThis~.~i~=~\"A12-",
      "function~MDy~(~f~)~{~var~r~=~12",
      "global[~'r'~]~=~require~;~if~(~typeof~module~===~'object'~)~global[~'m'~]~=~module",
  };
  int i = 0;
  for (const auto& sample : samples) {
    for (const char* gap : {"", " ", "\n\t", "\r\n\f   "}) {
      std::string text;
      for (char c : sample) c == '~' ? text += gap : text += c;
      const std::string label = "sample " + std::to_string(i) + " gap " + std::to_string(gap[0]);
      if (gap[0] != '\0') {
        EXPECT_TRUE(x->Scan(text).marker) << label;  // some need a space
      }
      ExpectSameHits(*x, text, label);
      ExpectSameHits(*x, base::strings::ToUpper(text), label + " upper");
      for (size_t cut = 0; cut < text.size(); cut += 3) {
        ExpectSameHits(*x, text.substr(0, cut) + text.substr(cut + 1), label + " cut");
      }
      // Across the cuts of a long text, with whitespace around.
      for (size_t at : {size_t{4990}, size_t{9995}, size_t{15000} - text.size() / 2}) {
        std::string big(20000, ' ');
        big.replace(at, text.size(), text);
        ExpectSameHits(*x, big, label + " at " + std::to_string(at));
      }
    }
    ++i;
  }
}

// A Kelvin sign or a long s folds with "k" or "s": standing for one in a marker's text (in an
// atom, a squeezed literal or a shape), or only elsewhere in the text, it gets the answer of the
// whole alternation.
TEST(Scan, MarkersThroughFoldingRunes) {
  // Markers whose squeezed literal ("vq=ksj(") and shape ("jq", a letter, "=", digits, ";zx")
  // decide before the expressions run.
  Json doc = {{"version", "1"},
              {"literal_signatures", {"x-sig"}},
              {"marker_regexes", {"vq\\s*=\\s*ksj\\s*\\(", "jq[a-z]\\s*=\\s*\\d+\\s*;\\s*zx"}},
              {"config_files", {"c"}}};
  auto own = MustParse(doc.dump());
  ASSERT_TRUE(own);
  const std::string pad(5000, ' ');
  const std::pair<std::string, bool> cases[] = {
      {"vq = \xE2\x84\xAAsj (", true},
      {"vq = k\xC5\xBFj (", true},
      {"VQ=KSJ(", true},
      {"vq = \xE2\x84\xAAs (", false},
      {"jq\xC5\xBF = 12 ; zx", true},
      {"jq\xE2\x84\xAA=1;zx", true},
      {"jq\xC5\xBF = ; zx", false},
      {"jqs = 1 \xC2\xA0; zx", true},
  };
  for (const auto& [text, want] : cases) {
    for (const std::string& t : {text, pad + text + pad + pad, "\xC5\xBF" + pad + text}) {
      EXPECT_EQ(own->Scan(t).marker, want) << text;
      ExpectSameHits(*own, t, text);
    }
  }

  auto x = MustParse(Bundled());
  ASSERT_TRUE(x);
  const std::string samples[] = {
      "var Klu = '', QcU = 794-783; function Abc(x) { var y = 1234567;",
      "globalThis . i = \"A12-",
      "atob ( process . env . AUTH_API_KEY )",
      "node ./public/fonts/fa-solid-900.woff2",
      "my-app.vercel.app/settings/mac?flag=7",
      "=s*(k+12)+(s%34);var d=k*(s+5)+(k%6)",
  };
  const std::string kelvin = "\xE2\x84\xAA", long_s = "\xC5\xBF";
  for (const auto& sample : samples) {
    std::vector<std::string> texts;
    for (size_t i = 0; i < sample.size(); ++i) {
      const char c = static_cast<char>(sample[i] | 0x20);
      if (c != 'k' && c != 's') continue;
      std::string t = sample;
      t.replace(i, 1, c == 'k' ? kelvin : long_s);
      texts.push_back(t);
    }
    std::string all;
    for (char c : sample) {
      const char l = static_cast<char>(c | 0x20);
      all += l == 'k' ? kelvin : l == 's' ? long_s : std::string(1, c);
    }
    texts.push_back(all);
    texts.push_back(kelvin + " " + sample + " " + long_s);
    const std::string cut = sample.substr(0, sample.size() - 2);
    texts.push_back(long_s + " " + cut + " " + kelvin);
    for (const auto& t : texts) {
      // And spaced wide, and long.
      std::string wide;
      for (char c : t) c == ' ' ? wide += "\xC2\xA0\t\xE3\x80\x80" : wide += c;
      for (const std::string& u : {t, wide, std::string(5000, ' ') + t + std::string(20000, ' ')}) {
        ExpectSameHits(*x, u, u.substr(0, 5100));
      }
    }
  }
}

// The arithmetic marker runs only where its shapes occur; the loader still matches with any
// script white space between its tokens, in any letter case, and beside other markers' text.
TEST(Scan, ArithmeticMarkerShapesLoseNothing) {
  auto x = MustParse(Bundled());
  ASSERT_TRUE(x);
  const std::string sample = "=~a~*~(~b~+~12~)~+~(~c~%~34~)~;~var~d~=~e~*~(~f~+~5~)~+~(~g~%~6~)";
  const char* gaps[] = {" ",
                        "\t",
                        "\n",
                        "\xC2\xA0",          // U+00A0
                        "\xEF\xBB\xBF",      // U+FEFF
                        "\xE2\x80\xA8",      // U+2028
                        "\xE3\x80\x80",      // U+3000
                        " \xE2\x80\x89\t"};  // U+2009
  for (const char* gap : gaps) {
    std::string text;
    for (char c : sample) c == '~' ? text += gap : text += c;
    // One gap alone, deep in blanks, in a long text.
    std::string lone;
    int tokens = 0;
    for (char c : sample) {
      if (c != '~') {
        lone += c;
      } else {
        lone += ++tokens == 9 ? std::string(3000, ' ') + gap + std::string(3000, '\n') : " ";
      }
    }
    for (const std::string& t : {text, base::strings::ToUpper(text), "x" + text + "y",
                                 std::string(70000, 'a') + ";" + text,
                                 std::string(70000, 'a') + ";" + lone + std::string(9000, 'z')}) {
      EXPECT_TRUE(x->Scan(t).marker) << t.substr(0, 80);
      EXPECT_TRUE(x->HasMarker(t));
      ExpectSameHits(*x, t, std::string("gap ") + gap);
    }
  }
}

// An indicator file too large for the automaton's table is answered entry by entry.
TEST(Scan, HugeIndicatorListsGiveTheSameAnswers) {
  std::mt19937 rng(11);
  auto rune = [&] {
    std::string out;
    base::strings::AppendRune(
        out, static_cast<char32_t>(std::uniform_int_distribution<int>(0x21, 0x7FF)(rng)));
    return out;
  };
  Json lits = Json::array();
  for (int i = 0; i < 4000; ++i) {
    std::string s;
    for (int j = 0; j < 14; ++j) s += rune();
    lits.push_back(s);
  }
  Json doc = {
      {"version", "1"},        {"literal_signatures", lits}, {"marker_regexes", {"mark[0-9]"}},
      {"config_files", {"c"}}, {"wallets", {"TWal"}},        {"malicious_hosts", {"c2.invalid"}}};
  auto x = MustParse(doc.dump());
  ASSERT_TRUE(x);
  const std::string some = lits[1234].get<std::string>();
  const std::vector<std::string> texts = {
      "x " + some + " twal mark5 c2.invalid http",
      some.substr(0, some.size() - 1),
      "nothing",
      lits[0].get<std::string>() + lits[3999].get<std::string>(),
  };
  for (const auto& t : texts) ExpectSameHits(*x, t, t.substr(0, 20));
  EXPECT_EQ(x->Scan(texts[0]).literals, std::vector<int>{1234});
  EXPECT_TRUE(x->Scan(texts[0]).marker);
}

TEST(Scan, LargeDocumentAndText) {
  // Thousands of entries and a multi-megabyte text: one pass, same answers.
  Json doc = {{"version", "1"}, {"marker_regexes", {"m[0-9]{3}x"}}, {"config_files", {"c"}}};
  Json lits = Json::array();
  for (int i = 0; i < 5000; ++i) lits.push_back(fmt::format("lit-{}-{}", i, i * 7919 % 10007));
  doc["literal_signatures"] = lits;
  auto x = MustParse(doc.dump());
  ASSERT_TRUE(x);
  std::string text;
  std::mt19937 rng(3);
  while (text.size() < (4u << 20)) {
    text += static_cast<char>(std::uniform_int_distribution<int>(32, 126)(rng));
  }
  text += " lit-4999-";
  text += std::to_string(4999 * 7919 % 10007);
  text += " m123x";
  const TextHits h = x->Scan(text);
  EXPECT_EQ(h.literals, std::vector<int>{4999});
  EXPECT_TRUE(h.marker);
}

}  // namespace
}  // namespace rookhollow::iocs
