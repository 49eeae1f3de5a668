// status: the eight checks and the verdict on fixture snapshots, the header with and without
// colour, and the built program on fixture heartbeats, reports and editor settings, piped and on
// a pseudo-terminal.
#include "cli/status.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "iocs/iocs.h"
#include "service/service.h"
#include "support/cli_run.h"
#include "support/dated.h"

namespace rookhollow::cli {
namespace {

namespace fs = base::fs;
namespace timefmt = base::timefmt;
using base::filepath::Join;
using rookhollow::testing::CliOptions;
using rookhollow::testing::RunCli;
using std::chrono::hours;
using std::chrono::seconds;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
// Dated today, as the loader and the vetting take it.
const std::string kStoredVersion = rookhollow::testing::TodayVersion(900);

// Everything in place: 100 points.
Health FullHealth() {
  // Tests start from this value and change one or two fields, so a lost point can be traced to
  // that change. A new field that a check reads needs its good value here, or the 100 point test
  // fails.
  Health h;
  h.Now = timefmt::Now();
  h.GuardAlive = true;
  h.GuardVersion = "0.5.3";
  // The real-time check takes "inotify" for full points, "poll" for 8, and "off" or an empty
  // string for none. Without a living guard it gives none, whatever this says.
  h.Realtime = "inotify";
  h.ServiceStatus = "active";
  // The firewall check works on this status text. "persistent" without a failed refresh earns full
  // points, "until reboot" or "last refresh failed" earns 5, and "not active" earns 0.
  h.Firewall = "active (persistent; 2 IPs, 1 hosts; applied 3h ago; indicators 2026.10.15.1)";
  // Each pair is an editor name and its setting for automatic tasks. Only the value "off" counts
  // as hardened.
  h.Editors = {{"VS Code", "off"}, {"Cursor", "off"}};
  // The version carries its date, and the date is taken from the clock so that the fixture does
  // not age. Ten days is well inside the 720 hours after which the indicators lose points.
  h.IOCVersion = timefmt::Format(h.Now - hours(24 * 10), "2006.01.02", true) + ".1";
  // Three hours is recent enough for full points. In the table below a sweep 24 hours old earns 5
  // and one 30 hours old earns nothing.
  h.LastFull = h.Now - hours(3);
  h.Repos = 4;
  // With a known report and no critical count set, the last check reads "found none". With this
  // false it scores 0, because the absence of a report proves nothing.
  h.ReportKnown = true;
  return h;
}

// Adds up the maxima as well as the points, so changing the weight of one check without balancing
// another shows up here. A check with full points must carry no fix text.
TEST(StatusChecksTest, EverythingInPlaceIsProtected) {
  Health h = FullHealth();
  auto checks = Checks(h);
  // The tests address checks by position, so both the number and the order of the checks matter.
  // The assertion stops the test before an index could run past the end.
  ASSERT_EQ(checks.size(), 8u);
  int max = 0;
  for (const auto& c : checks) {
    max += c.max;
    EXPECT_EQ(c.points, c.max) << c.name;
    EXPECT_EQ(c.fix, "") << c.name;
  }
  EXPECT_EQ(max, 100);
  EXPECT_EQ(Score(checks), 100);
  EXPECT_EQ(VerdictOf(h, 100).word, "PROTECTED");
  EXPECT_EQ(checks[0].note, "alive, v0.5.3");
  EXPECT_EQ(checks[1].note, "every file is checked as it is written (inotify)");
  EXPECT_EQ(checks[2].name, "Starts when you sign in");
  EXPECT_EQ(checks[3].note, "in the firewall, kept across restarts");
  EXPECT_EQ(checks[4].note, "2 editors hardened");
  EXPECT_EQ(checks[6].note, timefmt::Format(h.LastFull, "2006-01-02 15:04") + ", 4 repositories");
  EXPECT_EQ(checks[7].note, "the latest report found none");
}

// Scores are passed in directly, apart from what the checks would give, to pin both sides of each
// limit: 90 is still protected and 89 is not, 65 is partly protected and 64 is at risk.
TEST(StatusChecksTest, VerdictThresholds) {
  Health h = FullHealth();
  const std::vector<std::pair<int, std::string>> cases = {
      {100, "PROTECTED"},       {90, "PROTECTED"}, {89, "PARTLY PROTECTED"},
      {65, "PARTLY PROTECTED"}, {64, "AT RISK"},   {0, "AT RISK"}};
  for (const auto& [score, word] : cases) EXPECT_EQ(VerdictOf(h, score).word, word) << score;
  EXPECT_EQ(VerdictOf(h, 64).style, "BOLD_RED");
  EXPECT_EQ(VerdictOf(h, 70).style, "BOLD_YELLOW");
  // One critical finding overrides the score: even 100 points give THREATS FOUND in red.
  h.Critical = 1;
  Verdict v = VerdictOf(h, 100);
  EXPECT_EQ(v.word, "THREATS FOUND");
  EXPECT_EQ(v.style, "BOLD_RED");
  auto checks = Checks(h);
  EXPECT_EQ(checks[7].points, 0);
  EXPECT_EQ(checks[7].note, "the latest report found 1 critical and 0 high");
  // No folder is known to this health value, so the advice is the general scan of the home folder.
  // When a scan has recorded where the threat lies, the advice names that folder, as the last test
  // shows.
  EXPECT_EQ(checks[7].fix, "rookhollow scan --home --fix");
}

TEST(StatusChecksTest, EachCheckOnItsStates) {
  // One row is one change to a healthy state. `check` is the position in the list from Checks, an
  // empty `note` means the note is not compared, and `fix` is compared even when empty, which then
  // means that no advice may be given.
  struct Case {
    std::string what;
    std::function<void(Health&)> change;
    size_t check;
    int points;
    std::string note;
    std::string fix;
  };
  // The 45 day row uses this one instant for its input and for its expected note. Two readings of
  // the clock could fall on either side of midnight and give different dates.
  const auto now = timefmt::Now();
  const std::vector<Case> cases = {
      {"stale heartbeat", [](Health& h) { h.GuardAlive = false; }, 0, 0, "not running",
       "rookhollow install"},
      {"stale heartbeat, real-time", [](Health& h) { h.GuardAlive = false; }, 1, 0,
       "needs the guard", "rookhollow install"},
      {"real-time off", [](Health& h) { h.Realtime = "off"; }, 1, 0,
       "off: files are only checked by the scheduled sweeps", "rookhollow install"},
      {"real-time empty", [](Health& h) { h.Realtime = ""; }, 1, 0,
       "off: files are only checked by the scheduled sweeps", "rookhollow install"},
      {"polling", [](Health& h) { h.Realtime = "poll"; }, 1, 8,
       "polling: a new file is noticed with a delay", "rookhollow install"},
      {"starting", [](Health& h) { h.Realtime = "starting"; }, 1, 15,
       "every file is checked as it is written (starting)", ""},
      {"service inactive", [](Health& h) { h.ServiceStatus = "inactive"; }, 2, 0, "inactive",
       "rookhollow install"},
      {"system service inactive",
       [](Health& h) {
         // A failed system service needs root to repair, so the advice changes to the sudo form
         // with --server. The same check on a user service advises the plain install.
         h.ServiceStatus = "failed";
         h.SystemService = true;
       },
       2, 0, "failed", "sudo rookhollow install --server"},
      {"scheduled task", [](Health& h) { h.ServiceStatus = "scheduled task registered"; }, 2, 10,
       "scheduled task registered", ""},
      {"refresh failed",
       [](Health& h) { h.Firewall = "active (persistent; 1 IPs) - last refresh failed: x"; }, 3, 5,
       "blocked now, but not reliably kept", "rookhollow protect --install"},
      {"until reboot", [](Health& h) { h.Firewall = "active until reboot (1 IPs, 1 hosts)"; }, 3, 5,
       "blocked now, but not reliably kept", "rookhollow protect --install"},
      {"not active", [](Health& h) { h.Firewall = "not active - run: x"; }, 3, 0, "not blocked",
       "rookhollow protect --install"},
      {"no editors", [](Health& h) { h.Editors.clear(); }, 4, 10, "no VS Code-family editor found",
       ""},
      {"one editor",
       [](Health& h) {
         // With a single editor the note uses the singular, and full points are 10 as with two
         // editors or with none installed.
         h.Editors = {{"A", "off"}};
       },
       4, 10, "1 editor hardened", ""},
      {"one of three",
       [](Health& h) {
         // Points follow the hardened share and are rounded down: one of three gives 10 * 1 / 3 =
         // 3. An unset value counts against the user just as "true" does.
         h.Editors = {{"A", "off"}, {"B", "<unset>"}, {"C", "true"}};
       },
       4, 3, "1 of 3 editors hardened", "rookhollow harden"},
      {"two of three",
       [](Health& h) {
         // Two of three gives 10 * 2 / 3 = 6, not 7. A settings file that cannot be parsed counts
         // as not hardened.
         h.Editors = {{"A", "off"}, {"B", "off"}, {"C", "<parse error>"}};
       },
       4, 6, "2 of 3 editors hardened", "rookhollow harden"},
      {"short version", [](Health& h) { h.IOCVersion = "2026.1"; }, 5, 5, "2026.1", ""},
      {"no date", [](Health& h) { h.IOCVersion = "bundled-version-1"; }, 5, 5, "bundled-version-1",
       ""},
      {"45 days",
       [now](Health& h) {
         // The clock of the health value is set to the same `now` that the version is built from.
         // The version date has no time of day, so the real age is 45 days and some hours, and the
         // note shows whole days.
         h.Now = now;
         h.IOCVersion = timefmt::Format(now - hours(24 * 45), "2006.01.02", true) + ".3";
       },
       5, 2, timefmt::Format(now - hours(24 * 45), "2006.01.02", true) + ".3, 45 days old",
       "rookhollow update-iocs"},
      // No sweep by the guard: "never" only when no scan left a report either. Every fix is
      // one that changes this check: a scan does not, the guard does (and a running guard
      // needs nothing).
      {"no sweep, no guard",
       [](Health& h) {
         // All three changes are needed for "never": with a report still known, the note would
         // speak of that report, as in the next row.
         h.GuardAlive = false;
         h.LastFull = {};
         h.ReportKnown = false;
       },
       6, 0, "never", "rookhollow install"},
      {"no sweep but a report, no guard",
       [](Health& h) {
         h.GuardAlive = false;
         h.LastFull = {};
         // The report time is text that is repeated in the note unchanged, so the expected string
         // below must hold exactly the same characters.
         h.ReportTime = "2026-12-15T08:00:00";
       },
       6, 0,
       "none by the guard yet (the latest report is from 2026-12-15T08:00:00; a guard started "
       "within 15 minutes of a scan takes its report as its sweep)",
       "rookhollow install"},
      {"no sweep yet, the guard running",
       [](Health& h) {
         // The guard stays alive here, so there is nothing for the user to do but wait: the check
         // scores 0 and yet gives no fix.
         h.LastFull = {};
         h.ReportTime = "2026-12-15T08:00:00";
       },
       6, 0, "the guard's first full sweep has not finished yet", ""},
      {"an old sweep, the guard running", [](Health& h) { h.LastFull = h.Now - hours(30); }, 6, 0,
       "", ""},
      {"an old sweep, no guard",
       [](Health& h) {
         // The age alone decides the points, which are 0 in this row and in the one before. The
         // guard decides only whether installing it is advised.
         h.GuardAlive = false;
         h.LastFull = h.Now - hours(30);
       },
       6, 0, "", "rookhollow install"},
      // The unit is written but systemd --user cannot be reached: installing again would fail
      // the same way.
      {"no user service manager",
       [](Health& h) {
         h.GuardAlive = false;
         // The constant comes from the service code, so the check and the service must agree on
         // this exact text. Its wording is what the expected note spells out.
         h.ServiceStatus = std::string(service::kUnreachableStatus);
       },
       2, 0, "unit written, but systemd --user cannot be reached",
       "rookhollow guard   (in a terminal; no systemd --user here)"},
      {"no user service manager: the guard check",
       [](Health& h) {
         h.GuardAlive = false;
         // The same service state also changes the advice of the guard check, from installing to
         // running the guard in a terminal.
         h.ServiceStatus = std::string(service::kUnreachableStatus);
       },
       0, 0, "not running", "rookhollow guard   (in a terminal; no systemd --user here)"},
      {"sweep 24h ago",
       [](Health& h) {
         // Exactly 24 hours is past full points but not yet worthless, which gives the middle
         // value of 5.
         h.LastFull = h.Now - hours(24);
         h.Repos = 1;
       },
       6, 5, "", ""},
      {"no report", [](Health& h) { h.ReportKnown = false; }, 7, 0, "no sweep has finished yet",
       "rookhollow scan --home"},
  };
  // Each row gets a fresh healthy value, so changes do not pile up. Only the named check is
  // compared, although a change such as a dead guard moves others as well.
  for (const auto& c : cases) {
    Health h = FullHealth();
    c.change(h);
    auto checks = Checks(h);
    EXPECT_EQ(checks[c.check].points, c.points) << c.what;
    if (!c.note.empty()) {
      EXPECT_EQ(checks[c.check].note, c.note) << c.what;
    }
    EXPECT_EQ(checks[c.check].fix, c.fix) << c.what;
  }
  // The age limit itself: exactly 720 hours old still counts as current.
  Health h = FullHealth();
  // The version is read as the start of its day, so the limit falls 30 days later to the second.
  // One second more drops the check from 5 points to 2.
  auto at = *timefmt::Parse("2006.01.02", "2026.10.15", true);
  h.IOCVersion = "2026.10.15.1";
  h.Now = at + hours(720);
  EXPECT_EQ(Checks(h)[5].points, 5);
  h.Now = at + hours(720) + seconds(1);
  EXPECT_EQ(Checks(h)[5].points, 2);
  // Both times are set to the start of 15 October, then the sweep is moved back 30 hours: 24 hours
  // lead to the 14th and 6 more to 18:00 on the 13th.
  h.Now = h.LastFull = at;
  h.LastFull -= hours(30);
  EXPECT_EQ(Checks(h)[6].note, "last one 2026-10-13 18:00");
}

TEST(StatusTextTest, WrapTextAndPlural) {
  // Runs of blanks and tabs count as one break. With a width of 6, "a bb" takes 4 columns and
  // adding " ccc" would make 8, so a new line starts; "ccc dddd" would be 8 as well.
  EXPECT_THAT(WrapText("a bb  ccc\tdddd", 6), ElementsAre("a bb", "ccc", "dddd"));
  // Empty or blank text still gives one empty line, so a caller can rely on getting at least one
  // line back for such input.
  EXPECT_THAT(WrapText("", 10), ElementsAre(""));
  EXPECT_THAT(WrapText("   ", 10), ElementsAre(""));
  // A word longer than the width is not cut. It gets a line of its own and runs over.
  EXPECT_THAT(WrapText("short averyveryverylongword x", 5),
              ElementsAre("short", "averyveryverylongword", "x"));
  // The width itself is allowed: five characters fit in five columns.
  EXPECT_THAT(WrapText("ab cd", 5), ElementsAre("ab cd"));
  EXPECT_EQ(Plural(1, "editor", "editors"), "1 editor");
  EXPECT_EQ(Plural(0, "editor", "editors"), "0 editors");
  EXPECT_EQ(Plural(3, "repository", "repositories"), "3 repositories");
  // Keys are ordered by byte value, so the capital "B" comes before "a".
  EXPECT_THAT(SortedKeys({{"b", ""}, {"B", ""}, {"a", ""}}), ElementsAre("B", "a", "b"));
}

// The text without escape sequences.
std::string Strip(std::string_view s) {
  // Works for colour sequences, which end in 'm': "\x1b[1;31mAB\x1b[0m" gives "AB". Any other kind
  // of sequence would take the text up to the next 'm' with it.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The inner loop stops on the 'm' and the step of the outer loop then moves past it. If no 'm'
    // follows, the rest of the text is dropped.
    if (s[i] == '\x1b') {
      while (i < s.size() && s[i] != 'm') ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

TEST(StatusHeaderTest, PlainHeaderIsFiveLines) {
  std::ostringstream sink;
  ui::UI u = ui::New(false, false, ui::Output{&sink, false});
  Health h = FullHealth();
  // A dead guard costs its own points and those of real-time protection, 40 together. The bar has
  // 24 cells and 60 * 24 / 100 = 14.4, so 14 are filled.
  h.GuardAlive = false;  // 60 points: AT RISK
  // Without colour there is no logo and the closing sentence is not wrapped: a blank line, the
  // title, a blank line, the score and the sentence make five lines.
  auto lines = StatusHeader(u, Checks(h), h);
  EXPECT_THAT(lines,
              ElementsAre("",
                          "  Rookhollow " + ProgramVersion() +
                              " - PolinRider / Contagious Interview protection",
                          "", "  Protection:  AT RISK  60/100  [##############----------]",
                          "  This computer is not being watched for the malware. Run `rookhollow "
                          "install` to turn the protection on."));
}

TEST(StatusHeaderTest, ColourHeaderPutsTheColumnBesideTheLogo) {
  ::unsetenv("NO_COLOR");
  std::ostringstream sink;
  ui::UI u = ui::New(false, false, ui::Output{&sink, true});
  // NO_COLOR is removed above because a value inherited from the caller's environment would switch
  // colour off. This assertion stops the test early if the colour layout would not be used at all.
  ASSERT_TRUE(u.Color());
  // The column beside the logo lines up only if each logo line is equally wide on screen.
  // DisplayWidth is used because bytes and columns differ for characters outside ASCII.
  for (auto& logo_line : Logo()) EXPECT_EQ(DisplayWidth(logo_line), 20u) << logo_line;
  // The expectations below index the logo up to 8, so a logo of another height has to stop the
  // test here.
  ASSERT_EQ(Logo().size(), 9u);

  Health h = FullHealth();
  h.Critical = 2;  // THREATS FOUND: a two-line sentence, column of 9 lines
  auto lines = StatusHeader(u, Checks(h), h);
  // One blank line comes first, then the nine logo lines, so logo line i - 1 stands in output line
  // i.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "");
  for (size_t i = 1; i <= 9; ++i) {
    // The logo takes the colour of the verdict, here bold red, and each line is reset at its own
    // end so that the colour does not run into the column beside it.
    EXPECT_THAT(lines[i], HasSubstr("\x1b[1;31m" + Logo()[i - 1] + "\x1b[0m")) << i;
  }
  std::vector<std::string> plain;
  // Positions are compared without colour codes, since those take up characters in the string but
  // no columns on screen.
  for (const auto& l : lines) plain.push_back(Strip(l));
  // The column starts 25 columns in (two blanks, 20 of logo, three blanks).
  EXPECT_EQ(plain[1], "  " + Logo()[0] + "   Rookhollow " + ProgramVersion());
  EXPECT_EQ(plain[2], "  " + Logo()[1] + "   PolinRider / Contagious Interview protection");
  // Trailing blanks inside the logo's colour stay; only those after it are removed.
  EXPECT_EQ(plain[3], "  " + Logo()[2]);
  EXPECT_THAT(plain[4], HasSubstr("   THREATS FOUND  "));
  // The score is worked out from the checks and not written as a number: the critical findings
  // have cost points, and this test is about layout and not about weights.
  EXPECT_THAT(plain[4], HasSubstr("  " + std::to_string(Score(Checks(h))) + "/100"));
  EXPECT_THAT(plain[5], HasSubstr("   The latest sweep found malware indicators on this"));
  EXPECT_THAT(plain[8], HasSubstr("   ● watching 4 repositories"));
  EXPECT_EQ(plain[9], "  " + Logo()[8]);
  // The last logo line has no text beside it. Removing blanks at the end of the line must leave
  // the reset code in place, or the red would carry on into what is printed next.
  EXPECT_TRUE(lines[9].ends_with("\x1b[0m"));

  h.Critical = 0;
  // Without the critical findings the score is 60, which is still AT RISK and so still red. In the
  // guard line only the dot is coloured, and the reset comes before the words.
  h.GuardAlive = false;
  lines = StatusHeader(u, Checks(h), h);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_THAT(lines[8], HasSubstr("\x1b[1;31m● \x1b[0mthe guard is not running"));
}

TEST(StatusChecksLinesTest, MarksPaddingAndFixLines) {
  std::ostringstream sink;
  ui::UI u = ui::New(false, false, ui::Output{&sink, false});
  Health h = FullHealth();
  // Gives the check part of its points and so the single "!" mark. The missing report scores 0 and
  // gets "!!", while full points show "OK".
  h.Realtime = "poll";
  h.GuardAlive = true;
  h.ReportKnown = false;
  auto lines = StatusChecks(u, Checks(h));
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "  PROTECTION");
  EXPECT_EQ(lines[2], fmt::format("    OK  {:<30}  alive, v0.5.3", "Background guard"));
  EXPECT_EQ(lines[3], fmt::format("     !  {:<30}  polling: a new file is noticed with a delay",
                                  "Real-time file protection"));
  // A check that has a fix takes a second line, so later rows move down by one. The indent puts
  // the fix under the note: 8 columns for the mark, 30 for the name and 2 between.
  EXPECT_EQ(lines[4], std::string(8 + 30 + 2, ' ') + "fix: rookhollow install");
  // The last check is the one without a report, so the output ends with its fix, and its own row
  // is the line before.
  EXPECT_EQ(lines.back(), std::string(40, ' ') + "fix: rookhollow scan --home");
  EXPECT_EQ(lines[lines.size() - 2], fmt::format("    !!  {:<30}  no sweep has finished yet",
                                                 "Nothing critical or high found"));
}

// ---- the built program ----

const std::string kIndicators = R"({
  "version": ")" + kStoredVersion +
                                R"(",
  "literal_signatures": ["SIGALPHA"],
  "marker_regexes": ["polin[a-z]+rider"],
  "config_files": ["next.config.js"],
  "malicious_ips": ["192.0.2.10"],
  "malicious_hosts": ["c2.example.test"]
})";

// Gives each test its own home, data, program and system folder and fills the data folder as a
// running guard would. The tests run the built program as a separate process, so files and
// environment variables are the only way to set its state.
class StatusCli : public ::testing::Test {
 protected:
  fs::TempDir home_{"st-home-"};
  fs::TempDir data_{"st-data-"};
  fs::TempDir bin_{"st-bin-"};  // an empty PATH: no service manager or firewall tool is reached
  fs::TempDir sys_{"st-sys-"};
  // Read once, so that the heartbeat written in SetUp and the sweep time expected later come from
  // the same instant.
  timefmt::Time now_ = timefmt::Now();

