// The protection store: history lines, quarantine places and copies, allow decisions, restore
// and purge.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/strings.h"
#include "base/timefmt.h"
#include "fixture.h"
#include "helpers/helpers.h"

namespace rookhollow::protect {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::kGood;
using testing::kPayload;
using ::testing::MatchesRegex;
using testing::ProtectTest;
namespace fs = base::fs;
namespace timefmt = base::timefmt;
using base::filepath::Dir;
using base::filepath::Join;

TEST(EntryJson, KeyOrderAndOmittedEmpties) {
  Entry full{.TS = "2025-01-02T03:04:05",
             .Type = "kill",
             .Original = "/o",
             .Copy = "/c",
             .Title = "t <x>",
             .Threat = "Trojan:Script/PolinRider",
             .Evidence = {"e1", "e2"},
             .PID = 42,
             .Cmd = "node x",
             .OK = false,
             .Cut = 7,
             .RemovedBytes = 9,
             .SHA256 = "ab",
             .Name = "task",
             .Line = "* * * * * x",
             .Copies = 2,
             .DryRun = true,
             .Reason = "r"};
  EXPECT_EQ(base::json::Marshal(ToJson(full)),
            R"({"ts":"2025-01-02T03:04:05","type":"kill","original":"/o","copy":"/c",)"
            R"("title":"t \u003cx\u003e","threat":"Trojan:Script/PolinRider",)"
            R"("evidence":["e1","e2"],"pid":42,"cmd":"node x","ok":false,"cut":7,)"
            R"("removed_bytes":9,"sha256":"ab","name":"task","line":"* * * * * x","copies":2,)"
            R"("dry_run":true,"reason":"r"})");
  EXPECT_EQ(base::json::Marshal(ToJson(Entry{})), R"({"ts":"","type":""})");

  auto back = EntryFromJson(ToJson(full));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
  auto wrong = base::json::Parse(R"({"type":"kill","pid":"42"})");
  EXPECT_FALSE(EntryFromJson(*wrong));
  auto folded = EntryFromJson(*base::json::Parse(R"({"TYPE":"purge","Copies":3})"));
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->Type, "purge");
  EXPECT_EQ(folded->Copies, 3);
}

TEST_F(ProtectTest, NewCreatesQuarantineAndRecordStampsEntries) {
  auto p = Make(/*dry_run=*/true);
  auto info = fs::Lstat(p->QDir);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->is_dir());
  EXPECT_EQ(info->mode & 0777, 0700);
  EXPECT_EQ(p->Index, Join({data_.path(), "quarantine", "index.jsonl"}));

  std::vector<Entry> hooked;
  p->OnRecord = [&](const Entry& e) { hooked.push_back(e); };
  p->record(Entry{.TS = "bogus", .Type = "purge", .Original = "/x", .DryRun = false});
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_THAT(hooked[0].TS, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"));
  EXPECT_TRUE(hooked[0].DryRun);  // the protector's mode, whatever the caller set
  auto lines = HistoryLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["dry_run"], true);
  auto st = fs::Lstat(p->Index);
  EXPECT_EQ(st->mode & 0777, 0600);

  // A history that cannot be opened loses the entry, and the hook does not hear of it.
  p->Index = p->QDir;
  p->record(Entry{.Type = "purge"});
  EXPECT_EQ(hooked.size(), 1u);
}

