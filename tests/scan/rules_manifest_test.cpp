// The package manifest rules: package.json, npm lockfiles, go.mod/go.sum, Composer files and the
// rookhollow:allow-signatures (holds a published C2 address)
// environment files of an infected repository.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "package_fixture.h"

namespace rookhollow::scan::testing {
namespace {

using findings::Severity;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A script that scores as machine-obfuscated and runs code.
std::string ObfuscatedJS() {
  std::string s;
  for (int i = 0; i < 20; ++i) s += fmt::format("var _0x{:04x}=1;\n", 0x1a00 + i);
  return s + "while(!![]){break;}\neval(s);\n";
}

class RulesManifestTest : public PackageTest {};

TEST_F(RulesManifestTest, CompromisedDependencies) {
  Repo r = Make();
  const std::string path = Write("package.json", R"({
    "dependencies": {"zq-any": "^0.1.0", "zq-pkg": "^11.0.10", "@zq/scoped": "~3.1.0",
                     "zq-clean": "1.0.0", "left-pad": "1.3.0"},
    "DevDependencies": {"zq-clean": "9.9.9"},
    "peerDependencies": {"@zq/scoped": "3.1.4 || 4"},
    "optionalDependencies": {"zq-pkg": 2}
  })");
  const auto got = r.CheckPackageJSON(root_);
  // Sorted by name: the table of the indicator set is visited in name order.
  EXPECT_THAT(Summary(got), ElementsAre("CRITICAL Compromised npm package: @zq/scoped@3.1.4 || 4",
                                        "CRITICAL Compromised npm package: zq-any@^0.1.0",
                                        "CRITICAL Compromised npm package: zq-clean@9.9.9",
                                        "WARNING Compromised npm package: zq-pkg@2"));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3]->Category, "compromised_package");
  EXPECT_EQ(got[3]->Path, path);
  EXPECT_EQ(got[3]->Details, "Known-bad versions: 1.0.1, 2.0.0");
  EXPECT_EQ(got[3]->Remediation,
            "Remove zq-pkg or pin to a clean version; rm -rf node_modules; check lockfile.");
  EXPECT_EQ(r.FilesChecked, 1);

  // A range that merely contains a listed version is a hit (substring test).
  Write("package.json", R"({"dependencies": {"zq-pkg": "^11.0.10"}})");
  EXPECT_THAT(Summary(r.CheckPackageJSON(root_)),
              ElementsAre("CRITICAL Compromised npm package: zq-pkg@^11.0.10"));
}

TEST_F(RulesManifestTest, PackageJSONThatDoesNotDecode) {
  Repo r = Make();
  EXPECT_THAT(r.CheckPackageJSON(root_), IsEmpty());
  EXPECT_EQ(r.FilesChecked, 0);
  const std::string scripts = R"("scripts": {"postinstall": "node zq_worm.js"})";
  struct Case {
    std::string name;
    std::string text;
    size_t found;
  };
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
  for (const auto& c : cases) {
    Write("package.json", c.text);
    EXPECT_EQ(r.CheckPackageJSON(root_).size(), c.found) << c.name;
  }
  EXPECT_EQ(r.FilesChecked, static_cast<int64_t>(cases.size()));
}

// npm reads a manifest with a byte-order mark and any nesting: so does the rule, and a deep
// member beside the payload hides nothing.
TEST_F(RulesManifestTest, PackageJSONAsNpmReadsIt) {
  const std::string payload =
      R"("dependencies": {"zq-pkg": "1.0.1"}, "scripts": {"preinstall": ")" + std::string(kCurlSh) +
      R"("})";
  const std::string deep = std::string(10001, '[') + std::string(10001, ']');
  struct Case {
    std::string name, text;
  };
  const std::vector<Case> cases = {
      {"byte-order mark", "\xEF\xBB\xBF{" + payload + "}"},
      {"a member 10,001 deep", R"({"x": )" + deep + ", " + payload + "}"},
      {"a dependency value 10,001 deep",
       R"({"devDependencies": {"zq-any": )" + deep + "}, " + payload + "}"},
  };
  Repo r = Make();
  for (const auto& c : cases) {
    Write("package.json", c.text);
    const auto got = r.CheckPackageJSON(root_);
    std::vector<std::string> summary = Summary(got);
    if (c.name == "a dependency value 10,001 deep") {
      EXPECT_EQ(summary.front(), "CRITICAL Compromised npm package: zq-any@<nested>");
      summary.erase(summary.begin());
    }
    EXPECT_THAT(summary, ElementsAre("CRITICAL Compromised npm package: zq-pkg@1.0.1",
                                     "CRITICAL preinstall script downloads and runs code"))
        << c.name;
  }
}