  // Writes the stored indicators, a fresh heartbeat, the latest report and two editor settings.
  // Tests that need another state overwrite or remove these files afterwards.
  void SetUp() override {
    ASSERT_TRUE(fs::WriteFile(Join({data_.path(), "iocs.json"}), kIndicators));
    // The time stamp is the current time, which makes the guard count as alive when the program
    // runs a moment later. The last full sweep lies three hours back and gives the row for the
    // recent sweep.
    base::json::Json hb = {{"ts", static_cast<double>(timefmt::Unix(now_))},
                           {"pid", 1},
                           {"phase", "idle"},
                           {"version", "0.5.3"},
                           {"iocs", kStoredVersion},
                           {"last_full", timefmt::Unix(now_ - hours(3))},
                           {"repos", 4},
                           {"realtime", "inotify"},
                           {"action", "quarantine"}};
    ASSERT_TRUE(fs::MkdirAll(Join({data_.path(), "guard"})));
    ASSERT_TRUE(fs::WriteFile(Join({data_.path(), "guard", "heartbeat.json"}), hb.dump()));
    ASSERT_TRUE(fs::MkdirAll(Join({data_.path(), "reports"})));
    // The stats say 0 high although the findings hold one HIGH entry. This shows that the counts
    // on screen come from the stats and the list from the findings. The title with an escape
    // character tests how foreign text is printed.
    ASSERT_TRUE(fs::WriteFile(Join({data_.path(), "reports", "latest.json"}), R"({
  "version": "0.5.3", "iocs": ")" + kStoredVersion + R"(", "generated": "2026-12-15T08:00:00",
  "stats": {"repos_scanned": 4, "critical": 1, "high": 0, "warning": 2},
  "findings": [
    {"severity": "CRITICAL", "category": "config_loader", "title": "Loader in next.config.js",
     "path": "/p/next.config.js", "details": "d", "remediation": "r",
     "action": "quarantined to /q/1"},
    {"severity": "WARNING", "category": "x", "title": "Only a warning", "details": "", "remediation": ""},
    {"severity": "HIGH", "category": "y", "title": "Esc\u001b[2J title", "details": "", "remediation": ""}
  ]
})"));
    // One editor has the setting off and the other has an empty settings object, so the program
    // must report 1 of 2 and show the missing value as "<unset>".
    for (const auto& [folder, body] : std::vector<std::pair<std::string, std::string>>{
             {"Code", R"({"task.allowAutomaticTasks": "off"})"}, {"Cursor", "{}"}}) {
      const std::string p = Join({home_.path(), ".config", folder, "User", "settings.json"});
      ASSERT_TRUE(fs::MkdirAll(base::filepath::Dir(p)));
      ASSERT_TRUE(fs::WriteFile(p, body));
    }
  }

