// The protection store: history lines, quarantine places and copies, allow decisions, restore
// and purge.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "fixture.h"
#include "helpers/helpers.h"
#include "support/pinned.h"
#include "support/size_limit.h"

namespace rookhollow::protect {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::kGood;
using testing::kPayload;
using ::testing::MatchesRegex;
using testing::ProtectTest;
using ::testing::StartsWith;
namespace fs = base::fs;
namespace timefmt = base::timefmt;
using base::filepath::Dir;
using base::filepath::Join;

// A copy and its history entry as written before roots and modes were recorded.
void AddOldEntry(const Protector& p, const std::string& original, const std::string& content) {
  const std::string place = Join({p.QDir, "20240101-000000", "1", base::filepath::Base(original)});
  ASSERT_TRUE(fs::MkdirAll(Dir(place)));
  ASSERT_TRUE(fs::WriteFile(place, content));
  Entry e{.TS = "2024-01-01T00:00:00", .Type = "quarantine", .Original = original, .Copy = place};
  ASSERT_TRUE(fs::AppendFile(p.Index, base::json::Marshal(ToJson(e)) + "\n"));
}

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
  EXPECT_THAT(base::filepath::Base(Dir(none)), MatchesRegex("dry-run-[0-9]+"));
}

TEST_F(ProtectTest, DryRunPlacesNeverMeetRealCopiesOfAnotherProcess) {
  // Another process names dry-run places as fast as it can while this one takes real copies
  // in the same seconds and milliseconds.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    auto dry = New(info_, iocs_, data_.path(), nullptr, true);
    std::string out;
    for (int i = 0; i < 2000; ++i) out += dry->slot("x.js") + "\n";
    (void)!::write(pipe_fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::set<std::string> real;
  const std::string src = Put("x.js", "x");
  for (int i = 0; i < 200; ++i) {
    auto [copy, err] = Make()->stash(src);  // a fresh protector each time: seq 0, as a process
    ASSERT_TRUE(err) << err.error().message;
    real.insert(Dir(copy));
  }
  std::string names;
  char buf[1 << 16];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) names.append(buf, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  int count = 0;
  fs::ForEachLine(names, 4096, [&](std::string_view place) {
    ++count;
    EXPECT_FALSE(real.contains(Dir(std::string(place)))) << place;
    EXPECT_FALSE(fs::Exists(Dir(std::string(place)))) << place;
    return true;
  });
  EXPECT_EQ(count, 2000);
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
  EXPECT_TRUE(p->Remember("", "t", "keep").has_value());
  EXPECT_FALSE(fs::Exists(Join({data_.path(), "decisions.json"})));
  EXPECT_TRUE(p->Remember(file, "Title <1>", "keep").has_value());
  const std::string dec = Join({data_.path(), "decisions.json"});
  EXPECT_EQ(fs::Lstat(dec)->mode & 0777, 0600);
  EXPECT_FALSE(fs::Exists(Join({p->QDir, "decisions.json"})));
  const auto stored = p->Decisions().at(file);
  EXPECT_EQ(Read(dec),
            fmt::format("{{\n \"{}\": {{\n  \"decision\": \"keep\",\n  \"sha256\": "
                        "\"{}\",\n  \"ts\": {},\n  \"title\": \"Title \\u003c1\\u003e\",\n  "
                        "\"source\": \"allow\"\n }}\n}}",
                        file, helpers::SHA256(file), static_cast<int64_t>(stored.TS)));

  findings::Finding f{.Path = file};
  EXPECT_TRUE(p->KeptByUser(f));
  EXPECT_TRUE(Make()->KeptByUser(f));  // read back by a new protector
  ASSERT_TRUE(fs::WriteFile(file, "changed"));
  EXPECT_FALSE(p->KeptByUser(f));  // any change of content ends the decision
}

// An allow of a file larger than the scan's hashing cap is about its content like any other: its
// digest is streamed whole (never read into memory at once), and a change of one byte, at the
// same size, ends it. An unreadable file matches no decision.
TEST_F(ProtectTest, AnAllowOfAFileOverTheHashCapHoldsForItsContentOnly) {
  const std::string big = Join({root_, "dist", "bundle.js"});
  ASSERT_TRUE(fs::MkdirAll(Dir(big)));
  {
    fs::Fd fd(::open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(::ftruncate(fd.get(), (60ll << 20) + 3), 0);
    ASSERT_EQ(::pwrite(fd.get(), "tail", 4, 60ll << 20), 4);
  }
  auto p = Make();
  ASSERT_TRUE(p->Remember(big, "allowed by user", kAllowWord, kAllowedByHistory));
  const std::string digest = p->Decisions().at(big).SHA256;
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest, helpers::SHA256Whole(big));
  EXPECT_TRUE(p->KeptByUser(findings::Finding{.Path = big}));
  EXPECT_TRUE(Make()->KeptByUser(findings::Finding{.Path = big}));
  {
    fs::Fd fd(::open(big.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::pwrite(fd.get(), "x", 1, 30ll << 20), 1);
  }
  EXPECT_FALSE(p->KeptByUser(findings::Finding{.Path = big}));
  ASSERT_TRUE(fs::RemoveAll(big));
  EXPECT_FALSE(p->KeptByUser(findings::Finding{.Path = big}));
}

TEST_F(ProtectTest, DecisionsExpireAfterThirtyDays) {
  const std::string small = Put("s.js", "x");
  const std::string big = Join({root_, "big.bin"});
  {  // sparse file over the 50 MiB hashing cap of the scan: its digest is streamed whole
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, (50ll << 20) + 1), 0);
    ::close(fd);
  }
  const int64_t now = timefmt::Unix(timefmt::Now());
  const int64_t old = now - 31 * 86400;
  base::json::Json doc = {
      {"/gone/old", {{"decision", "keep"}, {"sha256", ""}, {"ts", old}, {"title", "o"}}},
      {big,
       {{"decision", "keep"},
        {"sha256", helpers::SHA256Whole(big)},
        {"ts", now - 29 * 86400},
        {"title", "b"},
        {"source", "answer"}}},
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
  EXPECT_TRUE(p->KeptByUser(findings::Finding{.Path = big}));  // 29 days old: holds
  ASSERT_TRUE(fs::WriteFile(big, "now small"));
  EXPECT_FALSE(p->KeptByUser(findings::Finding{.Path = big}));

  // An undecodable file is no decision at all.
  ASSERT_TRUE(fs::WriteFile(dec, "{not json"));
  EXPECT_TRUE(Make()->Decisions().empty());

  // A time ahead of the clock or out of range holds no decision (and never overflows).
  for (double ts : {static_cast<double>(now + 3600), 1e300, -1e300}) {
    base::json::Json odd = {
        {small,
         {{"decision", "keep"}, {"sha256", helpers::SHA256(small)}, {"ts", ts}, {"title", "s"}}}};
    ASSERT_TRUE(fs::WriteFile(dec, base::json::Marshal(odd)));
    auto q = Make();
    EXPECT_FALSE(q->KeptByUser(findings::Finding{.Path = small})) << ts;
  }
}

// A decision that cannot be saved is an error the caller shows; it holds for this run only.
TEST_F(ProtectTest, RememberThatCannotSaveSaysSo) {
  const std::string file = Put("a.js", "content");
  ASSERT_TRUE(fs::MkdirAll(Join({data_.path(), "decisions.json.lock"})));  // cannot be opened
  auto p = Make();
  auto saved = p->Remember(file, "t", "keep");
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().message, HasSubstr("decisions.json.lock"));
  EXPECT_TRUE(p->KeptByUser(findings::Finding{.Path = file}));
  EXPECT_FALSE(fs::Exists(Join({data_.path(), "decisions.json"})));

  // The asker's "allow" says it too.
  const std::string other = Put("b.js", "SIGALPHA");
  auto f = findings::Make(findings::Finding{.Severity = findings::Severity::kCritical,
                                            .Category = "disguised_payload",
                                            .Path = other,
                                            .Meta = {.Quarantine = true}});
  (void)p->Respond({f}, false, false, [](const findings::Finding&, std::string_view) {
    return prompt::Verdict("allow");
  });
  EXPECT_THAT(f->Action, StartsWith("kept by user (allowed) (the decision could not be saved: "));
}

