/*
 * Exercises log rotation on real files: how archives are named, when a file is rotated, and what
 * is left on disk when a step fails. Each RotateTest gets its own temporary directory, fills it
 * through Put or AppendLocked, and then judges the outcome by the names, contents and modes that
 * remain. An archive starts as a renamed plain file and is then compressed to ".gz", so the tests
 * tell the two stages apart by the extension.
 */
#include "base/rotate.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/gzip.h"
#include "base/re.h"
#include "support/scoped_env.h"

namespace fs = rookhollow::base::fs;
namespace gzip = rookhollow::base::gzip;
namespace rotate = rookhollow::base::rotate;
namespace timefmt = rookhollow::base::timefmt;

namespace {

using ::rookhollow::testing::ScopedTZ;

// The non-capturing group keeps both anchors around the whole pattern: without it, "a|b" would be
// anchored only at the start of a and the end of b. A pattern that does not compile counts as no
// match.
bool FullMatch(const std::string& text, const std::string& pattern) {
  auto re = rookhollow::base::re::Regex::Compile("^(?:" + pattern + ")$");
  return re.has_value() && re->Match(text);
}

class RotateTest : public ::testing::Test {
 protected:
  std::string P(const std::string& name) const { return dir_.path() + "/" + name; }
  void Put(const std::string& name, const std::string& data) {
    // A failed ASSERT returns from Put only; the calling test is marked failed but runs on.
    ASSERT_TRUE(fs::WriteFile(P(name), data).has_value());
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    auto entries = fs::ReadDir(dir_.path());
    // Keeps the order ReadDir gives, which RapidRotationsNeverShareAName relies on being sorted by
    // name.
    for (const auto& e : *entries) out.push_back(e.name);
    return out;
  }
  fs::TempDir dir_;
};

}  // namespace

TEST(RotateStamp, LocalTimeToTheMillisecond) {
  // 2026-03-07T13:05:09.123456Z
  timefmt::Time t = timefmt::FromUnix(1772888709, 123'456'789);
  {
    ScopedTZ tz("UTC");
    EXPECT_EQ(rotate::Stamp(t), "20260307-130509123");
  }
  {
    ScopedTZ tz("Asia/Kolkata");
    // Five and a half hours ahead of UTC, so 13:05:09 reads 18:35:09; the milliseconds do not
    // change.
    EXPECT_EQ(rotate::Stamp(t), "20260307-183509123");
  }
  {
    ScopedTZ tz("UTC");
    // 7'000'000 nanoseconds are 7 ms, padded to 007 so that stamps keep one width and sort by time
    // as text.
    EXPECT_EQ(rotate::Stamp(timefmt::FromUnix(1772888709, 7'000'000)), "20260307-130509007");
  }
}

TEST(RotateStamp, ArchivePathPutsTheStampBeforeTheExtension) {
  ScopedTZ tz("UTC");
  timefmt::Time t = timefmt::FromUnix(1772888709, 123'000'000);
  // Only the last dot of the file name starts the extension: a dot in a directory, as in a.b, does
  // not count, and x.tar.gz is split before .gz.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/d/journal.jsonl", "/d/journal-20260307-130509123.jsonl"},
      {"/d/alerts.log", "/d/alerts-20260307-130509123.log"},
      {"/d/guard.log", "/d/guard-20260307-130509123.log"},
      {"/x/a.b/notes", "/x/a.b/notes-20260307-130509123"},
      {"/d/x.tar.gz", "/d/x.tar-20260307-130509123.gz"},
      {"rel.log", "rel-20260307-130509123.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(rotate::ArchivePath(c.in, t), c.want) << c.in;
}

TEST_F(RotateTest, RotateIfLargerArchivesAtTheLimitOnly) {
  Put("alerts.log", "0123456789");
  // The file holds 10 bytes, so a limit of 11 leaves it and the limit of 10 below rotates it:
  // reaching the limit is enough. Zero or a negative limit turns rotation off.
  EXPECT_FALSE(rotate::RotateIfLarger(P("alerts.log"), 11));
  EXPECT_FALSE(rotate::RotateIfLarger(P("alerts.log"), 0));
  EXPECT_FALSE(rotate::RotateIfLarger(P("alerts.log"), -1));
  EXPECT_FALSE(rotate::RotateIfLarger(P("missing.log"), 1));
  EXPECT_EQ(Names(), (std::vector<std::string>{"alerts.log"}));

  ASSERT_TRUE(rotate::RotateIfLarger(P("alerts.log"), 10));
  auto names = Names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(FullMatch(names[0], R"(alerts-\d{8}-\d{9}\.log\.gz)")) << names[0];
  auto data = gzip::Decompress(*fs::ReadFile(P(names[0])));
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(*data, "0123456789");
  EXPECT_EQ(fs::Stat(P(names[0]))->mode & 0777, 0600u);
}

// Stamps have millisecond resolution, so several of these rotations can fall within the same
// millisecond. The names must still differ and increase, or an archive would be overwritten or
// listed out of order.
TEST_F(RotateTest, RapidRotationsNeverShareAName) {
  for (int i = 0; i < 5; i++) {
    Put("guard.log", "line " + std::to_string(i) + "\n");
    ASSERT_TRUE(rotate::RotateIfLarger(P("guard.log"), 1));
  }
  auto names = Names();
  ASSERT_EQ(names.size(), 5u);
  // Names sort oldest first and each archive keeps its own content.
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(*gzip::Decompress(*fs::ReadFile(P(names[i]))), "line " + std::to_string(i) + "\n");
  }
}

