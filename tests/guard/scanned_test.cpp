// The guard acts only on what its scan (or the report it adopts) read: a save after the read is
// never the file deleted or quarantined, and a report's undone CRITICAL findings are answered
// at start-up while their files are still what was scanned.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "fixture.h"
#include "helpers/readlog.h"
#include "report/report.h"

namespace rookhollow::guard::testing {
namespace {

using ::testing::HasSubstr;
namespace tf = base::timefmt;

constexpr std::string_view kFontCode = "const a = require('child_process'); a.exec(x);\n";
constexpr std::string_view kUserFont = "wOF2 the user's own font bytes";

struct OnRead {
  explicit OnRead(helpers::ReadHook h) { helpers::SetReadHook(std::move(h)); }
  ~OnRead() { helpers::SetReadHook({}); }
};

void save(const std::string& path, std::string_view data, bool in_place) {
  if (in_place) {
    ASSERT_TRUE(base::fs::WriteFile(path, data));
    return;
  }
  const std::string tmp = path + ".save-tmp";
  ASSERT_TRUE(base::fs::WriteFile(tmp, data));
  ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
}

class ScannedGuardTest : public GuardTest {
 protected:
  int HistoryOf(std::string_view type) const {
    int n = 0;
    for (const auto& l : Lines(Slurp(data_ + "/quarantine/index.jsonl"))) {
      auto j = base::json::Parse(l);
      if (j && j->value("type", "") == type) ++n;
    }
    return n;
  }
};

// action=delete: a save by rename (or in place) right after the sweep read the fake font is
// never deleted; with no save the font goes.
TEST_F(ScannedGuardTest, TheDeletePolicyDeletesOnlyWhatTheSweepRead) {
  struct Case {
    const char* name;
    bool save;
    bool in_place;
  };
  const Case cases[] = {
      {"saved by rename after the read", true, false},
      {"saved in place after the read", true, true},
      {"not saved: deleted", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(Project("app/package.json"), "{\"name\":\"app\"}\n");
    const std::string font = Write(Project("app/public/fa-solid-400.woff2"), kFontCode);
    cfg_.Action = "delete";
    Guard& g = Make();
    {
      bool saved = false;
      OnRead hook([&](const std::string& p) {
        if (c.save && p == font && !saved) {
          saved = true;
          save(font, kUserFont, c.in_place);
        }
      });
      Internals(g).FullPass();
    }
    if (c.save) {
      EXPECT_EQ(Slurp(font), kUserFont);
      EXPECT_EQ(HistoryOf("delete"), 0);
      EXPECT_THAT(LogText(), HasSubstr("changed since it was scanned; left as it is"));
    } else {
      EXPECT_FALSE(base::fs::Exists(font));
      EXPECT_EQ(HistoryOf("delete"), 1);
    }
    g_.reset();
    ASSERT_TRUE(base::fs::RemoveAll(projects_));
    ASSERT_TRUE(base::fs::RemoveAll(data_ + "/quarantine"));
    ASSERT_TRUE(base::fs::MkdirAll(projects_));
  }
}

// A guard that starts with a recent report instead of sweeping answers the report's CRITICAL
// findings nothing was done about, each only while its file is still what was scanned.
TEST_F(ScannedGuardTest, AGuardAdoptingAReportRespondsToItsUndoneFindings) {
  struct Case {
    const char* name;
    std::string action;  // the report's action text for the finding
    bool changed;        // the file was saved anew after the report
    bool read;           // the report says what was read
    bool quarantined;
  };
  const Case cases[] = {
      {"undone and unchanged: quarantined", "", false, true, true},
      {"previewed only: quarantined", "would have: quarantined to /x", false, true, true},
      {"changed since the report: left", "", true, true, false},
      {"no record of what was read: left to the next sweep", "", false, false, false},
      {"already quarantined: nothing again", "quarantined to /q/1", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(Project("app/package.json"), "{\"name\":\"app\"}\n");
    const std::string font = Write(Project("app/public/fa-solid-400.woff2"), kFontCode);
    // The report of a scan of the project.
    std::ostringstream out;
    ui::UI u = ui::New(false, false, {&out, false});
    scan::Repo r = scan::NewRepo(Project("app"), u, iocs_);
    r.RootAsProject = true;
    findings::Findings found = r.ScanAll().Findings;
    findings::FindingPtr ff;
    for (const auto& f : found) {
      if (f && f->Path == font && f->Severity == findings::Severity::kCritical) ff = f;
    }
    ASSERT_TRUE(ff);
    ff->Action = c.action;
    if (!c.read) ff->Meta.Read = {};
    report::Report rep = report::New("0.5.3", "1", findings::Stats{.ReposScanned = 1}, found);
    ASSERT_TRUE(report::Save(data_, rep, 0, "scan").has_value());
    if (c.changed) save(font, std::string(kFontCode) + "// edited\n", false);

    // The guard's clock reads the report's time: what was written before the start is the
    // report's to answer, not changed since it.
    auto generated = tf::Parse(report::kGeneratedLayout, rep.Generated);
    ASSERT_TRUE(generated.has_value());
    SetNow(*generated);
    Guard& g = Make();
    g.Stop();  // the start-up only
    EXPECT_EQ(g.Run(), 0);
    if (c.quarantined) {
      EXPECT_FALSE(base::fs::Exists(font));
      EXPECT_EQ(HistoryOf("quarantine"), 1);
    } else {
      EXPECT_TRUE(base::fs::Exists(font));
      EXPECT_EQ(HistoryOf("quarantine"), 0);
    }
    if (c.changed) {
      EXPECT_THAT(LogText(), HasSubstr("changed since it was scanned"));
    }
    g_.reset();
    ASSERT_TRUE(base::fs::RemoveAll(projects_));
    ASSERT_TRUE(base::fs::RemoveAll(data_));
    ASSERT_TRUE(base::fs::MkdirAll(projects_));
  }
}

}  // namespace
}  // namespace rookhollow::guard::testing