TEST_F(RulesManifestTest, InstallScripts) {
  Repo r = Make();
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
  const auto got = r.CheckPackageJSON(root_);
  // Download-and-run wins over everything else for preinstall; "prepack" is not examined.
  EXPECT_THAT(Summary(got), ElementsAre("CRITICAL preinstall script downloads and runs code",
                                        "HIGH Obfuscated postinstall script: setup.js",
                                        "HIGH Suspicious postinstall script"));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]->Category, "install_script");
  EXPECT_EQ(got[0]->Path, path);
  EXPECT_EQ(got[0]->Details, "preinstall: node lib/setup.js && " + std::string(kCurlSh));
  EXPECT_EQ(got[0]->Meta.Matched, kCurlSh);
  EXPECT_THAT(got[0]->Meta.Evidence,
              ElementsAre("download-and-run: \"" + std::string(kCurlSh) + "\""));
  EXPECT_EQ(got[0]->Remediation, "Do not run npm install here until scripts.preinstall in " + path +
                                     " is reviewed; use --ignore-scripts.");
  EXPECT_EQ(got[1]->Category, "obfuscated_code");
  EXPECT_EQ(got[1]->Path, P("lib/setup.js"));
  EXPECT_TRUE(got[1]->Details.starts_with("scripts.postinstall runs it on npm install. Looks "))
      << got[1]->Details;
  EXPECT_EQ(got[2]->Category, "lifecycle_script");
  EXPECT_EQ(got[2]->Path, path);
  EXPECT_EQ(got[2]->Details, "postinstall: node ./lib/setup.js; curl -s https://example.test/ping");
  EXPECT_EQ(got[2]->Remediation, "Review scripts.postinstall in " + path +
                                     "; install with --ignore-scripts until verified.");
}

TEST_F(RulesManifestTest, SuspiciousScriptExpression) {
  Repo r = Make();
  struct Case {
    std::string script;
    bool found;
  };
  const std::vector<Case> cases = {
      {"NODE   -e 1", true},
      {"wget -q x", true},
      {"cp a.WOFF b", true},
      {"cat x.woff2", true},
      {"cat words.dict", true},
      {"bash  -c ls", true},
      {"PowerShell -nop", true},
      {"start.bat", true},
      {"atob(x)", true},
      {"eval(x)", true},
      {"x.vercel.app", true},
      {"node index.js", false},
      {"xvercelxapp", false},
      {"bash -lc ls", false},
      {"node-gyp rebuild", false},
      {"husky install", false},
      // Inline code that only requires a file of the package (core-js).
      {R"x(node -e "try{require('./postinstall')}catch(e){}")x", false},
      {R"x(node -e "require('../lib/setup.js')")x", false},
      {R"x(node -e "require('./x');fetch(1)")x", true},
      {R"x(node -e "require('fs')")x", true},
      {R"x(node -e "try{require('./x')}catch(e){}" && cat x.woff2)x", true},
  };
  for (const auto& c : cases) {
    base::json::Json j = {{"scripts", {{"install", c.script}}}};
    Write("package.json", base::json::Dump(j));
    const auto got = r.CheckPackageJSON(root_);
    EXPECT_EQ(Categories(got),
              c.found ? std::vector<std::string>{"lifecycle_script"} : std::vector<std::string>{})
        << c.script;
  }
}

