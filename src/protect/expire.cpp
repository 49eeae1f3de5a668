// Quarantine expiry: whole stamp folders go, oldest first, by age and by total size.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "base/filepath.h"
#include "base/fs.h"
#include "protect/protect.h"

namespace rookhollow::protect {

namespace fs = base::fs;
namespace filepath = base::filepath;
namespace timefmt = base::timefmt;

namespace {

// One stamp folder directly under the quarantine: every copy taken in one second.
struct stamp_slot {
  std::string path;
  timefmt::Time at;
  int64_t size = 0;
};

// The time of a stamp folder's name; a real date of a year before any Time (1678, year 1 say)
// reads as the earliest time, older than any limit.
std::optional<timefmt::Time> stamp_time(const std::string& name) {
  constexpr std::string_view kLayout = "20060102-150405";
  if (auto at = timefmt::Parse(kLayout, name)) return *at;
  if (name.size() != kLayout.size() || name.compare(0, 4, "1678") >= 0 ||
      !std::all_of(name.begin(), name.begin() + 4, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // The same month, day and time in a leap year: a date that exists.
  if (!timefmt::Parse(kLayout, "2000" + name.substr(4))) return std::nullopt;
  return timefmt::Time::min();
}

}  // namespace

int64_t dirSize(const std::string& path) { return fs::DiskUsage(path); }

Expired ExpireQuarantine(const std::string& data_dir, timefmt::Duration max_age, int64_t max_bytes,
                         bool dry_run, const journal::JournalPtr& j, timefmt::Time now) {
  Expired out;
  if (max_age <= timefmt::Duration::zero() && max_bytes <= 0) return out;

  Protector pr;
  pr.QDir = filepath::Join({data_dir, "quarantine"});
  pr.Index = filepath::Join({pr.QDir, "index.jsonl"});
  if (j) pr.AttachJournal(j, "housekeeping");

  auto listing = fs::ReadDir(pr.QDir);
  if (!listing) return out;
  std::vector<stamp_slot> slots;
  int64_t total = 0;
  for (const auto& e : *listing) {
    // Real folders only (a link is never followed), named strictly as a stamp.
    if (e.kind != fs::Kind::kDirectory) continue;
    auto at = stamp_time(e.name);
    if (!at) continue;
    stamp_slot s{filepath::Join({pr.QDir, e.name}), *at, 0};
    s.size = dirSize(s.path);
    total += s.size;
    slots.push_back(std::move(s));
  }
  std::stable_sort(slots.begin(), slots.end(),
                   [](const stamp_slot& a, const stamp_slot& b) { return a.at < b.at; });

  std::optional<std::vector<Entry>> history;
  for (const auto& s : slots) {
    std::string reason;
    // A stamp too old to measure (year 1) is as expired as any old one.
    const auto age = timefmt::Since(s.at, now);
    if (max_age > timefmt::Duration::zero() && (!age || *age > max_age)) {
      const auto days = std::chrono::duration_cast<std::chrono::hours>(max_age).count() / 24;
      reason = fmt::format("expired: quarantined copies are kept for {} days", days);
    } else if (max_bytes > 0 && total > max_bytes) {
      reason =
          fmt::format("expired: the quarantine is limited to {} MB and the oldest copies go first",
                      max_bytes / 1048576);
    } else {
      continue;
    }
    if (!dry_run && !fs::RemoveAll(s.path)) continue;
    out.Slots++;
    out.Bytes += s.size;
    total -= s.size;
    if (dry_run) continue;
    if (!history) history = pr.Entries();
    const std::string prefix = s.path + "/";
    std::set<std::string> done;
    for (const Entry& e : *history) {
      // A dry-run entry names a place that never held a copy: nothing of it was purged.
      if (e.DryRun || e.Copy.empty() || !filepath::Clean(e.Copy).starts_with(prefix)) continue;
      if (!done.insert(e.Original).second) continue;
      Entry p;
      p.Type = "purge";
      p.Original = e.Original;
      p.Copies = 1;
      p.Title = reason;
      pr.record(std::move(p));
    }
  }
  return out;
}

}  // namespace rookhollow::protect
