// Saved scan results: reports/<stamp>-<label>.json and reports/latest.json in the data directory.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "findings/finding.h"

namespace rookhollow::report {

// Layout of Report::Generated (local time, no zone), for timefmt::Format / timefmt::Parse.
inline constexpr std::string_view kGeneratedLayout = "2006-01-02T15:04:05";
inline constexpr std::string_view kLatestName = "latest.json";
inline constexpr std::string_view kDirName = "reports";

struct Report {
  std::string Version;                   // "version": program version
  std::string IOCs;                      // "iocs": indicator database version
  std::string Generated;                 // "generated": kGeneratedLayout, local time
  std::optional<findings::Stats> Stats;  // "stats": null when absent
  findings::Findings Findings;           // "findings": never null
  // "status": the scan's verdict as its summary shows it (CLEAN, INCOMPLETE, ...); "not_read":
  // the folders and files that could not be read. Both written only when Status is set.
  std::string Status;
  int64_t NotRead = 0;
  // "open_earlier" (written only when not empty): CRITICAL and HIGH findings of earlier saved
  // runs that nothing dealt with, on files that are still there and that this run did not scan
  // (below none of its scan_dirs). Each keeps the "generated" of the report that found it and
  // the scanned folder it lies below. Save fills it from the report it replaces.
  struct Earlier {
    std::string Generated;  // "generated"
    std::string ScanDir;    // "scan_dir"
    findings::FindingPtr Finding;  // "finding"
  };
  std::vector<Earlier> OpenEarlier;
  // Whether this run checked the host (not saved): after one that did not, the host findings
  // (below none of the scanned folders) of the report it replaces stay open.
  bool HostChecked = true;

  // The report as JSON, keys in field order.
  base::json::Json ToJson() const;
  // Writes the report indented by two spaces to `path`, in place, mode 0600.
  base::Status WriteFile(const std::string& path) const;
};

// A report stamped with the current local time. Null entries of `findings` are dropped.
Report New(std::string version, std::string iocs_version, std::optional<findings::Stats> stats,
           findings::Findings findings);

// The findings of `prev` (its own and those it carried) that stay open after `next`: the
// OpenEarlier that Save gives `next`.
std::vector<Report::Earlier> StillOpen(const Report& prev, const Report& next);

// The scanned folder of `dirs` that holds `path` (the deepest); empty when none does.
std::string ScanDirOf(const std::string& path, const std::vector<std::string>& dirs);

// Writes the report, with OpenEarlier taken from the latest report it replaces (StillOpen), to
// <data_dir>/reports/<YYYYMMDD-HHMMSS>-<label>.json and to latest.json
// (folder 0700, files 0600), then, when keep > 0, deletes the oldest saved reports (every
// "*.json" entry other than latest.json, in name order) until `keep` are left. Gives the new
// report's path; only failing to create the folder or to write the report is an error.
base::Result<std::string> Save(const std::string& data_dir, const Report& r, int64_t keep,
                               std::string_view label);

// Deletes (or, in a dry run, only counts) the oldest saved reports of the data directory until
// `keep` are left; keep <= 0 keeps all. Gives (reports, their bytes) removed or to be removed.
std::pair<int64_t, int64_t> PruneSaved(const std::string& data_dir, int64_t keep, bool dry_run);

// reports/latest.json of the data directory, decoded. A read or decode error is an error.
base::Result<Report> Latest(const std::string& data_dir);

// The mark of a report that could not be saved, in the data directory itself (its reports
// folder may be the part that cannot be written): Save leaves it when the report or latest.json
// cannot be written and removes it after a save that worked. A mark that could be created but
// not filled (a full disk) still says that the save failed.
inline constexpr std::string_view kUnsavedName = "report-unsaved.json";
struct Unsaved {
  std::string Generated;  // "generated" of the report; empty when the mark holds nothing
  std::string Error;      // why it could not be saved
  std::optional<int64_t> Critical, High;  // its counts, when known
};
// The mark, when it is newer than latest.json (none when there is none or it is older).
std::optional<Unsaved> LastUnsaved(const std::string& data_dir);

// Decodes a report document (exact keys, else case-insensitive; unknown keys ignored).
base::Result<Report> Decode(std::string_view text);

}  // namespace rookhollow::report