TEST_F(RulesManifestTest, LockfilePinForms) {
  Repo r = Make();
  struct Case {
    std::string name;
    std::string lock;
    std::string text;
    std::string title;  // "": no finding
  };
  const std::vector<Case> cases = {
      {"name@version", "yarn.lock", "zq-pkg@2.0.0:\n  version \"2.0.0\"\n",
       "Compromised package pinned in yarn.lock: zq-pkg@2.0.0"},
      {"key with string value", "package-lock.json", R"({"dependencies": {"zq-pkg": "1.0.1"}})",
       "Compromised package pinned in package-lock.json: zq-pkg@1.0.1"},
      {"slash form", "pnpm-lock.yaml", "packages:\n  /@zq/scoped/3.1.4:\n",
       "Compromised package pinned in pnpm-lock.yaml: @zq/scoped@3.1.4"},
      {"registry tarball", "package-lock.json",
       R"("resolved": "https://registry.npmjs.org/@zq/scoped/-/scoped-3.1.4.tgz")",
       "Compromised package pinned in package-lock.json: @zq/scoped@3.1.4"},
      {"any version", "bun.lock", "\"zq-any\": [\"zq-any@0.0.1\"]",
       "Compromised package pinned in bun.lock: zq-any@any"},
      {"a clean version", "package-lock.json",
       R"({"node_modules/zq-pkg": {"version": "1.0.2", "resolved": "https://r/zq-pkg/-/zq-pkg-1.0.2.tgz"}})",
       ""},
      {"key form needs the exact spacing", "package-lock.json", R"({"zq-pkg":"1.0.1"})", ""},
      {"version without the name", "yarn.lock", "other@1.0.1\n", ""},
  };
  for (const auto& c : cases) {
    const std::string path = Write(c.lock, c.text);
    const auto got = r.CheckLockfiles(root_);
    if (c.title.empty()) {
      EXPECT_THAT(got, IsEmpty()) << c.name;
    } else {
      ASSERT_EQ(got.size(), 1u) << c.name;
      EXPECT_EQ(got[0]->Title, c.title) << c.name;
      EXPECT_EQ(got[0]->Severity, Severity::kCritical);
      EXPECT_EQ(got[0]->Category, "compromised_package");
      EXPECT_EQ(got[0]->Path, path);
    }
    ASSERT_TRUE(base::fs::Remove(path));
  }
}

TEST_F(RulesManifestTest, LockfilesOneFindingPerPackageAndFile) {
  Repo r = Make();
  // Both listed versions pinned: the first in list order is named, once.
  Write("yarn.lock", "zq-pkg@1.0.1\nzq-pkg@2.0.0\n");
  Write("package-lock.json", "\"zq-pkg\": \"2.0.0\"");
  Write("pnpm-lock.yaml", "");  // empty: skipped
  const auto got = r.CheckLockfiles(root_);
  EXPECT_THAT(Summary(got),
              ElementsAre("CRITICAL Compromised package pinned in package-lock.json: zq-pkg@2.0.0",
                          "CRITICAL Compromised package pinned in yarn.lock: zq-pkg@1.0.1"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]->Details, "Lockfile resolves a known-poisoned release.");
  EXPECT_EQ(got[1]->Remediation,
            "Delete node_modules and yarn.lock; remove zq-pkg or pin clean; reinstall with "
            "--ignore-scripts.");
}

TEST_F(RulesManifestTest, GoModules) {
  Repo r = Make();
  const std::string mod = Write("go.mod", "require " + std::string(kGoModule2) + " v1.0.0\n");
  const std::string sum = Write(
      "go.sum", std::string(kGoModule) + " h1:x=\n" + std::string(kGoModule2) + " v1 h1:y=\n");
  const auto got = r.CheckGoMod(root_);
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
  Repo r = Make();
  const std::string name(kPackagistBranches);
  struct Case {
    std::string name;
    std::string lock;  // "": absent
    std::string json;  // "": absent
    std::string want;  // "SEVERITY title @file", "" for nothing
  };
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
    base::fs::Remove(P("composer.lock"));
    base::fs::Remove(P("composer.json"));
    if (!c.lock.empty()) Write("composer.lock", c.lock);
    if (!c.json.empty()) Write("composer.json", c.json);
    const auto got = r.checkComposerVersions(root_);
    if (c.want.empty()) {
      EXPECT_THAT(got, IsEmpty()) << c.name;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(Summary(got)[0] + " @" + base::filepath::Base(got[0]->Path), c.want) << c.name;
    EXPECT_EQ(got[0]->Details, "Poisoned versions/branches: dev-main, 1.2.3");
  }
}

