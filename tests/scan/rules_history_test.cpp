/*
 * Checks how file versions are read out of git history: which paths are skipped, up to what size
 * blobs are read, how hits are listed, and what is reported when a part could not be read. Most
 * tests build a real repository, run a rule through RunGit and compare the finding's texts; the
 * blob rule reports nothing unless History is set on the Repo. The hostile cases run
 * CheckGitRepository instead, so that git_unchecked findings appear beside the hits.
 * historyDeadline, historyLogCap and OnHistoryObject are shared by the process, so the first two
 * are saved and restored around their use and the third is set in a forked child.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "git_fixture.h"
#include "scan/git.h"
#include "scan/rules_git.h"

namespace rookhollow::scan::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Case does not matter (Package-Lock.json, Logo.PNG), and a folder name must match as a whole:
// vendor/lib/x.js is skipped while src/vendor.js is read. Endings are exact too, so app.min.js is
// skipped and x.min.json is not.
TEST(HistorySkip, Table) {
  struct Case {
    const char* path;
    bool skip;
  } cases[] = {
      {"dist/app.min.js", true},   {"vendor/lib/x.js", true}, {"web/node_modules/p/index.js", true},
      {"Package-Lock.json", true}, {"a/yarn.lock", true},     {"img/Logo.PNG", true},
      {"src/vendor.js", false},    {"src/app.js", false},     {"README", false},
      {"x.min.json", false},       {"fonts/a.TTF", true},
      // Drawings and source maps are text node runs when told to.
      {"public/img/logo.svg", false}, {"public/app.js.map", false}};
  for (const auto& c : cases) EXPECT_EQ(history_skip(c.path), c.skip) << c.path;
}

class HistoryBlobTest : public GitTest {
 protected:
  // Runs the blob rule alone on a Repo of its own, so switching the history off for one scan does
  // not reach the next.
  findings::Findings Scan(const std::string& dir, bool history = true) {
    Repo r = Make();
    r.History = history;
    return RunGit(r, CheckHistoryBlobs, dir);
  }
};

TEST_F(HistoryBlobTest, BlobSizeLimitAndHistoryFlag) {
  const std::string dir = Init();
  const std::string mark(kMarkerText);
  // The marker stands at the front of both files and filler makes up the rest, so size alone
  // decides: 1048576 bytes is still read, and 1048577 is not.
  std::string exact = mark + std::string(kMiB - mark.size(), 'a');
  std::string over = mark + std::string(kMiB + 1 - mark.size(), 'b');
  ASSERT_EQ(exact.size(), 1048576u);
  ASSERT_EQ(over.size(), 1048577u);
  Commit(dir, {{"big/exact.js", exact}, {"big/over.js", over}, {"clean.js", "ok"}}, "big");
  // After this commit the folder is gone from the branch tip, and its blobs can be reached only
  // through the commit before.
  Git(dir, {"rm", "-q", "-r", "big"});
  Git(dir, {"commit", "-q", "-m", "removed"});

  EXPECT_THAT(Scan(dir, false), IsEmpty());
  auto f = Scan(dir);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]->Severity, findings::Severity::kHigh);
  EXPECT_EQ(f[0]->Category, "history_payload");
  EXPECT_EQ(f[0]->Title, "1 old file version(s) in git history carry campaign indicators in repo");
  EXPECT_EQ(f[0]->Path, dir + "/.git");
  // The removal is HEAD, so the file is last seen in HEAD~1. This form of rev-parse prints the
  // blob's id, of which the details show the first ten characters.
  const std::string blob(base::strings::TrimSpace(Git(dir, {"rev-parse", "HEAD~1:big/exact.js"})));
  EXPECT_EQ(f[0]->Details, blob.substr(0, 10) +
                               " big/exact.js\nThese versions are still reachable, so a fresh "
                               "clone downloads them. Nothing was changed.");
  EXPECT_EQ(f[0]->Remediation,
            "To remove them from history (everyone must re-clone afterwards, and GitHub keeps "
            "unreachable objects until it collects them):\n  git filter-repo --invert-paths "
            "--path big/exact.js   # review first; this is not run for you");
}

TEST_F(HistoryBlobTest, LoaderSavedAsADrawingOrMapIsRead) {
  const std::string dir = Init();
  // The map file below gets an extra "x" so that it becomes a second blob. With equal content git
  // would store one object for both paths, and the count would be 1 instead of 2.
  const std::string payload = std::string(kSig1) + "\n";
  Commit(dir,
         {{"public/img/logo.svg", payload},
          {"public/app.js.map", payload + "x"},
          {"public/img/clean.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"}},
         "assets");
  Git(dir, {"rm", "-q", "-r", "public"});
  Git(dir, {"commit", "-q", "-m", "removed"});
  auto f = Scan(dir);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_THAT(f[0]->Title, HasSubstr("2 old file version(s)"));
  EXPECT_THAT(f[0]->Details, HasSubstr(" public/img/logo.svg\n"));
  EXPECT_THAT(f[0]->Details, HasSubstr(" public/app.js.map\n"));
}

TEST_F(HistoryBlobTest, SameObjectUnderTwoPathsIsOneHit) {
  const std::string dir = Init();
  const std::string payload = std::string(kSig1) + "\n";
  // a/one.js and b/two.js have equal content and so share one blob, which is reported under the
  // first path. vendor/x.js lies in a skipped folder and must not add to the count.
  Commit(dir, {{"a/one.js", payload}, {"b/two.js", payload}, {"vendor/x.js", kXor1.data()}}, "x");
  auto f = Scan(dir);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_THAT(f[0]->Title, HasSubstr("1 old file version(s)"));
  EXPECT_THAT(f[0]->Details, HasSubstr(" a/one.js\n"));
}

TEST_F(HistoryBlobTest, NineHitsAndQuotedPaths) {
  const std::string dir = Init();
  // The number at the end of each content makes nine different blobs. Git sorts names by their
  // bytes, so "it's.js" and "my file.js" come before p0.js to p6.js and are among the six paths
  // that the remediation names. Other names could push the quoted ones out of it.
  std::vector<std::pair<std::string, std::string>> files = {
      {"my file.js", std::string(kSig1) + " 1"}, {"it's.js", std::string(kSig1) + " 2"}};
  for (int i = 0; i < 7; ++i)
    files.push_back({"p" + std::to_string(i) + ".js", std::string(kSig2) + std::to_string(i)});
  Commit(dir, files, "nine");
  auto f = Scan(dir);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_THAT(f[0]->Title, HasSubstr("9 old file version(s)"));
  auto lines = base::strings::Split(f[0]->Details, "\n");
  // Eight hits, the "... and 1 more" line at index 8 and the closing sentence make ten.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[8], "... and 1 more");
  const std::string& rem = f[0]->Remediation;
  size_t options = 0;
  // Counts the --path options. The blank in the search text matters, and --invert-paths does not
  // match it.
  for (size_t at = rem.find("--path "); at != std::string::npos; at = rem.find("--path ", at + 1))
    ++options;
  EXPECT_EQ(options, 6u);
  // A quote inside a single-quoted shell word is written by closing the word, adding an escaped
  // quote and opening it again. Plain names such as p0.js stay unquoted.
  EXPECT_THAT(rem, HasSubstr("--path 'it'\\''s.js'"));
  EXPECT_THAT(rem, HasSubstr("--path 'my file.js'"));
  EXPECT_THAT(rem, HasSubstr("--path p0.js"));
}

// A stand-in git on PATH that lists two blobs and then stalls in `stall_in` ("rev-list" or
// "cat-file"); the scan's deadline ends it.
class HistoryDeadlineTest : public ScanTest {
 protected:
  findings::Findings Run(const std::string& stall_in, double& seconds) {
    const std::string a(40, 'a'), b(40, 'b');
    const std::string content(kSig1);
    const std::string bin = Mkdir("bin-" + stall_in);
    // The loop passes over git's leading options until it meets the command. For rev-list the
    // script prints a.js, then either stalls or prints b.js and ends. Otherwise it reads one
    // object name, answers in the form of cat-file --batch (name, type, size, content) and stalls
    // before the second. With exec the sleep replaces the shell, so killing that process leaves no
    // child holding the pipe open.
    const std::string script =
        "#!/bin/sh\n"
        "for x in \"$@\"; do mode=$x; case $x in rev-list|cat-file) break;; esac; done\n"
        "if [ \"$mode\" = rev-list ]; then\n"
        "  echo '" +
        a +
        " a.js'\n"
        "  [ " +
        stall_in +
        " = rev-list ] && exec sleep 30\n"
        "  echo '" +
        b +
        " b.js'\n"
        "  exit 0\n"
        "fi\n"
        "read h\n"
        "printf '%s blob " +
        std::to_string(content.size()) + "\\n" + content +
        "\\n' \"$h\"\n"
        "exec sleep 30\n";
    const std::string git = Write("bin-" + stall_in + "/git", script);
    EXPECT_EQ(::chmod(git.c_str(), 0755), 0);
    Mkdir("r");
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    ::setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
    const auto keep = historyDeadline;
    // Two seconds against the script's 30: the tests' limit of 10 seconds then tells a scan ended
    // by its deadline from one that waited for the sleep.
    historyDeadline = std::chrono::seconds(2);
    Repo r = Make();
    r.History = true;
    const auto start = std::chrono::steady_clock::now();
    auto f = RunGit(r, CheckHistoryBlobs, P("r"));
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    historyDeadline = keep;
    ::setenv("PATH", saved.c_str(), 1);
    return f;
  }
};

TEST_F(HistoryDeadlineTest, HitsSoFarAreReportedWhenReadingStalls) {
  double seconds = 0;
  // The listing is complete here and the first blob was answered before the stall, so a.js is
  // reported although b.js was never read.
  auto f = Run("cat-file", seconds);
  EXPECT_LT(seconds, 10);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_THAT(f[0]->Details, ::testing::StartsWith("aaaaaaaaaa a.js\n"));
}

TEST_F(HistoryDeadlineTest, NothingWhenListingStalls) {
  double seconds = 0;
  EXPECT_THAT(Run("rev-list", seconds), IsEmpty());
  EXPECT_LT(seconds, 10);
}

// A payload added and removed again stays found however the history around it is made to hide
// it, or the repository is reported not fully checked.
TEST_F(HistoryBlobTest, HostileHistoryCannotHideAPayload) {
  const std::string payload = std::string(kSig1) + " " + std::string(kMarkerText) + "\n";
  // One repository per case: a clean commit, one that adds the payload, one that removes it.
  auto repo = [&](const std::string& rel,
                  const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string dir = Init(rel);
    Commit(dir, {{"a.js", "clean\n"}}, "one");
    Commit(dir, files, "two");
    // --cached takes the path out of the index alone, so the third commit lacks the file while its
    // copy stays in the folder.
    for (const auto& [path, data] : files) Git(dir, {"rm", "-q", "--cached", path});
    Git(dir, {"commit", "-q", "-m", "three"});
    return dir;
  };
  struct Case {
    std::string name;
    // Called from the loop under SCOPED_TRACE, so a failure while building the repository is
    // reported with the name of its case.
    std::function<std::string()> make;  // the repository
    std::string hit;                    // the path the payload is reported under ("" none)
    std::string unchecked;              // the git_unchecked title ("" none)
  };
  const std::vector<Case> cases = {
      {"plain",
       [&] {
         return repo("plain", {{"loader.js", payload}});
       },
       "loader.js", ""},
      {"tag naming a tree with a missing blob",
       [&] {
         const std::string dir = repo("missing", {{"loader.js", payload}});
         // --missing lets mktree name a blob that does not exist. The scan has to get past that
         // object, count it as missing and still find loader.js.
         const std::string tree = GitIn(dir, {"mktree", "--missing"},
                                        "100644 blob " + std::string(40, 'e') + "\t0.js\n");
         Git(dir, {"tag", "aaa", tree});
         return dir;
       },
       "loader.js", "git checks incomplete: 1 object of the history is missing"},
      {"tree entry name past the line limit",
       [&] {
         const std::string dir = repo("long", {{"b.js", "x\n"}});
         // No ordinary file system takes a name of over 1 MiB, so the blob, the tree and the
         // commits are written straight into git's object store.
         const std::string blob = GitIn(dir, {"hash-object", "-w", "--stdin"}, payload);
         const std::string tree = GitIn(
             dir, {"mktree"}, "100644 blob " + blob + "\t" + std::string(kMiB + 100, 'x') + "\n");
         // The long name sits in this middle commit. The next one restores the tree of the old
         // HEAD on top of it, so the tip of the branch looks as it did before.
         const std::string commit =
             GitIn(dir, {"commit-tree", tree, "-p", "HEAD", "-m", "long"}, "");
         const std::string back =
             GitIn(dir, {"commit-tree", "HEAD^{tree}", "-p", commit, "-m", "back"}, "");
         Git(dir, {"update-ref", "refs/heads/main", back});
         return dir;
       },
       std::string(kMiB + 100, 'x'), ""},
      {"payload listed first under a skipped path",
       [&] {
         // Both names have the same content and thus one blob. A listing that shows an object once
         // gives it as a.min.js, which is a skipped path, so the skip must not decide for the
         // blob's other name.
         return repo("skipped", {{"a.min.js", payload}, {"loader.js", payload}});
       },
       "loader.js", ""},
      {"folder listed first under node_modules",
       [&] {
         // The two p folders hold the same file and are therefore one tree object. A walk that
         // visits a tree once would see it under node_modules and never reach src/p.
         return repo("shared", {{"node_modules/p/index.js", payload}, {"src/p/index.js", payload}});
       },
       "src/p/index.js", ""},
      {"replace ref over the commit that added it",
       [&] {
         const std::string dir = repo("replace", {{"loader.js", payload}});
         // HEAD~1 added the payload and HEAD~2 is the clean commit. Git now reads the clean one
         // wherever the other is asked for, unless replace refs are switched off.
         Git(dir, {"replace", "HEAD~1", "HEAD~2"});
         return dir;
       },
       "loader.js", ""},
      {"shallow file cutting history",
       [&] {
         const std::string dir = repo("shallow", {{"loader.js", payload}});
         // Git treats a commit named in this file as having no parents, so plain git would see the
         // third commit alone. The older objects are all still here, which is why no unchecked
         // title is expected, unlike for the real shallow clone further down.
         EXPECT_TRUE(base::fs::WriteFile(dir + "/.git/shallow", Git(dir, {"rev-parse", "HEAD"})));
         return dir;
       },
       "loader.js", ""},
      {"graft file cutting history",
       [&] {
         const std::string dir = repo("grafts", {{"loader.js", payload}});
         EXPECT_TRUE(base::fs::MkdirAll(dir + "/.git/info"));
         // A graft line holding a commit and no parents cuts the history at that commit, much like
         // the shallow file above.
         EXPECT_TRUE(
             base::fs::WriteFile(dir + "/.git/info/grafts", Git(dir, {"rev-parse", "HEAD"})));
         return dir;
       },
       "loader.js", ""},
      {"payload staged only in the index",
       [&] {
         const std::string dir = Init("staged");
         Commit(dir, {{"a.js", "clean\n"}}, "one");
         // The file is staged and then deleted, so no commit and no file in the folder holds the
         // payload: the index alone leads to its blob.
         EXPECT_TRUE(base::fs::WriteFile(dir + "/loader.js", payload));
         Git(dir, {"add", "loader.js"});
         EXPECT_TRUE(base::fs::Remove(dir + "/loader.js"));
         return dir;
       },
       "loader.js", ""},
      {"an index git cannot read",
       [&] {
         const std::string dir = repo("badindex", {{"loader.js", payload}});
         // With a broken index the staged files cannot be listed, but the commits can. The hit and
         // the unchecked title are both expected.
         EXPECT_TRUE(base::fs::WriteFile(dir + "/.git/index", "x"));
         return dir;
       },
       "loader.js",
       "git checks incomplete: the staged files could not be listed (git rev-list exit status "
       "128)"},
      {"a checkout that re-encodes the payload's file",
       [&] {
         const std::string dir = Init("encoded");
         Commit(dir, {{"vite.config.js", payload}}, "one");
         // Only the attributes are staged: `add -A` may hash the UTF-8 file again (racy
         // timestamps) and git then refuses to read it as UTF-16.
         EXPECT_TRUE(base::fs::WriteFile(dir + "/.gitattributes",
                                         "vite.config.js working-tree-encoding=UTF-16LE-BOM\n"));
         Git(dir, {"add", "--", ".gitattributes"});
         Git(dir, {"commit", "-q", "-m", "two"});
         // Removing the file makes the checkout write it again, now as UTF-16 under the new
         // attribute. The blob in the history keeps its bytes and must still match.
         EXPECT_TRUE(base::fs::Remove(dir + "/vite.config.js"));
         Git(dir, {"checkout", "--", "vite.config.js"});
         return dir;
       },
       "vite.config.js", ""},
      {"shallow clone without the history",
       [&] {
         const std::string dir = repo("origin", {{"loader.js", payload}});
         Git(root_, {"clone", "-q", "--depth", "1", "file://" + dir, P("clone")});
         return P("clone");
       },
       "",
       "git checks incomplete: the repository is a shallow clone, so history before its cut was "
       "not read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = c.make();
    Repo r = Make();
    r.History = true;
    const auto f = RunGit(r, CheckGitRepository, dir);
    std::string hit, unchecked;
    for (const auto& x : f) {
      // The log rule reports under the same category, so the severity is what picks out the blob
      // scan's finding.
      if (x->Category == "history_payload" && x->Severity == findings::Severity::kHigh) {
        hit = std::string(base::strings::SplitN(x->Details, "\n", 2)[0]);
        // The first line of the details is ten characters of the hash, a blank and the path, so 11
        // characters are dropped. The min keeps substr from throwing on a shorter line.
        hit = hit.substr(std::min<size_t>(hit.size(), 11));
      }
      if (x->Category == "git_unchecked") unchecked = x->Title;
    }
    // One case has a path of over 1 MiB. The first 200 characters are enough to tell the cases
    // apart and keep a failure message readable.
    EXPECT_EQ(hit.substr(0, 200), c.hit.substr(0, 200));
    EXPECT_EQ(unchecked, c.unchecked);
  }
}

// A blob over the history logs' cap is never read by git's search (so it cannot make a false
// "touch payload code" warning either), and the repository says so.
TEST_F(HistoryBlobTest, BigBlobsAreNotSearchedAndSaySo) {
  const std::string dir = Init();
  // The zeros bring the blob a little over 100 KiB: searched under the normal cap, as the two
  // findings show, and too big for the 64 KiB set below.
  Commit(dir, {{"big.bin", std::string(kMarkerText) + std::string(100 * 1024, '\0')}}, "big");
  EXPECT_EQ(Categories(RunGit(Make(), CheckGitRepository, dir)),
            (std::vector<std::string>{"history_payload", "payload_companions"}));
  const auto saved = historyLogCap;
  historyLogCap = 64 * 1024;
  const auto f = RunGit(Make(), CheckGitRepository, dir);
  // Restored before the assertions, since a failing ASSERT leaves the test at once and would keep
  // the small cap for the tests after it.
  historyLogCap = saved;
  ASSERT_EQ(Categories(f), std::vector<std::string>{"git_unchecked"});
  EXPECT_EQ(f[0]->Title,
            "git checks incomplete: 1 object over 64 KiB in the repository was not searched for "
            "payload code, nor were binary files");

  // The blob scan says what it did not read too.
  Repo r = Make();
  r.History = true;
  // One byte over the blob scan's own limit, which is separate from the log cap that has just been
  // restored.
  Commit(dir, {{"huge.js", std::string(kMiB + 1, 'h')}}, "huge");
  EXPECT_THAT(RunGit(r, CheckGitRepository, dir).back()->Title,
              HasSubstr("1 file version over 1 MiB was not read"));
}

// Each folder listing is read once, however often it is named: a tree that names one folder ten
// times, four levels deep, is counted as its 10^4 paths without being walked path by path; the
// count stops past its caps, and a reflog-only payload is read by the blob scan.
TEST_F(HistoryBlobTest, TreesAreCountedByTheirListings) {
  const std::string dir = Init();
  // Two files with 5 and 3 bytes give the 2 paths and 8 bytes expected below. The folder src is
  // not counted as a path.
  Commit(dir, {{"a.js", "12345"}, {"src/b.js", "123"}}, "one");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto plain = CountTrees(dir, {"--all"}, 100, kMiB, deadline);
  EXPECT_EQ(plain.error, "");
  EXPECT_EQ(plain.paths, 2);
  EXPECT_EQ(plain.bytes, 8);

  auto run = [&](std::vector<std::string> args, const std::string& input) {
    return GitIn(dir, std::move(args), input);
  };
  std::string tree =
      run({"mktree"}, "100644 blob " + run({"hash-object", "-w", "--stdin"}, "xy") + "\tf.js\n");
  // Each round makes a tree that names the previous one ten times. From one file of 2 bytes, four
  // rounds give 10 * 10 * 10 * 10 = 10000 paths and 20000 bytes, out of just five different trees.
  for (int d = 0; d < 4; ++d) {
    std::string listing;
    for (int i = 0; i < 10; ++i)
      listing += "040000 tree " + tree + "\td" + std::to_string(i) + "\n";
    tree = run({"mktree"}, listing);
  }
  run({"update-ref", "refs/heads/side", run({"commit-tree", "-m", "side", tree}, "")}, "");
  struct Case {
    int64_t path_cap, byte_cap, paths, bytes;
  };
  // The first case stays under both caps. The second has a path cap one too low and a byte cap of
  // 0, with which no bytes are counted. The third has a byte cap one too low. The main branch is
  // covered by --all as well, yet its two paths are not added: 10000 is the count of the larger
  // tree, not a sum.
  for (const Case& c : {Case{100000, kMiB, 10000, 20000}, Case{9999, 0, 10000, 0},
                        Case{100000, 19999, 10000, 20000}}) {
    auto n = CountTrees(dir, {"--all"}, c.path_cap, c.byte_cap, deadline);
    EXPECT_EQ(n.error, "");
    EXPECT_EQ(n.paths, c.paths);
    EXPECT_EQ(n.bytes, c.bytes);
  }
  // 10000 paths are within kMaxTreePaths, so the nested tree by itself gives no reason to call it
  // a bomb.
  EXPECT_THAT(TreeBombReason(CountTrees(dir, {"--all"}, kMaxTreePaths, 0, deadline)), IsEmpty());
  // One branch alone, as the clean-up counts it before a check-out.
  EXPECT_EQ(CountTrees(dir, {"--no-walk", "refs/heads/side"}, 100, 0, deadline).paths, 101);
  // A folder that cannot be listed sets `unlisted`, which tells it apart from a repository that
  // holds no paths.
  EXPECT_TRUE(CountTrees(P("nowhere"), {"--all"}, 100, 0, deadline).unlisted);

  // A payload amended away lives on in the reflog only.
  Commit(dir, {{"late.js", std::string(kMarkerText)}, {"keep.js", "k"}}, "late");
  // The amend replaces the commit that held late.js, so no branch leads to it any more. keep.js is
  // needed because git refuses an amend that would leave the commit empty.
  Git(dir, {"rm", "-q", "late.js"});
  Git(dir, {"commit", "-q", "--amend", "-m", "late"});
  auto f = Scan(dir);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_THAT(f[0]->Details, HasSubstr(" late.js\n"));
}

// A deep tree costs no more git processes than a flat one: its listings go through one
// cat-file run, not one per level.
TEST_F(HistoryBlobTest, DeepTreesAreCountedThroughOneCatFile) {
  const std::string dir = Init();
  std::string deep = "x";
  for (int i = 0; i < 150; ++i) deep = "d/" + deep;
  Commit(dir, {{deep + ".js", "12345"}, {"top.js", "1"}}, "deep");
  // The script hands every call on to the real git, so the counts are true while the command lines
  // are recorded.
  FakeGit fake(P("fakegit"), "exec \"$REAL\" \"$@\"");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int64_t byte_cap : {int64_t{0}, kMiB}) {
    SCOPED_TRACE(byte_cap);
    // The recorded calls pile up over both rounds, so each round looks only at those made after
    // this point.
    const auto before = fake.Calls().size();
    auto n = CountTrees(dir, {"--all"}, kMaxTreePaths, byte_cap, deadline);
    EXPECT_EQ(n.error, "");
    EXPECT_EQ(n.paths, 2);
    // 5 bytes for the deep file and 1 for top.js. With a byte cap of 0 the sizes are not counted.
    EXPECT_EQ(n.bytes, byte_cap > 0 ? 6 : 0);
    const auto calls = fake.Calls();
    std::vector<std::string> commands;
    for (size_t i = before; i < calls.size(); ++i) {
      for (const char* c : {" log ", " cat-file "}) {
        if (calls[i].find(c) != std::string::npos) commands.emplace_back(c);
      }
    }
    // Counting bytes costs one more git run than counting paths alone. One run per level would
    // show up here as more than 150.
    EXPECT_EQ(commands.size(), byte_cap > 0 ? 3u : 2u) << base::strings::Join(commands, ",");
  }
}

// An allocation that fails while the history is read unwinds to the caller: the thread that
// feeds git is stopped and joined on the way out (a joinable thread left behind is
// std::terminate, which would end a guard that catches the failure).
TEST_F(HistoryBlobTest, AFailedAllocationWhileReadingUnwindsToTheCaller) {
  const std::string dir = Init();
  std::vector<std::pair<std::string, std::string>> files;
  // Forty files give the reader many more objects than the two the hook waits for, so the failure
  // strikes with work still left.
  for (int i = 0; i < 40; ++i) files.emplace_back("f" + std::to_string(i) + ".js", "x");
  Commit(dir, files, "many");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  struct Case {
    const char* name;
    std::function<void()> read;
  } cases[] = {
      {"blob scan", [&] { Scan(dir); }},
      {"tree count", [&] { CountTrees(dir, {"--all"}, kMaxTreePaths, kMiB, deadline); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The read runs in a child process because std::terminate would otherwise end the whole test
    // program. It also keeps the throwing hook out of the parent. The alarm turns a hang, such as
    // a join that never returns, into a death by signal that the parent can see.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(60);
      int seen = 0;
      OnHistoryObject = [&] {
        if (++seen == 2) throw std::bad_alloc();
      };
      // Stays 3 if the read returns normally, which means that the exception was swallowed or the
      // hook never reached its second object.
      int code = 3;
      try {
        c.read();
      } catch (const std::bad_alloc&) {
        // Getting here means the stack was unwound with the feeding thread already joined. The
        // child then leaves through _exit, so the exit handlers and buffered output it inherited
        // from the parent are not run or written twice.
        code = 0;
      }
      ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    // WEXITSTATUS has a meaning only after a normal exit, hence the second test of WIFEXITED.
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the failure was not seen";
    }
  }
}

TEST_F(HistoryBlobTest, NotARepositoryGivesNothing) {
  Mkdir("plain");
  EXPECT_THAT(Scan(P("plain")), IsEmpty());
}

}  // namespace
}  // namespace rookhollow::scan::testing

namespace rookhollow::scan::testing {
namespace {

// By hand: the git rules with the built-in indicators over a real repository
// (RH_GIT_BENCH, default the current folder); prints what they find.
TEST(GitRulesBench, DISABLED_RealRepository) {
  const char* env = std::getenv("RH_GIT_BENCH");
  const std::string dir = env ? env : ".";
  auto i = iocs::Parse(iocs::Bundled(), "builtin");
  ASSERT_TRUE(i.has_value()) << i.error().message;
  // Collects what the UI prints and is never shown, so the output holds the findings alone.
  std::ostringstream out;
  ui::UI u = ui::New(false, false, {&out, false});
  Repo r = NewRepo(dir, u, *i);
  r.History = true;
  using Rule = findings::Findings (*)(GitRun&, const std::string&);
  const std::vector<Rule> rules = {&CheckGitHistory, &CheckHistoryPayloads, &CheckHistoryBlobs,
                                   &CheckPayloadCompanions};
  // The hooks rule takes the context and the folder instead of a GitRun, so it cannot go into the
  // table and is called first on its own.
  findings::Findings found = CheckGitHooks(r.context(), r.Root);
  for (Rule rule : rules) {
    for (auto& f : RunGit(r, rule, r.Root)) found.push_back(std::move(f));
  }
  for (const auto& f : found) {
    std::cout << static_cast<int>(f->Severity) << " " << f->Category << " " << f->Title << "\n"
              << f->Details << "\n";
  }
}

}  // namespace
}  // namespace rookhollow::scan::testing
