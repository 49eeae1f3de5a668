// The journal: the structured, append-only record of what the system sees and does, one JSON
// object per line in "journal.jsonl" of the data directory. At its size limit the file is
// archived as "journal-YYYYMMDD-HHMMSSmmm.jsonl.gz" and a new live file begins.
//
// Writing never fails outward: every failure drops the event silently. A null journal is allowed
// wherever one is taken; the free Write and Finding do nothing on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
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
  // Told the failure when an append fails after the one before it succeeded (or failed for
  // another reason); called outside the journal's lock, so it may write to the journal itself.
  std::function<void(const std::string&)> OnError{};

  // Appends the event as one line, filling "ts", "ver" and "iocs" when empty, and archives the
  // file when it has reached MaxSize (so the line that filled it is the archive's last).
  void Write(Event e);

  // Replaces IOCs while other threads may be writing (a guard after an indicator update).
  void SetIOCs(std::string version);

  // Writes a "finding" event for `f` unless its severity is below MinSeverity.
  void Finding(std::string_view ctx, std::string_view sweep, const findings::Finding& f,
               std::string_view threat);

  // The path of the live journal file.
  std::string path() const;

 private:
  // Serialises appends and rotation within the process; a file lock does so between processes.
  std::mutex mu_;
  std::mutex iocs_mu_;   // IOCs, once SetIOCs may change it
  std::string failing_;  // the last append's failure; empty after a success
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

// ---- Reading ----

// Longest line a reader takes, its line feed included; a longer line ends the reading of its file.
inline constexpr size_t kMaxLine = 4 << 20;  // 4 MiB

// Decodes one journal object: each key matches exactly, else without regard to letter case;
// unknown keys are ignored, null leaves a field unset, and a value of the wrong type is an error.
// "File" and "Line" are never read from the text.
base::Result<Event> FromJson(const base::json::Json& v);
// Parses and decodes one line.
base::Result<Event> ParseEvent(std::string_view line);

// A selection of events; the zero value selects everything (live file only).
struct Filter {
  std::vector<std::string> Kinds{};  // when not empty: "kind" equals one of them exactly
  findings::Severity MinSeverity = findings::Severity::kInfo;  // above INFO: a "sev" at least this
  base::timefmt::Time Since{};  // when not the zero time: events not before it
  std::string Text{};           // when not empty: in path, title and command line, case ignored
  bool WithArchives = false;    // Read also reads the rotated archives

  // Whether the event passes every condition.
  bool match(const Event& e) const;
};

// Appends the valid events of one journal file (gzip when the name ends in ".gz") that pass `f`
// to `out`. Every valid event (a line that decodes and has a kind) gets File = ArchiveName(path)
// and Line = its ordinal among the valid events of the file, and its Uploaded mark cleared. A file
// that cannot be opened or decompressed adds nothing; an overlong line or a read error ends the
// file, keeping the events before it.
void ReadFile(const std::string& path, std::vector<Event>& out, const Filter& f);
// All valid events of one file.
std::vector<Event> ReadFile(const std::string& path);

// The matching events: archives first, oldest first (only when f.WithArchives; one rotated more
// than 48 hours before f.Since is not opened), then "journal.jsonl".
std::vector<Event> Read(const std::string& dir, const Filter& f);

// The base name of `path` without a trailing ".gz".
std::string ArchiveName(std::string_view path);
// The rotation time in an archive's name ("journal-YYYYMMDD-HHMMSS...", local time), or the zero
// time when the name holds none.
base::timefmt::Time archived_at(std::string_view path);
// The paths of the archives in `dir`, oldest first: names matching "journal-*.jsonl*" in byte
// order, a ".gz" left out when its plain twin exists, and every archive with a marker left out.
std::vector<std::string> Archives(const std::string& dir);
// The marker of an archive: "journal-<stamp>.pruned" beside it, shared by the plain and ".gz"
// forms.
std::string tombstone(std::string_view archive);
// The sum of the event counts held by the "journal-*.pruned" markers in `dir`.
int64_t PrunedEvents(const std::string& dir);

// ---- Pruning ----

// True when the archive at the given path still holds events not yet uploaded.
using UnsentTest = std::function<bool(const std::string& archive)>;

struct PruneResult {
  int64_t Files = 0;   // archives removed
  int64_t Bytes = 0;   // bytes freed
  int64_t Events = 0;  // valid events they held
  int64_t Unsent = 0;  // of those, events in archives the unsent test held back
};

// Removes the oldest archives while their total size is above `max_bytes` or the oldest is older
// than `max_age` (each limit off when 0 or less); an archive that still holds unsent events goes
// only when a limit is exceeded twice over. Each removed archive (with its ".gz" twin) leaves a
// marker holding its event count. Stops at the first archive within the limits and at the first
// failure. A dry run returns the same sums and changes nothing. The live file is never touched.
PruneResult Prune(const std::string& dir, int64_t max_bytes, base::timefmt::Duration max_age,
                  const UnsentTest& unsent, bool dry_run, base::timefmt::Time now);

struct KeepResult {
  int64_t Files = 0;  // files removed
  int64_t Bytes = 0;  // bytes freed
};

// Removes every regular file of `dir` whose name matches `pattern` but the last `keep` in name
// order. A dry run only counts.
KeepResult KeepNewest(const std::string& dir, std::string_view pattern, int keep, bool dry_run);

}  // namespace rookhollow::journal