TEST_F(RulesManifestTest, ComposerPackages) {
  Repo r = Make();
  const std::string json =
      Write("composer.json",
            R"({"require": {"zq-vendor/bad-lib": "^1", "zq-vendor/two-factor": "dev-main"}})");
  const std::string lock = Write("composer.lock", "not json, but zq-vendor/bad-lib is named");
  const auto got = r.CheckComposer(root_);
  EXPECT_THAT(Paths(got), ElementsAre(json, json, lock));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]->Title,
            "Compromised Packagist package: " + std::string(kPackagistBranches) + " dev-main");
  EXPECT_EQ(got[1]->Title, "Compromised Packagist package in composer.json: zq-vendor/bad-lib");
  EXPECT_EQ(got[2]->Title, "Compromised Packagist package in composer.lock: zq-vendor/bad-lib");
  EXPECT_EQ(got[1]->Details, "Shares C2 166.88.54.158 with PolinRider infrastructure.");
  EXPECT_EQ(got[1]->Remediation,
            "Remove zq-vendor/bad-lib; composer clear-cache; rotate any secrets the project "
            "holds.");
}

TEST_F(RulesManifestTest, EnvFiles) {
  Repo r = Make();
  Mkdir(".env");  // a folder: not reported
  const std::string staging = Write(".env.staging", "");
  const std::string local = Write(".env.local", "");  // zero bytes still count
  Write(".env.test", "A=1");                          // not a listed name
  const auto got = r.CheckEnvFiles(root_);
  EXPECT_THAT(Paths(got), ElementsAre(local, staging));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->Severity, Severity::kWarning);
  EXPECT_EQ(got[0]->Category, "credential_exposure");
  EXPECT_EQ(got[0]->Title, "Secrets file present in infected repo: .env.local");
  EXPECT_EQ(got[0]->Remediation, "Rotate every secret in " + local + ".");
}

TEST_F(RulesManifestTest, ScanRepoAndScanFile) {
  Repo r = Make();
  const std::string env = Write(".env", "TOKEN=x");
  const std::string pkg = Write("package.json", R"({"dependencies": {"zq-any": "1"}})");
  const std::string lock = Write("yarn.lock", "zq-any@1:\n");
  const std::string go = Write("go.mod", std::string(kGoModule) + "\n");
  const std::string worm = Write(kWormFile, "");
  const auto got = r.ScanRepo(root_, false);
  EXPECT_THAT(Paths(got), ElementsAre(worm, pkg, lock, go, env));
  // No HIGH finding: no environment-file check.
  Write("package.json", "{}");
  base::fs::Remove(lock);
  base::fs::Remove(go);
  base::fs::Remove(worm);
  EXPECT_THAT(r.ScanRepo(root_, false), IsEmpty());
  // A changed package.json runs the manifest rule of its folder, never the env check.
  Write("package.json", R"({"dependencies": {"zq-any": "1"}})");
  EXPECT_THAT(Paths(r.ScanFile(pkg)), ElementsAre(pkg));
}

// Clean real packages give no CRITICAL or HIGH finding. Run by hand (RH_BENCH names the
// tree, /tmp/rhbench by default) with --gtest_also_run_disabled_tests and
// --gtest_filter='*DISABLED_CleanTree*'.
TEST(RulesManifestBench, DISABLED_CleanTree) {
  const char* env = std::getenv("RH_BENCH");
  const std::string bench = env != nullptr ? env : "/tmp/rhbench";
  auto builtin = iocs::Parse(iocs::Bundled(), "bundled");
  ASSERT_TRUE(builtin.has_value());
  std::ostringstream out;
  ui::UI u = ui::New(false, false, {&out, false});
  Repo r = NewRepo(bench, u, *builtin);
  r.Deep = true;
  int folders = 0;
  std::vector<std::string> bad;
  auto check = [&](const findings::Findings& list) {
    for (const auto& f : list) {
      if (f->Severity >= Severity::kHigh) {
        bad.push_back(std::string(findings::String(f->Severity)) + " " + f->Title + " @" + f->Path);
      }
    }
  };
  // Every folder of the tree, as a project root would be scanned.
  r.walkDirs(bench, [&](const WalkFolder& folder) {
    const std::string& dir = folder.Path;
    ++folders;
    check(r.CheckWormFiles(dir));
    check(r.CheckPackageJSON(dir));
    check(r.CheckLockfiles(dir));
    check(r.CheckGoMod(dir));
    check(r.CheckComposer(dir));
    return true;
  });
  // The tree's root as the scan sees it: one project.
  check(r.ScanRepo(bench, false));
  for (const auto& b : bad) ADD_FAILURE() << b;
  EXPECT_GT(folders, 0);
}

}  // namespace
}  // namespace rookhollow::scan::testing
