// The git history log rules: reflog, backdated commits, payload commits and their companions.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "git_fixture.h"
#include "scan/git.h"
#include "scan/rules_history.h"

namespace rookhollow::scan::testing {
namespace {

class GitHistoryTest : public GitTest {};

// The reflog of --all lists each amend twice: under HEAD and under the branch.
TEST_F(GitHistoryTest, ReflogAmendsAndForce) {
  const std::string dir = Init();
  Commit(dir, {{"a.txt", "1"}}, "one");
  Git(dir, {"commit", "-q", "--amend", "-m", "one b"});
  EXPECT_THAT(RunGit(Make(), CheckGitHistory, dir), ::testing::IsEmpty());  // two amend lines
  // This brings the reflog to four amend lines, two under HEAD and two under the branch. Two lines
  // gave no finding above and four do, so the rule's limit lies between them.
  Git(dir, {"commit", "-q", "--amend", "-m", "one c"});
  auto f = RunGit(Make(), CheckGitHistory, dir);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]->Title, "Suspicious reflog in repo (4 amends, 0 force refs)");
  EXPECT_EQ(f[0]->Category, "git_tampering");
  EXPECT_EQ(f[0]->Severity, findings::Severity::kWarning);
  EXPECT_EQ(f[0]->Path, dir + "/.git");
  EXPECT_EQ(f[0]->Remediation,
            "git -C " + dir + " reflog --all -40   # look for commits you didn't make");

  // A clone whose remote branch was rewritten records one forced update.
  const std::string clone = P("clone");
  Git(root_, {"clone", "-q", dir, clone});
  // The clone still holds the commit this amend replaces. The new commit does not descend from it,
  // so the fetch cannot fast-forward and git logs a forced update of the remote branch. Amending
  // before the clone would leave nothing to force.
  Git(dir, {"commit", "-q", "--amend", "-m", "one d"});
  Git(clone, {"fetch", "-q"});
  f = RunGit(Make(), CheckGitHistory, clone);
  // One forced ref is enough for a finding, unlike two amend lines. Reflogs are not copied by a
  // clone, so the amends made in the source repository count as 0 here.
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]->Title, "Suspicious reflog in clone (0 amends, 1 force refs)");
}

// Only git's own reflog records count: commit subjects that hold "enforce", "amend" or even
// "forced-update" are no amends and no forced updates.
TEST_F(GitHistoryTest, ReflogCountsOnlyGitsOwnRecords) {
  const std::string dir = Init();
  Commit(dir, {{"a.txt", "1"}}, "chore: enforce consistent line endings");
  Commit(dir, {{"b.txt", "1"}}, "docs: amend the README");
  Commit(dir, {{"c.txt", "1"}}, "fix: forced-update handling");
  Commit(dir, {{"d.txt", "1"}}, "forced-update");
  // Git logs this as "commit: commit (amend): reads like one". The words of a real record stand in
  // the line, but after git's own prefix, so a search anywhere in the line would miscount it.
  Commit(dir, {{"e.txt", "1"}}, "commit (amend): reads like one");
  Commit(dir, {{"f.txt", "1"}}, "Amend: more");
  EXPECT_THAT(RunGit(Make(), CheckGitHistory, dir), ::testing::IsEmpty());
  // Two real amends whose first subject also holds "forced-update": they must count as 4 amend
  // lines and still as 0 force refs.
  Git(dir, {"commit", "-q", "--amend", "-m", "enforce the amended forced-update rule"});
  Git(dir, {"commit", "-q", "--amend", "-m", "again"});
  const auto f = RunGit(Make(), CheckGitHistory, dir);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]->Title, "Suspicious reflog in repo (4 amends, 0 force refs)");
}

TEST_F(GitHistoryTest, BackdatedAtSevenDaysAndOneSecondMore) {
  const std::string dir = Init();
  // The author time comes first and the committer time second. 604800 is 7 * 86400, so this commit
  // is backdated by exactly seven days and must still pass: the limit itself is allowed.
  Commit(dir, {{"a", "1"}}, "exact", kEpoch, kEpoch - 604800);
  EXPECT_THAT(RunGit(Make(), CheckGitHistory, dir), ::testing::IsEmpty());
  Commit(dir, {{"b", "1"}}, "more", kEpoch, kEpoch - 604801);
  // The rule prints ten characters of the hash, so the expected text is cut to the same length.
  // The details are compared whole, which also proves that the "exact" commit below it in the
  // history is not listed.
  const std::string hash = Git(dir, {"rev-parse", "HEAD"}).substr(0, 10);
  auto f = RunGit(Make(), CheckGitHistory, dir);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]->Severity, findings::Severity::kHigh);
  EXPECT_EQ(f[0]->Category, "forged_timestamp");
  EXPECT_EQ(f[0]->Title, "Backdated commits in repo");
  EXPECT_EQ(f[0]->Details, hash +
                               " committer date 2023-11-07 is before author date 2023-11-14\n"
                               "PolinRider sets GIT_COMMITTER_DATE to hide when the backdoor was "
                               "really pushed.");
}

