// rookhollow:allow-signatures
// Black-box tests of counts and states that must match what happened: folders named twice or
// nested scanned once, each file counted once, the status after a fix that handled everything,
// and saved reports past their limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "support/cli_run.h"

namespace rookhollow::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = base::fs;

std::string signature() {
  auto doc = base::json::Parse(
      *fs::ReadFile(std::string(RH_SOURCE_DIR) + "/src/iocs/embed/iocs.json"));
  return (*doc)["literal_signatures"][0].get<std::string>();
}

const std::string kLegit = "module.exports = { content: [] };\n";

void write(const std::string& path, const std::string& text) {
  ASSERT_TRUE(fs::MkdirAll(path.substr(0, path.rfind('/')), 0755));
  ASSERT_TRUE(fs::WriteFile(path, text, 0644));
}

// The summary's row of `label`, as printed without colour.
std::string row(const std::string& label, const std::string& value) {
  std::string key = label + ":";
  key.resize(30, ' ');
  return "  " + key + " " + value + "\n";
}

struct Dirs {
  fs::TempDir tmp{"rh-truth-"};
  std::string home = tmp.path() + "/home";
  std::string data = tmp.path() + "/data";
  std::string top = tmp.path() + "/work";
  std::string app = top + "/app";
  Dirs() {
    (void)fs::MkdirAll(home, 0755);
    (void)fs::MkdirAll(data, 0700);
  }
  // A project with one strippable payload.
  void infect() {
    write(app + "/package.json", "{\"name\":\"app\"}\n");
    write(app + "/tailwind.config.js", kLegit + signature() + "\n");
  }
  CliResult run(std::vector<std::string> args) {
    return RunCli(args, {.cwd = tmp.path(), .env = {{"HOME", home}, {"ROOKHOLLOW_HOME", data}}});
  }
};

// A folder named twice, by another spelling or with its parent (in either order), is scanned
// once: one infected file is one finding, handled once; the project's two files are counted
// once each.
TEST(ScanTruth, EachFolderScannedOnce) {
  struct Case {
    std::string name;
    std::vector<std::string> dirs;  // "A" the project, "P" its parent
  };
  const std::vector<Case> cases = {
      {"same folder twice", {"A", "A"}},
      {"another spelling", {"A", "A/."}},
      {"folder then parent", {"A", "P"}},
      {"parent then folder", {"P", "A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dirs d;
    d.infect();
    std::vector<std::string> args = {"scan", "--no-system", "--ci", "--fix"};
    for (const auto& x : c.dirs) {
      args.push_back(x == "P" ? d.top : x == "A" ? d.app : d.app + "/.");
    }
    CliResult r = d.run(args);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(row("Repos scanned", "1")));
    EXPECT_THAT(r.out, HasSubstr(row("Files checked", "2")));
    EXPECT_THAT(r.out, HasSubstr(row("CRITICAL", "1 (1 handled, 0 left)")));
    EXPECT_THAT(r.out, Not(HasSubstr("already clean")));
    EXPECT_EQ(*fs::ReadFile(d.app + "/tailwind.config.js"), kLegit);
  }
}

// A folder below the other through a folder the walk skips is still scanned on its own.
TEST(ScanTruth, FolderTheOuterWalkSkipsIsScanned) {
  Dirs d;
  const std::string dep = d.app + "/node_modules/evil";
  write(d.app + "/package.json", "{\"name\":\"app\"}\n");
  write(dep + "/tailwind.config.js", kLegit + signature() + "\n");
  CliResult r = d.run({"scan", "--no-system", "--ci", "--no-report", d.app, dep});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_THAT(r.out, HasSubstr(row("CRITICAL", "1")));
  EXPECT_THAT(r.out, HasSubstr(row("Repos scanned", "2")));
}

// status after a fix that handled every finding: no THREATS FOUND and no advice to fix; a
// finding left makes it THREATS FOUND again.
TEST(StatusTruth, AfterAFixThatHandledEverything) {
  Dirs d;
  d.infect();
  CliResult fix = d.run({"scan", "--no-system", "--ci", "--fix", d.app});
  ASSERT_EQ(fix.code, 1) << fix.out;
  CliResult st = d.run({"status"});
  EXPECT_THAT(st.out, Not(HasSubstr("THREATS FOUND")));
  EXPECT_THAT(st.out, Not(HasSubstr("fix: rookhollow scan")));
  EXPECT_THAT(st.out, HasSubstr("the latest report found 1 critical and 0 high, all handled by "
                                "that run"));

  write(d.app + "/tailwind.config.js", kLegit + signature() + "\n");
  CliResult seen = d.run({"scan", "--no-system", "--ci", d.app});
  ASSERT_EQ(seen.code, 1) << seen.out;
  st = d.run({"status"});
  EXPECT_THAT(st.out, HasSubstr("THREATS FOUND"));
  EXPECT_THAT(st.out, HasSubstr("fix: rookhollow scan --fix " + d.app + "\n"));
}

// cleanup prunes saved reports past report_keep (a dry run only says so); latest.json stays.
TEST(CleanupTruth, ReportsPastTheirLimit) {
  Dirs d;
  const std::string reports = d.data + "/reports";
  for (int i = 1; i <= 4; ++i) write(reports + "/2026120" + std::to_string(i) + "-100000-scan.json", "{}\n");
  write(reports + "/latest.json", "{}\n");
  ASSERT_TRUE(fs::WriteFile(d.data + "/config.json", "{\"report_keep\": 2}\n", 0600));

  CliResult dry = d.run({"cleanup", "--dry-run"});
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_THAT(dry.out, HasSubstr("Would remove 2 old scan reports (6 B): more than report_keep"));
  EXPECT_THAT(dry.out, Not(HasSubstr("Nothing is past its limit")));
  EXPECT_TRUE(fs::Exists(reports + "/20261201-100000-scan.json"));

  CliResult real = d.run({"cleanup"});
  EXPECT_THAT(real.out, HasSubstr("Removed 2 old scan reports (6 B): more than report_keep"));
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(fs::Exists(reports + "/2026120" + std::to_string(i) + "-100000-scan.json"), i > 2)
        << i;
  }
  EXPECT_TRUE(fs::Exists(reports + "/latest.json"));
  EXPECT_THAT(d.run({"cleanup"}).out, HasSubstr("Nothing is past its limit"));
}

