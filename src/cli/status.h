// status: how much of the protection is switched on, as eight scored checks worth 100 points,
// with the detail rows, the latest sweep and the editor-hardening table.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/timefmt.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "ui/ui.h"

namespace rookhollow::cli {

// One scored layer of protection.
struct Check {
  std::string name;
  int points = 0;
  int max = 0;
  std::string note;
  std::string fix;  // the command that adds the layer; empty when nothing is to be done
};

// What the other parts left behind, read once per command.
struct Health {
  bool GuardAlive = false;
  std::string GuardStale;  // why a heartbeat that reads tells nothing (ReadHeartbeat's Stale)
  std::string GuardVersion;
  std::string Realtime;  // the heartbeat's backend
  std::string ServiceStatus;
  bool SystemService = false;
  std::string Firewall;
  std::map<std::string, std::string> Editors;  // editor name -> task.allowAutomaticTasks status
  std::string IOCVersion;
  // Why the stored indicator file was passed over for the built-in one; "" when it was not.
  std::string IOCPassedOver;
  base::timefmt::Time LastFull{};  // zero when there is none
  int64_t Repos = 0;
  bool ReportKnown = false;
  std::string ReportTime;  // the latest report's "generated" text
  int64_t Critical = 0;
  int64_t High = 0;
  // Of those, the findings the report's own run dealt with (quarantined, stripped, ...).
  int64_t Handled = 0;
  // CRITICAL and HIGH findings of earlier runs still open on files the latest report did not
  // scan (its open_earlier whose files are still there).
  int64_t Earlier = 0;
  // The scanned folders that hold the open CRITICAL and HIGH findings: the fix scans them.
  std::vector<std::string> ThreatDirs;
  // The last report could not be saved (report::LastUnsaved): why, and whether its counts above
  // are known.
  bool ReportUnsaved = false;
  std::string UnsavedError;
  base::timefmt::Time Now{};
};

struct Verdict {
  std::string style;
  std::string word;
  std::string sentence;
};

Health ReadHealth(const Ctx& c);
// The eight checks in fixed order; their maxima add up to 100.
std::vector<Check> Checks(const Health& h);
int Score(const std::vector<Check>& checks);
Verdict VerdictOf(const Health& h, int score);

std::vector<std::string> StatusHeader(const ui::UI& u, const std::vector<Check>& checks,
                                      const Health& h);
std::vector<std::string> StatusChecks(const ui::UI& u, const std::vector<Check>& checks);

// Words at runs of white space, lines of at most `width` bytes unless a word is longer.
std::vector<std::string> WrapText(std::string_view text, size_t width);
// The age of an indicator version that begins with "YYYY.MM.DD" (midnight UTC); ok false
// otherwise.
std::pair<base::timefmt::Duration, bool> IOCAge(std::string_view version, base::timefmt::Time now);
// "1 editor", "0 editors", "3 repositories".
std::string Plural(int64_t n, std::string_view singular, std::string_view plural);
std::vector<std::string> SortedKeys(const std::map<std::string, std::string>& m);

// The shield logo: nine lines of 20 columns.
const std::vector<std::string>& Logo();
// Display width in terminal columns (UTF-8; escape sequences are not skipped).
size_t DisplayWidth(std::string_view s);

// The whole output after the context is built.
std::string StatusText(const Ctx& c, const ui::UI& u, const Health& h);

int CmdStatus(const Args& args);
void RegisterStatusCommand();

}  // namespace rookhollow::cli
