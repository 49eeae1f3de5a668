// The read log: a batch of reads noted apart and merged gives the log that noting each read in
// turn gives.

#include "helpers/readlog.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace rookhollow::helpers {
namespace {

findings::ReadIdentity identity(int64_t ino, std::string sha = "") {
  findings::ReadIdentity id;
  id.Dev = 1;
  id.Ino = ino;
  id.Mode = S_IFREG | 0644;
  id.Size = 10;
  id.MTimeNS = 100;
  id.CTimeNS = 100;
  id.SHA256 = std::move(sha);
  return id;
}

TEST(ReadLogTest, AMergedBatchIsNotedAsItsReadsWouldBe) {
  struct Case {
    const char* name;
    std::vector<findings::ReadIdentity> before;  // reads of the path noted in the log first
    std::vector<findings::ReadIdentity> batch;   // reads of the path noted in the batch
    bool changed;
    std::string sha;
  };
  const std::vector<Case> cases = {
      {"only in the batch", {}, {identity(7, "aa")}, false, "aa"},
      {"the same file again", {identity(7)}, {identity(7)}, false, ""},
      {"another file", {identity(7)}, {identity(8)}, true, ""},
      {"other bytes, same times", {identity(7, "aa")}, {identity(7, "bb")}, true, "aa"},
      {"the digest of a whole read", {identity(7)}, {identity(7, "cc")}, false, "cc"},
      {"changed within the batch", {identity(7)}, {identity(7), identity(9)}, true, ""},
      {"changed before the batch", {identity(7), identity(9)}, {identity(7)}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/p/src/a.js";
    ReadLog direct, merged, batch;
    for (const auto& id : c.before) {
      direct.Note(path, id);
      merged.Note(path, id);
    }
    merged.Note("/p/other.js", identity(3));
    for (const auto& id : c.batch) {
      direct.Note(path, id);
      batch.Note(path, id);
    }
    merged.Merge(batch);
    const auto want = direct.Find(path);
    const auto got = merged.Find(path);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, *want);
    EXPECT_EQ(got->Changed, c.changed);
    EXPECT_EQ(got->SHA256, c.sha);
    EXPECT_TRUE(merged.Find("/p/other.js").has_value());
    EXPECT_FALSE(batch.Find(path).has_value()) << "the batch keeps its reads";
  }
}

}  // namespace
}  // namespace rookhollow::helpers
