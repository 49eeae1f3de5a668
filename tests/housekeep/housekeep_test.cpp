// Storage limits: each step on a temp data directory and an explicit temp folder, ages set on
// the files themselves, the dry run against a real run on a copy, and the disk-use table.
#include "housekeep/housekeep.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/gzip.h"
#include "base/timefmt.h"

namespace rookhollow::housekeep {
namespace {

namespace fs = base::fs;
namespace timefmt = base::timefmt;
using base::filepath::Join;
using std::chrono::hours;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sets the modification time of `path` itself (a link is not followed).
void SetAge(const std::string& path, timefmt::Time now, timefmt::Duration age) {
  // The count is taken as nanoseconds and split into seconds and a remainder. The time must not
  // lie before 1970: the remainder would be negative, and utimensat refuses that.
  const int64_t ns = (now - age).time_since_epoch().count();
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
  // A failed ASSERT leaves this helper only; the calling test goes on but is marked as failed.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Sets the modification time of `path` to the start of 2020, the time its name carries: a
// file written now is young by its file time, and nothing young is expired by its age.
void Dated2020(const std::string& path) { SetAge(path, timefmt::FromUnix(1577836800), {}); }

// Creates missing parent folders too. Adding an entry to a folder renews that folder's
// modification time, so a test must set a folder's age after the last write into it.
void Write(const std::string& path, size_t size) {
  ASSERT_TRUE(fs::MkdirAll(base::filepath::Dir(path)));
  ASSERT_TRUE(fs::WriteFile(path, std::string(size, 'x')));
}

// Every path below `root` (links not followed) with its kind and size.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  // Keys are relative to root, so snapshots of two different directories can be compared. The
  // values hold kind and size but not content or times, so a rewrite to the same size goes unseen.
  std::map<std::string, std::string> out;
  // The empty string stands for root itself. An explicit list of folders to visit replaces
  // recursion.
  std::vector<std::string> todo = {""};
  while (!todo.empty()) {
    std::string rel = todo.back();
    todo.pop_back();
    auto list = fs::ReadDir(rel.empty() ? root : Join({root, rel}));
    // A folder that cannot be listed is skipped; its own entry was already recorded when its
    // parent was read.
    if (!list) continue;
    for (const auto& e : *list) {
      std::string r = rel.empty() ? e.name : Join({rel, e.name});
      auto info = fs::Lstat(Join({root, r}));
      out[r] =
          std::to_string(static_cast<int>(e.kind)) + ":" + std::to_string(info ? info->size : -1);
      if (e.kind == fs::Kind::kDirectory) todo.push_back(r);
    }
  }
  return out;
}

// Keeps the order of the lines, so ElementsAre checks both which steps reported and in what
// sequence.
std::vector<std::string> Whats(const Report& r) {
  std::vector<std::string> out;
  for (const auto& l : r.Lines) out.push_back(l.What);
  return out;
}

TEST(MBTest, Thresholds) {
  // Below 1 MB whole kilobytes are cut, not rounded: 1048575 / 1024 is just under 1024 and gives
  // 1023. From 1 MB to below 10 MB there is one rounded decimal, so 10485759 gives "10.0 MB". From
  // 10 MB on the fraction is dropped. A negative number is printed as plain bytes.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0 B"},          {1023, "1023 B"},
      {1024, "1 KB"},      {1048575, "1023 KB"},
      {1048576, "1.0 MB"}, {10485759, "10.0 MB"},
      {10485760, "10 MB"}, {10485760 + 1048575, "10 MB"},
      {-1, "-1 B"},        {2621440, "2.5 MB"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(MB(n), want) << n;
}

TEST(ReportTest, StringAndBytes) {
  Report r;
  // 2 << 20 is 2097152 and 1 << 19 is 524288, together 2621440 bytes or 2.5 MB. The note of the
  // first line does not appear in String().
  r.Lines = {{"journal archives", 3, 2 << 20, "120 events older than the journal limit"},
             {"old guard logs", 2, 1 << 19, ""}};
  EXPECT_EQ(r.Bytes(), 2621440);
  EXPECT_EQ(r.String(), "2.5 MB freed: 3 journal archives, 2 old guard logs");
}

class HousekeepTest : public ::testing::Test {
 protected:
  fs::TempDir data_{"hk-data-"};
  fs::TempDir temp_{"hk-temp-"};
  // Holds the targets of links that tests plant in the other two folders. What lies here must
  // survive a run.
  fs::TempDir outside_{"hk-outside-"};
  // Taken once per test and used both for setting ages and as the clock of the run, so a file aged
  // exactly 24 hours sits exactly on the limit however long the test takes.
  timefmt::Time now_ = timefmt::Now();

  // Cfg stays unset here; a test that needs other limits sets it on the result. TempDir is passed
  // so that a run works on the test's own folder and not on the temp folder of the machine.
  RunOptions Opts(const std::string& data, const std::string& temp, bool dry) const {
    return RunOptions{.DataDir = data, .DryRun = dry, .TempDir = temp, .Now = now_};
  }

  // A data directory and temp folder with something past every limit that needs no other
  // store: old journal archives, too many log archives, an old quarantine slot, stale .tmp files
  // and left-over clean-up folders.
  void Fill(const std::string& data, const std::string& temp) {
    Write(Join({data, "journal-20200101-000000000.jsonl"}), 0);
    // Replaces the empty file with two real events, because the report counts the events in an
    // archive as well as the file.
    ASSERT_TRUE(fs::WriteFile(Join({data, "journal-20200101-000000000.jsonl"}),
                              "{\"ts\":\"2020-01-01T00:00:00Z\",\"kind\":\"guard\"}\n"
                              "{\"ts\":\"2020-01-01T00:00:01Z\",\"kind\":\"guard\"}\n"));
    Dated2020(Join({data, "journal-20200101-000000000.jsonl"}));
    Write(Join({data, "journal.jsonl"}), 10);
    // Seven guard archives against a limit of five leave two to remove, 200 bytes. The four alert
    // archives below against a limit of three leave one, 50 bytes.
    for (int i = 0; i < 7; ++i) {
      Write(Join({data, "guard-2026010" + std::to_string(i) + "-000000000.log.gz"}), 100);
    }
    for (int i = 0; i < 4; ++i) {
      Write(Join({data, "alerts-2026010" + std::to_string(i) + "-000000000.log.gz"}), 50);
    }
    Write(Join({data, "quarantine", "20200101-000000", "1", "a.js"}), 300);
    // Set after the copy is written, since creating the folder "1" inside has just renewed the
    // time of the stamp folder.
    Dated2020(Join({data, "quarantine", "20200101-000000"}));
    Write(Join({data, "config.json.tmp"}), 20);
    SetAge(Join({data, "config.json.tmp"}), now_, hours(25));
    Write(Join({temp, "rookhollow-nohooks-abc", "x"}), 5);
    SetAge(Join({temp, "rookhollow-nohooks-abc"}), now_, hours(30));
    // This name lacks the "nohooks" part, so the folder qualifies through the repo.git directory
    // inside it.
    Write(Join({temp, "rookhollow-repo-1", "repo.git", "HEAD"}), 7);
    SetAge(Join({temp, "rookhollow-repo-1"}), now_, hours(30));
  }
};

TEST_F(HousekeepTest, NothingPastALimitGivesAnEmptyReport) {
  Write(Join({data_.path(), "journal.jsonl"}), 100);
  Write(Join({data_.path(), "config.json"}), 10);
  Write(Join({data_.path(), "guard-20260101-000000000.log.gz"}), 10);
  // The namespace is needed: in a TEST_F body a plain Run would find the member of testing::Test
  // first.
  Report r = housekeep::Run(Opts(data_.path(), temp_.path(), false));
  EXPECT_THAT(r.Lines, IsEmpty());
  EXPECT_EQ(r.Bytes(), 0);
  // Without any clean-up trace, the clean-up step creates nothing.
  EXPECT_FALSE(fs::Exists(Join({data_.path(), "github-clean-state.json"})));
  EXPECT_FALSE(fs::Exists(Join({data_.path(), "github-clean-clones"})));
}

TEST_F(HousekeepTest, EveryStepReportsInOrder) {
  Fill(data_.path(), temp_.path());
  Report r = housekeep::Run(Opts(data_.path(), temp_.path(), false));
  EXPECT_THAT(Whats(r), ElementsAre("journal archives", "old guard logs", "old alert logs",
                                    "quarantined copies", "unfinished temporary files",
                                    "leftover folders in the temp folder"));
  // Stops the test here if a line is missing, since the checks below index into the list.
  ASSERT_EQ(r.Lines.size(), 6u);
  // Count is the number of files, while the two events in that one archive show up in the note.
  EXPECT_EQ(r.Lines[0].Count, 1);
  EXPECT_EQ(r.Lines[0].Note, "2 events older than the journal limit");
  EXPECT_EQ(r.Lines[1].Count, 2);
  EXPECT_EQ(r.Lines[1].Bytes, 200);
  EXPECT_EQ(r.Lines[1].Note, "");
  EXPECT_EQ(r.Lines[2].Count, 1);
  EXPECT_EQ(r.Lines[2].Bytes, 50);
  EXPECT_EQ(r.Lines[3].Count, 1);
  EXPECT_EQ(r.Lines[3].Note, "past the quarantine limit; they can no longer be restored");
  EXPECT_EQ(r.Lines[4].Count, 1);
  EXPECT_EQ(r.Lines[4].Bytes, 20);
  EXPECT_EQ(r.Lines[5].Count, 2);
  // The files in the two leftover folders: 5 bytes in the hooks folder and 7 in the repository.
  EXPECT_EQ(r.Lines[5].Bytes, 12);
  EXPECT_FALSE(fs::Exists(Join({data_.path(), "config.json.tmp"})));
  EXPECT_FALSE(fs::Exists(Join({temp_.path(), "rookhollow-nohooks-abc"})));
  EXPECT_FALSE(fs::Exists(Join({temp_.path(), "rookhollow-repo-1"})));
  EXPECT_TRUE(fs::Exists(Join({data_.path(), "journal.jsonl"})));
  // A second run finds nothing more.
  EXPECT_THAT(housekeep::Run(Opts(data_.path(), temp_.path(), false)).Lines, IsEmpty());
}

// The quarantine line counts copies, not stamp folders: a stamp folder of three copies past the
// age limit is three, and one over the size limit loses its oldest copy only.
TEST_F(HousekeepTest, QuarantineCopiesAreCountedOneByOne) {
  // Both cases use the same three copies and differ in the stamp and the size limit. An old stamp
  // loses all three; a stamp of today can lose copies by size alone.
  struct Case {
    const char* name;
    std::string stamp;
    int64_t keep_mb;
    int64_t count;
    std::vector<bool> kept;  // copies 1, 2, 3
  };
  // The copies take 614400 + 614400 + 100 = 1228900 bytes, more than 1 MB. Without the first,
  // 614500 are left and the limit is met, so removal must stop after one.
  const Case cases[] = {
      {"past the age limit", "20200101-000000", 500, 3, {false, false, false}},
      {"over the size limit", timefmt::Format(now_, "20060102-150405"), 1, 1, {false, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the copies and the index of the case before. On the first pass there is no such
    // folder yet, and the call must still succeed.
    ASSERT_TRUE(fs::RemoveAll(Join({data_.path(), "quarantine"})));
    const std::vector<std::pair<std::string, size_t>> copies = {
        {"a.woff2", 600 << 10}, {"b.woff2", 600 << 10}, {"c.woff2", 100}};
    std::vector<std::string> places;
    for (size_t i = 0; i < copies.size(); ++i) {
      const std::string copy =
          Join({data_.path(), "quarantine", c.stamp, std::to_string(i + 1), copies[i].first});
      Write(copy, copies[i].second);
      // Keeps the numbered folder of the copy, not the file: that whole folder must be gone after
      // a removal.
      places.push_back(base::filepath::Dir(copy));
      // Adds one index line per copy. The doubled braces are literal ones for fmt. The paths go
      // into the JSON unescaped, so they must not contain quotes or backslashes.
      ASSERT_TRUE(fs::AppendFile(Join({data_.path(), "quarantine", "index.jsonl"}),
                                 fmt::format(R"({{"ts":"","type":"quarantine","original":"/p/{}",)"
                                             R"("copy":"{}"}})",
                                             copies[i].first, copy) +
                                     "\n"));
    }
    // Has to follow the loop, which creates folders inside the stamp folder and so renews its
    // time.
    if (c.stamp.starts_with("2020")) Dated2020(Join({data_.path(), "quarantine", c.stamp}));
    config::Config cfg = config::Default();
    cfg.QuarantineKeepMB = c.keep_mb;
    RunOptions o = Opts(data_.path(), temp_.path(), false);
    o.Cfg = cfg;
    Report r = housekeep::Run(o);
    ASSERT_EQ(r.Lines.size(), 1u);
    EXPECT_EQ(r.Lines[0].What, "quarantined copies");
    EXPECT_EQ(r.Lines[0].Count, c.count);
    for (size_t i = 0; i < places.size(); ++i) EXPECT_EQ(fs::Exists(places[i]), c.kept[i]) << i;
  }
}

TEST_F(HousekeepTest, DryRunReportsWhatARealRunRemovesAndRemovesNothing) {
  fs::TempDir data2{"hk-data2-"};
  fs::TempDir temp2{"hk-temp2-"};
  Fill(data_.path(), temp_.path());
  // The real run destroys what it works on, so it gets a second directory with the same content.
  // Both runs share now_, so the same entries are past their limits.
  Fill(data2.path(), temp2.path());
  auto before_data = Snapshot(data_.path());
  auto before_temp = Snapshot(temp_.path());

  Report dry = housekeep::Run(Opts(data_.path(), temp_.path(), true));
  Report real = housekeep::Run(Opts(data2.path(), temp2.path(), false));

  EXPECT_EQ(Snapshot(data_.path()), before_data);
  EXPECT_EQ(Snapshot(temp_.path()), before_temp);
  ASSERT_EQ(dry.Lines.size(), real.Lines.size());
  for (size_t i = 0; i < dry.Lines.size(); ++i) {
    EXPECT_EQ(dry.Lines[i].What, real.Lines[i].What);
    EXPECT_EQ(dry.Lines[i].Count, real.Lines[i].Count) << dry.Lines[i].What;
    EXPECT_EQ(dry.Lines[i].Bytes, real.Lines[i].Bytes) << dry.Lines[i].What;
    EXPECT_EQ(dry.Lines[i].Note, real.Lines[i].Note);
  }
  // Without this, a real run that removed nothing would satisfy the comparisons above. The two
  // directories held the same entries before, so the snapshots must differ now.
  EXPECT_NE(Snapshot(data2.path()), before_data);
}

// Log archives that rotation left plain (too large to compress under the log's lock) are
// compressed once nothing has written to them for 10 minutes; a dry run leaves them.
TEST_F(HousekeepTest, ArchivesLeftPlainAreCompressed) {
  const std::string d = data_.path();
  // The stamp is a day old and so within the journal's age limit: these archives are there to be
  // compressed, not pruned. The layout is followed by "000" for the milliseconds.
  const std::string stamp = timefmt::Format(now_ - hours(24), "20060102-150405") + "000";
  const std::vector<std::string> quiet = {"journal-" + stamp + ".jsonl", "guard-" + stamp + ".log",
                                          "alerts-" + stamp + ".log"};
  const std::string busy = "guard-" + timefmt::Format(now_, "20060102-150405") + "000.log";
  for (const auto& name : quiet) {
    ASSERT_TRUE(fs::WriteFile(Join({d, name}), "{\"kind\":\"guard\"}\n"));
    SetAge(Join({d, name}), now_, hours(1));
  }
  ASSERT_TRUE(fs::WriteFile(Join({d, busy}), "x\n"));
  // One minute short of the ten, so this archive still counts as being written and must stay
  // plain.
  SetAge(Join({d, busy}), now_, std::chrono::minutes(9));

  (void)housekeep::Run(Opts(d, temp_.path(), true));
  for (const auto& name : quiet) EXPECT_TRUE(fs::Exists(Join({d, name}))) << name;

  (void)housekeep::Run(Opts(d, temp_.path(), false));
  for (const auto& name : quiet) {
    EXPECT_FALSE(fs::Exists(Join({d, name}))) << name;
    // The compressed file takes the old name plus ".gz", and its content must unpack to the same
    // bytes.
    auto gz = fs::ReadFile(Join({d, name + ".gz"}));
    ASSERT_TRUE(gz) << name;
    EXPECT_EQ(*base::gzip::Decompress(*gz), "{\"kind\":\"guard\"}\n");
  }
  EXPECT_TRUE(fs::Exists(Join({d, busy})));
  EXPECT_FALSE(fs::Exists(Join({d, busy + ".gz"})));
}

TEST_F(HousekeepTest, TempFilesOfTheDataDirectoryByAge) {
  const std::string d = data_.path();
  Write(Join({d, "young.tmp"}), 1);
  SetAge(Join({d, "young.tmp"}), now_, hours(23));
  Write(Join({d, "old.tmp"}), 2);
  // Exactly at the limit, which already counts as expired; the file at 23 hours stays.
  SetAge(Join({d, "old.tmp"}), now_, hours(24));
  // Has the right suffix and age but is a folder, so it stays. old.json below is old enough but
  // lacks the suffix.
  ASSERT_TRUE(fs::MkdirAll(Join({d, "folder.tmp"})));
  SetAge(Join({d, "folder.tmp"}), now_, hours(48));
  Write(Join({d, "old.json"}), 3);
  SetAge(Join({d, "old.json"}), now_, hours(48));
  // A stale link: the link goes, what it points at stays.
  Write(Join({outside_.path(), "target"}), 4);
  ASSERT_EQ(::symlink(Join({outside_.path(), "target"}).c_str(), Join({d, "link.tmp"}).c_str()), 0);
  // SetAge does not follow links, so the link itself becomes old and its target keeps its time.
  SetAge(Join({d, "link.tmp"}), now_, hours(48));

  Report r = housekeep::Run(Opts(d, temp_.path(), false));
  ASSERT_THAT(Whats(r), ElementsAre("unfinished temporary files"));
  // old.tmp and link.tmp.
  EXPECT_EQ(r.Lines[0].Count, 2);
  EXPECT_TRUE(fs::Exists(Join({d, "young.tmp"})));
  EXPECT_FALSE(fs::Exists(Join({d, "old.tmp"})));
  EXPECT_TRUE(fs::IsDir(Join({d, "folder.tmp"})));
  EXPECT_TRUE(fs::Exists(Join({d, "old.json"})));
  EXPECT_FALSE(fs::Exists(Join({d, "link.tmp"})));
  EXPECT_TRUE(fs::IsRegular(Join({outside_.path(), "target"})));
}

// What a stopped atomic write of a report left: only regular files under our temp names, and
// only once no writer can still be at work on them.
TEST_F(HousekeepTest, TempFilesOfSavedReportsByNameKindAndAge) {
  const std::string d = Join({data_.path(), "reports"});
  ASSERT_TRUE(fs::MkdirAll(d));
  using std::chrono::minutes;
  // Each case that stays fails one condition: latest.json.tmp is too young, notes.tmp and the
  // finished report have other names, and the last two are a folder and a link. Unlike in the data
  // directory itself, an old link is left alone here.
  struct Case {
    std::string name;
    char kind;  // 'f' file, 'd' folder, 'l' link
    timefmt::Duration age;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"20250101-000000-scan.json.tmp", 'f', minutes(11), true},
      {".20250101-000000-scan.json.0123456789ab.tmp", 'f', minutes(11), true},
      {"latest.json.tmp", 'f', minutes(5), false},
      {"notes.tmp", 'f', hours(48), false},
      {"20250101-000000-scan.json", 'f', hours(48), false},
      {".d.0123456789ab.tmp", 'd', hours(48), false},
      {"x.json.tmp", 'l', hours(48), false},
  };
  Write(Join({outside_.path(), "target"}), 4);
  for (const auto& c : cases) {
    const std::string p = Join({d, c.name});
    if (c.kind == 'f') {
      Write(p, 8);
    } else if (c.kind == 'd') {
      ASSERT_TRUE(fs::MkdirAll(p));
    } else {
      ASSERT_EQ(::symlink(Join({outside_.path(), "target"}).c_str(), p.c_str()), 0);
    }
    // Comes after the entry is made, which would otherwise count as just written.
    SetAge(p, now_, c.age);
  }
  Report r = housekeep::Run(Opts(data_.path(), temp_.path(), false));
  ASSERT_THAT(Whats(r), ElementsAre("unfinished temporary files"));
  // The two removed files of 8 bytes each. They are reported under the same name as the temporary
  // files of the data directory.
  EXPECT_EQ(r.Lines[0].Bytes, 16);
  for (const auto& c : cases) EXPECT_EQ(fs::Exists(Join({d, c.name})), !c.removed) << c.name;
  EXPECT_TRUE(fs::IsRegular(Join({outside_.path(), "target"})));
}

TEST_F(HousekeepTest, TempFolderLeftoversNeedNameContentAgeAndOwner) {
  const std::string t = temp_.path();
  // Well past the age limit, so an entry of this age that stays does so because of its name, kind,
  // content or owner.
  const auto old = hours(30);
  struct Case {
    std::string name;
    bool removed;
  };
  // Directories made below, all old unless named "young".
  Write(Join({t, "rookhollow-abc", "file"}), 1);                 // no repo.git: stays
  Write(Join({t, "rookhollow-nohooks-abc", "f"}), 1);            // hooks folder: goes
  Write(Join({t, "rookhollow-nohooks-young", "f"}), 1);          // too young: stays
  Write(Join({t, "rookhollow-fix1", "repo.git", "HEAD"}), 1);    // fixer folder: goes
  // Write makes the last part of the path a file, so here repo.git is a plain file of one byte.
  Write(Join({t, "rookhollow-file", "repo.git"}), 1);            // repo.git a file: stays
  Write(Join({t, "other-nohooks-abc", "f"}), 1);                 // wrong prefix: stays
  Write(Join({t, "rookhollow-theirs", "repo.git", "HEAD"}), 1);  // another user's: stays
  // Giving a folder to another user takes root rights on Linux, so the test has to run with them.
  ASSERT_EQ(::chown(Join({t, "rookhollow-theirs"}).c_str(), 54321, 54321), 0);
  Write(Join({outside_.path(), "repo.git", "HEAD"}), 1);
  ASSERT_TRUE(fs::MkdirAll(Join({t, "rookhollow-linked"})));  // repo.git a link: stays
  ASSERT_EQ(::symlink(Join({outside_.path(), "repo.git"}).c_str(),
                      Join({t, "rookhollow-linked", "repo.git"}).c_str()),
            0);
  // A planted link with a matching name that points at a folder elsewhere: neither goes.
  Write(Join({outside_.path(), "victim", "keep"}), 9);
  ASSERT_EQ(::symlink(Join({outside_.path(), "victim"}).c_str(),
                      Join({t, "rookhollow-nohooks-link"}).c_str()),
            0);
  // A removed folder with a link inside: the link goes, its target stays.
  ASSERT_EQ(::symlink(Join({outside_.path(), "victim"}).c_str(),
                      Join({t, "rookhollow-nohooks-abc", "escape"}).c_str()),
            0);
  // Plain files with either name stay.
  Write(Join({t, "rookhollow-nohooks-plain"}), 1);

  const std::vector<Case> cases = {
      {"rookhollow-abc", false},           {"rookhollow-nohooks-abc", true},
      {"rookhollow-nohooks-young", false}, {"rookhollow-fix1", true},
      {"rookhollow-file", false},          {"other-nohooks-abc", false},
      {"rookhollow-theirs", false},        {"rookhollow-linked", false},
      {"rookhollow-nohooks-link", false},  {"rookhollow-nohooks-plain", false}};
  for (const auto& c : cases) {
    // Done last, because the files and links created above renewed the times of their folders. For
    // the planted link it is the link that is aged, so youth is not what keeps it.
    SetAge(Join({t, c.name}), now_, c.name.ends_with("young") ? hours(2) : old);
  }

  Report r = housekeep::Run(Opts(data_.path(), t, false));
  ASSERT_THAT(Whats(r), ElementsAre("leftover folders in the temp folder"));
  EXPECT_EQ(r.Lines[0].Count, 2);
  for (const auto& c : cases) EXPECT_EQ(fs::Exists(Join({t, c.name})), !c.removed) << c.name;
  EXPECT_TRUE(fs::IsRegular(Join({outside_.path(), "victim", "keep"})));
  // The repo.git behind rookhollow-linked lives in the outside folder and must be untouched.
  EXPECT_TRUE(fs::IsRegular(Join({outside_.path(), "repo.git", "HEAD"})));
}

TEST_F(HousekeepTest, LimitsOfZeroSwitchPruningOff) {
  Fill(data_.path(), temp_.path());
  config::Config cfg = config::Default();
  // Zero and negative values both mean no limit; the -1 below covers the second form.
  cfg.JournalKeepMB = 0;
  cfg.JournalKeepDays = 0;
  cfg.QuarantineKeepDays = 0;
  cfg.QuarantineKeepMB = -1;
  RunOptions o = Opts(data_.path(), temp_.path(), false);
  o.Cfg = cfg;
  Report r = housekeep::Run(o);
  // Same content as in the test of all steps, but without the journal and quarantine lines. The
  // limits for log archives and temporary files are not among the settings changed here, so those
  // steps still report.
  EXPECT_THAT(Whats(r),
              ElementsAre("old guard logs", "old alert logs", "unfinished temporary files",
                          "leftover folders in the temp folder"));
  // Kept (compressed, since nothing wrote to it for long).
  const std::string archive = Join({data_.path(), "journal-20200101-000000000.jsonl"});
  // Either name will do, because the archive is kept but may have been compressed.
  EXPECT_TRUE(fs::Exists(archive) || fs::Exists(archive + ".gz"));
  EXPECT_TRUE(fs::Exists(Join({data_.path(), "quarantine", "20200101-000000"})));
}

TEST_F(HousekeepTest, UnsentArchivesAreNamedInTheNote) {
  const std::string d = data_.path();
  // Two archives, both over the age limit; the unsent one goes only when a limit is exceeded
  // twice over, which an archive from 2020 is against a one-day limit.
  ASSERT_TRUE(fs::WriteFile(Join({d, "journal-20200101-000000000.jsonl"}),
                            "{\"ts\":\"2020-01-01T00:00:00Z\",\"kind\":\"guard\"}\n"));
  Dated2020(Join({d, "journal-20200101-000000000.jsonl"}));
  config::Config cfg = config::Default();
  // An archive from 2020 is thousands of days old, far beyond twice this limit, so being unsent
  // does not save it.
  cfg.JournalKeepDays = 1;
  RunOptions o = Opts(d, temp_.path(), false);
  o.Cfg = cfg;
  // Answers true for any archive, so the single event written above counts as never uploaded. Both
  // numbers in the note are therefore 1.
  o.Unsent = [](const std::string&) { return true; };
  Report r = housekeep::Run(o);
  ASSERT_THAT(Whats(r), ElementsAre("journal archives"));
  EXPECT_EQ(r.Lines[0].Note,
            "1 events older than the journal limit; 1 of them were never uploaded (server "
            "unreachable for too long)");
}

TEST_F(HousekeepTest, GitHubCleanupCopiesAndOldProgress) {
  const std::string d = data_.path();
  // 100 days is past the 90 after which a repository is dropped from the progress; the other one
  // was seen a day ago.
  const std::string old_at = timefmt::RFC3339(now_ - hours(24 * 100));
  const std::string new_at = timefmt::RFC3339(now_ - hours(24));
  const std::string state = R"({"repos":{"api.github.com/a/old":{"branches":{"main":{"sha":"1",)"
                            R"("status":"clean","at":")" +
                            old_at +
                            R"("}},"iocs":"","ver":""},"api.github.com/a/new":{"branches":{)"
                            R"("main":{"sha":"2","status":"clean","at":")" +
                            new_at + R"("}},"iocs":"","ver":""}}})";
  ASSERT_TRUE(fs::WriteFile(Join({d, "github-clean-state.json"}), state));
  Write(Join({d, "github-clean-clones", "old-1", "repo.git", "HEAD"}), 40);
  // Five days against the default of three. The folder new-2 keeps the time of its creation and
  // stays.
  SetAge(Join({d, "github-clean-clones", "old-1"}), now_, hours(24 * 5));
  Write(Join({d, "github-clean-clones", "new-2", "repo.git", "HEAD"}), 50);

  auto before = Snapshot(d);
  // The dry run comes first and changes nothing, so the real run can use the same directory and
  // both reports must agree.
  Report dry = housekeep::Run(Opts(d, temp_.path(), true));
  EXPECT_EQ(Snapshot(d), before);
  Report r = housekeep::Run(Opts(d, temp_.path(), false));
  for (const Report* rep : {&dry, &r}) {
    ASSERT_THAT(Whats(*rep), ElementsAre("repository copies kept for github-clean --apply",
                                         "repositories in the github-clean progress"));
    EXPECT_EQ(rep->Lines[0].Count, 1);
    EXPECT_EQ(rep->Lines[0].Bytes, 40);
    EXPECT_EQ(rep->Lines[0].Note, "not used within the limit; --apply downloads them again");
    EXPECT_EQ(rep->Lines[1].Count, 1);
    // Dropping an entry from the progress file is counted as an item but not as freed bytes.
    EXPECT_EQ(rep->Lines[1].Bytes, 0);
    EXPECT_EQ(rep->Lines[1].Note, "not seen for 90 days");
  }
  EXPECT_FALSE(fs::Exists(Join({d, "github-clean-clones", "old-1"})));
  EXPECT_TRUE(fs::Exists(Join({d, "github-clean-clones", "new-2"})));
  auto text = fs::ReadFile(Join({d, "github-clean-state.json"}));
  ASSERT_TRUE(text);
  // The file itself stays; just the old repository is taken out of it.
  EXPECT_EQ(text->find("a/old"), std::string::npos);
  EXPECT_NE(text->find("a/new"), std::string::npos);
}