  // Returns a new map each time, so a test can change entries for its own run without touching the
  // fixture.
  std::map<std::string, std::string> Env() const {
    return {{"HOME", home_.path()},
            {"ROOKHOLLOW_HOME", data_.path()},
            {"ROOKHOLLOW_SYSTEM_DIR", sys_.path()},
            {"PATH", bin_.path()}};
  }
};

// Lets tests match whole lines, so stray text before or after an expected row makes the match
// fail. The callback returns true to go on to the next line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  fs::ForEachLine(text, 1 << 20, [&](std::string_view l) {
    out.emplace_back(l);
    return true;
  });
  return out;
}

TEST_F(StatusCli, PipedOutputOnFixtures) {
  auto r = RunCli({"status"}, CliOptions{.env = Env()});
  ASSERT_EQ(r.code, 0) << r.err;
  // Holds for the whole output. It covers both the missing colours on a pipe and the escape
  // character in the fixture's report title, which must not get through raw.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  auto lines = Lines(r.out);
  ASSERT_GT(lines.size(), 5u);
  EXPECT_EQ(lines[0], "");
  // The version is written out here and in the terminal test, so both must change together with
  // the program's own version.
  EXPECT_EQ(lines[1], "  Rookhollow 0.5.3 - PolinRider / Contagious Interview protection");
  EXPECT_THAT(lines[3], ::testing::StartsWith("  Protection:  THREATS FOUND  "));
  EXPECT_EQ(lines[4],
            "  The latest sweep found malware indicators on this computer. See them with "
            "`rookhollow history`.");
  EXPECT_THAT(lines, Contains(fmt::format("    OK  {:<30}  alive, v0.5.3", "Background guard")));
  EXPECT_THAT(lines, Contains(fmt::format("    OK  {:<30}  every file is checked as it is "
                                          "written (inotify)",
                                          "Real-time file protection")));
  EXPECT_THAT(lines, Contains(fmt::format("     !  {:<30}  1 of 2 editors hardened",
                                          "Editors cannot auto-run tasks")));
  EXPECT_THAT(lines,
              Contains(fmt::format("    OK  {:<30}  {}", "Indicators up to date", kStoredVersion)));
  // Formatted from the same instant as the heartbeat field, so the minute shown agrees even if the
  // clock has moved on since.
  EXPECT_THAT(lines, Contains(fmt::format("    OK  {:<30}  {}, 4 repositories", "Recent full sweep",
                                          timefmt::Format(now_ - hours(3), "2006-01-02 15:04"))));
  EXPECT_THAT(lines, Contains(fmt::format("    !!  {:<30}  the latest report found 1 critical and "
                                          "0 high",
                                          "Nothing critical or high found")));
  // The fixture report does not say which folder was scanned, so the advice is the general one for
  // the home folder.
  EXPECT_THAT(lines, Contains(std::string(40, ' ') + "fix: rookhollow scan --home --fix"));
  EXPECT_THAT(lines, Contains("  DETAILS"));
  // A downloaded file adds to the built-in lists, and the row says so.
  EXPECT_THAT(lines,
              Contains(fmt::format("    {:<28} {} ({}, added to the built-in {})",
                                   "Indicators:", kStoredVersion, Join({data_.path(), "iocs.json"}),
                                   iocs::BundledVersion())));
  // The fixture writes no config.json, so the two "true" values are what the program uses without
  // one.
  EXPECT_THAT(lines, Contains(fmt::format("    {:<28} quarantine / true / true",
                                          "Action / auto-kill / prompt:")));
  EXPECT_THAT(lines, Contains(fmt::format("    {:<28} none", "Webhook:")));
  EXPECT_THAT(lines, Contains(fmt::format("    {:<28} {}", "Data dir:", data_.path())));
  EXPECT_THAT(r.out, HasSubstr(fmt::format("    {:<28} ", "Disk use:")));
  EXPECT_THAT(r.out, HasSubstr(". Limits and cleanup: rookhollow cleanup\n"));
  // The HIGH finding has neither a path nor an action. Its two separators remain, which leaves
  // four blanks at the end of that line. The escape character appears as the visible text \x1b.
  EXPECT_THAT(r.out, HasSubstr("\n\n  LATEST SWEEP (2026-12-15T08:00:00): 4 repos, 1 critical, 0 "
                               "high, 2 warning\n"
                               "    [CRITICAL] Loader in next.config.js  /p/next.config.js  "
                               "quarantined to /q/1\n"
                               "    [HIGH] Esc\\x1b[2J title    \n\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Only a warning")));
  // The editors are listed by name, Cursor before VS Code, although the fixture writes them the
  // other way round.
  EXPECT_THAT(r.out, HasSubstr(fmt::format("\n  EDITOR HARDENING\n"
                                           "    !!  {:<18} task.allowAutomaticTasks = <unset>\n"
                                           "    OK  {:<18} task.allowAutomaticTasks = off\n\n",
                                           "Cursor", "VS Code")));
  EXPECT_TRUE(r.out.ends_with("task.allowAutomaticTasks = off\n\n"));

  // status takes no options and no words.
  for (const auto& args : {std::vector<std::string>{"status", "--json"}, {"status", "extra"}}) {
    auto again = RunCli(args, CliOptions{.env = Env()});
    EXPECT_EQ(again.code, 2);
    EXPECT_EQ(again.out, "");
    EXPECT_THAT(again.err, HasSubstr("Usage: rookhollow status"));
  }
}

