#include "report/report.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "support/size_limit.h"

namespace rookhollow::report {
namespace {

namespace fs = base::fs;
using base::filepath::Join;
using ::testing::MatchesRegex;

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = fs::ReadDir(dir);
  if (entries) {
    for (const auto& e : *entries) out.push_back(e.name);
  }
  return out;
}

mode_t Mode(const std::string& p) {
  auto st = fs::Stat(p);
  return st ? (st->mode & 07777) : 0;
}

findings::Findings Sample() {
  findings::Finding f;
  f.Severity = findings::Severity::kCritical;
  f.Category = "config_injection";
  f.Title = "Injected loader in next.config.js";
  f.Path = "/p/next.config.js";
  f.Details = "- eval(<payload>)";
  f.Action = "quarantined";
  f.Meta.Cleanable = true;
  f.Meta.Evidence = {"a & b"};
  findings::Finding g;
  g.Severity = findings::Severity::kWarning;
  g.Category = "history_payload";
  g.Title = "history";
  return {findings::Make(f), nullptr, findings::Make(g)};
}

findings::Stats SampleStats() {
  findings::Stats s;
  s.ReposScanned = 3;
  s.ReposInfected = 1;
  s.ScanDuration = 1.5;
  s.ScanDirs = {"/p"};
  s.StartTime = "2025-03-07 14:05:09";
  s.Hostname = "box";
  return s;
}

TEST(ReportTest, NewAndJsonForm) {
  Report r = New("0.5.3", "2025.03.07.1", std::nullopt, {});
  EXPECT_THAT(r.Generated,
              MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2})"));
  auto when = base::timefmt::Parse(kGeneratedLayout, r.Generated);
  ASSERT_TRUE(when);
  EXPECT_LT(std::chrono::abs(base::timefmt::Now() - *when), std::chrono::seconds(5));
  EXPECT_EQ(base::json::MarshalIndent(r.ToJson()),
            "{\n  \"version\": \"0.5.3\",\n  \"iocs\": \"2025.03.07.1\",\n  \"generated\": \"" +
                r.Generated + "\",\n  \"stats\": null,\n  \"findings\": []\n}");

  Report full = New("0.5.3", "v", SampleStats(), Sample());
  ASSERT_EQ(full.Findings.size(), 2u);  // the null entry is dropped
  auto j = full.ToJson();
  EXPECT_TRUE(j["stats"].is_object());
  EXPECT_EQ(j["stats"]["repos_scanned"], 3);
  EXPECT_EQ(j["findings"].size(), 2u);
}

