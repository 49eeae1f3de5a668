// Payload content analysis: asset verdicts, the allow marker, evidence, URL paths, literal
// stripping and payload cuts.

#include "helpers/payload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "helpers/helpers.h"

namespace rookhollow::helpers {
namespace {

using base::filepath::Join;
using ::testing::ElementsAre;

// Made-up indicators; the default hidden padding (150) applies.
constexpr std::string_view kIndicators = R"({
  "version": "2025.1.1.1",
  "literal_signatures": ["SIGALPHA", "SIGBETA", "SIGALPHA"],
  "xor_keys": ["XKEYxkeyXKEYxkey"],
  "marker_regexes": ["polin[a-z]+rider", "MARK[0-9]+"],
  "wallets": ["TWalletAbcdefghijklmnop"],
  "malicious_ips": ["203.0.113.7"],
  "malicious_hosts": ["evil.example"],
  "c2_url_paths": ["/api/data", "/up/"],
  "telegram_indicators": ["bot12345:AAA", "chat-987"],
  "config_files": ["babel.config.json", "next.config.js"],
  "entry_files": ["server.md"],
  "fake_font_names": ["glyphs.data"]
})";

// gtest builds a new fixture for each TEST_F, so a test starts with its own folder and its own
// parse of the made-up indicators. AssetVerdict takes just iocs_->Marker, while the other helpers
// called in these tests take the whole set as *iocs_.
class PayloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The result is checked before it is dereferenced. A fatal failure in SetUp makes gtest skip
    // the test body, so no test runs with a null iocs_.
    auto r = iocs::Parse(kIndicators, "test");
    ASSERT_TRUE(r) << r.error().message;
    iocs_ = *r;
  }
  // Gives back the path so that a call can be nested in the one under test. It uses EXPECT_TRUE
  // because the ASSERT macros return without a value and do not compile in a function that returns
  // a string.
  std::string Write(const std::string& name, const std::string& data) {
    std::string p = Join({tmp_.path(), name});
    EXPECT_TRUE(base::fs::WriteFile(p, data));
    return p;
  }

  base::fs::TempDir tmp_;
  iocs::IOCsPtr iocs_;
};

