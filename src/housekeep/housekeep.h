// Storage limits of the data directory: trims every store to its limit and measures what each
// store occupies. Deletes only through the stores' own pruning operations, except for left-over
// temporary files and folders, which it removes itself (never following links).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "config/config.h"
#include "journal/journal.h"

namespace rookhollow::housekeep {

struct RunOptions {
  std::string DataDir{};
  std::optional<config::Config> Cfg{};  // absent: the built-in defaults
  bool DryRun = false;                  // compute and report, remove nothing
  journal::JournalPtr Journal{};        // receives the quarantine's "purge" events; may be null
  journal::UnsentTest Unsent{};         // archive still holds undelivered events; may be empty
  std::string TempDir{};                // searched for left-over clean-up folders; empty: system's
  base::timefmt::Time Now{};            // reference time; zero: now
};

// One kind of entry removed (or, in a dry run, that would be). Only made when Count > 0.
struct Line {
  std::string What{};
  int64_t Count = 0;
  int64_t Bytes = 0;
  std::string Note{};
};

struct Report {
  std::vector<Line> Lines{};

  // "<MB> freed: 3 journal archives, 2 old guard logs" (notes left out).
  std::string String() const;
  // The sum of the lines' bytes.
  int64_t Bytes() const;
  bool empty() const { return Lines.empty(); }
};

// One row of the disk-use table.
struct Item {
  std::string Name{};
  int64_t Bytes = 0;
  std::string Limit{};  // the limit in words
  int64_t Cap = 0;      // the size limit of the whole store in bytes; 0: none
};

// Applies every limit in a fixed order; never fails.
Report Run(RunOptions o);

// Exactly six items: journal, quarantine, logs, reports, clones, other, each with its disk use
// (allocated blocks, as du counts them). Walks the whole data
// directory on every call; an unreadable directory gives six items of 0 bytes.
std::vector<Item> Usage(const std::string& data_dir, const std::optional<config::Config>& cfg);

int64_t Total(const std::vector<Item>& items);

// A byte count for people: "12 MB", "1.5 MB", "3 KB", "512 B".
std::string MB(int64_t n);

// Bytes of every non-directory entry at and below `path` (what a removal frees of the files' own
// content); links are not followed, unreadable entries are skipped.
int64_t sizeOf(const std::string& path);

// The system's temporary folder: TMPDIR when set, else "/tmp".
std::string SystemTempDir();

}  // namespace rookhollow::housekeep