TEST_F(ProtectTest, PlacesShareTheStampAndNeverCollide) {
  auto p = Make();
  const auto before = timefmt::Now();
  const std::string a = p->slot("x.js");
  const std::string b = p->slot("x.js");
  const auto after = timefmt::Now();
  auto ms = [](timefmt::Time t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() %
           100000;
  };
  const int64_t first = std::stoll(base::filepath::Base(Dir(a)));
  // The first place of a new protector is (ms since 1970 mod 100000) + 1.
  if (ms(before) <= ms(after)) {
    EXPECT_GE(first, ms(before) + 1);
    EXPECT_LE(first, ms(after) + 1);
  }
  EXPECT_THAT(a, MatchesRegex(p->QDir + "/[0-9]{8}-[0-9]{6}/[0-9]+/x\\.js"));
  EXPECT_FALSE(fs::Exists(Dir(a)));  // slot creates nothing
  if (Dir(Dir(a)) == Dir(Dir(b))) {
    EXPECT_NE(Dir(a), Dir(b));
  }

  // Numbers another process already holds are skipped, never shared: the number folder is
  // created exclusively and a taken one moves stash on to the next.
  const std::string src = Put("y.js", "yy");
  const auto now = timefmt::Now();
  const std::string stamp = Join({p->QDir, timefmt::Format(now, "20060102-150405")});
  const int64_t base_no = ms(now) + 1;
  for (int64_t n = base_no; n < base_no + 1000; ++n) {
    ASSERT_TRUE(fs::MkdirAll(Join({stamp, std::to_string(n)})));
  }
  ASSERT_TRUE(fs::WriteFile(Join({stamp, std::to_string(base_no), "y.js"}), "other"));
  auto [copy, err] = Make()->stash(src);
  ASSERT_TRUE(err) << err.error().message;
  EXPECT_EQ(Read(copy), "yy");
  EXPECT_EQ(Read(Join({stamp, std::to_string(base_no), "y.js"})), "other");
  if (Dir(Dir(copy)) == stamp && base_no < 99000) {
    EXPECT_EQ(base::filepath::Base(Dir(copy)), std::to_string(base_no + 1000));
  }
}

TEST_F(ProtectTest, StashCopiesTreesAndDryRunCopiesNothing) {
  Put("tool/bin/run.sh", "#!/bin/sh\n", 0755);
  Put("tool/conf", "c");
  ASSERT_EQ(::symlink("bin/run.sh", Join({root_, "tool", "link"}).c_str()), 0);
  auto p = Make();
  auto [copy, err] = p->stash(Join({root_, "tool"}));
  ASSERT_TRUE(err) << err.error().message;
  EXPECT_EQ(base::filepath::Base(copy), "tool");
  EXPECT_THAT(Snapshot(copy), ::testing::ContainerEq(std::map<std::string, std::string>{
                                  {"bin", "dir 448"},
                                  {"bin/run.sh", "file 384 #!/bin/sh\n"},
                                  {"conf", "file 384 c"},
                                  {"link", "link bin/run.sh"},
                              }));

  auto dry = Make(true);
  auto [none, ok] = dry->stash(Join({root_, "tool"}));
  EXPECT_TRUE(ok);
  EXPECT_FALSE(fs::Exists(none));
  EXPECT_FALSE(fs::Exists(Dir(none)));
}

TEST_F(ProtectTest, CopyFileRefusesSpecialFiles) {
  const std::string fifo = Join({root_, "pipe"});
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto s = copyFile(fifo, Join({data_.path(), "out"}));  // must not block
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message, HasSubstr("not a regular file"));
  // A link given as the source is copied as its target's content.
  const std::string target = Put("t.txt", "target");
  ASSERT_EQ(::symlink(target.c_str(), Join({root_, "l"}).c_str()), 0);
  ASSERT_TRUE(copyTree(Join({root_, "l"}), Join({data_.path(), "l"})));
  EXPECT_EQ(Read(Join({data_.path(), "l"})), "target");
}

TEST_F(ProtectTest, DecisionsFileFormatAndKeptByUser) {
  const std::string file = Put("a.js", "content");
  auto p = Make();
  p->Remember("", "t", "keep");
  EXPECT_FALSE(fs::Exists(Join({data_.path(), "decisions.json"})));
  p->Remember(file, "Title <1>", "keep");
  const std::string dec = Join({data_.path(), "decisions.json"});
  EXPECT_EQ(fs::Lstat(dec)->mode & 0777, 0600);
  EXPECT_FALSE(fs::Exists(Join({p->QDir, "decisions.json"})));
  const auto stored = p->Decisions().at(file);
  EXPECT_EQ(Read(dec),
            fmt::format("{{\n \"{}\": {{\n  \"decision\": \"keep\",\n  \"sha256\": "
                        "\"{}\",\n  \"ts\": {},\n  \"title\": \"Title \\u003c1\\u003e\"\n "
                        "}}\n}}",
                        file, helpers::SHA256(file), static_cast<int64_t>(stored.TS)));

  findings::Finding f{.Path = file};
  EXPECT_TRUE(p->KeptByUser(f));
  EXPECT_TRUE(Make()->KeptByUser(f));  // read back by a new protector
  ASSERT_TRUE(fs::WriteFile(file, "changed"));
  EXPECT_FALSE(p->KeptByUser(f));  // any change of content ends the decision
}