TEST_F(ProtectTest, RememberMergesWithOtherProcessesAndDryRunWritesNothing) {
  const std::string a = Put("a.js", "a");
  const std::string b = Put("b.js", "b");
  auto first = Make();   // started earlier
  auto second = Make();  // another process
  EXPECT_TRUE(second->Remember(b, "B", "keep").has_value());
  EXPECT_TRUE(first->Remember(a, "A", "keep").has_value());
  auto fresh = Make();
  EXPECT_TRUE(fresh->KeptByUser(findings::Finding{.Path = a}));
  EXPECT_TRUE(fresh->KeptByUser(findings::Finding{.Path = b}));  // not overwritten
  EXPECT_TRUE(first->KeptByUser(findings::Finding{.Path = b}));  // merged into memory too

  const std::string dec = Join({data_.path(), "decisions.json"});
  const std::string before = Read(dec);
  auto dry = Make(true);
  const std::string c = Put("c.js", "c");
  EXPECT_TRUE(dry->Remember(c, "C", "keep").has_value());
  EXPECT_TRUE(dry->KeptByUser(findings::Finding{.Path = c}));  // holds for this run
  EXPECT_EQ(Read(dec), before);

  // Concurrent writers from many threads of several protectors all land.
  std::vector<std::thread> ts;
  std::vector<ProtectorPtr> ps = {Make(), Make(), Make()};
  std::vector<std::string> paths;
  for (int i = 0; i < 12; ++i) paths.push_back(Put("m" + std::to_string(i), "m"));
  for (int i = 0; i < 12; ++i) {
    ts.emplace_back(
        [&, i] { EXPECT_TRUE(ps[i % 3]->Remember(paths[i], "M", "keep").has_value()); });
  }
  for (auto& t : ts) t.join();
  auto last = Make();
  for (const auto& m : paths) EXPECT_TRUE(last->KeptByUser(findings::Finding{.Path = m})) << m;
}