TEST(ReportTest, WriteFileAndLatestRoundTrip) {
  fs::TempDir tmp;
  Report r = New("0.5.3", "v1", SampleStats(), Sample());
  const std::string out = Join({tmp.path(), "out.json"});
  ASSERT_TRUE(r.WriteFile(out));
  EXPECT_EQ(Mode(out), 0600u);
  auto text = fs::ReadFile(out);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\\u003cpayload\\u003e"), std::string::npos);  // HTML escaped
  auto back = Decode(*text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(base::json::Dump(back->ToJson()), base::json::Dump(r.ToJson()));

  EXPECT_FALSE(r.WriteFile(Join({tmp.path(), "missing", "out.json"})));
  // A pipe or device named by the user (/dev/stdout) is written to but keeps its mode.
  const std::string fifo = Join({tmp.path(), "fifo"});
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(fifo.c_str(), 0644), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(r.WriteFile(fifo));
  char buf[1 << 16];
  ssize_t n = ::read(reader, buf, sizeof buf);
  ::close(reader);
  EXPECT_GT(n, 0);
  EXPECT_EQ(Mode(fifo), 0644u);

  auto path = Save(tmp.path(), r, 60, "scan");
  ASSERT_TRUE(path) << path.error().message;
  auto latest = Latest(tmp.path());
  ASSERT_TRUE(latest) << latest.error().message;
  EXPECT_EQ(base::json::Dump(latest->ToJson()), base::json::Dump(r.ToJson()));
  ASSERT_TRUE(latest->Stats);
  EXPECT_EQ(latest->Stats->Hostname, "box");
  ASSERT_EQ(latest->Findings.size(), 2u);
  EXPECT_EQ(latest->Findings[0]->Action, "quarantined");
}

TEST(ReportTest, LatestErrors) {
  fs::TempDir tmp;
  EXPECT_FALSE(Latest(tmp.path()));  // nothing saved yet
  const std::string dir = Join({tmp.path(), "reports"});
  ASSERT_TRUE(fs::MkdirAll(dir, 0700));
  const std::string latest = Join({dir, "latest.json"});
  for (const char* text : {"{\"version\": ", R"({"version": 3})",
                           R"({"findings": [{"severity": 3}]})", R"({"stats": []})"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(fs::WriteFile(latest, text, 0600));
    EXPECT_FALSE(Latest(tmp.path()));
  }
  ASSERT_TRUE(fs::WriteFile(
      latest, R"({"VERSION":"1","Generated":"2025-03-07T14:05:09","stats":null,"x":1})", 0600));
  auto r = Latest(tmp.path());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Version, "1");
  EXPECT_EQ(r->Generated, "2025-03-07T14:05:09");
  EXPECT_FALSE(r->Stats);
  EXPECT_TRUE(r->Findings.empty());
}

TEST(ReportTest, SaveNamesFilesAndWritesLatest) {
  fs::TempDir tmp;
  const std::string data = Join({tmp.path(), "data"});
  Report r = New("0.5.3", "v", std::nullopt, {});
  auto path = Save(data, r, 60, "guard");
  ASSERT_TRUE(path) << path.error().message;
  const std::string dir = Join({data, "reports"});
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(base::filepath::Dir(*path), dir);
  EXPECT_THAT(base::filepath::Base(*path), MatchesRegex(R"([0-9]{8}-[0-9]{6}-guard\.json)"));
  EXPECT_EQ(Mode(*path), 0600u);
  EXPECT_EQ(Mode(Join({dir, "latest.json"})), 0600u);
  EXPECT_EQ(fs::ReadFile(*path).value(), fs::ReadFile(Join({dir, "latest.json"})).value());

  // A looser latest.json is tightened; a second save with the same label in the same second
  // overwrites the first.
  ASSERT_EQ(::chmod(Join({dir, "latest.json"}).c_str(), 0644), 0);
  auto again = Save(data, r, 60, "guard");
  ASSERT_TRUE(again);
  EXPECT_EQ(Mode(Join({dir, "latest.json"})), 0600u);
  if (*again == *path) {
    EXPECT_EQ(Names(dir).size(), 2u);
  }
}

TEST(ReportTest, SaveErrors) {
  fs::TempDir tmp;
  Report r = New("0.5.3", "v", std::nullopt, {});
  // The reports folder cannot be made.
  ASSERT_TRUE(fs::WriteFile(Join({tmp.path(), "reports"}), "x", 0600));
  EXPECT_FALSE(Save(tmp.path(), r, 60, "scan"));

  // latest.json cannot be written: the report status reads is not saved, the dated one stays.
  fs::TempDir tmp2;
  ASSERT_TRUE(fs::MkdirAll(Join({tmp2.path(), "reports", "latest.json"}), 0700));
  EXPECT_FALSE(Save(tmp2.path(), r, 60, "scan"));
  EXPECT_EQ(Names(Join({tmp2.path(), "reports"})).size(), 2u);
}

// A save that failed is marked in the data directory, with the report's time, the error and its
// counts, until a later save works; a report older than the failed one is not the latest.
TEST(ReportTest, AFailedSaveIsMarkedUntilOneWorks) {
  struct Case {
    std::string name;
    std::function<void(const std::string&dir)> spoil, mend;
  };
  const std::vector<Case> cases = {
      {"reports folder is a file",
       [](const std::string& dir) {
         ASSERT_TRUE(fs::RemoveAll(dir));
         ASSERT_TRUE(fs::WriteFile(dir, "x", 0600));
       },
       [](const std::string& dir) { ASSERT_TRUE(fs::Remove(dir)); }},
      {"latest.json is a folder",
       [](const std::string& dir) {
         ASSERT_TRUE(fs::Remove(Join({dir, "latest.json"})));
         ASSERT_TRUE(fs::MkdirAll(Join({dir, "latest.json"})));
       },
       [](const std::string& dir) {
         ASSERT_TRUE(fs::RemoveAll(Join({dir, "latest.json"})));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::TempDir tmp;
    const std::string dir = Join({tmp.path(), "reports"});
    ASSERT_TRUE(Save(tmp.path(), New("0.5.3", "clean", SampleStats(), {}), 60, "scan"));
    EXPECT_FALSE(LastUnsaved(tmp.path()));
    c.spoil(dir);
    findings::Stats st = SampleStats();
    st.Critical = 2;
    st.High = 1;
    Report bad = New("0.5.3", "bad", st, Sample());
    auto saved = Save(tmp.path(), bad, 60, "scan");
    ASSERT_FALSE(saved);
    auto mark = LastUnsaved(tmp.path());
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->Generated, bad.Generated);
    EXPECT_EQ(mark->Error, saved.error().message);
    EXPECT_EQ(mark->Critical, 2);
    EXPECT_EQ(mark->High, 1);
    c.mend(dir);
    ASSERT_TRUE(Save(tmp.path(), New("0.5.3", "again", SampleStats(), {}), 60, "scan"));
    EXPECT_FALSE(LastUnsaved(tmp.path()));
    EXPECT_FALSE(fs::Exists(Join({tmp.path(), std::string(kUnsavedName)})));
  }
}

// A save that the disk cannot hold leaves no empty or cut report: the earlier latest.json stays
// whole and no dated report is left (written through a temporary file and rename).
TEST(ReportTest, SaveOnAFullDiskLeavesNoReport) {
  fs::TempDir tmp;
  const std::string dir = Join({tmp.path(), "reports"});
  Report first = New("0.5.3", "old", std::nullopt, {});
  ASSERT_TRUE(Save(tmp.path(), first, 60, "scan"));
  const std::string latest = fs::ReadFile(Join({dir, "latest.json"})).value();
  for (auto& n : Names(dir)) {
    if (n != "latest.json") {
      ASSERT_TRUE(fs::Remove(Join({dir, n})));
    }
  }
  Report big = New("0.5.3", std::string(4096, 'v'), std::nullopt, {});
  EXPECT_EQ(rookhollow::testing::WithSizeLimit(
                100, [&] { return Save(tmp.path(), big, 60, "scan").has_value(); }),
            1);
  EXPECT_EQ(Names(dir), std::vector<std::string>{"latest.json"});
  EXPECT_EQ(fs::ReadFile(Join({dir, "latest.json"})).value(), latest);
  // The mark of the failed save is there, even when its content did not fit.
  EXPECT_TRUE(LastUnsaved(tmp.path()));
}

// A report that could not be saved is newer than the latest saved one even when both carry the
// same second: only another latest.json, not older by its time, ends the mark.
TEST(ReportTest, AnUnsavedReportOfTheSameSecondStaysTheLatestTruth) {
  struct Case {
    const char* name;
    int later;      // seconds after the clean report's time the failed one carries
    bool replaced;  // latest.json written anew (by another writer) after the failure
    bool mark;
  };
  const std::vector<Case> cases = {
      {"same second", 0, false, true},
      {"a second later", 1, false, true},
      {"same second, latest.json written anew since", 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::TempDir tmp;
    Report clean = New("0.5.3", "clean", SampleStats(), {});
    ASSERT_TRUE(Save(tmp.path(), clean, 60, "scan"));
    findings::Stats st = SampleStats();
    st.Critical = 1;
    Report bad = New("0.5.3", "bad", st, Sample());
    bad.Generated = base::timefmt::Format(
        *base::timefmt::Parse(kGeneratedLayout, clean.Generated) + std::chrono::seconds(c.later),
        kGeneratedLayout);
    // The disk holds the mark, not the report.
    ASSERT_GT(base::json::MarshalIndent(bad.ToJson()).size(), 400u);
    ASSERT_EQ(rookhollow::testing::WithSizeLimit(
                  400, [&] { return Save(tmp.path(), bad, 60, "scan").has_value(); }),
              1);
    if (c.replaced) {
      ASSERT_TRUE(fs::WriteAtomic(Join({tmp.path(), "reports", "latest.json"}),
                                  base::json::MarshalIndent(clean.ToJson()), 0600));
    }
    auto mark = LastUnsaved(tmp.path());
    EXPECT_EQ(mark.has_value(), c.mark);
    if (mark) EXPECT_EQ(mark->Critical, 1);
  }
}

TEST(ReportTest, SaveKeepsNewestReports) {
  fs::TempDir tmp;
  const std::string dir = Join({tmp.path(), "reports"});
  ASSERT_TRUE(fs::MkdirAll(dir, 0700));
  // Sixty earlier reports: with the new one there are 61.
  std::vector<std::string> old;
  for (int i = 0; i < 60; ++i) {
    old.push_back(fmt::format("20200101-0000{:02d}-{}.json", i, i % 2 ? "scan" : "guard"));
    ASSERT_TRUE(fs::WriteFile(Join({dir, old.back()}), "{}", 0600));
  }
  Report r = New("0.5.3", "v", std::nullopt, {});
  auto path = Save(tmp.path(), r, 60, "scan");
  ASSERT_TRUE(path);
  auto names = Names(dir);
  EXPECT_EQ(names.size(), 61u);  // 60 dated reports plus latest.json
  EXPECT_FALSE(fs::Exists(Join({dir, old.front()})));
  EXPECT_TRUE(fs::Exists(Join({dir, old[1]})));
  EXPECT_TRUE(fs::Exists(*path));
  EXPECT_TRUE(fs::Exists(Join({dir, "latest.json"})));
}

TEST(ReportTest, PruneTouchesOnlyJsonReportNames) {
  fs::TempDir tmp;
  const std::string dir = Join({tmp.path(), "reports"});
  ASSERT_TRUE(fs::MkdirAll(dir, 0700));
  const std::vector<std::string> others = {"notes.txt", "x.JSON", "latest.json.bak", "json",
                                           "20190101-000000-scan.json.gz"};
  for (const auto& n : others) ASSERT_TRUE(fs::WriteFile(Join({dir, n}), "x", 0600));
  // Any other "*.json" counts as a saved report and sorts by name.
  ASSERT_TRUE(fs::WriteFile(Join({dir, "0-foreign.json"}), "{}", 0600));
  ASSERT_TRUE(fs::WriteFile(Join({dir, "20200101-000000-scan.json"}), "{}", 0600));
  ASSERT_TRUE(fs::WriteFile(Join({dir, "20200101-000001-scan.json"}), "{}", 0600));

  Report r = New("0.5.3", "v", std::nullopt, {});
  auto path = Save(tmp.path(), r, 2, "scan");
  ASSERT_TRUE(path);
  for (const auto& n : others) EXPECT_TRUE(fs::Exists(Join({dir, n}))) << n;
  EXPECT_FALSE(fs::Exists(Join({dir, "0-foreign.json"})));
  EXPECT_FALSE(fs::Exists(Join({dir, "20200101-000000-scan.json"})));
  EXPECT_TRUE(fs::Exists(Join({dir, "20200101-000001-scan.json"})));
  EXPECT_TRUE(fs::Exists(*path));
  EXPECT_TRUE(fs::Exists(Join({dir, "latest.json"})));
}

TEST(ReportTest, KeepZeroOrLessDeletesNothing) {
  for (int64_t keep : {0, -1}) {
    SCOPED_TRACE(keep);
    fs::TempDir tmp;
    const std::string dir = Join({tmp.path(), "reports"});
    ASSERT_TRUE(fs::MkdirAll(dir, 0700));
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(
          fs::WriteFile(Join({dir, fmt::format("2020010{}-000000-scan.json", i + 1)}), "{}", 0600));
    }
    ASSERT_TRUE(Save(tmp.path(), New("0.5.3", "v", std::nullopt, {}), keep, "scan"));
    EXPECT_EQ(Names(dir).size(), 7u);
  }
}

// A serious finding nothing dealt with stays in the saved report until a run scans its folder
// again (or its file is gone); the report that carries it reads back with it, and a report
// without the list reads as before.
TEST(ReportTest, OpenFindingsOutliveRunsThatScannedElsewhere) {
  fs::TempDir tmp;
  const std::string a = Join({tmp.path(), "a"}), b = Join({tmp.path(), "b"});
  ASSERT_TRUE(fs::MkdirAll(a));
  auto finding = [&](std::string name, findings::Severity sev, std::string action) {
    auto f = std::make_shared<findings::Finding>();
    f->Severity = sev;
    f->Category = "config_injection";
    f->Title = "Loader in " + name;
    f->Path = Join({a, name});
    f->Action = std::move(action);
    if (name != "gone.js") {
      EXPECT_TRUE(fs::WriteFile(f->Path, "x"));
    }
    return f;
  };
  auto run = [](std::vector<std::string> dirs, findings::Findings list) {
    return New("1", "1", findings::Stats{.ReposScanned = 1, .ScanDirs = std::move(dirs)},
               std::move(list));
  };
  const Report first = run({a}, {finding("open.js", findings::Severity::kCritical, ""),
                                 finding("high.js", findings::Severity::kHigh, "kept by you"),
                                 finding("done.js", findings::Severity::kCritical,
                                         "quarantined to /q/1"),
                                 finding("warn.js", findings::Severity::kWarning, ""),
                                 finding("gone.js", findings::Severity::kCritical, "")});
  auto paths = [](const std::vector<Report::Earlier>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(base::filepath::Base(e.Finding->Path));
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::string> next_dirs;
    std::vector<std::string> open;
  };
  const Case cases[] = {
      {"another folder scanned: still open", {b}, {"open.js", "high.js"}},
      {"no folder scanned", {}, {"open.js", "high.js"}},
      {"its folder scanned again", {a}, {}},
      {"a folder above it scanned", {tmp.path()}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(paths(StillOpen(first, run(c.next_dirs, {}))), c.open);
  }

  const std::string data = Join({tmp.path(), "data"});
  ASSERT_TRUE(Save(data, first, 0, "scan").has_value());
  ASSERT_TRUE(Save(data, run({b}, {}), 0, "scan").has_value());
  ASSERT_TRUE(Save(data, run({b}, {}), 0, "guard").has_value());  // carried on
  auto got = Latest(data);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(paths(got->OpenEarlier), (std::vector<std::string>{"open.js", "high.js"}));
  EXPECT_EQ(got->OpenEarlier[0].ScanDir, a);
  EXPECT_EQ(got->OpenEarlier[0].Generated, first.Generated);
  EXPECT_EQ(got->OpenEarlier[0].Finding->Severity, findings::Severity::kCritical);
  ASSERT_TRUE(Save(data, run({a}, {}), 0, "scan").has_value());
  got = Latest(data);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->OpenEarlier.empty());
  EXPECT_FALSE(got->ToJson().contains("open_earlier"));
}

// Two runs saving at once: the one that replaces latest.json last has read it after the other
// wrote it, so what the other found stays open (here a clean run of one folder saving while an
// infected run of another saves).
TEST(ReportTest, ReportsSavedAtOnceKeepEachOthersFindings) {
  fs::TempDir tmp;
  const std::string a = Join({tmp.path(), "a"}), b = Join({tmp.path(), "b"});
  const std::string data = Join({tmp.path(), "data"});
  ASSERT_TRUE(fs::MkdirAll(a));
  ASSERT_TRUE(fs::MkdirAll(b));
  auto bad = std::make_shared<findings::Finding>();
  bad->Severity = findings::Severity::kCritical;
  bad->Category = "config_injection";
  bad->Title = "Loader";
  bad->Path = Join({a, "tailwind.config.js"});
  ASSERT_TRUE(fs::WriteFile(bad->Path, "x"));
  const Report infected =
      New("1", "1", findings::Stats{.ReposScanned = 1, .ScanDirs = {a}}, {bad});
  const Report clean = New("1", "1", findings::Stats{.ReposScanned = 1, .ScanDirs = {b}}, {});

  // The clean run is about to replace latest.json when the infected one saves.
  std::thread other;
  std::promise<void> waiting;
  auto seen = waiting.get_future();
  bool started = false;
  fs::OnLockBusy = [&](const std::string&) { waiting.set_value(); };
  fs::OnReplace = [&](const std::string& path) {
    if (started || base::filepath::Base(path) != "latest.json") return;
    started = true;
    other = std::thread([&] {
      EXPECT_TRUE(Save(data, infected, 0, "scan").has_value());
      try {
        waiting.set_value();
      } catch (const std::future_error&) {
      }
    });
    seen.wait();  // it saved, or it waits for this save to end
  };
  EXPECT_TRUE(Save(data, clean, 0, "scan").has_value());
  other.join();
  fs::OnReplace = nullptr;
  fs::OnLockBusy = nullptr;

  auto got = Latest(data);
  ASSERT_TRUE(got.has_value());
  bool open = false;
  for (const auto& f : got->Findings) open |= f && f->Path == bad->Path;
  for (const auto& e : got->OpenEarlier) open |= e.Finding && e.Finding->Path == bad->Path;
  EXPECT_TRUE(open);
}

// A finding on the host (below none of the scanned folders) stays open after a run that did not
// check the host, such as a scan with --no-system of another project; a run that checked the host
// and did not find it again closes it.
TEST(ReportTest, HostFindingsStayOpenUntilTheHostIsCheckedAgain) {
  fs::TempDir tmp;
  const std::string a = Join({tmp.path(), "a"}), b = Join({tmp.path(), "b"});
  const std::string cron = Join({tmp.path(), "etc", "cron.d"});
  ASSERT_TRUE(fs::MkdirAll(cron));
  auto host = std::make_shared<findings::Finding>();
  host->Severity = findings::Severity::kCritical;
  host->Category = "persistence";
  host->Title = "Download-and-run cron job";
  host->Path = Join({cron, "update"});
  ASSERT_TRUE(fs::WriteFile(host->Path, "x"));
  const Report first = New("1", "1", findings::Stats{.ReposScanned = 1, .ScanDirs = {a}}, {host});
  for (bool checked : {true, false}) {
    SCOPED_TRACE(checked ? "host checked again" : "host not checked");
    Report next = New("1", "1", findings::Stats{.ReposScanned = 1, .ScanDirs = {b}}, {});
    next.HostChecked = checked;
    const auto open = StillOpen(first, next);
    ASSERT_EQ(open.size(), checked ? 0u : 1u);
    if (!checked) {
      EXPECT_EQ(open[0].Finding->Path, host->Path);
      // Carried on by the next run that does not check the host either.
      Report later = next;
      later.OpenEarlier = open;
      EXPECT_EQ(StillOpen(later, next).size(), 1u);
    }
  }
}

}  // namespace
}  // namespace rookhollow::report
