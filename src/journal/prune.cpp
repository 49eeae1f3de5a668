// Pruning: removal of the oldest journal archives (leaving markers with their event counts) and of
// old log archives.

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/glob.h"
#include "journal/journal.h"

namespace rookhollow::journal {

namespace fs = base::fs;
using base::timefmt::Duration;
using base::timefmt::Time;

namespace {

int64_t size_of(const std::string& path) {
  auto info = fs::Stat(path);
  return info ? info->size : 0;
}

// One archive as pruning sees it: the file Archives lists and, for a plain archive, the ".gz"
// twin it hides, which goes with it.
struct Unit {
  std::string path;
  std::string twin;  // empty when there is none
  int64_t size = 0;  // both files together
};

// Whether `value` is above `limit` (`times` 1 or 2), for a limit that is switched on.
bool above(int64_t value, int64_t limit, int times) {
  if (limit <= 0) return false;
  return times == 1 ? value > limit : value > limit && value - limit > limit;
}

bool older(Duration age, Duration limit, int times) {
  if (limit <= Duration::zero()) return false;
  return times == 1 ? age > limit : age > limit && age - limit > limit;
}

}  // namespace

PruneResult Prune(const std::string& dir, int64_t max_bytes, Duration max_age,
                  const UnsentTest& unsent, bool dry_run, Time now) {
  std::vector<Unit> units;
  int64_t total = 0;
  for (auto& p : Archives(dir)) {
    Unit u;
    u.path = std::move(p);
    u.size = size_of(u.path);
    if (!u.path.ends_with(".gz") && fs::Exists(u.path + ".gz")) {
      u.twin = u.path + ".gz";
      u.size += size_of(u.twin);
    }
    total += u.size;
    units.push_back(std::move(u));
  }

  // Ages are measured from the earlier of the caller's clock and the one that stamps the files
  // here; an archive whose stamp, or whose file time, says it is younger than a day is not old,
  // so a clock stepped forward prunes nothing that was just written.
  const Time ref = units.empty() ? now : std::min(now, fs::FileSystemNow(dir).value_or(now));
  PruneResult res;
  for (const auto& u : units) {
    const Time stamp = archived_at(u.path);
    Time mtime{};
    if (auto info = fs::Stat(u.path)) mtime = info->mtime;
    const Duration age = ref - (stamp == Time{} ? mtime : stamp);
    const auto youngest = base::timefmt::YoungestAge(ref, {stamp, mtime});
    auto old_enough = [&](int times) {
      return older(age, max_age, times) && base::timefmt::ExpiredByAge(age, max_age, youngest);
    };
    if (!above(total, max_bytes, 1) && !old_enough(1)) break;
    const bool held = unsent && unsent(u.path);
    if (held && !above(total, max_bytes, 2) && !old_enough(2)) break;

    const auto count = static_cast<int64_t>(ReadFile(u.path).size());
    if (!dry_run) {
      const std::string marker = tombstone(u.path);
      // The marker is on disk (file and folder synced) before the archive goes: a crash in
      // between never loses the count of what was removed.
      if (!fs::WriteAtomic(marker, fmt::format("{}\n", count), 0600)) break;
      // The twin goes first: should the archive itself then stay, it is still listed and read.
      if ((!u.twin.empty() && !fs::Remove(u.twin)) || !fs::Remove(u.path)) {
        (void)fs::Remove(marker);
        break;
      }
    }
    res.Files++;
    res.Bytes += u.size;
    res.Events += count;
    if (held) res.Unsent += count;
    total -= u.size;
  }
  return res;
}

KeepResult KeepNewest(const std::string& dir, std::string_view pattern, int keep, bool dry_run) {
  KeepResult res;
  auto entries = fs::ReadDir(dir);
  if (!entries) return res;
  std::vector<std::string> names;
  for (const auto& entry : *entries) {
    if (base::glob::Matches(pattern, entry.name)) names.push_back(entry.name);
  }
  const size_t kept = static_cast<size_t>(std::max(keep, 0));
  if (kept >= names.size()) return res;
  for (size_t i = 0; i < names.size() - kept; i++) {
    const std::string p = base::filepath::Join({dir, names[i]});
    auto info = fs::Lstat(p);
    if (!info || !info->is_regular()) continue;
    if (!dry_run && !fs::Remove(p)) continue;
    res.Files++;
    res.Bytes += info->size;
  }
  return res;
}

}  // namespace rookhollow::journal
