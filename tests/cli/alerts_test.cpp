/*
 * Exercises the alerts command at three levels: the whole command through RunCli on a temporary
 * data directory, the dialog lock on its own, and the formatting functions and cli::RunAlerts
 * called in process. One set of three alerts goes into alerts.log as JSON lines, and one fixed
 * string holds the terminal text expected from it, so the two must change together. Several tests
 * tell the outcomes of a dialog request apart by that text: it appears when the dialog was tried
 * and failed, while empty output means the dialog was shown or another holder has the lock.
 */
#include "cli/alerts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "notify/notify.h"
#include "support/cli_run.h"
#include "support/fake_runner.h"

namespace rookhollow::testing {
namespace {

using findings::Severity;
namespace tf = base::timefmt;

// Holds no line feed, because the dialog text must equal it exactly while the terminal output adds
// one.
constexpr const char* kNoAlerts =
    "No alerts yet. The guard writes one here for every HIGH or CRITICAL finding.";
// Closes the terminal text once, after the blank line that ends the last alert, however many
// alerts are shown.
constexpr const char* kHistoryHint =
    "rookhollow history   # restore / allow / remove quarantined files\n";

// The response and the action are optional because the views treat them differently: the terminal
// text puts the action on the response line when the response is empty, and the dialog does not
// show it.
notify::Alert alert(std::string ts, Severity sev, std::string category, std::string title,
                    std::string path, std::string why, std::string response = {},
                    std::string action = {}) {
  findings::Finding f;
  f.Severity = sev;
  f.Category = std::move(category);
  f.Title = std::move(title);
  f.Path = std::move(path);
  f.Action = std::move(action);
  notify::Alert a;
  a.TS = std::move(ts);
  a.Context = "guard-full";
  a.Why = std::move(why);
  a.Response = std::move(response);
  a.Finding = findings::Make(std::move(f));
  return a;
}

// Listed oldest first, the order in which they land in the log. The first has a response; the
// second has only an action, plus a line feed and an ESC in its title; the third has neither and
// no path, so those lines must vanish from the output.
std::vector<notify::Alert> three_alerts() {
  return {
      alert("2026-10-01T09:00:00", Severity::kCritical, "persistence_systemd",
            "Systemd unit runs a loader", "/home/u/.config/systemd/user/x.service", "w-persist",
            "Removed the entry."),
      alert("2026-10-01T09:01:00", Severity::kHigh, "fake_font", "Fake font\nwith \x1b[2Jline",
            "/p/a.woff2", "w-high", "", "quarantined to /q/a"),
      alert("2026-10-01T09:02:00", Severity::kWarning, "history_payload", "3 commits", "",
            "w-warn"),
  };
}

// The T of the timestamp becomes a space, and control characters in a title are printed as visible
// escapes, so a title cannot break the layout or drive the terminal.
const std::string kThreeAlertsText =
    "2026-10-01 09:00:00  [CRITICAL]  Backdoor:Script/PolinRider.Persist\n"
    "      Systemd unit runs a loader\n"
    "      /home/u/.config/systemd/user/x.service\n"
    "      why: w-persist\n"
    "      response: Removed the entry.\n"
    "\n"
    "2026-10-01 09:01:00  [HIGH]  HIGH\n"
    "      Fake font\\nwith \\x1b[2Jline\n"
    "      /p/a.woff2\n"
    "      why: w-high\n"
    "      response: quarantined to /q/a\n"
    "\n"
    "2026-10-01 09:02:00  [WARNING]  WARNING\n"
    "      3 commits\n"
    "      why: w-warn\n"
    "\n" +
    std::string(kHistoryHint);

// A line feed inside a title is escaped by the JSON encoding, so each alert stays on one line of
// the log.
std::string log_lines(const std::vector<notify::Alert>& alerts) {
  std::string out;
  for (const auto& a : alerts) out += base::json::Marshal(notify::ToJson(a)) + "\n";
  return out;
}

// Each test makes its own directory and passes it as ROOKHOLLOW_HOME, so logs and lock files never
// mix between tests.
class AlertsDir {
 public:
  const std::string& dir() const { return tmp_.path(); }
  std::string file(const std::string& name) const { return dir() + "/" + name; }
  std::string lock() const { return file("alerts-dialog.lock"); }
  // ASSERT_TRUE needs a function returning void, and a failure here leaves only this helper, not
  // the test that called it.
  void write_log(const std::string& text) const {
    ASSERT_TRUE(base::fs::WriteFile(file("alerts.log"), text, 0600));
  }
  CliResult run(const std::vector<std::string>& args) const {
    return RunCli(args, {.env = {{"ROOKHOLLOW_HOME", dir()}}});
  }