TEST_F(ProtectTest, EntriesSkipBadLinesAndPassOverAnOverlongLine) {
  auto p = Make();
  ASSERT_TRUE(fs::WriteFile(
      p->Index, std::string(R"({"ts":"t","type":"quarantine","original":"/a"})") + "\n" +
                    "garbage\n" + R"({"type":"kill","pid":"x"})" + "\n" +
                    R"({"type":"purge","original":"/b"})" + "\n" + std::string(1 << 20, 'x') +
                    "1\n" + R"({"type":"purge","original":"/c"})" + "\n"));
  std::vector<std::string> got;
  for (const auto& e : p->Entries()) got.push_back(e.Original);
  EXPECT_THAT(got, ElementsAre("/a", "/b", "/c"));
  std::vector<SkippedLine> skipped;
  EXPECT_EQ(ReadHistory(p->Index, &skipped).size(), 3u);
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].Line, 5);
  EXPECT_EQ(skipped[0].Bytes, (1 << 20) + 1);
  p->Index = Join({data_.path(), "missing"});
  EXPECT_TRUE(p->Entries().empty());
}

// A history line over the limit (as a line removal of 40,000 entries once wrote) is passed over
// by every reader of the history, reported once, and hides none of the entries after it.
TEST_F(ProtectTest, AnOverlongHistoryLineHidesNothingAfterIt) {
  const std::string dir = Join({root_, "pub"});
  const std::string file = Join({dir, "x.js"});
  struct Case {
    const char* name;
    std::function<void(Protector&, const std::string& copy)> check;
  };
  const Case cases[] = {
      {"restore",
       [&](Protector& p, const std::string&) {
         auto r = p.Restore(file);
         EXPECT_TRUE(r) << r.status.error().message;
         EXPECT_EQ(Read(file), "quarantined");
       }},
      {"purge",
       [&](Protector& p, const std::string& copy) {
         EXPECT_EQ(p.Purge(file).count, 1);
         EXPECT_FALSE(fs::Exists(copy));
       }},
      {"leftover settling",
       [&](Protector& p, const std::string&) {
         // What a stopped response left aside is the quarantined copy: it goes.
         ASSERT_TRUE(fs::WriteFile(file, "the user's new file"));
         const std::string left = Join({dir, ".rhc.0123456789ab.tmp"});
         ASSERT_TRUE(fs::MkdirAll(left, 0700));
         ASSERT_TRUE(fs::WriteFile(Join({left, "x.js"}), "quarantined"));
         fs::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY));
         const auto settled = p.ResolveLeftover(fd.get(), dir, ".rhc.0123456789ab.tmp");
         EXPECT_TRUE(settled.ours);
         EXPECT_FALSE(fs::Exists(left));
         EXPECT_EQ(Read(file), "the user's new file");
       }},
      {"journal import",
       [&](Protector&, const std::string& copy) {
         auto j = journal::Open(data_.path(), "0.5.3", "2025.1.1.1");
         ImportHistory(j, data_.path());
         std::vector<std::string> copies;
         for (const auto& e : journal::Read(data_.path(), {})) {
           if (e.Data.contains("copy")) copies.push_back(e.Data.at("copy").get<std::string>());
         }
         EXPECT_THAT(copies, ElementsAre(copy));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::RemoveAll(dir));
    ASSERT_TRUE(fs::RemoveAll(Join({data_.path(), "quarantine"})));
    (void)fs::Remove(Join({data_.path(), "journal.jsonl"}));
    std::ostringstream out, err;
    ui::UI u = ui::New(true, false, {&out, false, &err, false});
    auto p = New(info_, iocs_, data_.path(), &u, false);
    p->Roots = {root_};
    Entry huge{.TS = "2024-01-01T00:00:00", .Type = "clean", .Original = "/old/.gitignore"};
    for (int i = 0; i < 100000; ++i) huge.Line += "spread.sh, ";
    ASSERT_TRUE(fs::WriteFile(p->Index, base::json::Marshal(ToJson(huge)) + "\n"));
    const auto long_size = fs::Stat(p->Index)->size - 1;
    ASSERT_GT(long_size, static_cast<int64_t>(kHistoryLineMax));
    Put("pub/x.js", "quarantined");
    findings::Finding f{.Severity = findings::Severity::kCritical, .Path = file};
    ASSERT_TRUE(p->Quarantine(f));
    const std::string copy = f.Action.substr(std::string("quarantined to ").size());
    c.check(*p, copy);
    (void)p->Entries();
    if (std::string(c.name) != "journal import") {
      EXPECT_EQ(err.str(), fmt::format("  x Line 1 of {} holds {} bytes, more than the 1048576 a "
                                       "history line may hold; it was passed over and the entries "
                                       "after it were read\n",
                                       p->Index, long_size));
    }
  }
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
  auto older = p->Restore(file);
  ASSERT_TRUE(older);
  EXPECT_EQ(Read(file), bytes);
  // The second version had no copy left: it was moved aside before the older one came back.
  EXPECT_EQ(Read(older.aside), "second version");

  auto lines = HistoryLines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4]["type"], "quarantine");
  EXPECT_EQ(lines[4]["copy"], older.aside);
  EXPECT_EQ(lines[5]["type"], "restore");
  EXPECT_EQ(lines[5]["original"], file);
  EXPECT_FALSE(lines[5].contains("title"));

  // Entries without an original (kill, cron) and dry-run entries lead nowhere.
  auto dry = Make(true);
  findings::Finding g{.Severity = findings::Severity::kCritical, .Path = Put("g.js", "g")};
  ASSERT_TRUE(dry->Quarantine(g));
  ASSERT_TRUE(fs::WriteFile(Join({root_, "g.js"}), "now"));
  EXPECT_FALSE(p->Restore(g.Path));
  EXPECT_EQ(p->Purge(g.Path).count, 0);
  EXPECT_FALSE(p->Restore(""));
}

