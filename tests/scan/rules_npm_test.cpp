// The npm family rules: worm files and worm scripts, AI assistants started by install scripts,
// dependency sets of fake job-interview projects.

#include "scan/rules_npm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "package_fixture.h"

namespace rookhollow::scan::testing {
namespace {

using base::json::Json;
using findings::Severity;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class RulesNpmTest : public PackageTest {};

// Install-time scripts are picked by a fixed set of eight names, so "test" and "start" are left
// out although "test" launches a worm-like file. Values are trimmed, and an entry whose value is
// not a string or is blank is dropped.
TEST_F(RulesNpmTest, ScriptsOfTakesTheEightNamesInOrder) {
  const Json scripts = Json::parse(R"({
    "postpack": "pp", "test": "node zq_worm.js", "prepack": "  pk\t", "prepublishOnly": "po",
    "prepublish": "pb", "prepare": 7, "postinstall": "   ", "install": "in", "preinstall": "pre",
    "start": "s"})");
  // Ten keys go in and six come out: "test" and "start" are not among the eight, "prepare" holds a
  // number and "postinstall" only spaces. "  pk\t" becomes "pk". The order runs from preinstall to
  // postpack, although the JSON begins with postpack.
  const ScriptTable want = {{"preinstall", "pre"},    {"install", "in"}, {"prepublish", "pb"},
                            {"prepublishOnly", "po"}, {"prepack", "pk"}, {"postpack", "pp"}};
  EXPECT_EQ(ScriptsOf(scripts), want);
  // A null value or an array gives an empty table. In the array "preinstall" is an element, not a
  // key, so it does not count.
  EXPECT_THAT(ScriptsOf(Json()), IsEmpty());
  EXPECT_THAT(ScriptsOf(Json::array({"preinstall"})), IsEmpty());
}

TEST_F(RulesNpmTest, WormScriptHit) {
  const Repo r = Make();
  const std::string worm(kWormFile);
  struct Case {
    std::string name;
    std::string script;
    bool hit;
  };
  // A hit needs a whole path element equal to the worm name. Spaces, tabs, quotes, semicolons,
  // ampersands and pipes split the script into words, and slashes split a word into elements. A
  // comma, bracket, backslash or line break stays inside its element, so "require(" plus the name
  // is a different, longer element and misses.
  const std::vector<Case> cases = {
      {"bare name", "node " + worm, true},
      {"relative path", "node ./lib/sub/" + worm, true},
      {"inside a quoted argument", "node -e \"require('./" + worm + "')\"", true},
      {"after a separator run", "true;&&|node\t'" + worm + "'", true},
      {"trailing slash is still the element", "cat " + worm + "/", true},
      {"followed by a comma", "node " + worm + ",x", false},
      {"followed by a bracket", "node -e require(" + worm + ")", false},
      {"line breaks do not separate", "echo\n" + worm, false},
      {"backslash is no separator here", "node lib\\" + worm, false},
      {"longer name", "node x" + worm, false},
  };
  for (const auto& c : cases) {
    // The result pairs the script's name with the bare file name, without the path typed before
    // it. Both are empty on a miss.
    const auto [script, file] = WormScriptHit(Context(), {{"postinstall", c.script}});
    if (c.hit) {
      EXPECT_EQ(script, "postinstall") << c.name;
      EXPECT_EQ(file, worm) << c.name;
    } else {
      EXPECT_EQ(script, "") << c.name;
      EXPECT_EQ(file, "") << c.name;
    }
  }
}

TEST_F(RulesNpmTest, FamilyScripts) {
  const std::string path = P("package.json");
  // Two scripts launch worm files: one finding, for the first of the eight names; the same
  // script also starts an AI assistant without its checks.
  const std::string pre = "node " + std::string(kWormWorkflow) +
                          " && claude -p 'find secrets' --dangerously-skip-permissions";
  // The padding around preinstall must be gone from the finding's details.
  const Json scripts = {{"postinstall", "node " + std::string(kWormFile)},
                        {"preinstall", "  " + pre + "  "},
                        {"test", "gemini -y"}};
  // Only zq-keys and zq-screen form a set here. The differing version strings play no part, and
  // zq-alone and left-pad must not show up in the finding.
  const DepTable deps = {
      {"zq-keys", "^1.0.0"}, {"zq-screen", "2"}, {"zq-alone", "1"}, {"left-pad", "1"}};
  const auto got = CheckFamilyScripts(Context(), path, deps, scripts);
  // Stops the test on a wrong count, since the checks below index the list. The order is worm
  // script, AI tool, then dependency set.
  ASSERT_EQ(got.size(), 3u);

  EXPECT_EQ(got[0]->Severity, Severity::kCritical);
  EXPECT_EQ(got[0]->Category, "shai_hulud");
  EXPECT_EQ(got[0]->Title, "preinstall script runs " + std::string(kWormWorkflow) +
                               ", a file the Shai-Hulud npm worm uses");
  EXPECT_EQ(got[0]->Path, path);
  EXPECT_EQ(got[0]->Details, "preinstall: " + pre.substr(0, 120));
  EXPECT_EQ(got[0]->Remediation, "Do not run npm install here. Delete " +
                                     std::string(kWormWorkflow) +
                                     ", remove scripts.preinstall, and rotate your npm, GitHub "
                                     "and cloud tokens.");
  EXPECT_EQ(got[0]->Meta.Matched, kWormWorkflow);
  EXPECT_THAT(got[0]->Meta.Evidence,
              ElementsAre("scripts.preinstall launches " + std::string(kWormWorkflow)));

  EXPECT_EQ(got[1]->Severity, Severity::kCritical);
  EXPECT_EQ(got[1]->Category, "ai_cli_abuse");
  EXPECT_EQ(got[1]->Title, "preinstall script runs an AI coding tool with its safety checks off");
  // The match starts at the tool's name, so the node command before "&&" is not part of it.
  EXPECT_EQ(got[1]->Meta.Matched, "claude -p 'find secrets' --dangerously-skip-permissions");
  EXPECT_THAT(got[1]->Meta.Evidence, ElementsAre("AI tool started with: claude -p 'find secrets' "
                                                 "--dangerously-skip-permissions"));

  EXPECT_EQ(got[2]->Severity, Severity::kHigh);
  EXPECT_EQ(got[2]->Category, "interview_dropper");
  EXPECT_EQ(got[2]->Title,
            "Dependencies used together by fake job-interview malware: zq-keys + zq-screen");
  EXPECT_EQ(got[2]->Meta.Matched, "zq-keys,zq-screen");
  EXPECT_THAT(got[2]->Meta.Evidence, ElementsAre("depends on zq-keys and zq-screen"));

  // One name of the set missing: no dropper finding; scripts outside the eight: nothing.
  EXPECT_THAT(CheckFamilyScripts(Context(), path, {{"zq-keys", "1"}}, {{"test", "gemini -y"}}),
              IsEmpty());
}

TEST_F(RulesNpmTest, AIAbuseMatchIsCutTo80Bytes) {
  // The script is 6 + 150 + 12 = 168 bytes and its flag starts at offset 157. The match must
  // therefore be found on the full text and cut afterwards: 80 bytes keep "codex " and 74 letters,
  // while the details keep 120 bytes, with 114 letters.
  const std::string script = "codex " + std::string(150, 'a') + " --full-auto";
  const auto got = CheckFamilyScripts(Context(), P("package.json"), {}, {{"prepare", script}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Meta.Matched, script.substr(0, 80));
  EXPECT_EQ(got[0]->Details, "prepare: " + script.substr(0, 120));
}

TEST_F(RulesNpmTest, WormFiles) {
  // A name that merely begins with the worm file's name must not match.
  Mkdir(std::string(kWormFile) + "_dir");
  Mkdir(std::string(".github/workflows/") + std::string(kWormFile));  // a folder: not reported
  // The file is empty and still reported, because the name alone decides.
  const std::string in_root = Write(kWormWorkflow, "");
  const std::string in_workflows = Write(".github/workflows/" + std::string(kWormWorkflow), "x");
  Write(".github/" + std::string(kWormWorkflow), "x");  // not a listed folder
  Write("sub/" + std::string(kWormFile), "x");          // not a listed folder
  const auto got = CheckWormFiles(Context(), root_);
  // The root comes before the workflows folder.
  EXPECT_THAT(Paths(got), ElementsAre(in_root, in_workflows));
  ASSERT_EQ(got.size(), 2u);
  // A worm file lying on disk rates high, one step below the critical rating of a script that
  // launches it.
  EXPECT_EQ(got[0]->Severity, Severity::kHigh);
  EXPECT_EQ(got[0]->Category, "shai_hulud");
  EXPECT_EQ(got[0]->Title, "File used by the Shai-Hulud npm worm: " + std::string(kWormWorkflow));
  EXPECT_EQ(got[0]->Meta.Matched, kWormWorkflow);
  EXPECT_EQ(got[0]->Remediation,
            "Open " + in_root +
                "; if you did not create it, delete it, rotate your npm, GitHub and cloud tokens, "
                "and check your GitHub account for new repositories and workflows.");
  // A root that does not exist gives no findings.
  EXPECT_THAT(CheckWormFiles(Context(), P("missing")), IsEmpty());
}

TEST_F(RulesNpmTest, ScanFileOfAWormFile) {
  Repo r = Make();
  Write(kWormFile, "x");
  // The workflow only runs echo, so the workflow rule adds nothing to the two worm findings.
  const std::string wf =
      Write(".github/workflows/" + std::string(kWormWorkflow),
            "on: push\njobs:\n  a:\n    runs-on: ubuntu-latest\n    steps:\n      - run: echo\n");
  // Under workflows the rule runs on the root two levels up (both worm files), then the
  // workflow rule on the file.
  const auto got = r.ScanFile(wf);
  EXPECT_THAT(Paths(got), ElementsAre(P(kWormFile), wf));
  // Scanning either worm file reports both, since the rule checks the root's listed folders, not
  // just the file given. The second scan on the same Repo repeats the findings of the first.
  EXPECT_THAT(Paths(r.ScanFile(P(kWormFile))), ElementsAre(P(kWormFile), wf));
}

}  // namespace
}  // namespace rookhollow::scan::testing
