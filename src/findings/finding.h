// The finding model: severities, findings with their machine facts, scan totals, and the small
// operations on lists of findings. Findings are shared records: a scan returns FindingPtr values
// and the protector writes Action, Meta.Cut and Meta.MidFileInjection into the same objects that
// the console, the journal, the alerts and the reports read later.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace rookhollow::findings {

// Ordered by value; values outside 0..3 can occur (they read as "INFO").
enum class Severity : int64_t {
  kInfo = 0,
  kWarning = 1,
  kHigh = 2,
  kCritical = 3,
};

// "INFO", "WARNING", "HIGH", "CRITICAL"; "INFO" for any value outside 0..3.
std::string_view String(Severity s);

// The severity named `name` without regard to letter case; HIGH for any other text, "" included.
Severity ParseSeverity(std::string_view name);

// JSON form of a severity: always a string holding its name.
base::json::Json SeverityToJson(Severity s);
// A JSON string is parsed as ParseSeverity does; null reads as HIGH; any other kind of value is
// a decode error ("json: cannot unmarshal number into Go value of type string").
base::Result<Severity> SeverityFromJson(const base::json::Json& v);
// Reads the severity under `key` into `out` with the rules above: absent leaves `out` alone,
// null sets HIGH, a non-string records the decode error on the reader.
void ReadSeverity(base::json::ObjectReader& r, std::string_view key, Severity& out);

// What a rule read of the file a finding is about, taken when it read it: the file's device,
// inode, type bits, size, modification and change times, and the SHA-256 of the bytes read (empty
// for a file too large to hash). A response acts only on a file that is still exactly this one.
// `Changed`: the file changed while it was scanned, so nothing is known to match what was read.
struct ReadIdentity {
  int64_t Dev = 0;       // "dev"
  int64_t Ino = 0;       // "ino"
  int64_t Mode = 0;      // "mode": st_mode, type bits included
  int64_t Size = 0;      // "size"
  int64_t MTimeNS = 0;   // "mtime_ns"
  int64_t CTimeNS = 0;   // "ctime_ns"
  std::string SHA256{};  // "sha256"
  bool Changed = false;  // "changed"

  // Nothing was recorded.
  bool empty() const { return Dev == 0 && Ino == 0 && !Changed; }
  bool operator==(const ReadIdentity&) const = default;
};

// Optional machine facts of a finding. Every field is left out of the JSON when it holds its
// zero value.
struct Meta {
  int64_t PID = 0;                      // "pid"
  bool Kill = false;                    // "kill"
  std::string Cmd{};                    // "cmd": the command line, at most 500 bytes
  std::string IP{};                     // "ip"
  bool Cleanable = false;               // "cleanable"
  bool Quarantine = false;              // "quarantine"
  std::vector<std::string> Evidence{};  // "evidence"
  std::string SystemdUnit{};            // "systemd_unit"
  std::string LaunchdPlist{};           // "launchd_plist"
  std::string Schtask{};                // "schtask"
  std::string CronLine{};               // "cron_line"
  int64_t Cut = 0;                      // "cut": byte offset where an appended payload was cut off
  bool MidFileInjection = false;        // "mid_file_injection"
  std::vector<std::string> StripLines{};  // "strip_lines"
  std::string Matched{};                  // "matched"
  // "campaign": the campaign of the indicators behind the finding when it is not PolinRider's
  std::string Campaign{};
  // "read": what the rule read of the finding's file (an object; left out when nothing was)
  ReadIdentity Read{};
  // In memory only, never written: the command line as the process list gave it (at most 500
  // bytes), where Cmd, Details and Evidence show it masked. The kill checks the process
  // against it.
  std::string RawCmd{};

  bool operator==(const Meta&) const = default;
};

struct Finding {
  findings::Severity Severity = findings::Severity::kInfo;  // "severity"
  std::string Category{};                                   // "category" (snake_case family)
  std::string Title{};                                      // "title"
  std::string Path{};                                       // "path", left out when empty
  std::string Details{};                                    // "details"
  std::string Remediation{};                                // "remediation"
  std::string Action{};                                     // "action", always written
  findings::Meta Meta{};                                    // "meta", always written as an object

  // Category "|" Title "|" Path, joined without escaping.
  std::string Key() const;

  bool operator==(const Finding&) const = default;
};

using FindingPtr = std::shared_ptr<Finding>;
using Findings = std::vector<FindingPtr>;

// Convenience: a shared record holding `f`.
inline FindingPtr Make(Finding f) { return std::make_shared<Finding>(std::move(f)); }

// Totals of one scan command or one full sweep. No field is ever left out of the JSON.
struct Stats {
  int64_t ReposScanned = 0;             // "repos_scanned"
  int64_t ReposInfected = 0;            // "repos_infected"
  int64_t FilesChecked = 0;             // "files_checked"
  int64_t TotalFindings = 0;            // "total_findings"
  int64_t Critical = 0;                 // "critical"
  int64_t High = 0;                     // "high"
  int64_t Warning = 0;                  // "warning"
  int64_t Info = 0;                     // "info"
  double ScanDuration = 0;              // "scan_duration", seconds
  std::string PlatformName{};           // "platform_name"
  std::vector<std::string> ScanDirs{};  // "scan_dirs", [] when empty
  std::string StartTime{};              // "start_time", "2006-01-02 15:04:05"
  std::string Hostname{};               // "hostname"

  // Sets TotalFindings and recounts Critical, High, Warning and Info from zero (values other
  // than 1..3 count as info); other fields are left alone. Null entries are not counted.
  void Count(const Findings& list);

  bool operator==(const Stats&) const = default;
};

// Whether the finding's action text says it was dealt with: something was done to it. An empty
// action, a preview ("would ..."), a kept file ("kept ..."), a file left in place for want of a
// decision, a failed or refused action and one that could not be carried out are not.
bool Handled(const Finding& f);

// The findings a response dealt with, and those still to deal with: a finding is handled when
// its action says so, or when its file is gone and a handled finding named that file (a file
// quarantined or deleted whole takes every finding on it along).
struct Settled {
  Findings handled, left;
};
Settled Settle(const Findings& all);

// List helpers. Null entries are ignored.
// The highest severity in the list; INFO for an empty list.
Severity Worst(const Findings& list);
// True when some finding's severity is at least `min`.
bool AnyAtLeast(const Findings& list, Severity min);
// The list without findings whose Key was already seen; the first of each key stays, in order.
// The kept entries are the same shared records.
Findings Dedup(const Findings& list);

// JSON writing: objects with the keys in the documented order (dump with base::json::Dump).
base::json::Json ToJson(const Meta& m);
base::json::Json ToJson(const Finding& f);
base::json::Json ToJson(const Stats& s);
// A JSON array of the findings (null entries are left out).
base::json::Json ToJson(const Findings& list);

// JSON reading: keys match exactly, else without regard to case; unknown keys are ignored; a
// value of the wrong type fails the whole decode. Null leaves a field at its zero value (except
// "severity", which reads null as HIGH).
base::Result<Meta> MetaFromJson(const base::json::Json& v);
base::Result<Finding> FindingFromJson(const base::json::Json& v);
base::Result<Stats> StatsFromJson(const base::json::Json& v);
// A JSON array of finding objects (null reads as an empty list; null elements are skipped).
base::Result<Findings> FindingsFromJson(const base::json::Json& v);

}  // namespace rookhollow::findings
