// The feedback bundle: one zip archive of recent activity for whoever maintains the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "feedback/redact.h"

namespace rookhollow::feedback {

struct Bundle {
  std::string Path{};                // the archive's path as given
  std::vector<std::string> Files{};  // member names in the order written
  int64_t Events = 0;                // journal events in "journal.jsonl"
};

// Writes the archive at `out_path` (mode 0600, replacing a file of that name, or failing on one
// with `keep_existing`; "-" is standard output): README.txt, summary.txt, journal.jsonl (events
// since `since`), guard.log (its last 2000 lines), latest-report.json and config.json, each left
// out when empty and masked by `red` when given. A file it created is removed when the write
// fails.
base::Result<Bundle> WriteBundle(const std::string& out_path, const std::string& data_dir,
                                 std::string_view summary, std::string_view settings,
                                 const std::optional<Redactor>& red, base::timefmt::Time since,
                                 bool keep_existing = false);

// The last n lines of a text file, trailing newlines dropped and one "\n" appended; "" when the
// file cannot be read.
std::string tail_lines(const std::string& path, size_t n);

}  // namespace rookhollow::feedback
