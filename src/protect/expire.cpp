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

// A stamp folder being expired is first renamed to its name with one of these added, then its
// purges are recorded, then it is removed: an expiry stopped part way is finished by the next.
constexpr std::string_view kExpiringAge = ".expired-age";
constexpr std::string_view kExpiringSize = ".expired-size";

// Removes everything inside the folder, never following links; false when anything stays.
bool remove_contents(const std::string& dir) {
  auto entries = fs::ReadDir(dir);
  if (!entries) return false;
  bool all = true;
  for (const auto& e : *entries)
    all = fs::RemoveAll(filepath::Join({dir, e.name})).has_value() && all;
  return all;
}

// Removes the places whose copier stopped before it recorded them: marked in flight, the mark
// held by no one, and not named by the history as read once the marks are held (a copier that
// finished in the meantime has recorded its copy by then).
void remove_unrecorded(const Protector& pr, const std::vector<fs::DirEntry>& listing) {
  struct stopped {
    std::string place;
    fs::Fd mark;
  };
  std::vector<stopped> found;
  for (const auto& e : listing) {
    if (e.kind != fs::Kind::kDirectory || !stamp_time(e.name)) continue;
    const std::string stamp = filepath::Join({pr.QDir, e.name});
    auto places = fs::ReadDir(stamp);
    if (!places) continue;
    for (const auto& p : *places) {
      if (p.kind != fs::Kind::kRegular || !p.name.ends_with(kPendingMark)) continue;
      const std::string mark = filepath::Join({stamp, p.name});
      auto held = holdStoppedMark(mark);
      if (!held) continue;
      found.push_back({mark.substr(0, mark.size() - kPendingMark.size()), std::move(*held)});
    }
  }
  if (found.empty()) return;
  std::set<std::string> named;
  for (const Entry& h : pr.Entries()) {
    if (!h.Copy.empty()) named.insert(filepath::Dir(filepath::Clean(h.Copy)));
  }
  for (const auto& s : found) {
    if (!named.contains(s.place) && !fs::RemoveAll(s.place)) continue;
    (void)fs::Remove(s.place + std::string(kPendingMark));
  }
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
  if (!dry_run) {
    remove_unrecorded(pr, *listing);
    listing = fs::ReadDir(pr.QDir);
    if (!listing) return out;
  }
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

  const auto days = std::chrono::duration_cast<std::chrono::hours>(max_age).count() / 24;
  const std::string age_reason =
      fmt::format("expired: quarantined copies are kept for {} days", days);
  const std::string size_reason =
      fmt::format("expired: the quarantine is limited to {} MB and the oldest copies go first",
                  max_bytes / 1048576);
  std::optional<std::vector<Entry>> history;
  // One purge per file that had a copy in the stamp folder `slot`. For an expiry `resumed` after
  // a stop, or a copy in `gone` (missing before this expiry began: an earlier one removed part
  // of the folder), not when the history already holds such a purge of that file after the copy
  // was taken. With `gone_in` (the folder's name while it is being expired), only for the copies
  // no longer there. False when a purge could not be recorded.
  auto record_purges = [&](const std::string& slot, const std::string& reason, bool resumed,
                           const std::set<std::string>& gone, const std::string* gone_in) {
    if (!history) history = pr.Entries();
    bool all = true;
    const std::string prefix = slot + "/";
    std::set<std::string> done;
    for (size_t n = 0; n < history->size(); ++n) {
      const Entry& e = (*history)[n];
      // A dry-run entry names a place that never held a copy: nothing of it was purged.
      if (e.DryRun || e.Copy.empty() || !filepath::Clean(e.Copy).starts_with(prefix)) continue;
      if (gone_in && fs::Exists(*gone_in + filepath::Clean(e.Copy).substr(slot.size()))) continue;
      if (!done.insert(e.Original).second) continue;
      const bool purged = (resumed || gone.contains(filepath::Clean(e.Copy))) &&
                          std::any_of(history->begin() + static_cast<std::ptrdiff_t>(n) + 1,
                                      history->end(), [&](const Entry& later) {
                                        return later.Type == "purge" &&
                                               later.Original == e.Original &&
                                               later.Title == reason;
                                      });
      if (purged) continue;
      Entry p;
      p.Type = "purge";
      p.Original = e.Original;
      p.Copies = 1;
      p.Title = reason;
      if (pr.record(p)) {
        history->push_back(std::move(p));
      } else {
        all = false;
      }
    }
    return all;
  };

  if (!dry_run) {
    // Expiries stopped between the rename and the removal.
    for (const auto& e : *listing) {
      if (e.kind != fs::Kind::kDirectory) continue;
      for (auto [mark, reason] :
           {std::pair{kExpiringAge, &age_reason}, {kExpiringSize, &size_reason}}) {
        if (!e.name.ends_with(mark)) continue;
        const std::string stamp = e.name.substr(0, e.name.size() - mark.size());
        if (!stamp_time(stamp)) continue;
        const std::string doomed = filepath::Join({pr.QDir, e.name});
        const int64_t size = dirSize(doomed);
        if (!record_purges(filepath::Join({pr.QDir, stamp}), *reason, true, {}, nullptr)) continue;
        if (!remove_contents(doomed)) continue;
        out.Slots++;
        out.Bytes += size;
        (void)fs::RemoveAll(doomed);
      }
    }
  }

  for (const auto& s : slots) {
    const std::string* reason;
    std::string_view mark;
    // A stamp too old to measure (year 1) is as expired as any old one.
    const auto age = timefmt::Since(s.at, now);
    if (max_age > timefmt::Duration::zero() && (!age || *age > max_age)) {
      reason = &age_reason;
      mark = kExpiringAge;
    } else if (max_bytes > 0 && total > max_bytes) {
      reason = &size_reason;
      mark = kExpiringSize;
    } else {
      continue;
    }
    if (dry_run) {
      out.Slots++;
      out.Bytes += s.size;
      total -= s.size;
      continue;
    }
    // Renamed first and its own folder removed last, after the purges are recorded: a stop on
    // the way, or purges that cannot be recorded, leave a marked folder that the next run
    // finishes.
    if (!history) history = pr.Entries();
    std::set<std::string> gone;
    for (const Entry& e : *history) {
      const std::string copy = filepath::Clean(e.Copy);
      if (!e.Copy.empty() && copy.starts_with(s.path + "/") && !fs::Exists(copy)) gone.insert(copy);
    }
    const std::string doomed = s.path + std::string(mark);
    if (!fs::Rename(s.path, doomed)) continue;
    if (!remove_contents(doomed)) {
      // What could not be removed goes back; a copy that did go is recorded as purged.
      if (record_purges(s.path, *reason, false, gone, &doomed)) (void)fs::Rename(doomed, s.path);
      continue;
    }
    out.Slots++;
    out.Bytes += s.size;
    total -= s.size;
    if (record_purges(s.path, *reason, false, gone, nullptr)) (void)fs::RemoveAll(doomed);
  }
  return out;
}

}  // namespace rookhollow::protect