TEST_F(RotateTest, FailedCompressionLeavesThePlainArchive) {
  // Incompressible data larger than the file-size limit the child sets before archiving, so the
  // move succeeds and writing the ".gz" fails.
  std::mt19937 rng(1);
  std::string data(64 * 1024, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  Put("journal.jsonl", data);
  // The file-size limit applies to the whole process, so a child takes it on and the parent can
  // still write files afterwards.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The default action of SIGXFSZ kills the process; with it ignored, a write past the limit
    // fails with an error that Archive can handle.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {};
    getrlimit(RLIMIT_FSIZE, &lim);
    lim.rlim_cur = 1024;
    setrlimit(RLIMIT_FSIZE, &lim);
    auto r = rotate::Archive(P("journal.jsonl"));
    // The result reaches the parent as the exit status: 0 if Archive succeeded with a plain path.
    // _exit ends the child at once, so it neither runs the fixture's cleanup on the shared
    // directory nor flushes output buffers copied from the parent.
    _exit(r.has_value() && !r->ends_with(".gz") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto names = Names();
  // A single name also shows that no partial ".gz" stays beside the plain archive.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(FullMatch(names[0], R"(journal-\d{8}-\d{9}\.jsonl)")) << names[0];
  EXPECT_EQ(*fs::ReadFile(P(names[0])), data);
}

TEST_F(RotateTest, FailedMoveLeavesTheFileInPlace) {
  EXPECT_FALSE(rotate::Archive(P("missing.log")).has_value());
  EXPECT_TRUE(Names().empty());
}

TEST_F(RotateTest, AppendLockedRotatesAfterTheFillingAppend) {
  const std::string line = "0123456789\n";  // 11 bytes
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(rotate::AppendLocked(P("j.jsonl"), line, 0600, 33).has_value());
  }
  // The third append reached 33 bytes exactly: the live file is gone, the archive holds all three.
  auto names = Names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(*gzip::Decompress(*fs::ReadFile(P(names[0]))), line + line + line);
  ASSERT_TRUE(rotate::AppendLocked(P("j.jsonl"), line, 0600, 33).has_value());
  EXPECT_EQ(*fs::ReadFile(P("j.jsonl")), line);
  EXPECT_EQ(fs::Stat(P("j.jsonl"))->mode & 0777, 0600u);
  // No limit: the file only grows.
  for (int i = 0; i < 10; i++) {
    ASSERT_TRUE(rotate::AppendLocked(P("j.jsonl"), line, 0600, 0).has_value());
  }
  // One line from the append after the rotation plus these ten makes 11 lines, 121 bytes, well
  // past the earlier limit of 33.
  EXPECT_EQ(fs::ReadFile(P("j.jsonl"))->size(), 11u * line.size());
  EXPECT_FALSE(rotate::AppendLocked(P("no/dir/j.jsonl"), line).has_value());
}

// A log far past its limit (a sparse journal of 4 GiB) is only moved by the append that rotates
// it: nothing compresses gigabytes under the log's lock, the archive stays plain for housekeeping,
// and the next append starts a new file.
TEST_F(RotateTest, ALogFarPastItsLimitIsMovedNotCompressed) {
  {
    fs::Fd fd(::open(P("journal.jsonl").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(fd.get(), 0);
    // Extending the file leaves a hole, so the 4 GiB take almost no disk space. The ll suffix
    // matters: 4 << 30 does not fit in a 32-bit int.
    ASSERT_EQ(::ftruncate(fd.get(), 4ll << 30), 0);
  }
  ASSERT_TRUE(rotate::AppendLocked(P("journal.jsonl"), "{}\n", 0600, 10 << 20).has_value());
  auto names = Names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(FullMatch(names[0], R"(journal-\d{8}-\d{9}\.jsonl)")) << names[0];
  // Strictly larger than 4 GiB because the 3 appended bytes went in before the move.
  EXPECT_GT(fs::Stat(P(names[0]))->size, 4ll << 30);
  ASSERT_TRUE(rotate::AppendLocked(P("journal.jsonl"), "{}\n", 0600, 10 << 20).has_value());
  EXPECT_EQ(*fs::ReadFile(P("journal.jsonl")), "{}\n");

  // Compress makes the ".gz" archive and removes the plain one.
  Put("guard-20260101-000000000.log", "line\n");
  ASSERT_TRUE(rotate::Compress(P("guard-20260101-000000000.log")).has_value());
  EXPECT_FALSE(fs::Exists(P("guard-20260101-000000000.log")));
  EXPECT_EQ(*gzip::Decompress(*fs::ReadFile(P("guard-20260101-000000000.log.gz"))), "line\n");
}
