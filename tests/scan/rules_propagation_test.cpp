// Orchestrator scripts and .gitignore tampering.
// rookhollow:allow-signatures (this file holds indicator text)

#include "scan/rules_propagation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rules_fixture.h"

namespace rookhollow::scan::testing {
namespace {

using PropagationTest = RulesTest;

// Checks how a repository scan reports scripts and ignore entries that belong to a campaign. Three
// layers are tested: the line expression that recognises a name in .gitignore, CheckPropagation,
// which looks for the scripts in a folder, and Propagation, whose findings on .gitignore depend on
// a flag for other campaign findings. Tests that call the last two directly pass that flag or the
// folder walk themselves, while the test with bundled indicators runs ScanRepo, so there the
// severity follows from the files really present. Each test writes its files under a temporary
// root and compares severities, titles, evidence and order, because the texts reach the user as
// they stand.
std::string S(std::string_view s) { return std::string(s); }

// The expression is run over the whole text of an ignore file, so it must find a name on a middle
// line, and it accepts blanks and a carriage return around it. With `slash` set a single leading
// slash may precede the name: "/zq.bat" matches and "//zq.bat" does not. A comment sign, a parent
// folder or a longer suffix on the line prevents the match.
TEST_F(PropagationTest, LineExpression) {
  struct Case {
    std::string text;
    bool slash;
    bool want;
  };
  const std::vector<Case> cases = {
      {"a\nzq.bat\nb", false, true},  {"  zq.bat \r\n", false, true},
      {"/zq.bat\n", false, false},    {"/zq.bat\n", true, true},
      {"//zq.bat\n", true, false},    {"# zq.bat\n", false, false},
      {"logs/zq.bat\n", true, false}, {"zq.bat.old\n", false, false},
      {"zqxbat\n", false, false},  // the dot is no wildcard
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IgnoreLineRegex("zq.bat", c.slash).Match(c.text), c.want);
  }
}

TEST_F(PropagationTest, PropagationScripts) {
  const std::string script =
      Write("repo/" + S(kScriptName),
            "git push --force origin HEAD\nexport GIT_COMMITTER_DATE=\"2020-01-01\"\n");
  Mkdir("repo/" + S(kBothName));  // a folder of that name is reported too
  Repo r = Make();
  const auto got = CheckPropagation(r.context(), P("repo"), r.folder_walk());
  // The script precedes the folder although "zq_both.bat" sorts before "zq_push.sh", so the result
  // is not in alphabetical order. The indexes used below rely on this.
  ASSERT_EQ(got.size(), 2u);
  const auto& f = *got[0];
  EXPECT_EQ(f.Severity, findings::Severity::kCritical);
  EXPECT_EQ(f.Category, "propagation_script");
  EXPECT_EQ(f.Title, "Propagation script: " + S(kScriptName));
  EXPECT_EQ(f.Path, script);
  EXPECT_EQ(f.Details, "Rewrites git history with forged GIT_COMMITTER_DATE and force-pushes.");
  EXPECT_EQ(f.Remediation, "Delete " + script + ". Then audit every branch this repo pushed to.");
  EXPECT_TRUE(f.Meta.Quarantine);
  // The name line comes first, then the content lines. GIT_COMMITTER_DATE is listed before --force
  // although the script text holds them the other way round, so evidence does not follow the order
  // of the file.
  EXPECT_THAT(
      f.Meta.Evidence,
      ::testing::ElementsAre(R"(file name "zq_push.sh" is the PolinRider git-rewrite orchestrator)",
                             R"(contains "GIT_COMMITTER_DATE")", R"(contains "--force")"));
  EXPECT_EQ(got[1]->Title, "Propagation script: " + S(kBothName));
  EXPECT_THAT(got[1]->Meta.Evidence,
              ::testing::ElementsAre(
                  R"(file name "zq_both.bat" is the PolinRider git-rewrite orchestrator)"));

  // Too large to read: reported with the name line alone, and said not read.
  Write("big/" + S(kScriptName), std::string(kMiB, ' ') + "--amend");
  // The file is 1 MiB of blanks plus the seven bytes of "--amend", just past the limit. Its name
  // alone still yields a finding, and the second finding keeps the unread content from passing
  // unnoticed.
  const auto big = CheckPropagation(r.context(), P("big"), r.folder_walk());
  ASSERT_EQ(big.size(), 2u);
  EXPECT_EQ(big[0]->Meta.Evidence.size(), 1u);
  EXPECT_EQ(big[1]->Title, "File not scanned (over 1 MiB): " + S(kScriptName));
  EXPECT_TRUE(NotRead(*big[1]));
  EXPECT_THAT(CheckPropagation(r.context(), P("none"), r.folder_walk()), ::testing::IsEmpty());
}

// Script names count with or without .git, but not behind a leading slash; artefact names need
// .git and may carry the slash. A script or the branch file makes the finding CRITICAL, while
// other artefacts alone give HIGH. Titles list scripts, then the branch file, then the remaining
// artefacts.
TEST_F(PropagationTest, GitignoreTampering) {
  struct Case {
    std::string name;
    bool git;
    std::string ignore;
    std::vector<std::string> want;  // severity and title of each finding
  };
  const std::vector<Case> cases = {
      {"a script name with blanks around it",
       false,
       "node_modules\n  " + S(kScriptName) + " \n",
       {"CRITICAL .gitignore hides PolinRider files: zq_push.sh"}},
      {"a script name with a leading slash", true, "/" + S(kScriptName) + "\n", {}},
      {"artefacts without .git", false, S(kArtefact) + "\n" + S(kBranchFile) + "\n", {}},
      {"artefacts other than the branch file",
       true,
       "/" + S(kArtefact) + "\n",
       {"HIGH .gitignore hides zq_artefact.log"}},
      {"the branch file first, whatever the file order",
       true,
       S(kArtefact) + "\n" + S(kBranchFile) + "\n",
       {"CRITICAL .gitignore hides PolinRider files: branch_structure.json, zq_artefact.log"}},
      {"a script before the branch file",
       true,
       S(kBranchFile) + "\n" + S(kScriptName) + "\n",
       {"CRITICAL .gitignore hides PolinRider files: zq_push.sh, branch_structure.json"}},
      {"a name listed as script and artefact is named once",
       true,
       S(kBothName) + "\n" + S(kArtefact) + "\n",
       {"CRITICAL .gitignore hides PolinRider files: zq_both.bat, zq_artefact.log"}},
      {"names inside longer lines",
       true,
       "# " + S(kScriptName) + "\nlogs/" + S(kArtefact) + "\n" + S(kBranchFile) + ".bak\n",
       {}},
      {"an empty .gitignore", true, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps a .git made for one case from changing the next, since its
    // presence alone decides whether artefact names count.
    base::fs::TempDir dir;
    const std::string root = *base::fs::RealPath(dir.path());
    if (c.git) {
      ASSERT_TRUE(base::fs::MkdirAll(root + "/.git"));
    }
    ASSERT_TRUE(base::fs::WriteFile(root + "/.gitignore", c.ignore));
    Repo r = Make(root);
    // In a repository that holds another campaign finding.
    EXPECT_THAT(Summary(Propagation(r.context(), root, true, r.folder_walk())),
                ::testing::ElementsAreArray(c.want));
  }
}

// A campaign name in .gitignore alone infects nothing: without the named file, an orchestrator
// script or another campaign finding in the repository it is a warning that --fix leaves alone.
TEST_F(PropagationTest, IgnoreEntriesAloneAreAWarning) {
  // The cases use real names such as config.bat, which the bundled indicators must supply, so
  // these replace the ones the fixture set up. The parse result is asserted before it is
  // dereferenced.
  auto bundled = iocs::Parse(iocs::Bundled(), "bundled");
  ASSERT_TRUE(bundled.has_value());
  iocs_ = *bundled;
  const std::string loader = "global['r'] = require;\n";
  const struct {
    const char* name;
    std::string ignore;
    std::vector<std::pair<std::string, std::string>> files;  // besides .gitignore and .git
    std::string want;  // the .gitignore finding: severity and title
    bool cleanable;
  } cases[] = {
      {"config.bat alone",
       "node_modules\nconfig.bat\n",
       {},
       "WARNING .gitignore lists PolinRider file names: config.bat",
       false},
      {"two names alone",
       "temp_auto_push.bat\nbranch_structure.json\n",
       {},
       "WARNING .gitignore lists PolinRider file names: temp_auto_push.bat, branch_structure.json",
       false},
      {"the named script present",
       "config.bat\n",
       {{"config.bat", "@echo off\n"}},
       "CRITICAL .gitignore hides PolinRider files: config.bat",
       true},
      {"the named artefact present",
       "branch_structure.json\n",
       {{"branch_structure.json", "{}"}},
       "CRITICAL .gitignore hides PolinRider files: branch_structure.json",
       true},
      {"another campaign finding",
       "config.bat\n",
       {{"next.config.js", loader}},
       "CRITICAL .gitignore hides PolinRider files: config.bat",
       true},
      {"the named script in a sub-folder, which the entry hides as well",
       "config.bat\n",
       {{"tools/ci/config.bat", "@echo off\n"}},
       "CRITICAL .gitignore hides PolinRider files: config.bat",
       true},
      {"only a warning elsewhere",
       "config.bat\n",
       {{"assets/logo.png", "not an image\n"}},
       "WARNING .gitignore lists PolinRider file names: config.bat",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::fs::TempDir dir;
    const std::string root = *base::fs::RealPath(dir.path());
    ASSERT_TRUE(base::fs::MkdirAll(root + "/.git"));
    ASSERT_TRUE(base::fs::WriteFile(root + "/.gitignore", c.ignore));
    for (const auto& [name, text] : c.files) {
      // Creates tools/ci for the nested case. For a name at the top level the parent is the root
      // itself, where MkdirAll has to succeed on a folder that already exists.
      ASSERT_TRUE(base::fs::MkdirAll(base::filepath::Dir(root + "/" + name)));
      ASSERT_TRUE(base::fs::WriteFile(root + "/" + name, text));
    }
    Repo r = Make(root);
    std::vector<findings::FindingPtr> ignore;
    // The planted files raise findings of their own, for example next.config.js with its loader,
    // so only those whose path is the .gitignore are kept.
    for (const auto& f : r.ScanRepo(root, false)) {
      if (f->Path == root + "/.gitignore") ignore.push_back(f);
    }
    ASSERT_EQ(ignore.size(), 1u);
    EXPECT_EQ(S(findings::String(ignore[0]->Severity)) + " " + ignore[0]->Title, c.want);
    EXPECT_EQ(ignore[0]->Meta.Cleanable, c.cleanable);
    // Lines to strip are present exactly when the finding is cleanable; a warning carries none, so
    // there is nothing to remove on its account.
    EXPECT_EQ(ignore[0]->Meta.StripLines.empty(), !c.cleanable);
  }
}

// The first file ends a line with a carriage return and lists the branch file last. The strip
// lines must come out without the carriage return and with the branch file first, the same order
// as in the evidence and the matched names.
TEST_F(PropagationTest, GitignoreFindingTexts) {
  Write("repo/.git", "gitdir: elsewhere\n");  // a .git file counts
  const std::string ignore =
      Write("repo/.gitignore", S(kArtefact) + "\n" + S(kBranchFile) + "\r\n");
  Repo r = Make();
  auto got = Propagation(r.context(), P("repo"), true, r.folder_walk());
  ASSERT_EQ(got.size(), 1u);
  const auto& f = *got[0];
  EXPECT_EQ(f.Category, "gitignore_tampering");
  EXPECT_EQ(f.Path, ignore);
  EXPECT_EQ(f.Details,
            "PolinRider adds its orchestrator and artefacts to .gitignore so they never show in "
            "git status.");
  EXPECT_EQ(f.Remediation,
            "Remove these entries from " + ignore + ", then run: git status --ignored");
  EXPECT_TRUE(f.Meta.Cleanable);
  EXPECT_THAT(f.Meta.StripLines, ::testing::ElementsAre(S(kBranchFile), S(kArtefact)));
  EXPECT_THAT(f.Meta.Evidence, ::testing::ElementsAre(".gitignore entry branch_structure.json",
                                                      ".gitignore entry zq_artefact.log"));
  EXPECT_EQ(f.Meta.Matched, "branch_structure.json, zq_artefact.log");

  // The appended "x" turns the second name into zq_both.batx, which matches nothing. Only the
  // plain artefact is left, so the finding drops to HIGH. The same Repo is used again, so the
  // check has to read the rewritten file.
  Write("repo/.gitignore", S(kArtefact) + "\n" + S(kBothName) + "x\n");
  got = Propagation(r.context(), P("repo"), true, r.folder_walk());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Severity, findings::Severity::kHigh);
  EXPECT_EQ(got[0]->Details,
            "PolinRider ignores its own artefacts (and .gitignore itself) to hide the tampering.");
  EXPECT_EQ(got[0]->Remediation,
            "Remove 'zq_artefact.log' from " + ignore + ", then run: git status --ignored");
  // The HIGH form carries default metadata: not cleanable, no strip lines and no evidence, unlike
  // the CRITICAL form above.
  EXPECT_EQ(got[0]->Meta, findings::Meta{});
}

}  // namespace
}  // namespace rookhollow::scan::testing