// A file that holds only what the strip kept (or the line removal left) has nothing of the
// user's to move aside when the copy comes back.
TEST_F(ProtectTest, RestoreOfAStrippedFileKeepsItsMode) {
  struct Case {
    const char* name;
    std::string rel, content;
    findings::Meta meta;
  };
  const Case cases[] = {
      {"payload strip", "run.js", std::string(kGood) + std::string(kPayload), {.Cleanable = true}},
      {"line removal",
       ".gitignore",
       "dist\n  /temp_auto_push.bat \n.env\ntemp_auto_push.bat",
       {.Cleanable = true, .StripLines = {"temp_auto_push.bat"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Put(c.rel, c.content, 0755);
    auto p = Make();
    findings::Finding f{.Severity = findings::Severity::kCritical, .Path = file, .Meta = c.meta};
    ASSERT_TRUE(p->Clean(f));
    ASSERT_NE(Read(file), c.content);
    auto r = p->Restore(file);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.aside, "");
    EXPECT_EQ(Read(file), c.content);
    EXPECT_EQ(fs::Lstat(file)->mode & 0777, 0755);
  }
}

TEST_F(ProtectTest, RestoreMovesADifferentOccupantAsideFirst) {
  struct Case {
    const char* name;
    std::string rel;
    std::function<void()> original;
    std::function<void()> occupant;  // what stands at the path at restore time
    bool aside;
  };
  const std::vector<Case> cases = {
      {"new file", "tailwind.config.js", [&] { Put("tailwind.config.js", "payload"); },
       [&] { Put("tailwind.config.js", "the user's new file"); }, true},
      {"same bytes", "same.js", [&] { Put("same.js", "payload"); },
       [&] { Put("same.js", "payload"); }, false},
      {"folder for a file", "both", [&] { Put("both", "payload"); },
       [&] { Put("both/inner", "user data"); }, true},
      {"new folder", "rat",
       [&] {
         Put("rat/bin/tool", "t", 0755);
         Put("rat/cfg", "c");
       },
       [&] {
         Put("rat/cfg", "the user's cfg");
         Put("rat/notes", "n");
       },
       true},
      {"part of the same folder", "kit",
       [&] {
         Put("kit/a", "a");
         Put("kit/sub/b", "b");
       },
       [&] { Put("kit/sub/b", "b"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Join({root_, c.rel});
    (void)fs::RemoveAll(Join({data_.path(), "quarantine", "index.jsonl"}));
    c.original();
    const auto original = Snapshot(root_);
    auto p = Make();
    findings::Finding f{.Severity = findings::Severity::kCritical, .Path = path};
    ASSERT_TRUE(p->Quarantine(f));
    c.occupant();
    const auto occupied = Snapshot(root_);

    auto r = p->Restore(path);
    ASSERT_TRUE(r) << r.status.error().message;
    EXPECT_EQ(Snapshot(root_), original);
    EXPECT_EQ(!r.aside.empty(), c.aside);
    if (!c.aside) continue;
    const Entry moved = p->Entries()[1];
    EXPECT_EQ(moved.Type, "quarantine");
    EXPECT_EQ(moved.Copy, r.aside);
    EXPECT_EQ(moved.Title, "moved aside by a restore");
    EXPECT_THAT(moved.Reason, HasSubstr(r.copy));

    // Restoring again brings back what was moved aside, and moves the original aside.
    auto back = p->Restore(path);
    ASSERT_TRUE(back) << back.status.error().message;
    EXPECT_EQ(back.copy, r.aside);
    EXPECT_EQ(Snapshot(root_), occupied);
  }
}

TEST_F(ProtectTest, APartlyRemovedFolderStaysRecordedAndComesBackWhole) {
  Put("rat/a.js", "a");
  Put("rat/held/locked.bin", "immutable");
  Put("rat/z.sh", "z", 0755);
  const auto before = Snapshot(root_);
  rookhollow::testing::Pinned locked(Join({root_, "rat", "held", "locked.bin"}));
  if (!locked.ok()) GTEST_SKIP() << "no way to make a file unremovable here";
  auto p = Make();
  auto f = findings::Make(findings::Finding{.Severity = findings::Severity::kCritical,
                                            .Category = "rat_footprint",
                                            .Path = Join({root_, "rat"}),
                                            .Meta = {.Quarantine = true}});
  EXPECT_TRUE(p->Respond({f}, false, true, {}).empty());
  const std::string why = ::geteuid() == 0 ? "Operation not permitted" : "Permission denied";
  EXPECT_THAT(f->Action, StartsWith("quarantine failed: unlinkat " + locked.path() + ": " + why +
                                    " (the whole of it is kept in "));
  EXPECT_FALSE(fs::Exists(Join({root_, "rat", "a.js"})));  // removal went part of the way

  auto entries = p->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Type, "quarantine");
  EXPECT_FALSE(entries[0].Partial);
  EXPECT_EQ(entries[1].Type, "quarantine");
  EXPECT_TRUE(entries[1].Partial);
  EXPECT_EQ(entries[1].Copy, entries[0].Copy);

  // The part left is covered by the copy: nothing is moved aside, the rest comes back.
  auto r = p->Restore(Join({root_, "rat"}));
  ASSERT_TRUE(r) << r.status.error().message;
  EXPECT_EQ(r.aside, "");
  EXPECT_EQ(Snapshot(root_), before);
}

TEST_F(ProtectTest, RestoredFilesAndFoldersGetTheirModesBack) {
  Put("bin/run.sh", "#!/bin/sh\n", 0755);
  Put("bin/lib/data.txt", "d", 0640);
  ASSERT_EQ(::chmod(Join({root_, "bin", "lib"}).c_str(), 0750), 0);
  ASSERT_EQ(::chmod(Join({root_, "bin"}).c_str(), 0711), 0);
  Put("page.html", "<p>", 0644);
  Put("tool", "t", 0755);
  const auto before = Snapshot(root_);
  auto p = Make();
  for (const char* rel : {"bin", "page.html", "tool"}) {
    findings::Finding f{.Severity = findings::Severity::kCritical, .Path = Join({root_, rel})};
    ASSERT_TRUE(p->Quarantine(f)) << rel;
  }
  EXPECT_EQ(p->Entries()[2].Mode, 0755);
  for (const char* rel : {"bin", "page.html", "tool"}) {
    ASSERT_TRUE(p->Restore(Join({root_, rel}))) << rel;
  }
  EXPECT_EQ(Snapshot(root_), before);

  // An entry written before modes were recorded restores as it always did.
  const std::string old = Join({root_, "old.sh"});
  AddOldEntry(*p, old, "o");
  ASSERT_TRUE(p->Restore(old));
  EXPECT_EQ(Read(old), "o");
  EXPECT_EQ(fs::Lstat(old)->mode & 0777, 0600);
}

TEST_F(ProtectTest, ANameThatIsNotUTF8RoundTrips) {
  const std::string raw = Join({root_, "inv\xff\xfe.js"});
  ASSERT_TRUE(fs::WriteFile(raw, "payload"));
  auto p = Make();
  findings::Finding f{.Severity = findings::Severity::kCritical, .Path = raw};
  ASSERT_TRUE(p->Quarantine(f));
  auto lines = HistoryLines();
  ASSERT_EQ(lines.size(), 1u);
  // The readable fields carry U+FFFD; the bytes are kept beside them.
  EXPECT_EQ(lines[0]["original"], Join({root_, "inv\uFFFD\uFFFD.js"}));
  EXPECT_EQ(lines[0]["original_raw"], base::base64::Encode(raw));
  EXPECT_TRUE(lines[0].contains("copy_raw"));
  EXPECT_FALSE(lines[0].contains("root_raw"));
  EXPECT_EQ(Make()->Entries()[0].Original, raw);

  ASSERT_TRUE(Make()->Restore(raw));
  EXPECT_EQ(Read(raw), "payload");
  EXPECT_EQ(Make()->Purge(raw).count, 1);
}

// Two names that read alike once the invalid byte is written as "\\xff" (one holds the byte, the
// other a backslash and "xff") keep two decisions in the file, each for its own bytes; a valid
// name stays keyed by itself.
TEST_F(ProtectTest, DecisionsOfNamesThatReadAlikeAreKeptApart) {
  const std::string raw = Put("fa-\xffsolid.woff2", "raw bytes");
  const std::string literal = Put("fa-\\xffsolid.woff2", "a backslash");
  ASSERT_NE(raw, literal);
  {
    auto p = Make();
    ASSERT_TRUE(p->Remember(raw, "t", "keep").has_value());
    ASSERT_TRUE(p->Remember(literal, "t", "keep").has_value());
  }
  auto q = Make();
  const auto d = q->Decisions();
  ASSERT_TRUE(d.contains(raw));
  ASSERT_TRUE(d.contains(literal));
  EXPECT_EQ(d.at(raw).SHA256, helpers::SHA256(raw));
  EXPECT_EQ(d.at(literal).SHA256, helpers::SHA256(literal));
  auto doc = base::json::Parse(Read(Join({data_.path(), "decisions.json"})));
  ASSERT_TRUE(doc && doc->is_object());
  EXPECT_TRUE(doc->contains(literal));
  EXPECT_FALSE((*doc)[literal].contains("path_raw"));
}

TEST_F(ProtectTest, RestoreRefusesALinkInTheOriginalsFolders) {
  fs::TempDir elsewhere("rh-protect-outside-");
  const std::string font = Put("public/fonts/fa-solid-400.woff2", "payload");
  auto p = Make();
  findings::Finding f{.Severity = findings::Severity::kCritical, .Path = font};
  ASSERT_TRUE(p->Quarantine(f));
  const std::string fonts = Join({root_, "public", "fonts"});
  ASSERT_TRUE(fs::RemoveAll(fonts));
  for (const std::string& target : {elsewhere.path(), Join({root_, "public", "other"})}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(fs::MkdirAll(target));
    ASSERT_EQ(::symlink(target.c_str(), fonts.c_str()), 0);
    auto r = Make()->Restore(font);  // a protector without roots: the recorded root holds
    EXPECT_FALSE(r);
    EXPECT_FALSE(base::FailedWith(r.status, base::ErrorKind::kNotFound));
    EXPECT_EQ(r.status.error().message, fonts + " is a symbolic link");
    EXPECT_TRUE(Snapshot(target).empty());
    ASSERT_TRUE(fs::Remove(fonts));
  }

  // An entry without a recorded root starts at the one of Roots that holds it (a home folder
  // reached through a link, say), else at "/", from where that link is refused too.
  const std::string home = Join({root_dir_.path(), "home-link"});
  ASSERT_EQ(::symlink(root_.c_str(), home.c_str()), 0);
  const std::string old = Join({home, "old.js"});
  AddOldEntry(*p, old, "o");
  auto bare = Make();
  bare->Roots.clear();
  EXPECT_EQ(bare->Restore(old).status.error().message, home + " is a symbolic link");
  auto from_home = Make();
  from_home->Roots = {home};
  ASSERT_TRUE(from_home->Restore(old));
  EXPECT_EQ(Read(Join({root_, "old.js"})), "o");
}

TEST_F(ProtectTest, PurgeRemovesEveryCopyOnce) {
  const std::string file = Put("x.js", "one");
  auto p = Make();
  findings::Finding f{.Severity = findings::Severity::kCritical, .Path = file};
  ASSERT_TRUE(p->Quarantine(f));
  Put("x.js", "two");
  ASSERT_TRUE(p->Quarantine(f));
  EXPECT_EQ(p->Purge(file).count, 2);
  EXPECT_EQ(p->Purge(file).count, 0);
  auto lines = HistoryLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(base::json::Marshal(lines[2]),
            fmt::format(R"({{"ts":{},"type":"purge","original":"{}","title":"user removed from )"
                        R"(quarantine","copies":2}})",
                        base::json::Marshal(lines[2]["ts"]), file));
  EXPECT_FALSE(p->Restore(file));
  // The emptied number folders went with the copies.
  EXPECT_FALSE(fs::Exists(Dir(lines[0]["copy"].get<std::string>())));
  EXPECT_FALSE(fs::Exists(Dir(lines[1]["copy"].get<std::string>())));
}

}  // namespace
}  // namespace rookhollow::protect