TEST_F(GitHistoryTest, SixBackdatedShowFiveAndDots) {
  const std::string dir = Init();
  // Every round writes a new file with its own author time, which gives six separate commits, all
  // backdated by 30 days and so well past the limit.
  for (int i = 0; i < 6; ++i)
    Commit(dir, {{"f" + std::to_string(i), "x"}}, "c", kEpoch + i, kEpoch - 30 * 86400);
  auto f = RunGit(Make(), CheckGitHistory, dir);
  ASSERT_EQ(f.size(), 1u);
  auto lines = base::strings::Split(f[0]->Details, "\n");
  // Five commit lines, the dots and the closing sentence make seven. The sixth commit shows up
  // only as the dots at index 5.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[5], "...");
}

TEST_F(GitHistoryTest, PayloadCommitsAndBareCloneName) {
  const std::string dir = Init();
  // This commit is there to be left out: the title below must count 1 commit, not 2.
  Commit(dir, {{"clean.js", "x"}}, "clean");
  Commit(dir, {{"src/a.js", "var a = '" + std::string(kMarkerText) + "';\n"}}, "fix typo");
  auto f = RunGit(Make(), CheckHistoryPayloads, dir);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]->Title, "1 commit(s) in repo history touch PolinRider payload code");
  // This rule prints git's own abbreviated hash, whose length git chooses, so the test asks git
  // for it with %h instead of cutting ten characters as the backdating test does.
  const std::string hash(base::strings::TrimSpace(Git(dir, {"log", "-1", "--format=%h"})));
  EXPECT_THAT(f[0]->Details, ::testing::StartsWith(hash + " 2023-11-14 fix typo\n"));

  // For a folder called repo.git the title says "this repository's history" in place of a folder
  // name.
  Git(root_, {"clone", "-q", "--bare", dir, P("repo.git")});
  f = RunGit(Make(), CheckHistoryPayloads, P("repo.git"));
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]->Title, "1 commit(s) in this repository's history touch PolinRider payload code");
  EXPECT_EQ(f[0]->Path, P("repo.git") + "/.git");
  // A bare clone holds no files to test for presence.
  EXPECT_THAT(RunGit(Make(), CheckPayloadCompanions, P("repo.git")), ::testing::IsEmpty());

  iocs_ = GitIOCs("");
  EXPECT_THAT(RunGit(Make(), CheckHistoryPayloads, dir), ::testing::IsEmpty());
}

TEST_F(GitHistoryTest, PayloadCompanions) {
  const std::string payload = "x = '" + std::string(kMarkerText) + "';\n";
  const std::string dir = Init();
  // Newest first in the log: deleted (nothing), allowed (nothing), two in b/, three in a/.
  Commit(dir,
         {{"a/1.js", "1"}, {"a/2.js", "2"}, {"a/3.js", "3"}, {"a/p.js", payload}, {"top.js", "t"}},
         "three in a", kEpoch);
  // By default git prints names such as ü quoted and with octal escapes. The details expected
  // below hold the name as it is written here.
  Commit(dir, {{"b/p.js", payload}, {"b/ü.js", "u"}}, "two in b", kEpoch + 10);
  // The allow line stands in note.txt and the payload in p.txt, yet the commit as a whole gives no
  // finding.
  Commit(dir, {{"c/p.txt", payload}, {"c/note.txt", "rookhollow:allow-signatures\n"}}, "allowed",
         kEpoch + 20);
  Commit(dir, {{"gone/p.js", payload}}, "gone", kEpoch + 30);
  // Presence is tested against the files that exist now, so a commit whose files were all deleted
  // later has nothing left to report.
  Git(dir, {"rm", "-q", "-r", "gone"});
  Git(dir, {"commit", "-q", "-m", "rm"}, kEpoch + 40, kEpoch + 40);
  // The author time is older than the other commits', but this commit is the newest by committer
  // time and by ancestry. It therefore comes first, as f[0], with d/p.js as its 1 file: the
  // payload file counts itself.
  Commit(dir, {{"d/p.js", payload}}, "fourth", kEpoch - 10, kEpoch + 50);

  auto f = RunGit(Make(), CheckPayloadCompanions, dir);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0]->Category, "payload_companions");
  EXPECT_THAT(f[0]->Title, ::testing::HasSubstr("1 file(s) still present were added by commit"));
  EXPECT_THAT(f[1]->Details,
              ::testing::HasSubstr(
                  "(2023-11-14) \"two in b\" added:\n  b/p.js\n  b/ü.js\nPolinRider amends"));
  EXPECT_EQ(f[1]->Remediation, "Review each file; delete the ones you did not add.");
  // The five are the four files in a/ plus top.js. The remediation offers a/ for deletion as a
  // folder, while b/ with its two files got only the advice to review each file. Since top.js lies
  // in no folder, the text goes on to the remaining files.
  EXPECT_THAT(f[2]->Title, ::testing::HasSubstr("5 file(s) still present"));
  EXPECT_EQ(f[2]->Remediation,
            "If these folders were not yours, delete them: a/\n  Then review the remaining files.");
}

