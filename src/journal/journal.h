// The journal: the structured, append-only record of what the system sees and does, one JSON
// object per line in "journal.jsonl" of the data directory. At its size limit the file is
// archived as "journal-YYYYMMDD-HHMMSSmmm.jsonl.gz" and a new live file begins.
//
// Writing never fails outward: every failure drops the event silently. A null journal is allowed
// wherever one is taken; the free Write and Finding do nothing on it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "findings/finding.h"

namespace rookhollow::journal {

inline constexpr std::string_view kFileName = "journal.jsonl";
inline constexpr int64_t kDefaultMaxSize = 10ll << 20;  // 10 MiB

// One line of the journal. Every key but "ts" and "kind" is left out when its field holds the
// zero value; the keys are written in the order of the fields.
struct Event {
  std::string TS{};          // "ts": RFC 3339 local time to the second, "Z" at offset zero
  std::string Ver{};         // "ver"
  std::string IOCs{};        // "iocs"
  std::string Ctx{};         // "ctx"
  std::string Kind{};        // "kind", always written
  std::string Sev{};         // "sev"
  std::string Category{};    // "category"
  std::string Threat{};      // "threat"
  std::string Title{};       // "title"
  std::string Path{};        // "path"
  int64_t PID = 0;           // "pid"
  std::string Cmd{};         // "cmd"
  std::string Matched{};     // "matched"
  std::string Why{};         // "why"
  std::string Response{};    // "response"
  std::string Action{};      // "action"
  std::optional<bool> OK{};  // "ok": absent when unset, false when false
  std::vector<std::string> Evidence{};             // "evidence"
  std::string Sweep{};                             // "sweep"
  std::string Key{};                               // "key"
  std::string Note{};                              // "note"
  std::map<std::string, base::json::Json> Data{};  // "data": written with keys sorted
  std::string File{};              // never written: archive name a reader read it from
  int64_t Line = 0;                // never written: ordinal in that file
  std::optional<bool> Uploaded{};  // "uploaded": in-memory display mark only

  // "ts" read as RFC 3339; the zero time when it does not parse.
  base::timefmt::Time Time() const;
};

// The event as its JSON object, keys in field order; objects inside "data" have their keys
// sorted at every level.
base::json::Json ToJson(const Event& e);

// The writer, one per process, shared by all its threads.
class Journal {
 public:
  std::string Dir{};    // data directory; the file is Dir/journal.jsonl
  std::string Ver{};    // program version, put into every event without one
  std::string IOCs{};   // indicator version, put into every event without one
  int64_t MaxSize = 0;  // rotation size in bytes; 0 or less switches rotation off
  findings::Severity MinSeverity = findings::Severity::kInfo;  // lowest severity Finding records
  bool Disabled = false;                                       // nothing is written when set

  // Appends the event as one line, filling "ts", "ver" and "iocs" when empty, and archives the
  // file when it has reached MaxSize (so the line that filled it is the archive's last).
  void Write(Event e);

  // Writes a "finding" event for `f` unless its severity is below MinSeverity.
  void Finding(std::string_view ctx, std::string_view sweep, const findings::Finding& f,
               std::string_view threat);

  // The path of the live journal file.
  std::string path() const;

 private:
  // Serialises appends and rotation within the process; a file lock does so between processes.
  std::mutex mu_;
};

using JournalPtr = std::shared_ptr<Journal>;

// A new journal on `dir`: MaxSize 10 MiB, MinSeverity WARNING, enabled.
JournalPtr Open(std::string dir, std::string ver, std::string iocs);

// Null-tolerant forms: nothing happens when `j` is null.
void Write(Journal* j, Event e);
void Finding(Journal* j, std::string_view ctx, std::string_view sweep, const findings::Finding& f,
             std::string_view threat);

// True when "journal.jsonl" exists in `dir`, or any name there matches "journal-*.jsonl*".
bool Exists(const std::string& dir);

// Archives the log file at `path` when it exists, `limit` is above 0 and its size has reached
// `limit`. Serialised between processes by the file's lock; within a process each caller
// serialises its own log.
void RotateFile(const std::string& path, int64_t limit);

}  // namespace rookhollow::journal