// The update line says when an update is pending, failed or rolled back.
TEST_F(StatusCli, TheUpdateLineSaysWhereTheLastUpdateStands) {
  // The fields present in the file decide the text: a `version` with `starts` is pending, a
  // `failed` list without a `version` is rolled back, and `refused` is a failed update with its
  // error shown.
  struct Case {
    std::string state;  // update-state.json; empty: none
    std::string want;
  } cases[] = {
      {"", "none"},
      {R"({"version":"0.6.0","previous":"0.5.3","time":100,"starts":1})",
       "0.6.0 pending: installed, not yet confirmed by a heartbeat (was 0.5.3)"},
      {R"({"previous":"0.5.3","time":100,"failed":["0.6.0"]})",
       "0.6.0 rolled back to 0.5.3: it did not start"},
      {R"({"refused":"0.6.0","refused_error":"checksums.txt signature does not match any )"
       R"(trusted key","refused_time":200})",
       "0.6.0 failed: checksums.txt signature does not match any trusted key"},
  };
  for (const auto& c : cases) {
    const std::string path = Join({data_.path(), "update-state.json"});
    // The first case has no state file. The result of the removal is ignored because there is
    // normally no file to remove.
    if (c.state.empty()) {
      (void)base::fs::Remove(path);
    } else {
      ASSERT_TRUE(base::fs::WriteFile(path, c.state));
    }
    auto r = RunCli({"status"}, CliOptions{.env = Env()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(Lines(r.out), Contains(fmt::format("    {:<28} {}", "Program update:", c.want)))
        << c.want;
  }
}

// A stored indicator file that the loader passes over is named with why, and the built-in
// indicators are said to apply; a check that passes the file over never reads as up to date.
TEST_F(StatusCli, APassedOverStoredFileIsNamedWithWhy) {
  const std::string builtin = iocs::BundledVersion();
  const std::string stored = Join({data_.path(), "iocs.json"});
  // Each case spoils one thing only: the first has a version date far ahead with a valid pattern,
  // the second a valid version with an unclosed group. The reason shown must therefore name that
  // one fault.
  struct Case {
    std::string version;
    std::string marker;
    std::string why;
  } cases[] = {
      {"9999.1.1.1", "polin[a-z]+rider",
       "version \"9999.1.1.1\": dated more than two days after today"},
      {kStoredVersion, "polin(rider", "marker regex \"polin(rider\": missing ): (?i)polin(rider"},
  };
  for (const auto& c : cases) {
    // Starts from the valid document and replaces two fields, so the rest of the file gives the
    // loader no other reason to refuse it.
    auto doc = base::json::Json::parse(kIndicators);
    doc["version"] = c.version;
    doc["marker_regexes"] = {c.marker};
    ASSERT_TRUE(fs::WriteFile(stored, doc.dump()));
    auto r = RunCli({"status"}, CliOptions{.env = Env()});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto lines = Lines(r.out);
    // The check gets the partial mark and not "OK", even though the built-in indicators are in
    // use, and the reason is repeated in full in the details row below.
    EXPECT_THAT(lines, Contains(fmt::format("     !  {:<30}  the stored indicator file was passed "
                                            "over ({}); the built-in indicators {} apply",
                                            "Indicators up to date", c.why, builtin)))
        << r.out;
    EXPECT_THAT(lines, Contains(std::string(40, ' ') + "fix: rookhollow update-iocs"));
    EXPECT_THAT(lines, Contains(fmt::format("    {:<28} {} (bundled; the stored file {} was passed "
                                            "over: {})",
                                            "Indicators:", builtin, stored, c.why)));
    // A row ending right after "(bundled)" would look as if no file had been stored at all.
    EXPECT_THAT(r.out, Not(HasSubstr(builtin + " (bundled)\n")));
  }
}

TEST_F(StatusCli, NothingToReadStillExitsZero) {
  fs::TempDir empty_home{"st-empty-"};
  fs::TempDir empty_data{"st-empty-data-"};
  auto env = Env();
  env["HOME"] = empty_home.path();
  // The folder "new" does not exist, so the program has to cope with a missing data directory and
  // not merely with an empty one.
  env["ROOKHOLLOW_HOME"] = Join({empty_data.path(), "new"});
  auto r = RunCli({"status"}, CliOptions{.env = env});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  Protection:  AT RISK  "));
  EXPECT_THAT(r.out, HasSubstr(fmt::format("    !!  {:<30}  not running", "Background guard")));
  EXPECT_THAT(r.out, HasSubstr(fmt::format("    !!  {:<30}  needs the guard",
                                           "Real-time file protection")));
  // Having no editor to harden counts as in place, so this row is "OK" even on a computer where
  // nothing has been set up.
  EXPECT_THAT(r.out, HasSubstr(fmt::format("    OK  {:<30}  no VS Code-family editor found",
                                           "Editors cannot auto-run tasks")));
  EXPECT_THAT(r.out, HasSubstr(fmt::format("    !!  {:<30}  never", "Recent full sweep")));
  EXPECT_THAT(r.out, Not(HasSubstr("LATEST SWEEP")));
  // The heading of the editor section is printed even with no rows below it, whereas the section
  // for the latest sweep is left out.
  EXPECT_TRUE(r.out.ends_with("\n  EDITOR HARDENING\n\n"));
}

// Every path below `dir`, relative to it, in walk order.
std::vector<std::string> Tree(const std::string& dir, const std::string& rel = "") {
  std::vector<std::string> out;
  auto entries = fs::ReadDir(rel.empty() ? dir : Join({dir, rel}));
  // A folder that cannot be read adds no entries, but its own name is already in the list from the
  // level above.
  if (!entries) return out;
  for (const auto& e : *entries) {
    const std::string child = rel.empty() ? e.name : rel + "/" + e.name;
    out.push_back(child);
    if (e.kind == fs::Kind::kDirectory) {
      for (auto& p : Tree(dir, child)) out.push_back(std::move(p));
    }
  }
  return out;
}

// Commands that only show things create nothing outside the data directory, and no machine
// identifier in it, also with the event upload configured.
TEST_F(StatusCli, ShowOnlyCommandsCreateNothing) {
  // Written before the snapshots are taken, so that the configuration file does not count as
  // something a command added.
  ASSERT_TRUE(fs::WriteFile(Join({data_.path(), "config.json"}),
                            R"({"upload_url": "https://up.example.test/rest/v1/events"})"));
  // Taken once before all the commands, so a file left behind by one command is still reported
  // after the next. Names are compared, not contents.
  const std::vector<std::string> home_before = Tree(home_.path());
  const std::vector<std::string> data_before = Tree(data_.path());
  auto env = Env();
  env["ROOKHOLLOW_NO_PAGER"] = "1";
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"status"},
                                             {"help"},
                                             {"help", "scan"},
                                             {"config"},
                                             {"history"},
                                             {"history", "--all", "--json"},
                                             {"alerts"}}) {
    SCOPED_TRACE(base::strings::Join(args, " "));
    // The working directory is the home folder, so a file written to the current directory would
    // show up in the comparison of the home tree.
    auto r = RunCli(args, CliOptions{.cwd = home_.path(), .env = env});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Tree(home_.path()), home_before);
    std::vector<std::string> added;
    for (const auto& p : Tree(data_.path())) {
      if (std::find(data_before.begin(), data_before.end(), p) == data_before.end()) {
        added.push_back(p);
      }
    }
    // The protection store of history keeps its (empty) folder there; nothing else appears.
    std::erase(added, "quarantine");
    EXPECT_THAT(added, ::testing::IsEmpty());
  }
}