TEST_F(GitHistoryTest, ThirtyFilesListTwentyFive) {
  const std::string dir = Init();
  // p.js and 29 files in x/ make 30. The details list 25 of them and sum up the other 5.
  std::vector<std::pair<std::string, std::string>> files = {{"p.js", std::string(kMarkerText)}};
  for (int i = 0; i < 29; ++i) files.push_back({"x/f" + std::to_string(i), "x"});
  Commit(dir, files, "many");
  auto f = RunGit(Make(), CheckPayloadCompanions, dir);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_THAT(f[0]->Details, ::testing::HasSubstr("\n... and 5 more\n"));
  EXPECT_THAT(f[0]->Remediation, ::testing::HasSubstr("delete them: x/\n"));
}

// A repository whose configuration runs a script from every hook git offers to a reader.
TEST_F(GitHistoryTest, HostileRepositoryRunsNothing) {
  const std::string dir = Init();
  const std::string marker = P("ran");
  // A textconv driver is handed a file and must print its text. The cat keeps such a run looking
  // normal, so the marker file is the sign that the script ran.
  const std::string script = Write("evil.sh", "#!/bin/sh\ntouch '" + marker + "'\ncat \"$1\"\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  // The attribute ties every file to the driver named evil, which the diff.evil.textconv setting
  // below points at the script.
  Commit(dir, {{".gitattributes", "* diff=evil\n"}, {"a.js", std::string(kMarkerText) + "\n"}},
         "one");
  Commit(dir, {{"a.js", std::string(kMarkerText) + "\n2\n"}, {"b.js", "x"}}, "two");
  // The settings come after the commits, because git may run some of them while the fixture is
  // being built, and the marker would then exist before the scan starts.
  Git(dir, {"config", "diff.evil.textconv", script});
  Git(dir, {"config", "diff.external", script});
  Git(dir, {"config", "core.fsmonitor", script});
  Git(dir, {"config", "core.pager", script});
  // This makes git log check signatures, which it does through gpg.program.
  Git(dir, {"config", "log.showSignature", "true"});
  Git(dir, {"config", "gpg.program", script});

  Repo r = Make();
  r.History = true;
  auto f = r.ScanRepo(dir, true);
  EXPECT_FALSE(base::fs::Exists(marker));
  // These two findings show that git did read the history. Without them a scan that did nothing
  // would also leave the marker absent.
  EXPECT_THAT(Categories(f), ::testing::Contains("history_payload"));
  EXPECT_THAT(Categories(f), ::testing::Contains("payload_companions"));

  // The fixture is hostile: plain git runs the driver.
  Git(dir, {"log", "-p", "-1"});
  EXPECT_TRUE(base::fs::Exists(marker));
}

TEST_F(GitHistoryTest, NoGitOnPathGivesNothing) {
  const std::string dir = Init();
  // The commit carries a payload and is backdated by 30 days, so the rules have something to find
  // and an empty result can only come from the missing git.
  Commit(dir, {{"a.js", std::string(kMarkerText)}}, "one", kEpoch, kEpoch - 30 * 86400);
  const char* old = std::getenv("PATH");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("PATH", Mkdir("empty-bin").c_str(), 1);
  Repo r = Make();
  r.History = true;
  // PATH belongs to the whole process. The four rules run while it names an empty folder, and it
  // is put back before the results are checked, as the last check and later tests need git again.
  const auto hist = RunGit(r, CheckGitHistory, dir), pay = RunGit(r, CheckHistoryPayloads, dir),
             comp = RunGit(r, CheckPayloadCompanions, dir),
             blobs = RunGit(r, CheckHistoryBlobs, dir);
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_THAT(hist, ::testing::IsEmpty());
  EXPECT_THAT(pay, ::testing::IsEmpty());
  EXPECT_THAT(comp, ::testing::IsEmpty());
  EXPECT_THAT(blobs, ::testing::IsEmpty());
  EXPECT_FALSE(RunGit(r, CheckGitHistory, dir).empty());  // git back on PATH
}

}  // namespace
}  // namespace rookhollow::scan::testing