namespace rookhollow::protect {
namespace {

// A history entry cut short by a full disk leaves no fragment, and a line torn by a crash does
// not swallow the next entry: the entry recorded after either is read back.
TEST_F(ProtectTest, FullDiskOrTornLineNeverLosesTheNextEntry) {
  for (bool torn : {false, true}) {
    for (off_t room : {off_t{0}, off_t{1}, off_t{30}}) {
      SCOPED_TRACE(std::string(torn ? "torn line, " : "") + "room " + std::to_string(room));
      auto p = Make();
      (void)fs::Remove(p->Index);
      const std::string file = Join({root_, "next.config.js"});
      p->record(Entry{.Type = "purge", .Original = "/first"});
      if (torn) {
        ASSERT_TRUE(fs::AppendFile(p->Index, R"({"ts":"2025-01-01T00:00:00","ty)"));
      }
      const auto size = fs::Stat(p->Index)->size;
      EXPECT_EQ(
          rookhollow::testing::WithSizeLimit(
              size + room, [&] { return p->record(Entry{.Type = "purge", .Original = "/x"}); }),
          1);
      EXPECT_EQ(fs::Stat(p->Index)->size, size);

      ASSERT_TRUE(p->record(Entry{.Type = "quarantine", .Original = file, .Copy = "/q/c"}));
      std::vector<std::string> originals;
      for (const auto& e : p->Entries()) originals.push_back(e.Original);
      EXPECT_EQ(originals, (std::vector<std::string>{"/first", file}));
    }
  }
}

}  // namespace
}  // namespace rookhollow::protect
