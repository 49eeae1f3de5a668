/*
 * Writes feedback bundles from a temporary data folder, reads each zip back with libzip and
 * compares the members with what was put in. The optional redactor has three states: none leaves
 * text as it is, an empty one masks secrets, and a filled one also masks the home folder, user and
 * host. Journal events older than the time passed last are left out.
 */
#include "feedback/bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <map>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "journal/journal.h"

namespace rookhollow::testing {
namespace {

namespace fs = base::fs;
namespace json = base::json;
namespace tf = base::timefmt;

// One zip entry copied out in full, so it stays usable after the archive is closed.
struct Member {
  std::string name, data;
  zip_uint16_t method = 0;
  time_t mtime = 0;
};

// Keeps archive order, which lets a test take members[0] for the README. An archive that does not
// open gives an empty list, so a size check fails instead of the reader crashing.
std::vector<Member> read_zip(const std::string& path) {
  std::vector<Member> out;
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    // st.size is the uncompressed length, so the buffer has its full size before zip_fread fills
    // it.
    Member m{st.name, std::string(st.size, '\0'), st.comp_method, st.mtime};
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, m.data.data(), st.size);
    zip_fclose(f);
    out.push_back(std::move(m));
  }
  zip_close(za);
  return out;
}

// Tests read the map with [], so a missing member comes back as empty text.
std::map<std::string, std::string> by_name(const std::vector<Member>& ms) {
  std::map<std::string, std::string> out;
  for (const auto& m : ms) out[m.name] = m.data;
  return out;
}

class BundleTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const {
    return base::filepath::Join({dir_.path(), name});
  }
  std::string out() const { return base::filepath::Join({out_.path(), "b.zip"}); }
  // Two folders keep the bundle apart from the files it collects.
  fs::TempDir dir_, out_;
};