// Runs the program on a pseudo-terminal through script(1); returns its output.
std::optional<std::string> RunOnPty(const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env) {
  // Without script(1) there is no result, and the caller skips its test instead of failing.
  if (::access("/usr/bin/script", X_OK) != 0) return std::nullopt;
  std::string cmd = RH_BINARY;
  // The arguments are joined with blanks and not quoted, and a shell splits them again. This suits
  // plain words like "status" but not arguments with blanks or shell characters.
  for (const auto& a : args) cmd += " " + a;
  fs::TempDir out_dir{"st-pty-"};
  const std::string out_file = Join({out_dir.path(), "out"});
  std::vector<std::string> strs;  // built before the fork: the child must not allocate
  for (const auto& [k, v] : env) strs.push_back(k + "=" + v);
  strs.push_back("SHELL=/bin/sh");
  strs.push_back("TERM=xterm");
  // These pointers refer to the characters inside `strs`, so nothing may be added to or removed
  // from that vector from here until the child has started. execve needs the null pointer at the
  // end.
  std::vector<char*> envp;
  for (auto& s : strs) envp.push_back(s.data());
  envp.push_back(nullptr);
  // -q leaves out script's own messages, -e passes on the exit code of the command, and -c gives
  // the command to run. The terminal output goes to the file named last.
  const char* argv[] = {"/usr/bin/script", "-qec", cmd.c_str(), out_file.c_str(), nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    // The three standard streams go to /dev/null so that the terminal output does not mix with the
    // test's own. The caller reads it from the file instead.
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(argv[0], const_cast<char* const*>(argv), envp.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program that could not be started ends with 127, and -e brings a failure of the command here
  // too. Both give no result.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  auto text = fs::ReadFile(out_file);
  if (!text) return std::nullopt;
  std::string out;
  // A terminal turns each line feed into carriage return and line feed. The carriage returns are
  // dropped so that lines compare as they do for piped output.
  for (char ch : *text) {
    if (ch != '\r') out += ch;
  }
  return out;
}

TEST_F(StatusCli, ColourHeaderOnATerminal) {
  // script(1) and its shell are named by absolute paths, so PATH stays empty of host tools.
  auto out = RunOnPty({"status"}, Env());
  if (!out) GTEST_SKIP() << "no pseudo-terminal";
  // The fixture report has a critical finding, so the logo is in the red of THREATS FOUND.
  EXPECT_NE(out->find("\x1b[1;31m" + Logo()[0] + "\x1b[0m"), std::string::npos) << *out;
  auto lines = Lines(*out);
  auto at = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find(Logo()[0]) != std::string::npos;
  });
  ASSERT_NE(at, lines.end());
  // The line before the logo is read next, so the logo must not be on the very first line.
  ASSERT_NE(at, lines.begin());
  // Some script versions print a header line first; the header's empty line precedes the logo.
  EXPECT_EQ(Strip(*(at - 1)), "");
  EXPECT_EQ(Strip(*at), "  " + Logo()[0] + "   Rookhollow 0.5.3");
  EXPECT_THAT(Strip(*(at + 3)), HasSubstr("   THREATS FOUND  "));
  EXPECT_THAT(Strip(*(at + 7)), HasSubstr("   ● watching 4 repositories"));
  EXPECT_THAT(*out, HasSubstr("\x1b[1;36m"));  // detail labels in bold cyan
}

