// The campaign content rule: its nine tests, the read limits, the allow marker and evidence.
// rookhollow:allow-signatures (this file holds the texts the rule prints)

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/json.h"
#include "findings/reasons.h"
#include "fixture.h"
#include "helpers/payload.h"
#include "report/report.h"
#include "scan/repo.h"

namespace rookhollow::scan::testing {
namespace {

using findings::Severity;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Exercises the content rule that looks for campaign indicators in a file's text and turns them
// into findings. Most tests set the indicator list in iocs_, write a file, make a Repo and call
// CheckSignatures with the Repo's context and its FilesChecked counter; signatures_in takes the
// text directly, and ScanFile or ScanRepo go through the whole scan. The list is always assigned
// before the Repo is made. The tests fix which categories appear and in what order, when a finding
// may be cleaned or quarantined, how large files are read in parts, and how a loader is recognised
// under other spellings.
std::string S(std::string_view v) { return std::string(v); }

class SignaturesTest : public ScanTest {};

// One PHP file sets off seven findings at once, and their order is fixed by the rule. The hash
// finding shows this: it has no place in the text, yet it comes sixth, between the chat-bot and
// PHP findings. The wallet is enough for blockchain_c2 here, with no RPC host beside it.
TEST_F(SignaturesTest, NineTestsRunInListOrder) {
  const std::string text = "<?php\n$a = '" + S(kSig1) + "';\n$k = '" + S(kXor1) + "';\n$w = '" +
                           S(kWallet) + "';\n$ip = '" + S(kIP) + "';\n$t = '" + S(kTelegram) +
                           "';\nshell_exec(\"node -e 'console.log(1)'\");\n";
  const std::string path = Write("site/run.php", text);
  // The hash is taken from the exact bytes written, so changing the text above needs no edit here.
  // The indicators are replaced before Make().
  iocs_ = TestIOCs({Sha256Hex(text)});
  Repo r = Make();

  const auto got = CheckSignatures(r.context(), path, r.FilesChecked);
  EXPECT_THAT(Categories(got),
              ElementsAre("config_injection", "xor_key", "blockchain_c2", "c2_reference",
                          "telegram_exfil", "known_malicious_file", "php_node_exec"));
  // The counter counts files, not findings: seven findings still add one.
  EXPECT_EQ(r.FilesChecked, 1);
  ASSERT_EQ(got.size(), 7u);
  for (const auto& f : got) {
    EXPECT_EQ(f->Path, path);
    EXPECT_THAT(f->Title, EndsWith(" run.php"));
    EXPECT_EQ(f->Severity, f->Category == "php_node_exec" ? Severity::kHigh : Severity::kCritical);
    // Only the literal and the XOR key lead to a cut inside the file. The file known by its hash
    // is bad as a whole, so it is quarantined instead, and it has no evidence because a hash
    // points at no place in the text. The other categories are reported without either action.
    const bool cleanable = f->Category == "config_injection" || f->Category == "xor_key";
    EXPECT_EQ(f->Meta.Cleanable, cleanable) << f->Category;
    EXPECT_EQ(f->Meta.Quarantine, f->Category == "known_malicious_file") << f->Category;
    EXPECT_EQ(f->Meta.Evidence.empty(), f->Category == "known_malicious_file") << f->Category;
    EXPECT_THAT(f->Meta.Matched, IsEmpty());
  }
  EXPECT_EQ(got[0]->Remediation,
            "Remove everything after the legitimate config in:\n  " + path +
                "\n  Look for global['!'], global['_V'], _$_1e42, MDy(, or Cot%3t=shtP.");
  EXPECT_EQ(got[5]->Title, "Known PolinRider file: run.php");
  EXPECT_EQ(got[5]->Details, "SHA-256 " + Sha256Hex(text) + " is a published indicator.");
  EXPECT_EQ(got[6]->Title, "PHP file runs Node.js code: run.php");
}

// Prose that quotes an indicator (a changelog, an incident note) runs nothing: at most a
// warning naming what it quotes, never cleanable; code files keep their verdicts.
TEST_F(SignaturesTest, ProseQuotesAreWarnings) {
  const std::string text =
      "- Rotated tokens after the " + S(kSig1) + " campaign; blocked " + S(kHost) + "\n";
  struct Case {
    std::string rel;
    bool prose;
  };
  // The last extension decides, in any letter case: guide.ADOC is prose, but notes.md.js and
  // CHANGELOG.js are code. NEWS and SECURITY count as prose without an extension. The same text
  // goes into every file, so the name alone makes the difference.
  const std::vector<Case> cases = {
      {"CHANGELOG.md", true}, {"docs/incident.txt", true},
      {"notes.rst", true},    {"guide.ADOC", true},
      {"NEWS", true},         {"SECURITY", true},
      {"src/app.js", false},  {"CHANGELOG.js", false},
      {"notes.md.js", false}, {"config.yml", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    const std::string path = Write(c.rel, text);
    Repo r = Make();
    const auto got = CheckSignatures(r.context(), path, r.FilesChecked);
    // Prose keeps the categories and order that code gets. Only severity, title, reason and the
    // permitted actions change, so nothing quoted in a document is dropped from the result.
    ASSERT_THAT(Categories(got), ElementsAre("config_injection", "c2_reference"));
    for (const auto& f : got) {
      EXPECT_EQ(f->Severity, c.prose ? Severity::kWarning : Severity::kCritical);
      if (c.prose) {
        EXPECT_FALSE(f->Meta.Cleanable);
        EXPECT_FALSE(f->Meta.Quarantine);
        EXPECT_THAT(f->Title, StartsWith("Documentation quotes "));
        EXPECT_THAT(findings::Why(*f),
                    StartsWith("A documentation file quotes a published indicator"));
      }
    }
    if (c.prose) {
      EXPECT_EQ(got[0]->Title,
                "Documentation quotes a campaign signature: " + base::filepath::Base(path));
      EXPECT_THAT(got[0]->Details, HasSubstr("Literal: " + S(kSig1)));
      EXPECT_EQ(got[1]->Title, "Documentation quotes command-and-control indicators: " +
                                   base::filepath::Base(path));
    } else {
      // Only the literal finding is tested here, since the C2 finding is not cleanable in code
      // files either.
      EXPECT_TRUE(got[0]->Meta.Cleanable);
    }
  }
}

// Indicators of another campaign are named as that campaign's, in titles, advice, reasons and
// the finding's campaign field; PolinRider's own keep their texts.
TEST_F(SignaturesTest, OtherCampaignsAreNamedAsTheirs) {
  // The second literal and the host belong to the other campaign, and the first literal to the
  // default one. The XOR key and the IP are assigned to no campaign, which must read the same as
  // the default: an empty campaign field and the usual titles.
  base::json::Json j = {
      {"version", "1"},
      {"literal_signatures", {kSig1, kSig2}},
      {"marker_regexes", {kMarkerRegex}},
      {"config_files", {"next.config.js"}},
      {"xor_keys", {kXor1}},
      {"malicious_ips", {kIP}},
      {"malicious_hosts", {kHost}},
      {"campaigns", {{"Shai-Hulud", {kSig2, kHost}}, {"PolinRider", {kSig1}}}},
  };
  auto parsed = iocs::Parse(base::json::Dump(j), "test");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  iocs_ = *parsed;
  struct Case {
    std::string text;
    std::string category;
    std::string title;
    std::string campaign;
  };
  const std::vector<Case> cases = {
      {S(kSig2), "config_injection", "Shai-Hulud signature in a.js", "Shai-Hulud"},
      {S(kSig1), "config_injection", "PolinRider signature in a.js", ""},
      {S(kXor1), "xor_key", "PolinRider XOR key in a.js", ""},
      {"fetch('https://" + S(kHost) + "')", "c2_reference", "C2 reference in a.js", "Shai-Hulud"},
      // Hosts of two campaigns: no one campaign's name.
      {"fetch('https://" + S(kHost) + "/" + S(kIP) + "')", "c2_reference", "C2 reference in a.js",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = Write("a.js", c.text);
    Repo r = Make();
    const auto got = CheckSignatures(r.context(), path, r.FilesChecked);
    ASSERT_EQ(got.size(), 1u);
    const auto& f = *got[0];
    EXPECT_EQ(f.Category, c.category);
    EXPECT_EQ(f.Title, c.title);
    EXPECT_EQ(f.Meta.Campaign, c.campaign);
    // The advice to look for global['!'] describes one campaign's loader. It must appear for that
    // campaign's literal, and must be absent both from the other campaign's literal and from XOR
    // key or C2 findings.
    EXPECT_EQ(f.Remediation.find("global['!']") != std::string::npos,
              c.category == "config_injection" && c.campaign.empty());
    const std::string why = findings::Why(f);
    // The default name appears in the reason exactly when the campaign field is empty. A host of
    // one campaign together with an IP of none therefore falls back to the default wording.
    EXPECT_EQ(why.find("PolinRider") == std::string::npos, !c.campaign.empty()) << why;
    if (!c.campaign.empty()) EXPECT_THAT(why, HasSubstr(c.campaign));
  }

  // The built-in file names the worm's slogan as the worm's.
  auto builtin = iocs::Parse(iocs::Bundled(), "bundled");
  ASSERT_TRUE(builtin.has_value());
  iocs_ = *builtin;
  // The slogan stands in a comment, but the file is a script by name, so it gets the full
  // signature title and not the one for documentation.
  const std::string slogan = Write("worm.js", "// Sha1-Hulud: The Second Coming\n");
  Repo r = Make();
  const auto got = CheckSignatures(r.context(), slogan, r.FilesChecked);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Title, "Shai-Hulud signature in worm.js");
  EXPECT_EQ(got[0]->Meta.Campaign, "Shai-Hulud");
}

// Node reads every ECMAScript white space and line terminator between tokens as a blank: the
// loader spaced with any of them is the loader spaced with blanks, whether it is short or sits
// in a long file (where the markers' squeezed literals choose which expressions run).
TEST_F(SignaturesTest, LoaderSpacedAsScriptsReadWhiteSpace) {
  auto builtin = iocs::Parse(iocs::Bundled(), "bundled");
  ASSERT_TRUE(builtin.has_value());
  iocs_ = *builtin;
  // Each entry gives the UTF-8 bytes of one character, since the scanned text is handled as bytes:
  // U+00A0 is the two bytes C2 A0, and U+2003 takes three.
  const struct {
    const char* name;
    const char* space;
  } spaces[] = {
      {"U+FEFF", "\xEF\xBB\xBF"}, {"U+00A0", "\xC2\xA0"},
      {"U+2003", "\xE2\x80\x83"}, {"U+3000", "\xE3\x80\x80"},
      {"U+2028", "\xE2\x80\xA8"}, {"U+1680", "\xE1\x9A\x80"},
      {"U+202F", "\xE2\x80\xAF"}, {"\\v", "\v"},
      {"U+2029", "\xE2\x80\xA9"}, {"U+205F", "\xE2\x81\x9F"},
      {"U+2000", "\xE2\x80\x80"}, {"U+200A", "\xE2\x80\x8A"},
  };
  for (const auto& sp : spaces) {
    const std::string s = sp.space;
    const std::string loader = "global['r']" + s + "=" + s + "require;if(typeof" + s + "module" +
                               s + "===" + s + "'object')global['m']" + s + "=" + s + "module;";
    // White space is allowed between any two tokens, "global" and "[" too.
    const std::string spaced_all = "global" + s + "['r']" + s + "=" + s + "require;if(typeof" + s +
                                   "module" + s + "===" + s + "'object')global" + s + "['m']" + s +
                                   "=" + s + "module;";
    // Two runs of 600 KiB put the loader in the middle of a text of about 1.2 MB, far from both
    // ends. A search that looked only at the start and the end would miss it.
    const std::string padding(600 * 1024, 'x');
    // Five texts per character: the loader short, the loader inside a long file, the loader with a
    // gap between `global` and the bracket as well, and two other markers that hold no require
    // call. With twelve characters this makes sixty scans.
    for (const std::string& text :
         {"module.exports = {};\n" + loader + "\n",
          "module.exports = {};\n// " + padding + "\n" + loader + "\n" + padding + "\n",
          "module.exports = {};\n" + spaced_all + "\n",
          "module.exports = {};\nglobal" + s + "['_V']" + s + "=" + s + "'8-st12';\n",
          "module.exports = {};\nconst k = atob" + s + "(process" + s + "." + s + "env" + s + "." +
              s + "AUTH_API_KEY);\n"}) {
      const std::string path = Write("next.config.js", text);
      Repo r = Make();
      const auto got = r.ScanFile(path);
      ASSERT_FALSE(got.empty()) << sp.name << " in " << text.size() << " bytes";
      EXPECT_EQ(got[0]->Category, "config_injection") << sp.name;
      EXPECT_EQ(got[0]->Severity, Severity::kCritical) << sp.name;
      // HasMarker is asked separately, so that it and the full scan cannot come to disagree about
      // the same text.
      EXPECT_TRUE(iocs_->HasMarker(text)) << sp.name;
    }
  }
  // Characters that are no white space to a script stay what they are.
  for (const char* other : {"\xE2\x80\x8B", "x"}) {  // U+200B, a letter
    // U+200B has no width but is not white space to a script, so with it the text is no longer the
    // loader. The letter shows the same for a visible character: "= require" becomes "=xrequire".
    const std::string s = other;
    const std::string text = "global['r']" + s + "=" + s + "require;if(typeof" + s + "module" + s +
                             "==='object')global['m']=module;";
    EXPECT_FALSE(iocs_->Scan(text).marker) << other;
  }
}

// A file read in parts: a marker whose tokens are padded with more white space than the parts
// share, across the end of a part, is found as in a file read whole.
TEST_F(SignaturesTest, PaddedMarkerAcrossPartsOfALargeFile) {
  auto builtin = iocs::Parse(iocs::Bundled(), "bundled");
  ASSERT_TRUE(builtin.has_value());
  iocs_ = *builtin;
  // Each form makes the marker longer than the stretch two parts share. The blanks do it with one
  // run of the overlap plus 54 KiB; newlines and tabs do it with three runs of half the overlap,
  // one and a half overlaps together.
  for (const std::string& pad :
       {std::string(kStreamOverlap + 54 * 1024, ' '), std::string(kStreamOverlap / 2, '\n'),
        std::string(kStreamOverlap / 2, '\t')}) {
    // Three runs of `pad` for the newline and tab forms, one for the long run of blanks.
    const bool one = pad.size() > kStreamOverlap;
    const std::string marker = "global['r']" + pad + "=" + (one ? "" : pad) + "require;if(" +
                               (one ? "" : pad) + "typeof module==='object')global['m']=module;";
    // The second part begins one overlap before the first one ends, so the marker starts 4 KiB
    // ahead of it. The first part holds the marker's beginning but not its end, and the second
    // part holds the end but not the beginning.
    const size_t start = kStreamWindow - kStreamOverlap - 4 * 1024;
    // The first line is 21 bytes long, hence the filler of start - 21, which puts the marker at
    // exactly `start`. If that line changes, the number has to change with it.
    std::string text = "module.exports = {};\n" + std::string(start - 21, 'x') + marker + "\n" +
                       std::string(static_cast<size_t>(kMiB), 'y') + "\n";
    // Guards the set-up: if the window or overlap changed so that the marker fitted into the first
    // part, the test would pass without testing anything.
    ASSERT_GT(start + marker.size(), kStreamWindow);
    const std::string path = Write("lib/big" + std::to_string(pad.size()) + ".js", text);
    Repo r = Make();
    EXPECT_THAT(Summary(r.ScanRepo(root_, false)),
                ::testing::Contains(::testing::HasSubstr("PolinRider marker regex in big")))
        << pad.size();
    // The expectation accepts a finding on any file whose name begins with "big". A file left from
    // an earlier round would satisfy it even if the current form were missed, so each is removed
    // after its scan.
    std::filesystem::remove(path);
  }
}

// The program's own scan report names what it found, payload text included, yet runs nothing:
// recognised strictly (a .json file holding exactly what the report writer makes of it), its
// findings are INFO notes that nothing acts on. The same text in any other shape or place is
// judged as any file is.
TEST_F(SignaturesTest, OwnReportIsInfo) {
  // The scanned file holds a literal, a key, a host and marker text, so the report built from its
  // findings quotes real indicators. A harmless report would prove nothing here.
  const std::string loader =
      Write("src/next.config.js", "module.exports={};\n" + S(kSig1) + " " + S(kXor1) + " " +
                                      S(kHost) + "\n" + S(kMarkerText) + "\n");
  Repo scanner = Make();
  findings::Findings found = scanner.ScanFile(loader);
  ASSERT_FALSE(found.empty());
  findings::Stats stats;
  stats.ReposScanned = 1;
  stats.ScanDuration = 0.25;
  stats.ScanDirs = {root_};
  stats.Count(found);
  report::Report rep = report::New("0.5.3", "1", stats, found);
  rep.Status = "INFECTED";
  // MarshalIndent gives the layout that is recognised. The same report through Dump, used in a
  // case below, has equal content but other bytes and is therefore not taken as the program's own.
  const std::string doc = base::json::MarshalIndent(rep.ToJson());
  // A copy with one key more, laid out like the real report. Only a comparison with what the
  // writer would produce can tell it apart.
  base::json::Json extra = rep.ToJson();
  extra["note"] = "x";

  const struct {
    const char* name;
    const char* path;
    std::string text;
    bool own;
  } cases[] = {
      {"scan --json in the project", "rookhollow-report.json", doc, true},
      {"a saved report", "data/reports/20261217-030000-scan.json", doc, true},
      {"an extra key", "rookhollow-report.json", base::json::MarshalIndent(extra), false},
      {"code after the document", "rookhollow-report.json", doc + "\n" + S(kSig1) + "\n", false},
      {"another layout", "rookhollow-report.json", base::json::Dump(rep.ToJson()), false},
      {"a shell script", "rookhollow-report.sh", doc, false},
      {"a script", "rookhollow-report.js", doc, false},
      {"a manifest", "package.json", doc, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::fs::TempDir dir;
    const std::string root = *base::fs::RealPath(dir.path());
    const std::string path = base::filepath::Join({root, c.path});
    ASSERT_TRUE(base::fs::MkdirAll(base::filepath::Dir(path)));
    ASSERT_TRUE(base::fs::WriteFile(path, c.text));
    EXPECT_EQ(IsOwnReport(path, c.text), c.own);
    Repo r = Make(root);
    // Both entry points must agree, whether the report is met while walking a repository or is
    // named directly.
    for (const auto& got : {r.ScanRepo(root, false), r.ScanFile(path)}) {
      findings::Findings at;
      for (const auto& f : got) {
        if (f->Path == path) at.push_back(f);
      }
      // The program's own report is not passed over in silence: it still has to yield findings,
      // only with INFO severity. Without this assertion the loop below could run over nothing and
      // pass.
      ASSERT_FALSE(at.empty());
      for (const auto& f : at) {
        if (c.own) {
          EXPECT_EQ(f->Severity, Severity::kInfo) << f->Title;
          EXPECT_THAT(f->Title, StartsWith(S(kOwnReportTitle)));
          EXPECT_FALSE(f->Meta.Cleanable || f->Meta.Quarantine) << f->Title;
          EXPECT_THAT(findings::Why(*f), HasSubstr("scan report written by rookhollow"));
        }
      }
      EXPECT_EQ(findings::AnyAtLeast(at, Severity::kHigh), !c.own);
    }
  }
}

// Each case hands its text straight to signatures_in with a path that is never written, so the
// path serves only for its name and extension. The empty category lists matter as much as the
// others: they mark where an indicator alone, or slightly altered, must stay silent.
TEST_F(SignaturesTest, EachTestOnText) {
  struct Case {
    std::string name;
    std::string path;
    std::string text;
    std::vector<std::string> categories;
    std::string title;    // of the last finding, when given
    std::string details;  // the last finding's details before the evidence lines
  };
  // The case with this spelling expects the details to show the wallet as the indicator list has
  // it, not as the file does, so matching ignores letter case while reporting keeps the listed
  // form.
  const std::string wallet_lower = base::strings::ToLower(kWallet);
  // When several literals or keys are present, the list decides which is named, not the text: the
  // second literal stands first in the file, yet the first is reported. An RPC host needs a wallet
  // or a marker beside it, and a C2 path needs http and must not run on into a longer word. A lone
  // "-" in the details marks a kind that was not found. For PHP the node command must reach the
  // shell call, either directly or through a variable.
  const std::vector<Case> cases = {
      {"the literal listed first wins, no marker finding",
       "a.js",
       S(kSig2) + " " + S(kSig1) + " " + S(kMarkerText),
       {"config_injection"},
       "PolinRider signature in a.js",
       "Literal: " + S(kSig1)},
      {"marker alone",
       "a.js",
       "x=" + S(kMarkerText),
       {"config_injection"},
       "PolinRider marker regex in a.js",
       "Generalised campaign marker matched (covers all A#- / 8-stN rotations)."},
      {"the XOR key listed first wins",
       "k.cfg",
       S(kXor2) + S(kXor1),
       {"xor_key"},
       "PolinRider XOR key in k.cfg",
       "Key: " + S(kXor1)},
      {"an RPC host alone is no dead drop", "a.js", "fetch('https://" + S(kRPC) + "')", {}, "", ""},
      {"a wallet in other letter case",
       "a.js",
       S(kRPC) + " " + wallet_lower,
       {"blockchain_c2"},
       "Blockchain dead-drop indicators in a.js",
       "RPC hosts: " + S(kRPC) + "\nWallets: " + S(kWallet)},
      {"an RPC host with a marker",
       "a.js",
       S(kRPC) + " " + S(kMarkerText),
       {"config_injection", "blockchain_c2"},
       "Blockchain dead-drop indicators in a.js",
       "RPC hosts: " + S(kRPC) + "\nWallets: -"},
      {"a C2 path without http", "a.js", "get('" + S(kURLPath) + "')", {}, "", ""},
      {"a C2 path with http",
       "a.js",
       "get('https://x.test" + S(kURLPath) + "?id=1')",
       {"c2_reference"},
       "C2 reference in a.js",
       "IPs: -\nHosts: -\nPaths: " + S(kURLPath)},
      {"a C2 path only as a longer path",
       "a.js",
       "http://x.test" + S(kURLPath) + "box",
       {},
       "",
       ""},
      {"a C2 host and IP",
       "a.sh",
       "curl " + S(kHost) + " " + S(kIP),
       {"c2_reference"},
       "C2 reference in a.sh",
       "IPs: " + S(kIP) + "\nHosts: " + S(kHost) + "\nPaths: -"},
      {"a chat-bot indicator",
       "a.py",
       "t='" + S(kTelegram) + "'",
       {"telegram_exfil"},
       "Telegram exfiltration bot in a.py",
       "Indicator: " + S(kTelegram)},
      {"PHP in capitals",
       "X.PHP",
       "<?php system('node -e \"1\"');",
       {"php_node_exec"},
       "PHP file runs Node.js code: X.PHP",
       "shell_exec/exec/system together with node -e: the PHP route the PolinRider Packagist "
       "compromise used (Sept 2026)."},
      {"not PHP: .php.txt", "a.php.txt", "<?php system('node -e \"1\"');", {}, "", ""},
      {"not PHP: the dot is in a folder",
       "x.php/run",
       "<?php system('node -e \"1\"');",
       {},
       "",
       ""},
      {"node without inline code", "a.php", "<?php exec('node build.js');", {}, "", ""},
      {"a semicolon ends the shell call",
       "a.php",
       "<?php exec('ls'); $x = 'node -e 1';",
       {},
       "",
       ""},
      {"a node command passed through a variable",
       "a.php",
       "<?php\n$cmd = \"node --eval 'require(1)'\";\n$out = shell_exec( $cmd );\n",
       {"php_node_exec"},
       "",
       ""},
      {"a node command only assigned",
       "a.php",
       "<?php\n$cmd = \"node -e 'require(1)'\";\necho $cmd;\n",
       {},
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Repo r = Make();
    const auto got =
        signatures_in(r.context(), P(c.path), c.text, /*from_start=*/false, r.FilesChecked);
    // The counter goes up for a text without findings too, which is why this stands before the
    // early exit.
    EXPECT_EQ(r.FilesChecked, 1);
    EXPECT_EQ(Categories(got), c.categories);
    if (got.empty()) continue;
    if (!c.title.empty()) {
      EXPECT_EQ(got.back()->Title, c.title);
    }
    if (!c.details.empty()) {
      EXPECT_THAT(got.back()->Details, StartsWith(c.details));
      // Whatever follows the expected details must be evidence, which begins on a new line with a
      // dash. This catches a prefix that matches by chance, such as a listed host followed by
      // another one.
      const std::string rest = got.back()->Details.substr(c.details.size());
      EXPECT_TRUE(rest.empty() || rest.starts_with("\n- ")) << rest;
    }
  }
}

// The signature is 6 + 80 = 86 bytes long, so the details keep "zqlong" and 64 of the x's. The
// line break expected right after them proves that the text ends at 70 bytes and not later.
TEST_F(SignaturesTest, LiteralIsCutTo70Bytes) {
  const std::string long_sig = "zqlong" + std::string(80, 'x');
  iocs_ = TestIOCs({}, {long_sig});
  Repo r = Make();
  const auto got = signatures_in(r.context(), P("a.js"), "var a='" + long_sig + "';",
                                 /*from_start=*/false, r.FilesChecked);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0]->Details, StartsWith("Literal: " + long_sig.substr(0, 70) + "\n- "));
}

// The limit is 20 << 20 = 20971520 bytes, and the files are built to the byte on either side of
// it. Both sides must find the same categories; what changes is that a file read in parts is not
// cleanable and its details end with a note.
TEST_F(SignaturesTest, ReadLimits) {
  constexpr size_t kCap = 20u << 20;
  constexpr size_t kTail = 1u << 20;
  const std::string sig = S(kSig1) + " " + S(kXor1);

  // Exactly 20 MiB is read whole.
  std::string whole = sig + std::string(kCap - sig.size(), ' ');
  const std::string at_cap = Write("at_cap.js", whole);
  // One byte more: read in parts, the whole file.
  whole.push_back(' ');
  const std::string head_only = Write("head_only.js", whole);
  // The blanks, the indicators and the filler add up to the limit plus one byte, with the
  // indicators starting exactly 1 MiB before the end. The other large file has them at its very
  // start, so together the two cover both ends.
  const std::string tail = Write(
      "tail.js", std::string(kCap + 1 - kTail, ' ') + sig + std::string(kTail - sig.size(), ' '));

  Repo r = Make();
  auto got = CheckSignatures(r.context(), at_cap, r.FilesChecked);
  EXPECT_THAT(Categories(got), ElementsAre("config_injection", "xor_key"));
  for (const auto& f : got) {
    EXPECT_TRUE(f->Meta.Cleanable);
    EXPECT_THAT(f->Details, Not(HasSubstr("last 1 MB")));
  }

  for (const std::string& path : {head_only, tail}) {
    SCOPED_TRACE(path);
    got = CheckSignatures(r.context(), path, r.FilesChecked);
    EXPECT_THAT(Categories(got), ElementsAre("config_injection", "xor_key"));
    for (const auto& f : got) {
      // Too large for the protector to rewrite.
      EXPECT_FALSE(f->Meta.Cleanable);
      EXPECT_THAT(f->Details, EndsWith(std::string(kStreamNote)));
      EXPECT_THAT(f->Details, HasSubstr("\n- "));  // evidence lines come before the note
    }
  }
  // Three files were checked, and each counts once, however many parts were read.
  EXPECT_EQ(r.FilesChecked, 3);
}

// The link and the plain file have the same content. The plain one must give a finding, which
// shows that the empty result for the link comes from where it leads and not from the text.
TEST_F(SignaturesTest, PartsAreReadThroughTheFence) {
  // A file too large to read whole is read in parts through the fence of its folder: a link
  // that leads out of the scan's root is not followed.
  const std::string text = S(kSig1) + std::string((20u << 20) + 1, ' ');
  base::fs::TempDir other;
  const std::string outside = base::filepath::Join({other.path(), "big.js"});
  ASSERT_TRUE(base::fs::WriteFile(outside, text));
  const std::string link = Link(outside, "big.js");
  const std::string plain = Write("plain.js", text);
  Repo r = Make();
  EXPECT_THAT(CheckSignatures(r.context(), link, r.FilesChecked), IsEmpty());
  EXPECT_THAT(Categories(CheckSignatures(r.context(), plain, r.FilesChecked)),
              ElementsAre("config_injection"));
}

// An empty file, a missing path and a folder with a script's name are no errors: each gives no
// findings, and none of them raises the counter, so the number of files checked covers only those
// with content to judge.
TEST_F(SignaturesTest, NothingToRead) {
  Repo r = Make();
  EXPECT_THAT(CheckSignatures(r.context(), Write("empty.js", ""), r.FilesChecked), IsEmpty());
  EXPECT_THAT(CheckSignatures(r.context(), P("missing.js"), r.FilesChecked), IsEmpty());
  EXPECT_THAT(CheckSignatures(r.context(), Mkdir("dir.js"), r.FilesChecked), IsEmpty());
  EXPECT_EQ(r.FilesChecked, 0);
}

// The marker exempts a file only if it lies wholly within the first 512 bytes and the name is not
// that of a script or configuration file. It is 27 bytes long: after 485 signs it ends at byte 512
// and counts, after 486 it ends at 513 and does not.
TEST_F(SignaturesTest, AllowMarker) {
  const std::string marker = "rookhollow:allow-signatures";
  const std::string body = " " + S(kSig1) + "\n";
  struct Case {
    std::string name;
    std::string rel;
    std::string text;
    bool found;
  };
  const std::vector<Case> cases = {
      {"marker in the head of a document", "notes.md", "# " + marker + body, false},
      {"marker ends at byte 512", "edge.md", std::string(485, '#') + marker + body, false},
      {"marker past byte 512", "late.md", std::string(486, '#') + marker + body, true},
      {"a script is never exempt", "loader.js", "// " + marker + body, true},
      {"a configuration name is never exempt", "server.js", "// " + marker + body, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Repo r = Make();
    const std::string path = Write(c.rel, c.text);
    EXPECT_EQ(CheckSignatures(r.context(), path, r.FilesChecked).empty(), !c.found);
    // The same text goes in once through the file and once directly, and both ways must reach the
    // same verdict. An exempt file still counts as checked, hence the total of two.
    EXPECT_EQ(
        signatures_in(r.context(), path, c.text, /*from_start=*/false, r.FilesChecked).empty(),
        !c.found);
    EXPECT_EQ(r.FilesChecked, 2);
  }

  // The bytes read decide, not a second read of the path: a file replaced once it was opened
  // is judged as it was read.
  for (const bool marked : {true, false}) {
    SCOPED_TRACE(marked ? "read with the marker" : "read without it");
    const std::string path = Write("swapped.md", marked ? "# " + marker + body : body);
    const std::string other = Write("other.md", marked ? body : "# " + marker + body);
    // The hook renames the other file over the path in the middle of the reading, so a second look
    // at the path would find the opposite text. The verdict has to follow the bytes from the first
    // opening in both directions.
    TextReader::SetCheckedHookForTest([&] { (void)::rename(other.c_str(), path.c_str()); });
    const auto got = Make().ScanFile(path);
    // The hook holds references to strings that live only for this round and would also act on
    // later reads, so it is cleared before anything else is scanned.
    TextReader::SetCheckedHookForTest({});
    EXPECT_EQ(got.empty(), marked);
  }

  // A file too large to read whole is exempt by its head.
  std::string big = "# " + marker + "\n" + std::string((20u << 20), ' ') + body;
  // The head line, 20 MiB of blanks and the body take the file over the limit for a whole read.
  // The literal lies at its far end, so the empty result depends on the marker seen at the start.
  Repo r = Make();
  EXPECT_THAT(CheckSignatures(r.context(), Write("big.md", big), r.FilesChecked), IsEmpty());
  EXPECT_EQ(r.FilesChecked, 1);
}

// Evidence and details are limited differently: the metadata keeps all eight lines, while the
// details show the first six and nothing after them. Both keys have a line of their own although
// an XOR finding names only one.
TEST_F(SignaturesTest, EvidenceLines) {
  // Eight distinct lines: literal, two markers, two keys, wallet, host, IP.
  const std::string text = "a " + S(kSig1) + " zqmark-111-zz zqmark-222-zz " + S(kXor1) + " " +
                           S(kXor2) + " " + S(kWallet) + " " + S(kHost) + " " + S(kIP) + "\n";
  Repo r = Make();
  const auto got =
      signatures_in(r.context(), P("a.js"), text, /*from_start=*/false, r.FilesChecked);
  ASSERT_FALSE(got.empty());
  const auto& f = *got[0];
  ASSERT_EQ(f.Meta.Evidence.size(), 8u);
  std::string want = "Literal: " + S(kSig1);
  for (size_t i = 0; i < 6; ++i) want += "\n- " + f.Meta.Evidence[i];
  EXPECT_EQ(f.Details, want);
  EXPECT_THAT(f.Meta.Evidence[0], HasSubstr(S(kSig1)));

  // No evidence: the details stay as they are.
  findings::Finding plain{.Details = "d"};
  EXPECT_EQ(with_evidence(r.context(), plain, "nothing here").Details, "d");
}

// The appended loader as node reads it: each spelling sets the same globals as the plain form.
TEST_F(SignaturesTest, LoaderSpelledWithScriptEscapesCommentsAndJoins) {
  auto bundled = iocs::Parse(iocs::Bundled(), "bundled");
  ASSERT_TRUE(bundled.has_value());
  iocs_ = *bundled;
  // This line is 44 bytes long, and every infected case expects the payload cut at exactly that
  // offset, so the legitimate configuration stays whole.
  const std::string config = "module.exports = { reactStrictMode: true };\n";
  const std::string body = "{var h=l.length;var g=[];for(var j=0;j<h;j++){g[j]=l.charAt(j)};"
                           "return g.join('')})";
  // Template literals nested past any script's depth after the loader.
  std::string nested = R"(global['\x21']='8-270-2';)";
  // Adds 100000 openings of three bytes each, none of them closed. The loader's first statement
  // comes before them and must be found all the same, so the reading has to cope with that depth
  // and with the missing ends.
  for (int i = 0; i < 100000; ++i) nested += "`${";
  struct Case {
    std::string name, loader;
    bool infected;
  };
  const std::vector<Case> cases = {
      {"plain",
       "global['!']='8-270-2';var _$_1e42=(function(l,e)" + body +
           "(\"rmcej%otb%\",2857687);global['r']=require;if(typeof module==='object')"
           "global['m']=module;",
       true},
      {"hex and unicode escapes",
       R"(global['\x21']='8-270-2';var _$_\u0031e42=(function(l,e))" + body +
           R"(("rmcej\x25otb\x25",2857687);global['\x72']=require;if(typeof module==='object'))"
           R"(global['\x6d']=module;)",
       true},
      {"octal escapes",
       R"(global['\41']='8-270-2';var _$_\u{31}e42=(function(l,e))" + body +
           R"(("rmcej\45otb\45",2857687);global['\162']=require;if(typeof module==='object'))"
           R"(global['\155']=module;)",
       true},
      {"globalThis and joined strings",
       "globalThis['!']='8-270-2';var _0x1e42=(function(l,e)" + body +
           "(\"rmcej%\"+\"otb%\",2857687);globalThis['r']=require;if(typeof module==='object')"
           "globalThis['m']=module;",
       true},
      {"comments between tokens",
       "global/**/['!']/**/=/**/'8-270-2';var _$_1e42/**/=/**/(function(l,e)" + body +
           "(/**/'rmcej%'/**/+/**/'otb%',2857687);global/**/['r']/**/=require;"
           "if(typeof module==='object')global/**/['m']/**/=module;",
       true},
      {"escapes with leading zeros",
       R"(global['\u{00000000021}']='8-270-2';var _$_\u{000000000031}e42=(function(l,e))" + body +
           R"(("rmcej\u{0000000025}otb\u{0000000025}",2857687);global['\u{0000000072}']=require;)"
           R"(if(typeof module==='object')global['\u{000000006d}']=module;)",
       true},
      {"comments beside line breaks",
       "global/**/\n['!']='8-270-2';var _$_1e42\n/**/=(function(l,e)" + body +
           "(\"rmcej%\"/**/\n+\"otb%\",2857687);global/**/\n['r']=require;"
           "if(typeof module==='object')global\n/**/['m']=module;",
       true},
      {"globalThis before a line break",
       "globalThis\n['!']='8-270-2';var _$_1e42\n/**/=(function(l,e)" + body +
           "(\"rmcej%\"/* rmcej */+\"otb%\",2857687);globalThis\r\n['r']=require;"
           "if(typeof module==='object')globalThis\n['m']=module;",
       true},
      {"nested templates", nested, true},
      // Clean look-alikes: minified code full of escapes, comments, joins and globals.
      {"minified globals with escapes",
       "var g=typeof globalThis!==\"undefined\"?globalThis:typeof global!==\"undefined\"?global:"
       "self;/*! lib v1 */g[\"\\x5f\\x5fv\"]=\"1.2.3\";g['\\u0024r']=function(l,e){return "
       "l+'\\x21'+e};var s=\"a\"+\"b\",re=/['\\x21]+/g;module.exports=g;",
       false},
      {"escaped strings in a bundle",
       "!function(e){var t={};e.exports=t;t.a=\"\\u00a0\\u2028\\x3cscript\\x3e\";t.b='\\41'+"
       "'\\x25d';/* global require */t.c=global.process;}(module);",
       false},
  };
  for (const auto& c : cases) {
    Repo r = Make();
    const std::string text = config + c.loader + "\n";
    const auto got = CheckSignatures(r.context(), Write("next.config.js", text), r.FilesChecked);
    // Look-alikes may raise something lower, but nothing HIGH or above. They leave the loop here,
    // since the checks that follow describe a loader.
    EXPECT_EQ(findings::AnyAtLeast(got, Severity::kHigh), c.infected) << c.name;
    if (!c.infected) continue;
    ASSERT_FALSE(got.empty()) << c.name;
    EXPECT_EQ(got[0]->Category, "config_injection") << c.name;
    EXPECT_EQ(got[0]->Severity, Severity::kCritical) << c.name;
    EXPECT_TRUE(got[0]->Meta.Cleanable) << c.name;
    // The added remark tells the reader why the quoted marker cannot be found literally in the
    // file. The plain form can be found as it stands, so it must not carry the remark.
    EXPECT_EQ(got[0]->Details.find("read as node reads them") != std::string::npos,
              c.name != "plain")
        << c.name;
    // The strip cuts where the loader begins, as for the plain form.
    EXPECT_EQ(helpers::PayloadCut(text, *iocs_), static_cast<int64_t>(config.size())) << c.name;
  }
}

// The token reading looks only where a text holds what it undoes: the spellings a loader hides
// behind, not the escapes, notes and joins of ordinary code. A bundle is read so at its start and
// end, where a loader put before or after its code sits.
TEST_F(SignaturesTest, ScriptsAreReadAsTokensOnlyWhereTheyHideSomething) {
  struct Case {
    const char* text;
    bool hides;
  };
  // What counts is what the spelling conceals. An escape that yields a character of a key or of a
  // marker name counts, while \x3c in a markup string does not. A comment counts between `global`
  // and its bracket, but not before an ordinary call. A join counts when its halves make up an
  // indicator, and not when they form a sentence.
  const std::vector<Case> cases = {
      {R"(g['\x21']=1)", true},
      {R"(var _$_\u0031e42=0)", true},
      {R"(g['\41']=1)", true},
      {R"(g['\u{72}']=1)", true},
      {R"(g['\u{0000000072}']=1)", true},
      {"globalThis['!']=1", true},
      {"globalThis /**/ ['!']=1", true},
      {"global/**/['!']=1", true},
      {"f('rmcej%' + 'otb%', 1)", true},
      {"f(\"rmcej%\"+\n  \"otb%\", 1)", true},
      {"f('rmcej%'/* a join */+/**/\n'otb%', 1)", true},
      {"global/**/\n['!']=1", true},
      {"global\n/**/['!']=1", true},
      {"globalThis\r\n['!']=1", true},
      // Ordinary code.
      {R"(s="a\"b\n\t\\c\u00a0\x3cscript\x3e")", false},
      {"x=/*#__PURE__*/f(); y=1 /* Mode.LAZY */;", false},
      {"/* a note */\nvar a = 1; // see globalThis\n", false},
      {"typeof globalThis !== 'undefined' ? globalThis.process : 0", false},
      {"msg = 'the value is invalid; ' +\n  'use another one'", false},
      {"s = \"` or \" + name", false},
  };
  for (const auto& c : cases) EXPECT_EQ(helpers::HidesTokens(c.text), c.hides) << c.text;
  // Unclosed comments and strings by the hundred thousand are looked through once.
  for (const char* run : {"/* ", "' +", "\"+'"}) {
    std::string hostile;
    while (hostile.size() < (1u << 20)) hostile += run;
    EXPECT_FALSE(helpers::HidesTokens(hostile + "*/")) << run;
  }

  auto bundled = iocs::Parse(iocs::Bundled(), "bundled");
  ASSERT_TRUE(bundled.has_value());
  iocs_ = *bundled;
  // Keywords alone leave no marker possible: every script holds them.
  EXPECT_FALSE((*bundled)->Scan(R"(var abc = 1; function f(a) { return typeof a + '\x41'; })")
                   .unsettled);
  // The escape alone was not enough in the text before; here an escaped key follows `global`, so a
  // marker is possible and the flag must be set.
  EXPECT_TRUE((*bundled)->Scan(R"(var abc = 1; global['\x21'] = '8-270-2';)").unsettled);
  const std::string loader =
      R"(global['\x21']='8-270-2';var _$_\u0031e42=(function(l,e){return l})("rmcej\x25otb\x25",)"
      R"(2857687);global['\x72']=require;if(typeof module==='object')global['\x6d']=module;)";
  // Just over 1 MiB of ordinary lines, each containing the word `global`, so that this word by
  // itself cannot be what tells an infected bundle from a harmless one.
  std::string code;
  while (code.size() < (1u << 20)) code += "exports.f=function(a){return typeof global+a};\n";
  std::string one_line = code;
  // With the breaks turned into blanks the whole bundle is one line, so the search for the
  // appended loader cannot depend on a line start near the end of the file.
  std::replace(one_line.begin(), one_line.end(), '\n', ' ');
  // 70 KiB of line breaks push the loader away from the edge of the file. Blank space before or
  // after it must not use up the stretch that is read at that edge.
  const std::string padding(70 << 10, '\n');
  // Comments stay comments only outside a template literal, where the tail may start.
  const std::string commented =
      "global/**/['!']='8-270-2';var _$_1e42/**/=(function(l,e){return l})(/**/'rmcej%'/**/+"
      "'otb%',2857687);global/**/['r']=require;if(typeof module==='object')global/**/['m']=module;";
  // A template literal longer than 70 KiB lies directly before the loader. A reading that starts
  // inside it could take its closing backquote for an opening one and the loader for string text.
  std::string styles = "exports.css=`\n";
  while (styles.size() < (70u << 10)) styles += ".btn{color:red}\n";
  styles += "`;\n";
  // Six arrangements of the same parts, each written over the same bundle.js: loader at the end,
  // at the start, on a single line, with blank lines after or before it, and behind a long
  // template.
  for (const auto& [name, text] :
       {std::pair{"appended", code + loader + "\n"}, std::pair{"put before", loader + "\n" + code},
        std::pair{"appended to a one-line bundle", one_line + loader + "\n"},
        std::pair{"blank lines after", code + loader + padding},
        std::pair{"blank lines before", padding + loader + "\n" + code},
        std::pair{"appended after a long template literal", code + styles + commented + "\n"}}) {
    Repo r = Make();
    const auto got = CheckSignatures(r.context(), Write("bundle.js", text), r.FilesChecked);
    ASSERT_FALSE(got.empty()) << name;
    EXPECT_EQ(got[0]->Severity, Severity::kCritical) << name;
  }
  Repo r = Make();
  // The counterpart to the six: the bundle without a loader gives no finding at all, so the
  // verdicts above come from the loader and not from the code around it.
  EXPECT_TRUE(CheckSignatures(r.context(), Write("bundle.js", code), r.FilesChecked).empty());
}

}  // namespace
}  // namespace rookhollow::scan::testing
