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

int64_t tree_size(const std::string& path, const fs::FileInfo& info) {
  if (!info.is_dir()) return info.size;
  int64_t total = 0;
  auto entries = fs::ReadDir(path);
  if (!entries) return 0;
  for (const auto& e : *entries) {
    const std::string child = filepath::Join({path, e.name});
    auto ci = fs::Lstat(child);  // a link counts with its own size and is never entered
    if (!ci) continue;
    total += tree_size(child, *ci);
  }
  return total;
}

}  // namespace

int64_t dirSize(const std::string& path) {
  auto info = fs::Lstat(path);
  if (!info) return 0;
  return tree_size(path, *info);
}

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
    auto at = timefmt::Parse("20060102-150405", e.name);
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
    if (max_age > timefmt::Duration::zero() && now - s.at > max_age) {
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