TEST_F(PayloadTest, AssetVerdict) {
  using namespace std::string_literals;
  // The two bytes of é sit at offsets 8191 and 8192, so a head of 8,192 bytes ends with the first
  // of them. The big.woff case below expects "unknown" for it, not plain text.
  const std::string utf8_cut = std::string(8191, 'a') + "\xC3\xA9 more";  // head ends inside é
  // The extension takes part in the verdict: plain words are "text" in f.woff2 but "real" in
  // a.dict. Contents with a NUL need the s suffix, since a bare literal would end at the first
  // NUL. Whitespace is mentioned in the detail from 32 bytes on: 31 spaces in d.png add nothing,
  // while 32 spaces and four other blanks in e.png give 36.
  struct Case {
    std::string name, content, verdict, detail;
  } cases[] = {
      {"a.png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR var x = eval(1);"s, "real", ""},
      {"A.PNG", "\x89PNG\0"s, "real", ""},
      // A magic before text is a script that starts with it.
      {"poly.png", "\x89PNG\r\nvar x = eval(1);", "code", "JavaScript/HTML"},
      {"poly.gif", "GIF89a=0;require('child_process')", "code", "JavaScript/HTML"},
      {"poly.woff2", "wOF2=0;\nconst a = 1;", "code", "JavaScript/HTML"},
      {"plain.otf", "OTTO is a word", "text", "plain text"},
      // Tokens never count in binary data (a NUL, or mostly bytes that are not text) ...
      {"nul.woff", "\x01\x02\0=> let x"s, "unknown", ""},
      {"noise.woff", "\xff\xfe\xfd\xfc\xfb\xfa=> x", "unknown", ""},
      {"noise.dict", "\xff\xfe\xfd\xfc\xfb\xfa=> x", "real", ""},
      {"utf8.woff", "\xc3\xa9\xc3\xa9\xc3\xa9 =>", "code", "JavaScript/HTML"},
      // ... but a campaign marker does.
      {"marked.woff", "\x01\x02\0 const MARK42"s, "code",
       "JavaScript/HTML; campaign marker: MARK42"},
      // Markup without a script is no code: a failed download, or a drawing.
      {"page.woff2", "\xef\xbb\xbf<!DOCTYPE html>\n<html><body>let it be</body></html>", "text",
       "HTML/XML markup without script"},
      {"svg.png", "<?xml version=\"1.0\"?>\n<svg viewBox=\"0 0 1 1\"><path d=\"M0 0\"/></svg>",
       "text", "HTML/XML markup without script"},
      {"svg2.png", "<!-- Generator: x -->\n<!DOCTYPE svg>\n<svg/>", "text",
       "HTML/XML markup without script"},
      {"script.woff2", "<html><script>var a</script></html>", "code", "JavaScript/HTML"},
      // "<!--" comments out its line for node: a script may follow on the next one.
      {"comment.woff2", "<!-- --><svg>\nrequire('x')", "code", "JavaScript/HTML"},
      {"open.woff2", "<!-- <svg>\nrequire('x')", "code", "JavaScript/HTML"},
      {"b.png", "var x = 1;", "code", "JavaScript/HTML"},
      {"c.png", std::string(100, '\n') + "var x = 1;", "code",
       "JavaScript/HTML after 100 bytes of whitespace padding"},
      {"d.png", std::string(31, ' ') + "var x", "code", "JavaScript/HTML"},
      {"e.png", std::string(32, ' ') + "\t\r\f\vvar x", "code",
       "JavaScript/HTML after 36 bytes of whitespace padding"},
      {"f.png", "const a = 1; // PolinXRider", "code",
       "JavaScript/HTML; campaign marker: PolinXRider"},
      {"g.png", "version https://git-lfs.github.com/spec/v1\noid sha256:00\n", "real", ""},
      {"f.woff2", "hello", "text", "plain text"},
      {"g.woff2", std::string(40, ' ') + "hello", "text",
       "plain text after 40 bytes of whitespace padding"},
      {"h.woff2", "\x01\x02\xff\xfe binary", "unknown", ""},
      {"i.woff2", "wOF2\x00\x01"s, "real", ""},
      {"j.ttf", "true\x00\x01"s, "real", ""},
      {"k.ttf", "OTTO\0\x0a"s, "real", ""},
      {"a.dict", "apple\nbanana\n", "real", ""},
      {"b.dict", "apple\nfunction x() {}\n", "code", "JavaScript/HTML"},
      // The whole head (8,192 bytes) is searched for code, not its first 2,048 bytes only.
      {"late.png", std::string(2048, 'a') + " var x", "code", "JavaScript/HTML"},
      {"past the head.png", std::string(8192, 'a') + " var x", "text", "plain text"},
      {"late2.png", std::string(2000, '\n') + std::string(2043, 'a') + "var x", "code",
       "JavaScript/HTML after 2000 bytes of whitespace padding"},
      {"a.eot", std::string(34, '\0') + "LP", "real", ""},
      {"b.eot", "LP" + std::string(40, '\0'), "unknown", ""},
      {"big.woff", utf8_cut, "unknown", ""},
      {"empty.png", "", "text", "file is empty"},
  };
  for (const auto& c : cases) {
    // The file is written right before its own check, so a.png and A.PNG do not disturb each other
    // even where the filesystem ignores case.
    const AssetResult got = AssetVerdict(Write(c.name, c.content), iocs_->Marker);
    EXPECT_EQ(got.verdict, c.verdict) << c.name;
    EXPECT_EQ(got.detail, c.detail) << c.name;
  }
  // A file that cannot be read is "unknown" with no detail, which keeps it apart from an empty
  // one, reported as "text" with "file is empty".
  const AssetResult missing = AssetVerdict(Join({tmp_.path(), "none.png"}), iocs_->Marker);
  EXPECT_EQ(missing.verdict, "unknown");
  EXPECT_EQ(missing.detail, "");
}

TEST_F(PayloadTest, AllowMarkerPlacement) {
  const std::string marker(kAllowMarker);
  // The marker counts when it ends within the first 512 bytes: in edge.md its last byte is byte
  // 512, in over.md it is byte 513. The .json and .md names near the end of the table fail because
  // the indicators list them as config or entry files; data.json and notes.md have the same
  // extensions and pass.
  struct Case {
    std::string name, content;
    bool want;
  } cases[] = {
      {"notes.md", marker + "\nSIGALPHA", true},
      {"data.json", "{\"_note\": \"" + marker + "\"}", true},
      {"late.md", std::string(600, 'x') + marker, false},
      {"edge.md", std::string(512 - marker.size(), 'x') + marker, true},
      {"over.md", std::string(513 - marker.size(), 'x') + marker, false},
      {"plain.md", "nothing here", false},
      // Scripts, pages, assets and named files are never exempted.
      {"app.js", marker, false},
      {"page.HTML", marker, false},
      {"loader.py", marker, false},
      {"install.sh", marker, false},
      {"run.ps1", marker, false},
      {"logo.png", marker, false},
      {"words.dict", marker, false},
      {"babel.config.json", marker, false},
      {"server.md", marker, false},
      {"glyphs.data", marker, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsAllowlisted(Write(c.name, c.content), *iocs_), c.want) << c.name;
  }
  // A file that cannot be read is not exempt, so a failed read never hides it from the checks.
  EXPECT_FALSE(IsAllowlisted(Join({tmp_.path(), "missing.md"}), *iocs_));
}