TEST_F(HousekeepTest, SizeOfNeverFollowsLinks) {
  Write(Join({outside_.path(), "big"}), 100000);
  const std::string d = Join({data_.path(), "tree"});
  Write(Join({d, "a"}), 10);
  Write(Join({d, "sub", "b"}), 20);
  const std::string target = Join({outside_.path(), "big"});
  ASSERT_EQ(::symlink(target.c_str(), Join({d, "sub", "link"}).c_str()), 0);
  ASSERT_EQ(::symlink(outside_.path().c_str(), Join({d, "dirlink"}).c_str()), 0);
  // The regular files give 10 + 20 = 30. A link counts with its own size, which is the length of
  // the path it holds. Following either link would add the 100000 bytes of the outside file.
  EXPECT_EQ(sizeOf(d), 30 + static_cast<int64_t>(target.size() + outside_.path().size()));
  EXPECT_EQ(sizeOf(Join({d, "a"})), 10);
  EXPECT_EQ(sizeOf(Join({d, "missing"})), 0);
}

// A tree deeper than any real one (a hostile clone) is measured only to a bounded depth: the
// walk neither runs out of stack nor holds a descriptor for every level.
TEST_F(HousekeepTest, SizeOfStopsAtABoundedDepth) {
  const std::string d = Join({data_.path(), "deep"});
  ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  // The tree is built through descriptors because its full path, two bytes per level, would be
  // about 10000 bytes long, beyond the path limit of Linux.
  int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
    // The child is opened before its parent is closed, so at most two levels are open at a time.
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);
  // Lies at the top of the tree, within any depth bound. The folders add nothing to the size, so
  // the expected result is 7.
  Write(Join({d, "top"}), 7);
  // Measured on a thread with a small stack, in a child (a stack overflow is a crash).
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 256 KB spread over 5000 levels leaves about 52 bytes for each, too little for a stack frame
    // per level. A walk without a bound would overflow and end the child by a signal.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    // Static because the thread function is a lambda without captures, which is what converts to
    // the plain function pointer that pthread_create takes.
    static std::string path;
    path = d;
    // Starts at a value that no measurement gives, so a thread that never stored a result cannot
    // pass.
    static int64_t got = -1;
    pthread_t t;
    if (pthread_create(
            &t, &attr,
            [](void*) -> void* {
              got = sizeOf(path);
              return nullptr;
            },
            nullptr) != 0)
      ::_exit(3);
    // The child leaves through _exit afterwards, which runs no destructors or exit handlers;
    // otherwise it would clean up the temp folders its parent still uses.
    pthread_join(t, nullptr);
    ::_exit(got == 7 ? 0 : 4);
  }
  // Exit code 0 means the size was right, 3 that the thread could not be started and 4 that the
  // size was wrong.
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  // Removal has to cope with the same depth, and is checked here before the fixture cleans up.
  EXPECT_TRUE(fs::RemoveAll(d));
}

