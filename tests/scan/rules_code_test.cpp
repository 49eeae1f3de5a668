// Code hidden from a reader: off-screen padding, obfuscation and invisible characters.

#include "scan/rules_code.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/quote.h"
#include "fixture.h"
#include "scan/invisible.h"

namespace rookhollow::scan::testing {
namespace {

using findings::Severity;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string Spaces(size_t n) { return std::string(n, ' '); }
// Takes a string, not a char, because one invisible character is 3 or 4 bytes of UTF-8 and has to
// be repeated whole.
std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

constexpr std::string_view kZW = "\u200b";        // zero-width space, 3 bytes
constexpr std::string_view kVS17 = "\U000E0100";  // variation selector 17, 4 bytes

// The test indicator set with another hidden_padding_min.
iocs::IOCsPtr PaddingIOCs(int padding) {
  // The set is built as JSON and goes through iocs::Parse, so a test that uses it also depends on
  // hidden_padding_min being read from the indicator file format.
  base::json::Json j = {{"version", "1"},
                        {"literal_signatures", {kSig1}},
                        {"marker_regexes", {kMarkerRegex}},
                        {"config_files", {"next.config.js"}},
                        {"hidden_padding_min", padding}};
  auto r = iocs::Parse(base::json::Dump(j), "test");
  // GoogleTest evaluates the streamed part only when the expectation fails, so r.error() is not
  // touched after a good parse.
  EXPECT_TRUE(r.has_value()) << r.error().message;
  // EXPECT_TRUE does not end the function, so a failed parse still gets here and must give back
  // null instead of reading a value that is not there.
  return r ? *r : nullptr;
}

using RulesCodeTest = ScanTest;

TEST_F(RulesCodeTest, HiddenCode) {
  struct Case {
    std::string name;
    std::string file;
    std::string text;
    int64_t line = 0;  // 0: no finding
    // Counted from 1, at the first character after the run. In the case with tabs, 10 characters
    // of code and 90 + 60 = 150 blanks put require at column 161, each tab counting as one column.
    int64_t column = 0;
    int64_t run = 0;
    // The hidden text as reported, cut to 80 bytes. In the long eval case "eval(" takes 5 bytes,
    // so 75 of the 100 a's remain.
    std::string matched{};
  };
  std::string fifty_harmless;
  for (int i = 0; i < 50; ++i) fifty_harmless += Spaces(150) + "x\n";
  // Code is read from the end of a run to the end of its line, and the first run whose reading
  // holds a sink outside strings and comments is reported. In the case with x(' and a'); the
  // reading from the first run makes 'eval(x)' a string. The reading from the second run starts at
  // a'); which shifts the quote pairs and leaves eval(x) as code, so the column is 150 + 3 + 150 +
  // 1 = 304.
  const std::vector<Case> cases = {
      {"line start", "a.js", "const a = 1;\n" + Spaces(200) + "eval(payload)\n", 2, 201, 200,
       "eval(payload)"},
      {"after code, tabs count", "a.ts",
       "let x = 1;" + Spaces(90) + std::string(60, '\t') + "require('child_process')\r\n", 1, 161,
       150, "require('child_process')"},
      {"plain text after padding", "a.js", "x\n" + Spaces(200) + "hello world\n"},
      {"sink only in a string", "a.js", Spaces(200) + "log('eval(x)')\n"},
      {"sink only in a comment", "a.js", Spaces(200) + "// eval(x)\n"},
      {"sink only in a block comment", "a.js", Spaces(200) + "x = 1 /* eval(x) */\n"},
      {"149 blanks", "a.js", Spaces(149) + "eval(x)\n"},
      {"padding at the end of a line", "a.js", "a = 1;" + Spaces(300) + "\neval(x)\n"},
      {"multi-byte visible character", "a.py", Spaces(150) + "\xC3\xA9 = eval(x)", 1, 151, 150,
       "\xC3\xA9 = eval(x)"},
      {"invalid byte after the padding", "a.sh", Spaces(150) + "\xFF eval(x)", 1, 151, 150,
       "\xFF eval(x)"},
      {"Markdown is never examined", "a.md", Spaces(200) + "eval(x)\n"},
      {"JSON is never examined", "a.json", Spaces(200) + "eval(x)\n"},
      {"upper-case extension", "A.HTML", Spaces(200) + "eval(x)", 1, 201, 200, "eval(x)"},
      {"only the first 50 runs", "a.js", fifty_harmless + Spaces(150) + "eval(x)\n"},
      {"the 50th run", "a.js", fifty_harmless.substr(0, 49 * 152) + Spaces(150) + "eval(x)\n", 50,
       151, 150, "eval(x)"},
      {"hidden code cut to 80 bytes", "a.js", Spaces(200) + "eval(" + std::string(100, 'a') + ")",
       1, 201, 200, "eval(" + std::string(75, 'a')},
      {"empty file", "a.js", ""},
      // Several runs on one line: each run's code is read on its own, whatever the reading of
      // an earlier run made of it.
      {"sink after a later run, read as code from the first", "a.js",
       Spaces(150) + "x();" + Spaces(150) + "y();" + Spaces(150) + "eval(x)", 1, 151, 150,
       "x();" + Spaces(76)},
      {"a later run inside the first run's string", "a.js",
       Spaces(150) + "x('" + Spaces(150) + "eval(x)", 1, 304, 150, "eval(x)"},
      {"a later run inside the first run's comment", "a.js",
       Spaces(150) + "x(); /*" + Spaces(150) + "eval(x)", 1, 308, 150, "eval(x)"},
      {"later runs inside the first run's string, then code", "a.js",
       Spaces(150) + "x('" + Spaces(150) + "a');" + Spaces(150) + "b" + Spaces(150) + "'eval(x)'",
       1, 304, 150, "a');" + Spaces(76)},
      {"a later run that starts a line comment", "a.js",
       Spaces(150) + "x('" + Spaces(150) + "// eval(x)"},
      {"runs with no sink on a long line", "a.js",
       [] {
         std::string t;
         // The line gets 60 runs, more than the 50 that are examined, with a quote after every
         // second one, so where a reading starts changes what counts as a string. No sink is
         // present, so no reading may yield a finding.
         for (int i = 0; i < 60; ++i) t += Spaces(150) + (i % 2 ? "'" : "x");
         return t;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write("h/" + c.file, c.text);
    const auto got = On(HiddenCode, path);
    if (c.line == 0) {
      EXPECT_THAT(got, IsEmpty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    const auto& f = *got[0];
    EXPECT_EQ(f.Severity, Severity::kCritical);
    EXPECT_EQ(f.Category, "hidden_code");
    EXPECT_EQ(f.Path, path);
    EXPECT_EQ(f.Title,
              fmt::format("Code hidden off-screen at line {}, column {}", c.line, c.column));
    EXPECT_TRUE(f.Meta.Cleanable);
    EXPECT_FALSE(f.Meta.Quarantine);
    EXPECT_EQ(f.Meta.Matched, c.matched);
    // The evidence passes the hidden text through base::Quote, while Matched holds the raw bytes.
    // The two can differ for text such as the case that starts with the invalid byte 0xFF.
    EXPECT_THAT(
        f.Meta.Evidence,
        ElementsAre(fmt::format("{} whitespace characters before code on line {}", c.run, c.line),
                    "hidden code runs code: " + base::Quote(c.matched)));
  }
}

TEST_F(RulesCodeTest, HiddenCodeTexts) {
  // The space in the folder name is what makes the suggested command need quotes. The folder named
  // plain, further down, checks that they are left out otherwise.
  const std::string path = Write("my dir/x.js", Spaces(160) + "eval(atob(s))\n");
  const auto got = On(HiddenCode, path);
  ASSERT_EQ(got.size(), 1u);
  // The sink is named as matched, up to its opening bracket and without arguments, which is why
  // the sentence ends in "eval(.".
  EXPECT_EQ(got[0]->Details,
            "160 spaces or tabs push code past the edge of the editor; the hidden part calls "
            "eval(.");
  // The folder in the command is one shell word.
  EXPECT_EQ(got[0]->Remediation,
            "Remove the hidden code, or restore x.js from a clean commit; to remove it run: "
            "rookhollow scan --fix '" +
                P("my dir") + "'");
  const std::string plain = Write("plain/x.js", Spaces(160) + "eval(1)\n");
  EXPECT_TRUE(On(HiddenCode, plain)[0]->Remediation.ends_with("--fix " + P("plain")));
}

TEST_F(RulesCodeTest, HiddenCodePaddingMinimumAndSizeCap) {
  // Replaces the fixture's indicator set, so the calls to On below work with a minimum of 40
  // blanks in place of the 150 seen in the HiddenCode cases.
  iocs_ = PaddingIOCs(40);
  EXPECT_EQ(On(HiddenCode, Write("a40.js", Spaces(40) + "eval(x)")).size(), 1u);
  EXPECT_THAT(On(HiddenCode, Write("a39.js", Spaces(39) + "eval(x)")), IsEmpty());
  // Runs at every alignment, and two short runs next to each other.
  for (size_t at : {0, 1, 2, 38, 39, 40, 41, 79, 80, 81, 120}) {
    // The offsets cluster around 0, 40 and 80, multiples of the minimum, where a search that moves
    // in steps of 40 could miss a run or measure it short. A run of 39 must stay silent at each
    // offset, and 40 or more must give one finding.
    for (size_t len : {39, 40, 41, 95}) {
      SCOPED_TRACE(fmt::format("run of {} at {}", len, at));
      const std::string text = std::string(at, 'x') + Spaces(len) + "eval(x)";
      EXPECT_EQ(On(HiddenCode, "a.js", text).size(), len >= 40 ? 1u : 0u);
    }
  }
  // The line holds 38 + 1 + 39 = 78 blanks, but the x splits them into two runs of 39. Neither
  // reaches 40, and runs are not added together.
  EXPECT_THAT(On(HiddenCode, "a.js", Spaces(38) + "\t" + "x" + std::string(39, '\t') + "eval(x)"),
              IsEmpty());
  // Spaces and tabs in a row form one run: 20 + 20 = 40 just reaches the minimum.
  EXPECT_EQ(On(HiddenCode, "a.js", Spaces(20) + std::string(20, '\t') + "eval(x)").size(), 1u);

  // Read whole up to 8 MiB; a larger file yields nothing.
  const std::string code = Spaces(40) + "eval(x)\n";
  const size_t cap = 8u << 20;
  // The code is 48 bytes and line breaks fill the rest up to exactly 8 MiB, so the filler adds no
  // blanks that could form a run.
  EXPECT_EQ(On(HiddenCode, Write("at.js", code + std::string(cap - code.size(), '\n'))).size(), 1u);
  EXPECT_THAT(On(HiddenCode, Write("over.js", code + std::string(cap + 1 - code.size(), '\n'))),
              IsEmpty());
  // A file that cannot be found gives no finding from this rule and does not fail the call.
  EXPECT_THAT(On(HiddenCode, P("missing.js")), IsEmpty());
}

// Text with each obfuscation sign on its own lines.
struct Obf {
  int names = 0;  // _0x names
  bool rotation = false;
  bool checksum = false;
  int hex = 0;
  int uni = 0;
  int char_codes = 0;
  int packed = 0;
  size_t long_line = 0;
  std::string extra{};

  std::string Text() const {
    std::string s;
    // Numbering from 0x1000 keeps the names distinct and four digits long, from _0x1000 to _0x10f9
    // for 250 of them. Each occurs once, so counting names and counting occurrences give the same
    // number.
    for (int i = 0; i < names; ++i) s += fmt::format("var _0x{:04x} = 1;\n", 0x1000 + i);
    if (rotation) s += "while (!![]) { break; }\n";
    // The bare _0x here must not count as one more name. The case called "score 2" depends on
    // that: its 19 names plus this line have to stay below the threshold of 20.
    if (checksum) s += "var n = parseInt(_0x);\n";
    // The doubled backslash writes the escape itself into the text, four characters, and not the
    // letter A.
    for (int i = 0; i < hex; ++i) s += "\\x41\n";
    for (int i = 0; i < uni; ++i) s += "\\u0041\n";
    for (int i = 0; i < char_codes; ++i) s += "String.fromCharCode(65);\n";
    // Each of these lines adds one to the count although it holds two quoted strings: 300 lines
    // are reported as 300 packed string literals.
    for (int i = 0; i < packed; ++i) s += "a = ['ab', 'cd'];\n";
    // The line break is not part of the length: 2000 characters give no sign, while 2001 are
    // reported as a 2001-character line.
    if (long_line > 0) s += std::string(long_line, 'y') + "\n";
    return s + extra;
  }
};

TEST_F(RulesCodeTest, ObfuscationScore) {
  struct Case {
    std::string name;
    Obf obf;
    int score;
    std::vector<std::string> reasons;
  };
  // The totals fit 2 points each for the names and the rotation loop and 1 for each other sign.
  // Six signs at their thresholds give 2 + 5 = 7, and the two remaining ones bring it to 10. Going
  // far past a threshold adds no points, and the reported counts stop at a cap, so 250 names read
  // as 200.
  const std::vector<Case> cases = {
      {"nothing", {}, 0, {}},
      {"every sign, counts capped",
       {.names = 250,
        .rotation = true,
        .checksum = true,
        .hex = 500,
        .uni = 500,
        .char_codes = 25,
        .packed = 450,
        .long_line = 2500},
       10,
       {"200 obfuscator-style _0x names", "while(!![]) string-array rotation loop",
        "parseInt(_0x...) checksum", "400 \\x escapes", "400 \\u escapes",
        "20 String.fromCharCode calls", "400 packed string literals", "a 2500-character line"}},
      {"just below every threshold",
       {.names = 19, .hex = 99, .uni = 99, .char_codes = 4, .packed = 299, .long_line = 2000},
       0,
       {}},
      {"at every threshold",
       {.names = 20, .hex = 100, .uni = 100, .char_codes = 5, .packed = 300, .long_line = 2001},
       7,
       {"20 obfuscator-style _0x names", "100 \\x escapes", "100 \\u escapes",
        "5 String.fromCharCode calls", "300 packed string literals", "a 2001-character line"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto o = ObfuscationScore(c.obf.Text());
    EXPECT_EQ(o.Score, c.score);
    EXPECT_EQ(o.Reasons, c.reasons);
  }
  // The first long line counts, with its length in bytes.
  EXPECT_THAT(ObfuscationScore(std::string(2001, 'a') + "\n" + std::string(3000, 'b')).Reasons,
              ElementsAre("a 2001-character line"));
}

TEST_F(RulesCodeTest, Obfuscation) {
  // 20 names and the rotation loop give 2 + 2 = 4 points, and the extra line supplies the sink
  // that a finding needs as well.
  const Obf score4{.names = 20, .rotation = true, .extra = "eval(s);\n"};
  struct Case {
    std::string name;
    std::string file;
    std::string text;
    bool found;
  };
  // A finding needs at least 3 points and a sink. Names with the checksum reach 2 + 1 = 3, while
  // the checksum with 100 hex escapes stops at 1 + 1 = 2. Unlike in HiddenCode, a sink inside a
  // string is enough here. A minified or bundled file is recognized by a separate min or bundle
  // part in its name, so minimal.js is still examined.
  const std::vector<Case> cases = {
      {"score 4 with a sink", "app.js", score4.Text(), true},
      {"score 4 without a sink", "app.js", Obf{.names = 20, .rotation = true}.Text(), false},
      {"score 3", "app.js", Obf{.names = 20, .checksum = true, .extra = "eval(s)"}.Text(), true},
      {"score 2", "app.js",
       Obf{.names = 19, .checksum = true, .hex = 100, .extra = "eval(s)"}.Text(), false},
      {"a sink inside a string counts", "app.js",
       Obf{.names = 20, .rotation = true, .extra = "log('eval(')"}.Text(), true},
      {"minified", "app.min.js", score4.Text(), false},
      {"minified, upper case", "APP-MIN.JS", score4.Text(), false},
      {"bundle", "vendor.bundle.mjs", score4.Text(), false},
      {"minified cjs", "x.min.cjs", score4.Text(), false},
      {"minimal is not minified", "minimal.js", score4.Text(), true},
      {"Markdown", "notes.md", score4.Text(), false},
      {"exactly 4 MiB", "big.js",
       score4.Text() + std::string((4u << 20) - score4.Text().size(), '\n'), true},
      {"above 4 MiB", "big2.js",
       score4.Text() + std::string((4u << 20) + 1 - score4.Text().size(), '\n'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write("o/" + c.file, c.text);
    const auto got = On(ObfuscatedCode, path);
    // ASSERT rather than EXPECT, because the checks after the continue read got[0].
    ASSERT_EQ(got.size(), c.found ? 1u : 0u);
    if (!c.found) continue;
    EXPECT_EQ(got[0]->Severity, Severity::kHigh);
    EXPECT_EQ(got[0]->Category, "obfuscated_code");
    EXPECT_EQ(got[0]->Path, path);
    EXPECT_EQ(got[0]->Title, "Obfuscated code in " + c.file);
  }

  const std::string path = Write("o/loader.js", score4.Text());
  // at(0) throws when the list is empty, so a missing finding fails the test with an exception
  // instead of an invalid read.
  const auto f = On(ObfuscatedCode, path).at(0);
  EXPECT_EQ(f->Details,
            "Looks machine-obfuscated (20 obfuscator-style _0x names, while(!![]) string-array "
            "rotation loop) and calls eval(.");
  EXPECT_EQ(f->Remediation,
            "Compare loader.js with its last trusted version; a hand-written file has no reason "
            "to be obfuscated.");
  // Matched joins the reasons with a comma into one string, while the evidence keeps one entry per
  // reason.
  EXPECT_EQ(f->Meta.Matched,
            "20 obfuscator-style _0x names, while(!![]) string-array rotation loop");
  EXPECT_THAT(f->Meta.Evidence, ElementsAre("20 obfuscator-style _0x names",
                                            "while(!![]) string-array rotation loop"));
  EXPECT_FALSE(f->Meta.Cleanable || f->Meta.Quarantine);
}

TEST_F(RulesCodeTest, InvisibleRuns) {
  const std::string zw12 = Repeat(kZW, 12);
  struct Case {
    std::string name;
    std::string text;
    std::vector<int64_t> chars;
  };
  // The lowest run that counts is 12 characters. The two cases with broken bytes place 6
  // characters on each side, so a scanner that skipped over the break would wrongly reach 12. The
  // bytes E2 80 are the first two of a zero-width space, with the third left off.
  const std::vector<Case> cases = {
      {"11", Repeat(kZW, 11), {}},
      {"12", zw12, {12}},
      {"four-byte characters", "x" + Repeat(kVS17, 12) + "y", {12}},
      {"every kind in one run",
       "\u200b\u200f\u2060\u2064\u202a\u202e\u2066\u2069\ufe00\ufe0f\U000E0100\U000E01EF\u3164"
       "\u115f\u1160",
       {15}},
      {"neighbours of the ranges do not count", Repeat("\u200a\u2010\u2065\u202f\ufe10", 4), {}},
      {"an invalid byte breaks a run", Repeat(kZW, 6) + "\xFF" + Repeat(kZW, 6), {}},
      {"a truncated sequence breaks a run", Repeat(kZW, 6) + "\xE2\x80" + Repeat(kZW, 6), {}},
      {"other text between runs", zw12 + "a" + Repeat(kZW, 13) + "\u00e9" + zw12, {12, 13, 12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> got;
    // A limit of -1 returns all the runs, as the last case with three of them shows.
    for (const auto& run : InvisibleRuns(c.text, -1)) got.push_back(run.chars);
    EXPECT_EQ(got, c.chars);
  }
  const auto runs = InvisibleRuns("ab" + zw12 + "c", 1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].begin, 2u);
  // Offsets are in bytes and the end is exclusive: 12 characters of 3 bytes each make 36, so the
  // run covers bytes 2 to 37, right after "ab".
  EXPECT_EQ(runs[0].end, 2u + 36u);
  // The line breaks keep the 60 runs apart, and the limit cuts the result to 50.
  EXPECT_EQ(InvisibleRuns(Repeat(zw12 + "\n", 60), 50).size(), 50u);
}

TEST_F(RulesCodeTest, InvisibleCode) {
  const std::string zw12 = Repeat(kZW, 12);
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += zw12 + "\n";
  struct Case {
    std::string name;
    std::string file;
    std::string text;
    Severity severity = Severity::kInfo;  // kInfo: no finding
    int64_t chars = 0;
    int64_t line = 0;
  };
  const std::vector<Case> cases = {
      {"11", "a.js", "x = '" + Repeat(kZW, 11) + "';"},
      {"12", "a.js", "x = '" + zw12 + "';", Severity::kWarning, 12, 1},
      {"12 decoded and run", "a.js",
       "const s = '" + zw12 + "';\nfor (c of s) c.codePointAt(0);\neval(t);\n", Severity::kCritical,
       12, 1},
      {"a sink without a decoder", "a.js", zw12 + "\neval(t)", Severity::kWarning, 12, 1},
      {"a decoder without a sink", "a.js", zw12 + "\nTextDecoder", Severity::kWarning, 12, 1},
      {"the longest run", "a.ts", "\n" + zw12 + "\n\n\n" + Repeat(kZW, 30) + "\n",
       Severity::kWarning, 30, 5},
      {"equal runs: the first", "a.js", "\n" + zw12 + "\n" + zw12, Severity::kWarning, 12, 2},
      {"characters, not bytes", "a.py", Repeat(kVS17, 12), Severity::kWarning, 12, 1},
      {"only the first 50 runs", "a.js", fifty + Repeat(kZW, 30), Severity::kWarning, 12, 1},
      {"Markdown", "a.md", zw12 + "\neval(x) codePointAt"},
      {"JSON", "a.json", zw12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write("i/" + c.file, c.text);
    const auto got = On(InvisibleCode, path);
    if (c.severity == Severity::kInfo) {
      EXPECT_THAT(got, IsEmpty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    const auto& f = *got[0];
    EXPECT_EQ(f.Severity, c.severity);
    EXPECT_EQ(f.Category, "invisible_code");
    EXPECT_EQ(f.Path, path);
    EXPECT_EQ(f.Title, fmt::format("{} invisible characters in a row at line {}", c.chars, c.line));
    // Just the first entry is compared, because a critical finding adds one for the decoder and
    // one for the sink.
    EXPECT_EQ(
        f.Meta.Evidence.at(0),
        fmt::format("{} zero-width or hidden characters in a row on line {}", c.chars, c.line));
    EXPECT_FALSE(f.Meta.Quarantine || f.Meta.Cleanable);
  }
}

TEST_F(RulesCodeTest, InvisibleCodeTexts) {
  const std::string zw12 = Repeat(kZW, 12);
  // The blanks before the brackets are deliberate input: both calls must still be recognized, and
  // the texts below repeat them as written, "Buffer.from (" and "eval (".
  const std::string bad = Write("bad.js", "s='" + zw12 + "';\nBuffer.from (s);\n  eval (x)\n");
  const auto critical = On(InvisibleCode, bad).at(0);
  EXPECT_EQ(critical->Details,
            "The characters draw nothing, and the same file decodes text (Buffer.from () and runs "
            "code (eval ().");
  EXPECT_EQ(critical->Remediation,
            "Restore the file from a clean commit; the line with the invisible characters is the "
            "hidden payload.");
  EXPECT_EQ(critical->Meta.Matched, "12 invisible characters");
  EXPECT_THAT(critical->Meta.Evidence,
              ElementsAre("12 zero-width or hidden characters in a row on line 1",
                          "decodes text with Buffer.from (", "runs code with eval ("));

  const std::string odd = Write("odd.js", zw12);
  const auto warning = On(InvisibleCode, odd).at(0);
  EXPECT_EQ(warning->Details,
            "Hidden characters in source code can carry a payload. Nothing here decodes and runs "
            "them, so this is only a warning.");
  // The warning gives the full path of the file to open, while the critical text above speaks of
  // "the file" without a name.
  EXPECT_EQ(warning->Remediation,
            "Open " + odd +
                " in a hex or Unicode-aware viewer, or restore it from a clean commit if you did "
                "not add them.");
  // A warning leaves Matched empty, where the critical finding fills it with the number of
  // characters.
  EXPECT_EQ(warning->Meta.Matched, "");
  EXPECT_EQ(warning->Meta.Evidence.size(), 1u);
}

TEST_F(RulesCodeTest, WiredIntoTheScanSteps) {
  const Obf obf{.names = 20, .rotation = true, .extra = "eval(s);\n"};
  const std::string hidden = "x = 1;" + Spaces(200) + "eval(p);\n";
  // Holds a run of 12, a decoder and a sink together, so it meets the conditions for the critical
  // form of the finding.
  const std::string invisible = "s='" + Repeat(kZW, 12) + "';codePointAt;eval(s)\n";
  Write("r/next.config.js", obf.Text());         // configuration file: obfuscation runs
  Write("r/src/index.js", hidden);               // entry file
  Write("r/lib/util.js", invisible);             // tree walk: hidden and invisible code only
  Write("r/lib/obf.js", obf.Text());             // tree walk: never scored
  Write("r/docs/notes.md", hidden + invisible);  // never examined
  Write("r/vite.config.mjs", std::string(kSig1) + "\n" + obf.Text());

  Repo r = Make();
  const auto got = r.ScanRepo(P("r"), false);
  std::vector<std::string> seen;
  // Drops the root and the slash after it, so the expected entries do not depend on where the test
  // folder lies.
  for (const auto& f : got) seen.push_back(f->Category + " " + f->Path.substr(P("r").size() + 1));
  // The generic obfuscation finding on vite.config.mjs gives way to the CRITICAL signature.
  EXPECT_THAT(seen,
              ElementsAre("obfuscated_code next.config.js", "config_injection vite.config.mjs",
                          "hidden_code src/index.js", "invisible_code lib/util.js"));

  // A single changed file: obfuscation only for a configuration file name.
  EXPECT_THAT(Categories(r.ScanFile(P("r/next.config.js"))), ElementsAre("obfuscated_code"));
  EXPECT_THAT(Categories(r.ScanFile(P("r/lib/obf.js"))), IsEmpty());
  EXPECT_THAT(Categories(r.ScanFile(P("r/lib/util.js"))), ElementsAre("invisible_code"));
  EXPECT_THAT(Categories(r.ScanFile(P("r/src/index.js"))), ElementsAre("hidden_code"));
  EXPECT_THAT(r.ScanFile(P("r/docs/notes.md")), IsEmpty());
}

}  // namespace
}  // namespace rookhollow::scan::testing