TEST_F(BundleTest, MinimalBundleHoldsReadmeAndSummary) {
  auto b = feedback::WriteBundle(out(), dir_.path(), "summary\n", "", std::nullopt, tf::Now());
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->Path, out());
  EXPECT_EQ(b->Files, (std::vector<std::string>{"README.txt", "summary.txt"}));
  EXPECT_EQ(b->Events, 0);
  auto members = read_zip(out());
  ASSERT_EQ(members.size(), 2u);
  for (const auto& m : members) {
    EXPECT_EQ(m.method, ZIP_CM_DEFLATE) << m.name;
    struct tm t {};
    localtime_r(&m.mtime, &t);
    // Zip dates start in 1980 and hold local time, hence localtime_r.
    EXPECT_EQ(t.tm_year + 1900, 1980) << m.name;  // no time stamp of its own
  }
  std::string readme = members[0].data;
  EXPECT_TRUE(readme.starts_with("Rookhollow feedback bundle, created ")) << readme;
  EXPECT_NE(readme.find("\nEvents: 0\nRedacted: false (home folder -> ~"), std::string::npos);
  // The README describes the report even when, as here, the bundle has none.
  EXPECT_NE(readme.find("\nlatest-report.json the most recent full scan report\n"),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(out().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BundleTest, ExistingFileIsReplacedAndTightened) {
  // A mode given at creation has no effect on a file that exists, so opening this one with 0600
  // would not be enough to tighten it.
  ASSERT_TRUE(fs::WriteFile(out(), std::string(100000, 'x'), 0644));
  ::chmod(out().c_str(), 0644);
  ASSERT_TRUE(feedback::WriteBundle(out(), dir_.path(), "s", "", std::nullopt, tf::Now()));
  struct stat st {};
  ASSERT_EQ(::stat(out().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_zip(out()).size(), 2u);
}

TEST_F(BundleTest, TailLines) {
  std::string many;
  for (int i = 0; i < 2500; ++i) many += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(fs::WriteFile(path("a.log"), many));
  std::string tail = feedback::tail_lines(path("a.log"), 2000);
  // 2500 - 2000 = 500 is the first line kept; the final newline does not count as another line.
  EXPECT_TRUE(tail.starts_with("line 500\n"));
  EXPECT_TRUE(tail.ends_with("line 2499\n"));
  ASSERT_TRUE(fs::WriteFile(path("b.log"), "1\n2\n3\n4\n5\n6\n7\n8\n9\n10"));
  // A last line without a newline gets one. An empty file likewise gives a single newline, while a
  // missing file gives an empty string.
  EXPECT_EQ(feedback::tail_lines(path("b.log"), 2000), "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
  ASSERT_TRUE(fs::WriteFile(path("c.log"), ""));
  EXPECT_EQ(feedback::tail_lines(path("c.log"), 2000), "\n");
  EXPECT_EQ(feedback::tail_lines(path("missing.log"), 2000), "");
}

TEST_F(BundleTest, AllMembersMaskedWithARedactor) {
  auto j = journal::Open(dir_.path(), "0.5.3", "2026.12.01");
  // No TS is given, yet the event passes the 24-hour limit below, so it gets a current time. The
  // quote inside the token is escaped in JSON; masking the raw line could swallow the backslash
  // and break the object.
  j->Write(journal::Event{.Kind = "finding",
                          .Title = "seen by alice",
                          .Path = "/home/alice/p/x.js",
                          .Cmd = "curl -H 'token: abcdef\"123456'"});
  journal::Event old;
  old.TS = "2020-01-01T00:00:00Z";
  old.Kind = "guard";
  old.Title = "too old";
  j->Write(old);
  ASSERT_TRUE(fs::WriteFile(path("guard.log"), "started in /home/alice\n"));
  ASSERT_TRUE(fs::MkdirAll(path("reports")));
  ASSERT_TRUE(fs::WriteFile(
      path("reports/latest.json"),
      "{\n  \"findings\": [\n    {\n      \"path\": \"/home/alice/r\"\n    }\n  ]\n}\n"));
  std::string settings =
      "{\n  \"upload_key\": \"sb_secret_abcdefghij1234567\",\n  \"upload_url\": "
      "\"https://x.example/rest\",\n  \"journal\": true\n}";
  feedback::Redactor red{.Home = "/home/alice", .User = "alice", .Host = "devbox"};
  auto b = feedback::WriteBundle(out(), dir_.path(), "host devbox\n", settings, red,
                                 tf::Now() - std::chrono::hours(24));
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->Files, (std::vector<std::string>{"README.txt", "summary.txt", "journal.jsonl",
                                                "guard.log", "latest-report.json", "config.json"}));
  EXPECT_EQ(b->Events, 1);
  auto m = by_name(read_zip(out()));
  EXPECT_NE(m["README.txt"].find("Events: 1\nRedacted: true"), std::string::npos);
  EXPECT_EQ(m["summary.txt"], "host <host>\n");
  EXPECT_EQ(m["guard.log"], "started in ~\n");
  // Each journal line is still one JSON object, masked field by field.
  ASSERT_TRUE(m["journal.jsonl"].ends_with("}\n"));
  // Parsing the whole member at once works because it holds just one event.
  auto line = json::Parse(m["journal.jsonl"]);
  ASSERT_TRUE(line) << m["journal.jsonl"];
  // The home path must be replaced before the user name, or "alice" would be masked inside it and
  // no ~ would appear.
  EXPECT_EQ((*line)["path"], "~/p/x.js");
  EXPECT_EQ((*line)["title"], "seen by <user>");
  EXPECT_EQ((*line)["cmd"].get<std::string>().find("abcdef"), std::string::npos);
  auto cfg = json::Parse(m["config.json"]);
  ASSERT_TRUE(cfg) << m["config.json"];
  EXPECT_EQ((*cfg)["upload_key"], "<redacted>");
  EXPECT_EQ((*cfg)["upload_url"], "<redacted>");
  EXPECT_EQ((*cfg)["journal"], true);
  // A missing member would pass this check too, but the parse above has ruled that out.
  EXPECT_EQ(m["config.json"].find("sb_secret"), std::string::npos);
  EXPECT_NE(m["latest-report.json"].find("\"path\": \"~/r\""), std::string::npos);
}

TEST_F(BundleTest, EmptyRedactorMasksSecretsOnly) {
  ASSERT_TRUE(fs::WriteFile(path("guard.log"), "/home/alice password=hunter2hunter2\n"));
  auto b = feedback::WriteBundle(out(), dir_.path(), "s", "", feedback::Redactor{}, tf::Now());
  ASSERT_TRUE(b);
  auto m = by_name(read_zip(out()));
  // Home, User and Host are empty and replace nothing, so "alice" stays while the password goes.
  // The README still says Redacted: false.
  EXPECT_EQ(m["guard.log"], "/home/alice password=<redacted>\n");
  EXPECT_NE(m["README.txt"].find("Redacted: false"), std::string::npos);

  b = feedback::WriteBundle(out(), dir_.path(), "s", "", std::nullopt, tf::Now());
  ASSERT_TRUE(b);
  EXPECT_EQ(by_name(read_zip(out()))["guard.log"], "/home/alice password=hunter2hunter2\n");
}

TEST_F(BundleTest, MissingFolderFailsAndLeavesNothing) {
  std::string bad = base::filepath::Join({out_.path(), "no", "such", "b.zip"});
  auto b = feedback::WriteBundle(bad, dir_.path(), "s", "", std::nullopt, tf::Now());
  ASSERT_FALSE(b);
  // The first letter is left out so that "No" matches in either case.
  EXPECT_NE(b.error().message.find("o such file or directory"), std::string::npos)
      << b.error().message;
  // Not even the first missing folder of the path may be created.
  EXPECT_FALSE(fs::Exists(base::filepath::Join({out_.path(), "no"})));
}

}  // namespace
}  // namespace rookhollow::testing