TEST_F(HousekeepTest, UsageSortsTopLevelEntriesIntoSixItems) {
  const std::string d = data_.path();
  Write(Join({d, "journal.jsonl"}), 1000);
  Write(Join({d, "journal-20260101-000000000.jsonl.gz"}), 24);
  Write(Join({d, "quarantine", "x", "1", "a"}), 2000);
  Write(Join({d, "guard.log"}), 300);
  Write(Join({d, "guard-20260101-000000000.log.gz"}), 30);
  Write(Join({d, "alerts.log"}), 3);
  Write(Join({d, "reports", "latest.json"}), 4000);
  Write(Join({d, "github-clean-clones", "k", "repo.git", "HEAD"}), 5000);
  Write(Join({d, "config.json"}), 60);
  Write(Join({d, "guard", "heartbeat.json"}), 6);  // the guard's folder is "other"
  Write(Join({d, "Journal.txt"}), 1);              // names compare exactly
  // Without a configuration the default limits apply, and the limit texts below show them.
  auto items = Usage(d, std::nullopt);
  ASSERT_EQ(items.size(), 6u);
  // Each item is the disk use of its entries.
  auto du = [&](std::initializer_list<const char*> names) {
    int64_t sum = 0;
    for (const char* n : names) sum += fs::DiskUsage(Join({d, n}));
    return sum;
  };
  // Each entry written above appears in exactly one of these sums, which is why they also add up
  // to the total.
  const int64_t journal = du({"journal.jsonl", "journal-20260101-000000000.jsonl.gz"});
  const int64_t quarantine = du({"quarantine"});
  // The current logs and their archives share one item, for guard and alerts together.
  const int64_t logs = du({"guard.log", "guard-20260101-000000000.log.gz", "alerts.log"});
  const int64_t reports = du({"reports"}), clones = du({"github-clean-clones"});
  const int64_t other = du({"config.json", "guard", "Journal.txt"});
  std::vector<std::tuple<std::string, int64_t, std::string>> got;
  for (const auto& i : items) got.emplace_back(i.Name, i.Bytes, i.Limit);
  EXPECT_THAT(got, ElementsAre(std::tuple("journal", journal, "100 MB of archives, 365 days"),
                               std::tuple("quarantine", quarantine, "500 MB, 90 days"),
                               std::tuple("logs", logs, "5 MB each, 5 + 3 archives"),
                               std::tuple("reports", reports, "60 reports"),
                               std::tuple("clones", clones, "2048 MB, 3 days"),
                               std::tuple("other", other, "settings, indicators, state")));
  EXPECT_EQ(Total(items), journal + quarantine + logs + reports + clones + other);
  // Folders count as du counts them: the quarantine's three folders and its file.
  EXPECT_GT(quarantine, 2000);
}