TEST_F(ProtectTest, DecisionsExpireAfterThirtyDays) {
  const std::string small = Put("s.js", "x");
  const std::string big = Join({root_, "big.bin"});
  {  // sparse file over the 50 MiB hashing cap: it has no digest
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, (50ll << 20) + 1), 0);
    ::close(fd);
  }
  const int64_t now = timefmt::Unix(timefmt::Now());
  const int64_t old = now - 31 * 86400;
  base::json::Json doc = {
      {"/gone/old", {{"decision", "keep"}, {"sha256", ""}, {"ts", old}, {"title", "o"}}},
      {big, {{"decision", "keep"}, {"sha256", ""}, {"ts", now - 29 * 86400}, {"title", "b"}}},
      {small,
       {{"decision", "keep"},
        {"sha256", helpers::SHA256(small)},
        {"ts", old + 0.9},
        {"title", "s"}}},
  };
  const std::string dec = Join({data_.path(), "decisions.json"});
  ASSERT_TRUE(fs::WriteFile(dec, base::json::Marshal(doc)));
  auto p = Make();
  auto mem = p->Decisions();
  EXPECT_FALSE(mem.contains("/gone/old"));         // dropped in memory ...
  EXPECT_THAT(Read(dec), HasSubstr("/gone/old"));  // ... but the file is not rewritten here
  EXPECT_FALSE(p->KeptByUser(findings::Finding{.Path = small}));
  EXPECT_TRUE(p->KeptByUser(findings::Finding{.Path = big}));  // unhashable: holds 30 days
  ASSERT_TRUE(fs::WriteFile(big, "now small"));
  EXPECT_FALSE(p->KeptByUser(findings::Finding{.Path = big}));

  // An undecodable file is no decision at all.
  ASSERT_TRUE(fs::WriteFile(dec, "{not json"));
  EXPECT_TRUE(Make()->Decisions().empty());
}

TEST_F(ProtectTest, RememberMergesWithOtherProcessesAndDryRunWritesNothing) {
  const std::string a = Put("a.js", "a");
  const std::string b = Put("b.js", "b");
  auto first = Make();   // started earlier
  auto second = Make();  // another process
  second->Remember(b, "B", "keep");
  first->Remember(a, "A", "keep");
  auto fresh = Make();
  EXPECT_TRUE(fresh->KeptByUser(findings::Finding{.Path = a}));
  EXPECT_TRUE(fresh->KeptByUser(findings::Finding{.Path = b}));  // not overwritten
  EXPECT_TRUE(first->KeptByUser(findings::Finding{.Path = b}));  // merged into memory too

  const std::string dec = Join({data_.path(), "decisions.json"});
  const std::string before = Read(dec);
  auto dry = Make(true);
  const std::string c = Put("c.js", "c");
  dry->Remember(c, "C", "keep");
  EXPECT_TRUE(dry->KeptByUser(findings::Finding{.Path = c}));  // holds for this run
  EXPECT_EQ(Read(dec), before);

  // Concurrent writers from many threads of several protectors all land.
  std::vector<std::thread> ts;
  std::vector<ProtectorPtr> ps = {Make(), Make(), Make()};
  std::vector<std::string> paths;
  for (int i = 0; i < 12; ++i) paths.push_back(Put("m" + std::to_string(i), "m"));
  for (int i = 0; i < 12; ++i) {
    ts.emplace_back([&, i] { ps[i % 3]->Remember(paths[i], "M", "keep"); });
  }
  for (auto& t : ts) t.join();
  auto last = Make();
  for (const auto& m : paths) EXPECT_TRUE(last->KeptByUser(findings::Finding{.Path = m})) << m;
}