 private:
  base::fs::TempDir tmp_{"rh-alerts-"};
};

// Another descriptor holds the flock of the lock file.
bool is_locked(const std::string& path) {
  // The probe does not wait. An empty result means the lock could not be tried and a false one
  // means it is taken, so only the latter counts as locked. If the lock was free, the probe holds
  // it itself until this function returns. Two descriptors conflict under flock even within one
  // process, which lets the in-process tests use this too.
  auto lock = base::fs::HoldLock(path, false);
  return lock && !*lock;
}

TEST(AlertsCommand, TerminalText) {
  AlertsDir d;
  CliResult none = d.run({"alerts"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, std::string(kNoAlerts) + "\n");
  EXPECT_EQ(d.run({"alerts", "--json"}).out, "[]\n");

  // Two unusable lines come first: one is not JSON, the other is an object with no severity or
  // title. Both must be skipped without changing the exit code or the text.
  d.write_log("not json\n{\"ts\":\"2026\",\"context\":\"x\"}\n" + log_lines(three_alerts()));
  CliResult r = d.run({"alerts"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, kThreeAlertsText);

  // The log is oldest first, so the last one is the newest alert.
  CliResult last = d.run({"alerts", "--last", "1"});
  EXPECT_EQ(last.out,
            "2026-10-01 09:02:00  [WARNING]  WARNING\n"
            "      3 commits\n"
            "      why: w-warn\n"
            "\n" +
                std::string(kHistoryHint));
  // Zero and negative counts mean no limit, not an empty list.
  EXPECT_EQ(d.run({"alerts", "--last", "0"}).out, kThreeAlertsText);
  EXPECT_EQ(d.run({"alerts", "--last=-1"}).out, kThreeAlertsText);

  CliResult bad = d.run({"alerts", "--last", "x"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err.find("Usage: rookhollow alerts [--last N] [--gui] [--json]"),
            std::string::npos);
}

TEST(AlertsCommand, JsonIsRawAndWinsOverGui) {
  AlertsDir d;
  d.write_log(log_lines(
      {alert("2026-10-01T09:00:00", Severity::kHigh, "fake_font", "<b> & \x1b", "/p/a", "w")}));
  CliResult r = d.run({"alerts", "--gui", "--json"});
  EXPECT_EQ(r.code, 0);
  // The ESC stays a plain JSON escape instead of the \x1b text of the terminal view. An empty
  // response leaves its key out, while an empty action is still written.
  EXPECT_EQ(r.out,
            "[\n  {\n    \"ts\": \"2026-10-01T09:00:00\",\n    \"context\": \"guard-full\",\n"
            "    \"why\": \"w\",\n    \"severity\": \"HIGH\",\n    \"category\": \"fake_font\",\n"
            "    \"title\": \"\\u003cb\\u003e \\u0026 \\u001b\",\n    \"path\": \"/p/a\",\n"
            "    \"details\": \"\",\n    \"remediation\": \"\",\n    \"action\": \"\",\n"
            "    \"meta\": {}\n  }\n]\n");
  // Taking the dialog lock creates this file, so its absence shows that --json wins before the
  // dialog is even considered.
  EXPECT_FALSE(base::fs::Exists(d.lock()));
}

TEST(AlertsCommand, UnreadableLog) {
  AlertsDir d;
  // A directory in place of the log exists but cannot be read as a file. That must be an error,
  // unlike a missing log, which counts as no alerts.
  ASSERT_TRUE(base::fs::MkdirAll(d.file("alerts.log"), 0700));
  CliResult r = d.run({"alerts"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "  x Could not read alerts.log: read " + d.file("alerts.log") +
                       ": not a regular file\n");
}

TEST(AlertsCommand, GuiLockFile) {
  AlertsDir d;
  d.write_log(log_lines(three_alerts()));
  // No display here: the dialog fails, the terminal text follows and the lock is let go.
  CliResult fallback = d.run({"alerts", "--gui"});
  EXPECT_EQ(fallback.code, 0);
  EXPECT_EQ(fallback.out, kThreeAlertsText);
  EXPECT_FALSE(is_locked(d.lock()));

  // Another dialog holds the lock: nothing at all.
  {
    // Must stay alive while the command runs; the end of the block frees the lock for the next
    // step.
    auto held = base::fs::HoldLock(d.lock(), false);
    ASSERT_TRUE(held && *held);
    CliResult busy = d.run({"alerts", "--gui"});
    EXPECT_EQ(busy.code, 0);
    EXPECT_EQ(busy.out, "");
    EXPECT_EQ(busy.err, "");
  }

  // A lock file left behind by a process that ended holds nothing, however new it is.
  ASSERT_TRUE(base::fs::WriteFile(d.lock(), "1\n", 0600));
  CliResult left = d.run({"alerts", "--gui"});
  EXPECT_EQ(left.out, kThreeAlertsText);
  EXPECT_FALSE(is_locked(d.lock()));
}

TEST(AlertsLock, HeldFreeAndUnusable) {
  AlertsDir d;
  // The lock is kept in a named object because the checks below need it held until release() is
  // called.
  cli::DialogLock first = cli::AlertsDialogLock(d.dir());
  ASSERT_TRUE(first.held);
  auto st = base::fs::Stat(d.lock());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode & 0777, 0600u);
  EXPECT_TRUE(is_locked(d.lock()));
  // A second request in the same process is refused as well, since the lock belongs to the open
  // descriptor and not to the process.
  EXPECT_FALSE(cli::AlertsDialogLock(d.dir()).held);
  first.release();
  EXPECT_FALSE(is_locked(d.lock()));

  cli::DialogLock again = cli::AlertsDialogLock(d.dir());
  EXPECT_TRUE(again.held);
  again.release();

  // The lock cannot be made at all: the dialog goes ahead without one.
  cli::DialogLock nowhere = cli::AlertsDialogLock(d.file("missing/dir"));
  // Here held means that the caller may show the dialog, not that a lock exists, and release()
  // must still be callable.
  EXPECT_TRUE(nowhere.held);
  nowhere.release();
}

TEST(AlertsView, DialogText) {
  EXPECT_EQ(cli::FormatAlertsGUI({}), kNoAlerts);

  // Six alerts, two more than the dialog shows: indexes 5 to 2 appear newest first, and 0 and 1
  // are only counted as "2 earlier".
  std::vector<notify::Alert> six;
  for (int i = 0; i < 6; ++i) {
    six.push_back(alert(fmt::format("2026-10-01T09:0{}:00", i), Severity::kWarning, "x",
                        fmt::format("t{}", i), "", fmt::format("why {}", i)));
  }
  // The title of 100 characters becomes 95 plus an ellipsis, 96 in all. The path of 121 keeps its
  // first 39 (the slash and 38 p) and its last 56 around an ellipsis, also 96, so both ends stay
  // readable.
  six[5] = alert("2026-10-01T09:05:00", Severity::kCritical, "persistence_cron",
                 std::string(100, 'a'), "/" + std::string(120, 'p'), "  why\n\n  five  ", "");
  six[4] = alert("2026-10-01T09:04:00", Severity::kHigh, "fake_font", "Fake\nfont", "/p/a",
                 "w-high", "", "quarantined to /q");
  // A response takes the place of the reason, so "why 3" must not appear, and its tab turns into a
  // space.
  six[3].Response = "resp\tthree";
  EXPECT_EQ(cli::FormatAlertsGUI(six),
            "2026-10-01 09:05:00  [CRITICAL]  Backdoor:Script/PolinRider.Persist\n" +
                std::string(95, 'a') + "\u2026\n/" + std::string(38, 'p') + "\u2026" +
                std::string(56, 'p') +
                "\n"
                "why five\n\n"
                "2026-10-01 09:04:00  [HIGH]\n"
                "Fake font\n"
                "/p/a\n"
                "w-high\n\n"
                "2026-10-01 09:03:00  [WARNING]\n"
                "t3\n"
                "resp three\n\n"
                "2026-10-01 09:02:00  [WARNING]\n"
                "t2\n"
                "why 2\n\n"
                "... and 2 earlier alert(s).\n"
                "All of them, with the full reasons: open Terminal and run  rookhollow alerts\n"
                "Restore or allow a file:  rookhollow history");
}

TEST(AlertsView, Clipping) {
  EXPECT_EQ(cli::Clip("  a \t b\n\nc  ", 10), "a b c");
  EXPECT_EQ(cli::Clip("abcdef", 6), "abcdef");
  // The ellipsis counts towards the limit: seven characters against six leave five and the
  // ellipsis.
  EXPECT_EQ(cli::Clip("abcdefg", 6), "abcde\u2026");
  // Code points, not bytes.
  EXPECT_EQ(cli::Clip("\u00e9\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u2026");
  const std::string p96(96, 'x');
  EXPECT_EQ(cli::ClipMiddle(p96), p96);
  // 39 + 2 + 56 = 97, one over the limit: the two m in the middle give way to one ellipsis, which
  // makes 96.
  std::string p97 = std::string(39, 'a') + std::string(2, 'm') + std::string(56, 'z');
  EXPECT_EQ(cli::ClipMiddle(p97), std::string(39, 'a') + "\u2026" + std::string(56, 'z'));
}

// The dialog itself, through a fake osascript.
TEST(AlertsView, DialogShownThroughTheRunner) {
  AlertsDir d;
  d.write_log(log_lines(three_alerts()));
  auto runner = std::make_shared<FakeRunner>();
  // Set from inside the fake call, the only moment at which the dialog counts as open.
  bool locked_while_shown = false;
  runner->On("osascript", {}, [&](const base::exec::Command&) {
    locked_while_shown = is_locked(d.lock());
    return FakeRunner::Ok("ok\n");
  });
  cli::Ctx c;
  // Selects the osascript dialog whatever system the test runs on.
  c.P.OS = "darwin";
  c.P.runner = runner;
  c.DataDir = d.dir();

  ::testing::internal::CaptureStdout();
  int code = cli::RunAlerts(c, {.last = 10, .gui = true});
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(locked_while_shown);
  EXPECT_FALSE(is_locked(d.lock()));
  auto calls = runner->Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The texts travel as arguments after the fixed script.
  const auto& args = calls[0].args;
  // Only the last two arguments, the title and the text, are checked, so the script before them
  // can change freely.
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[args.size() - 2], "Rookhollow alerts");
  // The dialog escapes the control characters of the text (the ESC of the second title).
  EXPECT_EQ(args.back(),
            base::strings::ReplaceAll(cli::FormatAlertsGUI(three_alerts()), "\x1b", "\\x1b"));

  // A dialog that cannot be shown falls back to the terminal text.
  runner->On("osascript", {}, FakeRunner::Exit(1, "", "execution error: no user interaction"));
  ::testing::internal::CaptureStdout();
  // The same context is used again with a failing answer; the lock must be let go on this path
  // too.
  code = cli::RunAlerts(c, {.last = 10, .gui = true});
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, kThreeAlertsText);
  EXPECT_FALSE(is_locked(d.lock()));
}

}  // namespace
}  // namespace rookhollow::testing