TEST_F(PayloadTest, EvidenceOrderAndDedup) {
  // The text names things in another order than the expected lines, which go by kind and, within
  // the literal signatures, by their order in the indicators. SIGALPHA is listed twice there but
  // reported once. The marker offset is 17: 8 bytes for "SIGBETA " and 9 for "SIGALPHA ". The last
  // gap is 41 spaces and a tab, hence 42.
  const std::string text =
      "SIGBETA SIGALPHA polinxrider XKEYxkeyXKEYxkey twalletabcdefghijklmnop "
      "evil.example 203.0.113.7 http://h/api/data?q=1 chat-987 bot12345:AAA" +
      std::string(41, ' ') + "\t" + "x";
  // The limit of 12 is above the ten lines expected, so it cuts nothing here. The wallet matches
  // in lower case but is printed as the indicators spell it, cut to 14 characters.
  EXPECT_THAT(Evidence(text, *iocs_, 12),
              ElementsAre("literal signature \"SIGALPHA\"", "literal signature \"SIGBETA\"",
                          "campaign marker \"polinxrider\" at offset 17",
                          "payload XOR key \"XKEYxkeyXKEYxkey\"",
                          "dead-drop wallet TWalletAbcdefg...", "C2 host evil.example",
                          "C2 IP 203.0.113.7", "C2 path /api/data", "Telegram exfiltration bot id",
                          "42 whitespace characters hiding code on one line"));
}

TEST_F(PayloadTest, EvidenceLimits) {
  std::string text;
  // Each of the first ten words takes 6 bytes with its space, so MARK5 starts at 5 * 6 = 30.
  // Twenty matches against a limit of 6 show that the first ones are kept.
  for (int i = 0; i < 20; ++i) text += "MARK" + std::to_string(i) + " ";
  const auto lines = Evidence(text, *iocs_, 6);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "campaign marker \"MARK0\" at offset 0");
  EXPECT_EQ(lines[5], "campaign marker \"MARK5\" at offset 30");

  // A marker match is shown with its first 60 bytes only.
  const auto long_match = Evidence("polin" + std::string(100, 'q') + "rider", *iocs_, 6);
  ASSERT_EQ(long_match.size(), 1u);
  // The match is 110 bytes long; the 60 shown are "polin" and 55 of the 100 q's.
  EXPECT_EQ(long_match[0], "campaign marker \"polin" + std::string(55, 'q') + "\" at offset 0");

  // URL paths count only in a text that mentions http, and only as whole paths.
  EXPECT_TRUE(Evidence("fetch('/api/data')", *iocs_, 6).empty());
  EXPECT_TRUE(Evidence("https://h/api/database", *iocs_, 6).empty());
  // The listed path ends in a slash, so the letter after it starts a new segment and does not make
  // it a longer word, unlike the "b" in /api/database.
  EXPECT_THAT(Evidence("https://h/up/x", *iocs_, 6), ElementsAre("C2 path /up/"));
  EXPECT_TRUE(Evidence("clean text", *iocs_, 6).empty());
  EXPECT_TRUE(Evidence("SIGALPHA", *iocs_, 0).empty());
}

