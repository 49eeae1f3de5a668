// The views of `history`: the collapsed journal view, the every-event view, the protection-history
// table and the `--since` syntax. They only read events and entries and return terminal text, in
// which every value taken from a record has its control characters escaped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "cli/commands.h"
#include "journal/journal.h"
#include "protect/protect.h"

namespace rookhollow::cli {

struct Ctx;

// One collapsed detection of the default view.
struct group {
  journal::Event first;  // earliest sighting in the selection
  journal::Event last;   // latest sighting
  int64_t count = 0;     // number of sightings
};

// The lower bound of `--since`: empty is no bound (the zero time); "YYYY-MM-DD" is that day's
// local midnight; "<n>m", "<n>h", "<n>d", "<n>w" is now minus n units.
base::Result<base::timefmt::Time> ParseSince(std::string_view text, base::timefmt::Time now);

// The default view: detections collapsed per finding, then actions and decisions.
std::string FormatJournal(const std::vector<journal::Event>& events, int64_t limit, bool details);
// Every event in order, nothing collapsed.
std::string FormatJournalAll(const std::vector<journal::Event>& events, int64_t limit,
                             bool details);
// The protection-history table of quarantine/index.jsonl.
std::string FormatHistory(const std::vector<protect::Entry>& entries, bool details);

// The finding events grouped by GroupKey, sorted by the time text of their latest sighting.
std::vector<group> Collapse(const std::vector<journal::Event>& events);
std::string GroupKey(const journal::Event& e);
// "allowed", "FAILED", "dry-run", "handled" or "open", from the event's action text.
std::string State(const journal::Event& e);
// The path, else "pid N", else the data's "name" or "line".
std::string Target(const journal::Event& e);
// The threat name, or the title; cut to 43 bytes and "…" beyond 44 bytes.
std::string Label(const journal::Event& e);
// "uploaded", "waiting" or "" from the event's upload mark.
std::string UploadState(const journal::Event& e);
// Appends the `--details` lines of one event.
void Details(std::string& out, const journal::Event& e);

// The last n items (all of them when n is 0 or less or not below the size).
template <class T>
std::vector<T> Tail(const std::vector<T>& list, int64_t n) {
  if (n <= 0 || static_cast<size_t>(n) >= list.size()) return list;
  return std::vector<T>(list.end() - n, list.end());
}

// The plain form of a decoded JSON value: numbers as doubles in shortest form, null as "<nil>".
std::string GoValue(const base::json::Json& v);

// Sets the upload mark of each event (uploaded or waiting); used only when upload_url is set.
// Installed at start-up by the event-upload wiring; empty leaves the events unmarked.
using UploadMarker = std::function<void(const Ctx&, std::vector<journal::Event>&)>;
UploadMarker& HistoryUploadMarker();

// The finding of the latest report on `path` that an allow of the file names: the most severe
// one above INFO; null when the report flags nothing there (or cannot be read).
findings::FindingPtr FlaggedInLatest(const std::string& data_dir, const std::string& path);
// What `history --allow PATH` does for the file: restores a copy of it the quarantine holds and
// allows that, allows it where it is (the latest report flags it, says what it read, and the
// file still holds exactly that), or nothing.
enum class AllowKind { kNone, kRestore, kInPlace };
AllowKind AllowWorks(const protect::Protector& p, const std::string& data_dir,
                     const std::string& path);

int CmdHistory(const Args& args);
int CmdRestore(const Args& args);

}  // namespace rookhollow::cli
