// The user's settings: config.json in the data directory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace rookhollow::config {

inline constexpr std::string_view kFileName = "config.json";

// One field per key of config.json, in the order Save writes them. Intervals and timeouts are in
// seconds. Severity settings hold names; read them with findings::ParseSeverity (an unrecognised
// name means HIGH). The in-class values are the built-in defaults.
struct Config {
  std::vector<std::string> ScanRoots;          // "scan_roots": "~" = home; empty = discovered
  std::vector<std::string> Exclude;            // "exclude": folders never scanned
  bool JSAll = true;                           // "js_all": kept and written back, read by nothing
  bool Deep = false;                           // "deep": walks enter node_modules and vendor
  int64_t QuickInterval = 5;                   // "quick_interval"
  int64_t FullInterval = 21600;                // "full_interval"
  int64_t IOCUpdateInterval = 86400;           // "ioc_update_interval"
  bool Realtime = true;                        // "realtime"
  std::string Action = "quarantine";           // "action": ask, delete, report, quarantine
  bool AutoKill = true;                        // "auto_kill"
  bool AutoClean = true;                       // "auto_clean"
  bool Prompt = true;                          // "prompt"
  int64_t PromptTimeout = 180;                 // "prompt_timeout"
  bool NotifyDesktop = true;                   // "notify_desktop"
  bool NotifySweeps = true;                    // "notify_sweeps"
  std::string NotifyMinSeverity = "HIGH";      // "notify_min_severity"
  std::string WebhookURL;                      // "webhook_url": empty = off (secret)
  std::string WebhookMinSeverity = "HIGH";     // "webhook_min_severity"
  bool BlockC2 = true;                         // "block_c2"
  bool IOCUpdate = true;                       // "ioc_update"
  std::string IOCUpdateURL;                    // "ioc_update_url": empty = built-in location
  int64_t ReportKeep = 60;                     // "report_keep": <= 0 keeps all
  std::string FeedbackURL;                     // "feedback_url": empty = no digest (secret)
  bool FeedbackIdentify = false;               // "feedback_identify"
  std::string UploadURL;                       // "upload_url": empty = no upload (secret)
  std::string UploadKey;                       // "upload_key" (secret)
  bool Journal = true;                         // "journal"
  std::string JournalMinSeverity = "WARNING";  // "journal_min_severity"
  int64_t JournalKeepMB = 100;                 // "journal_keep_mb": <= 0 no limit
  int64_t JournalKeepDays = 365;               // "journal_keep_days": <= 0 no limit
  int64_t QuarantineKeepDays = 90;             // "quarantine_keep_days": <= 0 keeps them
  int64_t QuarantineKeepMB = 500;              // "quarantine_keep_mb": <= 0 no limit
  int64_t CloneKeepDays = 3;                   // "clone_keep_days"
  int64_t CloneKeepMB = 2048;                  // "clone_keep_mb"
  bool AutoUpdate = true;                      // "auto_update"
  std::string UpdateChannel = "stable";        // "update_channel": stable or beta
  int64_t UpdateInterval = 21600;              // "update_interval"
  std::string UpdateAPIURL;                    // "update_api_url": empty = built-in endpoint

  // Writes every key, indented by two spaces, to <data_dir>/config.json with mode 0600,
  // replacing the file atomically (a crash or a full disk leaves the old file whole), creating
  // data_dir with mode 0700. Gives the path. Refuses (Writable) while the existing file cannot
  // be read as settings, so a broken file is never replaced by defaults.
  base::Result<std::string> Save(const std::string& data_dir) const;

  // The folders to scan: ScanRoots with a leading "~" expanded, or discover() when ScanRoots is
  // empty; only entries naming an existing folder (links followed) are kept, in order.
  std::vector<std::string> Roots(const std::function<std::vector<std::string>()>& discover) const;
  // Roots before that last step: a folder named that does not exist (yet) is kept.
  std::vector<std::string> RootCandidates(
      const std::function<std::vector<std::string>()>& discover) const;

  // The record as a JSON object, keys in field order.
  base::json::Json ToJson() const;

  // Sets the field whose JSON key equals `key` exactly from text, as `config --set key=value`:
  // bool: "true", "yes", "on", "1" or "false", "no", "off", "0" (letter case aside), else an
  // error; integer: decimal with optional sign, else error "<key>: not a number", at least the
  // key's minimum (quick_interval 2; the other intervals and prompt_timeout 1) and at most its
  // maximum (a year for intervals, a day for prompt_timeout, 100000 reports, 16 TiB in MiB for
  // sizes, 36500 days for ages); list: split
  // at ",", empty pieces dropped; text: a value of the key's fixed set (action, the severities,
  // update_channel) in its stored form, a URL with the scheme the key allows (or empty), else
  // as given. Unknown key: error "unknown key <key>". Every error names the key, and the value
  // unless it is a secret. On error nothing changes.
  base::Status Set(std::string_view key, std::string_view value);
};

// Every built-in default (the two lists empty).
Config Default();

// A size setting in bytes (MiB of 2^20 bytes): 0 for 0 or less ("no limit"), the largest value
// when the product would not fit.
int64_t Mebibytes(int64_t mb);
// An age setting as a duration (days of 24 hours): zero for 0 or less ("no limit"), the largest
// duration when it would not fit.
base::timefmt::Duration Days(int64_t d);

// The defaults overlaid by <data_dir>/config.json. Never fails: an unreadable file or invalid
// JSON leaves the defaults; a key of the wrong type keeps its default while the others apply.
// Keys match exactly, else without regard to letter case; unknown keys are ignored. A number
// beyond its key's maximum reads as the maximum (and one below minus the maximum as that).
Config Load(const std::string& data_dir);
// Load, also telling why config.json could not be used: `problem` (when not null) gets the read
// or decode error of a file that exists but is not readable as settings (not JSON, not an
// object, a key of the wrong type, unreadable, too large); it is left alone when the file was
// read or is absent. The file is never changed here.
Config Load(const std::string& data_dir, std::string* problem);
// "config.json could not be read: <problem>; using defaults until it is fixed".
std::string LoadWarning(std::string_view problem);
// Whether config.json may be replaced: an error naming its problem while the file exists but
// cannot be read as settings.
base::Status Writable(const std::string& data_dir);

// What Update saved: the path written and the settings it holds.
struct Updated {
  std::string Path;
  Config Cfg;
};
// Changes config.json without losing what another process changes at the same time: under an
// exclusive lock of config.json.lock in the data directory the file is loaded again, `change`
// is applied to that and the result saved. An error of `change` is returned and nothing is
// written.
base::Result<Updated> Update(const std::string& data_dir,
                             const std::function<base::Status(Config&)>& change);

// The JSON keys in field order.
const std::vector<std::string_view>& Keys();

}  // namespace rookhollow::config
