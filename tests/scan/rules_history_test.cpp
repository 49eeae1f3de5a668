#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "git_fixture.h"
#include "scan/git.h"

namespace rookhollow::scan::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(HistorySkip, Table) {
  struct Case {
    const char* path;
    bool skip;
  } cases[] = {
      {"dist/app.min.js", true},   {"vendor/lib/x.js", true}, {"web/node_modules/p/index.js", true},
      {"Package-Lock.json", true}, {"a/yarn.lock", true},     {"img/Logo.PNG", true},
      {"src/vendor.js", false},    {"src/app.js", false},     {"README", false},
      {"x.min.json", false}};
  for (const auto& c : cases) EXPECT_EQ(historySkip(c.path), c.skip) << c.path;
}

class HistoryBlobTest : public GitTest {
 protected:
  findings::Findings Scan(const std::string& dir, bool history = true) {
    Repo r = Make();
    r.History = history;
    return r.CheckHistoryBlobs(dir);
  }
};

TEST_F(HistoryBlobTest, BlobSizeLimitAndHistoryFlag) {
  const std::string dir = Init();
  const std::string mark(kMarkerText);
  std::string exact = mark + std::string(kMiB - mark.size(), 'a');
  std::string over = mark + std::string(kMiB + 1 - mark.size(), 'b');
  ASSERT_EQ(exact.size(), 1048576u);
  ASSERT_EQ(over.size(), 1048577u);
  Commit(dir, {{"big/exact.js", exact}, {"big/over.js", over}, {"clean.js", "ok"}}, "big");
  Git(dir, {"rm", "-q", "-r", "big"});
  Git(dir, {"commit", "-q", "-m", "removed"});

  EXPECT_THAT(Scan(dir, false), IsEmpty());
  auto f = Scan(dir);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]->Severity, findings::Severity::kHigh);
  EXPECT_EQ(f[0]->Category, "history_payload");
  EXPECT_EQ(f[0]->Title, "1 old file version(s) in git history carry campaign indicators in repo");
  EXPECT_EQ(f[0]->Path, dir + "/.git");
  const std::string blob(base::strings::TrimSpace(Git(dir, {"rev-parse", "HEAD~1:big/exact.js"})));
  EXPECT_EQ(f[0]->Details, blob.substr(0, 10) +
                               " big/exact.js\nThese versions are still reachable, so a fresh "
                               "clone downloads them. Nothing was changed.");
  EXPECT_EQ(f[0]->Remediation,
            "To remove them from history (everyone must re-clone afterwards, and GitHub keeps "
            "unreachable objects until it collects them):\n  git filter-repo --invert-paths "
            "--path big/exact.js   # review first; this is not run for you");
}

TEST_F(HistoryBlobTest, SameObjectUnderTwoPathsIsOneHit) {
  const std::string dir = Init();
  const std::string payload = std::string(kSig1) + "\n";
  Commit(dir, {{"a/one.js", payload}, {"b/two.js", payload}, {"vendor/x.js", kXor1.data()}}, "x");
  auto f = Scan(dir);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_THAT(f[0]->Title, HasSubstr("1 old file version(s)"));
  EXPECT_THAT(f[0]->Details, HasSubstr(" a/one.js\n"));
}

TEST_F(HistoryBlobTest, NineHitsAndQuotedPaths) {
  const std::string dir = Init();
  std::vector<std::pair<std::string, std::string>> files = {
      {"my file.js", std::string(kSig1) + " 1"}, {"it's.js", std::string(kSig1) + " 2"}};
  for (int i = 0; i < 7; ++i)
    files.push_back({"p" + std::to_string(i) + ".js", std::string(kSig2) + std::to_string(i)});
  Commit(dir, files, "nine");
  auto f = Scan(dir);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_THAT(f[0]->Title, HasSubstr("9 old file version(s)"));
  auto lines = base::strings::Split(f[0]->Details, "\n");
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[8], "... and 1 more");
  const std::string& rem = f[0]->Remediation;
  size_t options = 0;
  for (size_t at = rem.find("--path "); at != std::string::npos; at = rem.find("--path ", at + 1))
    ++options;
  EXPECT_EQ(options, 6u);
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
    historyDeadline = std::chrono::seconds(2);
    Repo r = Make();
    r.History = true;
    const auto start = std::chrono::steady_clock::now();
    auto f = r.CheckHistoryBlobs(P("r"));
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    historyDeadline = keep;
    ::setenv("PATH", saved.c_str(), 1);
    return f;
  }
};

TEST_F(HistoryDeadlineTest, HitsSoFarAreReportedWhenReadingStalls) {
  double seconds = 0;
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
  std::ostringstream out;
  ui::UI u = ui::New(false, false, {&out, false});
  Repo r = NewRepo(dir, u, *i);
  r.History = true;
  using Rule = findings::Findings (Repo::*)(const std::string&);
  const std::vector<Rule> rules = {&Repo::CheckGitHooks, &Repo::CheckGitHistory,
                                   &Repo::CheckHistoryPayloads, &Repo::CheckHistoryBlobs,
                                   &Repo::CheckPayloadCompanions};
  for (Rule rule : rules) {
    for (const auto& f : (r.*rule)(r.Root))
      std::cout << static_cast<int>(f->Severity) << " " << f->Category << " " << f->Title << "\n"
                << f->Details << "\n";
  }
}

}  // namespace
}  // namespace rookhollow::scan::testing