TEST_F(ProtectTest, EntriesSkipBadLinesAndStopAtAnOverlongLine) {
  auto p = Make();
  ASSERT_TRUE(fs::WriteFile(
      p->Index, std::string(R"({"ts":"t","type":"quarantine","original":"/a"})") + "\n" +
                    "garbage\n" + R"({"type":"kill","pid":"x"})" + "\n" +
                    R"({"type":"purge","original":"/b"})" + "\n" + std::string(1 << 20, 'x') +
                    "1\n" + R"({"type":"purge","original":"/c"})" + "\n"));
  std::vector<std::string> got;
  for (const auto& e : p->Entries()) got.push_back(e.Original);
  EXPECT_THAT(got, ElementsAre("/a", "/b"));
  p->Index = Join({data_.path(), "missing"});
  EXPECT_TRUE(p->Entries().empty());
}

TEST_F(ProtectTest, RestoreIsByteIdenticalAndPicksTheNewestUsableCopy) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  const std::string file = Put("bin/blob.dat", bytes);
  auto p = Make();
  findings::Finding f{.Severity = findings::Severity::kCritical, .Path = file};
  ASSERT_TRUE(p->Quarantine(f));
  EXPECT_FALSE(fs::Exists(file));
  ASSERT_TRUE(p->Restore(file));
  EXPECT_EQ(Read(file), bytes);

  // Two copies: the newer one comes back; once it has left the quarantine, the older one.
  ASSERT_TRUE(fs::WriteFile(file, "second version"));
  ASSERT_TRUE(p->Quarantine(f));
  const std::string newer = f.Action.substr(std::string("quarantined to ").size());
  ASSERT_TRUE(p->Restore(file));
  EXPECT_EQ(Read(file), "second version");
  ASSERT_TRUE(fs::RemoveAll(Dir(newer)));
  ASSERT_TRUE(p->Restore(file));
  EXPECT_EQ(Read(file), bytes);

  auto lines = HistoryLines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4]["type"], "restore");
  EXPECT_EQ(lines[4]["original"], file);
  EXPECT_FALSE(lines[4].contains("title"));

  // Entries without an original (kill, cron) and dry-run entries lead nowhere.
  auto dry = Make(true);
  findings::Finding g{.Severity = findings::Severity::kCritical, .Path = Put("g.js", "g")};
  ASSERT_TRUE(dry->Quarantine(g));
  ASSERT_TRUE(fs::WriteFile(Join({root_, "g.js"}), "now"));
  EXPECT_FALSE(p->Restore(g.Path));
  EXPECT_EQ(p->Purge(g.Path), 0);
  EXPECT_FALSE(p->Restore(""));
}

TEST_F(ProtectTest, RestoreOfAStrippedFileKeepsItsMode) {
  const std::string file = Put("run.js", std::string(kGood) + std::string(kPayload), 0755);
  auto p = Make();
  findings::Finding f{
      .Severity = findings::Severity::kCritical, .Path = file, .Meta = {.Cleanable = true}};
  ASSERT_TRUE(p->Clean(f));
  ASSERT_TRUE(p->Restore(file));
  EXPECT_EQ(Read(file), std::string(kGood) + std::string(kPayload));
  EXPECT_EQ(fs::Lstat(file)->mode & 0777, 0755);
}

TEST_F(ProtectTest, PurgeRemovesEveryCopyOnce) {
  const std::string file = Put("x.js", "one");
  auto p = Make();
  findings::Finding f{.Severity = findings::Severity::kCritical, .Path = file};
  ASSERT_TRUE(p->Quarantine(f));
  Put("x.js", "two");
  ASSERT_TRUE(p->Quarantine(f));
  EXPECT_EQ(p->Purge(file), 2);
  EXPECT_EQ(p->Purge(file), 0);
  auto lines = HistoryLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(base::json::Marshal(lines[2]),
            fmt::format(R"({{"ts":{},"type":"purge","original":"{}","title":"user removed from )"
                        R"(quarantine","copies":2}})",
                        base::json::Marshal(lines[2]["ts"]), file));
  EXPECT_FALSE(p->Restore(file));
}

}  // namespace
}  // namespace rookhollow::protect