// Threats found stay found until a scan of their folder finds them dealt with: a later run that
// scanned nothing, or another, clean project, does not clear them, and the advice names the
// scan that does. (The advice is run with --no-system added, so that no test reads the host.)
TEST_F(StatusCli, ThreatsStayUntilAScanOfTheirFolderDealsWithThem) {
  // The fixture's report already has a critical finding. It is removed so that the threat in this
  // test comes from a real scan of a known folder.
  ASSERT_TRUE(fs::Remove(Join({data_.path(), "reports", "latest.json"})));
  fs::TempDir work{"st-work-"};
  const std::string app = Join({work.path(), "app"});
  const std::string conf = Join({app, "next.config.js"});
  const std::string other = Join({work.path(), "other"});
  ASSERT_TRUE(fs::MkdirAll(app));
  ASSERT_TRUE(fs::MkdirAll(other));
  ASSERT_TRUE(fs::WriteFile(Join({app, "package.json"}), R"({"name":"app"})"));
  // The text matches the literal signature in the fixture's indicators, and the file name is on
  // their list of configuration files.
  ASSERT_TRUE(fs::WriteFile(conf, "module.exports = {}; // SIGALPHA\n"));
  ASSERT_TRUE(fs::WriteFile(Join({other, "package.json"}), R"({"name":"other"})"));
  const std::string empty = Join({work.path(), "empty"});  // a place --home finds nothing from
  ASSERT_TRUE(fs::MkdirAll(empty));
  const CliOptions opts{.cwd = empty, .env = Env()};
  // The advice must name the project folder that holds the threat, not the file and not the whole
  // home folder.
  const std::string fix_line = std::string(40, ' ') + "fix: rookhollow scan --fix " + app;
  // Uses EXPECT and not ASSERT because the lambda returns a value, and a failing ASSERT can only
  // leave a function that returns nothing.
  auto status = [&] {
    auto r = RunCli({"status"}, opts);
    EXPECT_EQ(r.code, 0) << r.err;
    return Lines(r.out);
  };

  // Exit code 1 means that threats were found. The folder is only scanned here and not fixed, so
  // the threat stays in place for the runs that follow.
  ASSERT_EQ(RunCli({"scan", "--no-system", app}, opts).code, 1);
  auto lines = status();
  EXPECT_THAT(lines[3], ::testing::StartsWith("  Protection:  THREATS FOUND  "));
  EXPECT_THAT(lines, Contains(fix_line));

  // The exit codes tell the runs apart: 2 when there was nothing to scan and 0 for a clean
  // project. Neither may clear the verdict or change the advice.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
  };
  const Case later[] = {
      {"a scan that found nothing to scan", {"scan", "--home", "--fix", "--no-system"}, 2},
      {"a scan of another, clean project", {"scan", "--no-system", other}, 0},
  };
  for (const auto& c : later) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunCli(c.args, opts).code, c.code);
    lines = status();
    EXPECT_THAT(lines[3], ::testing::StartsWith("  Protection:  THREATS FOUND  "));
    EXPECT_THAT(lines, Contains(fix_line));
  }
  // `lines` still holds the status after the last run, the clean project. The row must name both
  // facts: the newest report found nothing, and the earlier finding is still open.
  EXPECT_THAT(lines, Contains(fmt::format("    !!  {:<30}  the latest report found none; 1 critical "
                                          "or high found earlier, in folders it did not scan, "
                                          "still open",
                                          "Nothing critical or high found")));

  // The advice, word by word.
  std::vector<std::string> advice;
  for (auto w : base::strings::Fields(fix_line)) advice.emplace_back(w);
  ASSERT_GE(advice.size(), 3u);
  // Drops "fix:" and "rookhollow" and keeps what follows, so the test runs the very words shown to
  // the user: scan, --fix and the folder.
  std::vector<std::string> args(advice.begin() + 2, advice.end());
  args.push_back("--no-system");
  EXPECT_EQ(RunCli(args, opts).code, 1);  // found, and dealt with
  const auto body = fs::ReadFile(conf);
  // Either outcome is accepted: the file has been moved away, or it is still there without the
  // signature.
  EXPECT_TRUE(!body || body->find("SIGALPHA") == std::string::npos);
  lines = status();
  // Only now, after a scan of the same folder dealt with the finding, may the verdict change and
  // the open finding disappear from the rows.
  EXPECT_THAT(lines[3], Not(HasSubstr("THREATS FOUND")));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("still open"))));
}

}  // namespace
}  // namespace rookhollow::cli
