// Alerts: every finding of a batch goes to the alerts log, a desktop notification sums the batch
// up, and a webhook post carries it to a team chat. All synchronous, in the calling thread; no
// channel ever fails outward.
//
// The alerts log ("alerts.log" in the data directory) holds one JSON object per line, rotated at
// 5 MiB before a batch is appended. Desktop notifications go through the macOS notifier applet
// when it is installed, else the host's own notifier (notify-send, osascript, a PowerShell
// balloon); titles and texts always travel as arguments or environment values, never inside a
// script. The webhook URL may hold a key: it is never logged or printed, and the post follows
// no redirect.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "findings/finding.h"
#include "platform/platform.h"

namespace rookhollow::notify {

inline constexpr std::string_view kLogName = "alerts.log";
inline constexpr int64_t kLogRotateSize = 5ll << 20;
// Longest alerts-log line ReadAlerts takes.
inline constexpr size_t kMaxLogLine = 4ull << 20;

// One line of the alerts log.
struct Alert {
  std::string TS;                // "ts": local time of the batch, "2006-01-02T15:04:05"
  std::string Context;           // "context": "realtime", "guard-quick", "guard-full", "scan", ...
  std::string Why;               // "why": the finding's reason sentence
  std::string Response;          // "response": why the action was taken; left out when empty
  findings::FindingPtr Finding;  // its keys sit at the top level of the same object

  // The finding's key (category "|" title "|" path); "" without a finding.
  std::string Key() const;
};

// "ts", "context", "why", "response" (when set), then the finding's own keys.
base::json::Json ToJson(const Alert& a);
// Decodes one alerts-log object. An error for a wrong-typed value, and for an object that holds
// none of the finding's keys.
base::Result<Alert> AlertFromJson(const base::json::Json& v);

// The alerts read back, with the reader's error (none at a clean end of the file).
struct AlertList {
  std::vector<Alert> alerts;
  base::Status status;
};

// The last n alerts of the log (all when n <= 0), oldest first. A missing log gives none and no
// error; lines that are not an alert are skipped; an empty "why" is filled with the finding's
// reason. A line longer than kMaxLogLine ends the reading with an error, keeping what was read.
// Rotated archives are not read.
AlertList ReadAlerts(const std::string& path, int n);

// The notification's title and body for a batch. `os` picks the path rules for the names of
// the summary lines ("windows" or anything else).
std::pair<std::string, std::string> BuildAlert(const findings::Findings& list,
                                               std::string_view os = {});

class Notifier {
 public:
  platform::Info P;     // host facts: OS, host name, install directory, runner
  config::Config Cfg;   // notify_desktop, notify_min_severity, webhook_url, webhook_min_severity
  std::string LogPath;  // <data dir>/alerts.log

  // Logs every finding, then notifies the desktop and posts to the webhook when the batch's
  // highest severity reaches their thresholds. Nothing for an empty list.
  void Alert(const findings::Findings& list, std::string_view context) const;

  // One desktop notification; errors are ignored.
  void Desktop(std::string_view title, std::string_view body) const;

  // One POST to webhook_url (15 s for the whole exchange, no redirects, answer unread).
  void Webhook(std::string_view title, std::string_view body, const findings::Findings& list,
               std::string_view context) const;

 private:
  void Log(const findings::Findings& list, std::string_view context) const;
};

// A notifier for the data directory, which is created with mode 0700 (a failure is ignored).
Notifier New(const platform::Info& info, const config::Config& cfg, const std::string& data_dir);

}  // namespace rookhollow::notify
