// The daily digest of a period's journal events and the machine identifier.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "feedback/redact.h"
#include "journal/journal.h"

namespace rookhollow::feedback {

inline constexpr std::string_view kMachineIDFile = "machine-id";

// A false-positive report: the reported file's base name and the user's note.
struct Mark {
  std::string File{};  // "file"
  std::string Note{};  // "note", left out when empty
};

struct Digest {
  std::string MachineID{};                      // "machine_id"
  std::string Host{};                           // "host", left out when empty
  std::string Version{};                        // "version"
  std::string OS{};                             // "os"
  std::string IOCs{};                           // "iocs"
  std::string From{};                           // "from", RFC 3339
  std::string To{};                             // "to", RFC 3339
  int64_t Events = 0;                           // "events"
  std::map<std::string, int64_t> BySeverity{};  // "findings_by_severity": distinct findings
  std::map<std::string, int64_t> ByCategory{};  // "findings_by_category": distinct findings
  std::map<std::string, int64_t> Sightings{};   // finding events per severity (Text only)
  std::map<std::string, int64_t> Actions{};     // "actions"
  std::vector<std::string> FailedActions{};     // "failed_actions", sorted, left out when empty
  std::map<std::string, int64_t> Decisions{};   // "decisions"
  std::vector<Mark> FalsePositive{};            // "false_positives", left out when empty
  int64_t Sweeps = 0;                           // "sweeps"
  int64_t SweepAvgSec = 0;                      // "sweep_avg_seconds"
  int64_t SweepMaxSec = 0;                      // "sweep_max_seconds"
  std::vector<std::string> Errors{};            // "errors", left out when empty
  int64_t GuardStarts = 0;                      // "guard_starts"
  std::vector<std::string> Updates{};           // "updates", left out when empty

  // The digest as a few lines of plain text.
  std::string Text() const;
};

base::json::Json ToJson(const Digest& d);

// The identifier in <dir>/machine-id (16 lower-case hex digits), made on first use; "unknown"
// when no random bytes could be had. Two processes never make two identifiers.
std::string MachineID(const std::string& dir);

// Counts the events of the period (journal order) into a digest.
Digest BuildDigest(const std::vector<journal::Event>& events, std::string machine_id,
                   std::string version, std::string os, std::string iocs, base::timefmt::Time from,
                   base::timefmt::Time to);

// The digest with its free texts (failed actions, false-positive files and notes, errors,
// updates) masked by `red`; the identity fields are kept.
Digest Redacted(const Digest& d, const Redactor& red);

// Posts Redacted(d, red) to the webhook (20-second limit). A redirect is not followed: it
// fails as "HTTP <status>", so the body never goes on to a host the setting does not name.
base::Status Post(const std::string& url, const Digest& d, const Redactor& red);

}  // namespace rookhollow::feedback