// A folder whose name is not UTF-8: the history and its JSON show the byte as \xff, and
// restore takes that text back.
TEST(HistoryTruth, NamesThatAreNotUTF8) {
  Dirs d;
  const std::string odd = d.top + "/app\xff";
  write(odd + "/package.json", "{\"name\":\"app\"}\n");
  write(odd + "/tailwind.config.js", kLegit + signature() + "\n");
  ASSERT_EQ(d.run({"scan", "--no-system", "--ci", "--fix", odd}).code, 1);
  ASSERT_EQ(*fs::ReadFile(odd + "/tailwind.config.js"), kLegit);

  const std::string shown = d.top + "/app\\xff/tailwind.config.js";
  CliResult view = d.run({"history", "--all"});
  EXPECT_THAT(view.out, HasSubstr(shown)) << view.out;
  EXPECT_THAT(view.out, Not(HasSubstr("\xEF\xBF\xBD")));  // U+FFFD
  CliResult js = d.run({"history", "--json"});
  EXPECT_THAT(js.out, HasSubstr("\"path\": \"" + d.top + "/app\\\\xff/tailwind.config.js\""))
      << js.out;
  EXPECT_THAT(js.out, Not(HasSubstr("\"path\": \"" + d.top + "/app\xEF\xBF\xBD")));

  CliResult back = d.run({"history", "--restore", shown});
  EXPECT_EQ(back.code, 0) << back.out << back.err;
  EXPECT_EQ(*fs::ReadFile(odd + "/tailwind.config.js"), kLegit + signature() + "\n");
}

// The small ones: a dry run says what it would do; --gui without a display says so.
TEST(ScanTruth, DryRunAndNoDisplaySayWhatHappens) {
  Dirs d;
  d.infect();
  CliResult dry = d.run({"scan", "--no-system", "--ci", "--dry-run", d.app});
  EXPECT_THAT(dry.out, HasSubstr("Would strip the payload from " + d.app + "/tailwind.config.js"));
  EXPECT_THAT(dry.out, Not(HasSubstr("[dry-run] Stripped payload")));
  EXPECT_THAT(dry.out, Not(HasSubstr("Stripped payload")));

  CliResult gui = RunCli({"scan", "--no-system", "--gui", d.app},
                         {.cwd = d.tmp.path(),
                          .env = {{"HOME", d.home}, {"ROOKHOLLOW_HOME", d.data}, {"PATH", "/usr/bin:/bin"}}});
  EXPECT_EQ(gui.code, 1);
  EXPECT_THAT(gui.out + gui.err, HasSubstr("--gui: no display was found"));
  EXPECT_EQ(*fs::ReadFile(d.app + "/tailwind.config.js"), kLegit + signature() + "\n");
}

}  // namespace
}  // namespace rookhollow::testing