TEST(ContainsURLPath, WholePaths) {
  // A letter, digit, "-" or "_" right after the path makes it part of a longer name, while ".",
  // "?" or the end of the text does not. A rejected place does not end the search: in "/x-y /x"
  // the one at 0 fails and the one at 5 matches. An empty path matches nothing.
  struct Case {
    std::string text, path;
    bool want;
  } cases[] = {
      {"/x-y", "/x", false},
      {"/x-y /x", "/x", true},
      {"/x_y", "/x", false},
      {"/x9", "/x", false},
      {"/api/data?x=1", "/api/data", true},
      {"/api/data.js", "/api/data", true},
      {"/api/database", "/api/data", false},
      {"/api/database /api/data", "/api/data", true},
      {"GET /api/data", "", false},
      {"/up/load", "/up/", true},
      {"?id=7", "?id=", true},
      {"nothing", "/x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ContainsURLPath(c.text, c.path), c.want) << c.text << " / " << c.path;
  }
}

TEST(StripLiterals, LiteralsAndComments) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"~(var a = "eval(x)"; run())~", R"~(var a = ""; run())~"},
      {R"~(x = 'it\'s eval('; y())~", R"~(x = ''; y())~"},
      {"x = `${eval(1)}`", "x = ``"},
      {R"~(a = "unclosed eval()~", R"~(a = "")~"},
      {"a /* eval( */ b", "a   b"},
      {"a /* open eval(", "a  "},
      {"f(); // eval(x)", "f(); "},
      {"   // eval(x)", ""},
      {"  * eval(x)", ""},
      {"*/ eval(x)", "*/ eval(x)"},
      {"a / b", "a / b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StripLiterals(c.in), c.want) << c.in;
}

TEST_F(PayloadTest, HiddenSink) {
  // The result is the sink as written in the text, up to its parenthesis, so "require (" below
  // keeps its blank. An empty result means that no sink is left once strings and comments are
  // stripped.
  EXPECT_EQ(HiddenSink("x(); eval(atob(p))", *iocs_), "eval(");
  EXPECT_EQ(HiddenSink(R"~(log("eval(x) require(y)"))~", *iocs_), "");
  EXPECT_EQ(HiddenSink("// eval(x)", *iocs_), "");
  EXPECT_EQ(HiddenSink("a(); /* eval(x) */ b()", *iocs_), "");
  EXPECT_EQ(HiddenSink("const cp = require ('child_process')", *iocs_), "require (");
}

TEST_F(PayloadTest, PayloadCut) {
  const std::string pad40(40, ' ');
  // In UTF-8 a no-break space takes two bytes, so 200 of them are 400 bytes. The expected cuts are
  // byte offsets of where the run begins, so they do not depend on that width.
  auto nbsp = [](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += "\u00a0";
    return out;
  };
  // want is the byte offset where the payload starts, or -1 for none. A marker cuts at the start
  // of its line, unless 32 or more blanks stand before it: "code();" and 40 blanks give 7, with 31
  // blanks the cut is 0. Without an indicator, the last line that is not empty must hold 150
  // blanks followed by a sink outside strings.
  struct Case {
    std::string name, content;
    int64_t want;
  } cases[] = {
      {"marker on the first line", "polinxrider();\nmodule.exports = {};\n", 0},
      {"marker after code on the first line", "a();b();polinxrider", 0},
      {"blank run before the marker", "code();" + pad40 + "polinxrider()", 7},
      {"short blank run", "code();" + std::string(31, ' ') + "polinxrider()", 0},
      {"blank run after the marker", "polinxrider();" + pad40 + "x", 0},
      {"marker on a later line", "line1\nfoo(); polinxrider\n", 6},
      {"padded signature on a later line", "line1\nfoo();" + pad40 + "SIGBETA", 12},
      {"earliest indicator wins", "ok\nXKEYxkeyXKEYxkey SIGALPHA MARK1\n", 3},
      {"hidden tail that runs code", "ok\n" + std::string(200, ' ') + "eval(atob('x'))\n\n", 3},
      {"hidden tail with tabs", "a\nb;" + std::string(160, '\t') + "require('x')", 4},
      {"hidden tail behind no-break spaces", "ok\nx;" + nbsp(200) + "eval(atob('x'))\n", 5},
      {"blank run of no-break spaces before the marker", "code();" + nbsp(40) + "polinxrider()", 7},
      {"padding before plain words", "ok\n" + std::string(200, ' ') + "just words\n", -1},
      {"padding not on the last line", "x;" + std::string(200, ' ') + "eval(1)\nok\n", -1},
      {"sink only in a string", "ok\n" + std::string(200, ' ') + "log('eval(1)')\n", -1},
      {"short padding", "ok\n" + std::string(149, ' ') + "eval(1)", -1},
      {"nothing", "module.exports = {};\n", -1},
      {"empty", "", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(PayloadCut(c.content, *iocs_), c.want) << c.name;
}

}  // namespace
}  // namespace rookhollow::helpers