// The table counts disk use: many small copies take far more than their bytes, and a huge
// sparse file only what it holds.
TEST_F(HousekeepTest, UsageCountsBlocksNotSizes) {
  const std::string d = data_.path();
  for (int i = 0; i < 20; ++i) {
    Write(Join({d, "quarantine", "20260101-000000", std::to_string(i), "a.js"}), 10);
  }
  Write(Join({d, "reports", "sparse.json"}), 0);
  // Extends the empty file to 1 GB without writing data, so its size is huge but hardly any blocks
  // are in use.
  ASSERT_EQ(::truncate(Join({d, "reports", "sparse.json"}).c_str(), 1ll << 30), 0);
  auto items = Usage(d, std::nullopt);
  // The contents come to 200 bytes, but at least 20480 are expected. Index 1 is the quarantine and
  // index 3 the reports, in the fixed order of the table.
  EXPECT_GE(items[1].Bytes, 20 * 2 * 512);  // each copy: its folder and its file's block
  EXPECT_LT(items[3].Bytes, 1 << 20);
}

TEST_F(HousekeepTest, UsageOfAMissingDirectoryWithLimitsOff) {
  config::Config cfg = config::Default();
  cfg.JournalKeepMB = 0;
  // A negative number of days reads as "no limit" just like zero.
  cfg.JournalKeepDays = -5;
  cfg.QuarantineKeepMB = 0;
  cfg.ReportKeep = 0;
  cfg.CloneKeepDays = 0;
  // A missing directory still gives all six items, each with 0 bytes, so the table keeps its
  // shape.
  auto items = Usage(Join({data_.path(), "missing"}), cfg);
  ASSERT_EQ(items.size(), 6u);
  for (const auto& i : items) EXPECT_EQ(i.Bytes, 0) << i.Name;
  EXPECT_EQ(items[0].Limit, "no limit of archives, no limit");
  EXPECT_EQ(items[1].Limit, "no limit, 90 days");
  EXPECT_EQ(items[3].Limit, "no limit");
  // Just the days were switched off for the clones, so the default size limit still shows. The two
  // halves of a limit text are independent.
  EXPECT_EQ(items[4].Limit, "2048 MB, no limit");
}

}  // namespace
}  // namespace rookhollow::housekeep
