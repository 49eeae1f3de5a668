// Quarantine expiry: oldest first, whole stamp folders by age and single copies by total size.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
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
  timefmt::Time mtime{};  // the folder's modification time: when a copy last went in or out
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
// held by no one and holding no quarantine's intent, and not named by the history as read once
// the marks are held (a copier that finished in the meantime has recorded its copy by then).
void remove_unrecorded(const Protector& pr, const std::vector<fs::DirEntry>& listing) {
  std::vector<std::string> stamps;
  for (const auto& e : listing) {
    if (e.kind == fs::Kind::kDirectory && stamp_time(e.name)) {
      stamps.push_back(filepath::Join({pr.QDir, e.name}));
    }
  }
  std::vector<StoppedMark> found;
  for (StoppedMark& m : stopped_marks(stamps)) {
    // A quarantine's intent is left to SettleStopped: what it took stays beside its path.
    if (!read_intent(m.held.get())) found.push_back(std::move(m));
  }
  if (found.empty()) return;
  const std::set<std::string> named = recorded_places(pr.Entries());
  for (const auto& s : found) {
    if (!named.contains(s.place) && !fs::RemoveAll(s.place)) continue;
    (void)fs::Remove(s.place + std::string(kPendingMark));
  }
}

}  // namespace

int64_t dirSize(const std::string& path) { return fs::DiskUsage(path); }

namespace {

// The stamp folders of a listing of the quarantine folder `qdir`, oldest first: real folders
// only (a link is never followed), named strictly as a stamp.
std::vector<stamp_slot> stamp_slots(const std::string& qdir,
                                    const std::vector<fs::DirEntry>& listing) {
  std::vector<stamp_slot> slots;
  for (const auto& e : listing) {
    if (e.kind != fs::Kind::kDirectory) continue;
    auto at = stamp_time(e.name);
    if (!at) continue;
    stamp_slot s{filepath::Join({qdir, e.name}), *at, 0};
    s.size = dirSize(s.path);
    if (auto info = fs::Lstat(s.path)) s.mtime = info->mtime;
    slots.push_back(std::move(s));
  }
  std::stable_sort(slots.begin(), slots.end(),
                   [](const stamp_slot& a, const stamp_slot& b) { return a.at < b.at; });
  return slots;
}

}  // namespace

int64_t quarantine_use(const std::string& qdir) {
  auto listing = fs::ReadDir(qdir);
  if (!listing) return 0;
  int64_t total = 0;
  for (const auto& s : stamp_slots(qdir, *listing)) total += s.size;
  return total;
}

namespace {

// The disk space a folder takes itself, without what it holds.
int64_t own_size(const std::string& path) {
#ifdef _WIN32
  (void)path;
  return 0;  // a folder takes no clusters of its own there
#else
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_blocks) * 512;
#endif
}

// The copies of a stamp folder: its number folders (one copy each), but those whose copier is
// still filling them (a mark held by someone) and those being expired.
std::vector<std::string> copies_in(const std::string& stamp) {
  std::vector<std::string> out;
  auto entries = fs::ReadDir(stamp);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.kind != fs::Kind::kDirectory || e.name.find('.') != std::string::npos) continue;
    const std::string place = filepath::Join({stamp, e.name});
    const std::string mark = place + std::string(kPendingMark);
    if (fs::Exists(mark) && !hold_stopped_mark(mark)) continue;
    out.push_back(place);
  }
  return out;
}

// Folders directly in `dir`.
int64_t folders_in(const std::string& dir) {
  auto entries = fs::ReadDir(dir);
  if (!entries) return 0;
  return std::count_if(entries->begin(), entries->end(),
                       [](const fs::DirEntry& e) { return e.kind == fs::Kind::kDirectory; });
}

}  // namespace

Expired ExpireQuarantine(const std::string& data_dir, timefmt::Duration max_age, int64_t max_bytes,
                         bool dry_run, const journal::JournalPtr& j, timefmt::Time now) {
  if (max_age <= timefmt::Duration::zero() && max_bytes <= 0) return {};
  Protector pr;
  pr.QDir = filepath::Join({data_dir, "quarantine"});
  pr.Index = filepath::Join({pr.QDir, "index.jsonl"});
  if (j) pr.AttachJournal(j, "housekeeping");
  return expire_in(pr, max_age, max_bytes, dry_run, now, {}, false);
}

Expired expire_in(Protector& pr, timefmt::Duration max_age, int64_t max_bytes, bool dry_run,
                  timefmt::Time now, const std::set<std::string>& spare, bool name_copies) {
  Expired out;
  // Quarantines that stopped before they recorded their copies are settled first.
  if (!dry_run) (void)pr.SettleStopped();
  auto listing = fs::ReadDir(pr.QDir);
  if (!listing) return out;
  if (!dry_run) remove_unrecorded(pr, *listing);

  const auto days = std::chrono::duration_cast<std::chrono::hours>(max_age).count() / 24;
  const std::string age_reason =
      fmt::format("expired: quarantined copies are kept for {} days", days);
  const std::string size_reason =
      fmt::format("expired: the quarantine is limited to {} MB and the oldest copies go first",
                  max_bytes / 1048576);
  std::optional<std::vector<Entry>> history;
  // One purge per file that had a copy in `slot` (a stamp folder, or one copy's number folder).
  // For an expiry `resumed` after a stop, or a copy in `gone` (missing before this expiry
  // began: an earlier one removed part of the folder), not when the history already holds such
  // a purge of that file after the copy was taken. With `gone_in` (the folder's name while it
  // is being expired), only for the copies no longer there. False when a purge could not be
  // recorded.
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
      if (name_copies) p.ExpiredCopy = e.Copy;
      if (pr.record(p)) {
        history->push_back(std::move(p));
      } else {
        all = false;
      }
    }
    return all;
  };
  // Expires the folder `slot` (a stamp folder or a copy in one): renamed first and its own
  // folder removed last, after the purges are recorded, so that a stop on the
  // way, or purges that cannot be recorded, leave a marked folder that the next run finishes.
  // False when it could not be removed (what could not goes back).
  auto expire = [&](const std::string& slot, std::string_view mark, const std::string& reason) {
    if (!history) history = pr.Entries();
    std::set<std::string> gone;
    for (const Entry& e : *history) {
      const std::string copy = filepath::Clean(e.Copy);
      if (!e.Copy.empty() && copy.starts_with(slot + "/") && !fs::Exists(copy)) gone.insert(copy);
    }
    const std::string doomed = slot + std::string(mark);
    if (!fs::Rename(slot, doomed)) return false;
    if (!remove_contents(doomed)) {
      // A copy that did go is recorded as purged.
      if (record_purges(slot, reason, false, gone, &doomed)) (void)fs::Rename(doomed, slot);
      return false;
    }
    if (record_purges(slot, reason, false, gone, nullptr)) (void)fs::RemoveAll(doomed);
    return true;
  };
  // Finishes the expiry of a folder in `dir` that a stop left marked; its copies are counted.
  auto resume = [&](const std::string& dir, const std::string& name) {
    for (auto [mark, reason] :
         {std::pair{kExpiringAge, &age_reason}, {kExpiringSize, &size_reason}}) {
      if (!name.ends_with(mark)) continue;
      const std::string doomed = filepath::Join({dir, name});
      const std::string slot = filepath::Join({dir, name.substr(0, name.size() - mark.size())});
      const int64_t size = dirSize(doomed);
      const bool stamp = dir == pr.QDir;
      const int64_t copies = stamp ? folders_in(doomed) : 1;
      if (!record_purges(slot, *reason, true, {}, nullptr)) return false;
      if (!remove_contents(doomed)) return false;
      out.Slots += stamp ? 1 : 0;
      out.Copies += copies;
      out.Bytes += size;
      (void)fs::RemoveAll(doomed);
      return true;
    }
    return false;
  };

  if (!dry_run) {
    // Expiries stopped between the rename and the removal: of whole stamp folders, and of
    // single copies inside one (an emptied stamp folder goes with its last copy).
    for (const auto& e : *listing) {
      if (e.kind != fs::Kind::kDirectory) continue;
      if (stamp_time(e.name)) {
        const std::string stamp = filepath::Join({pr.QDir, e.name});
        auto inner = fs::ReadDir(stamp);
        if (!inner) continue;
        bool resumed = false;
        for (const auto& c : *inner) {
          if (c.kind != fs::Kind::kDirectory || c.name.find('.') == std::string::npos) continue;
          resumed = resume(stamp, c.name) || resumed;
        }
        if (resumed) {
          const int64_t own = own_size(stamp);
          if (::rmdir(stamp.c_str()) == 0) {
            out.Slots++;
            out.Bytes += own;
          }
        }
        continue;
      }
      const auto dot = e.name.find('.');
      if (dot != std::string::npos && stamp_time(e.name.substr(0, dot))) resume(pr.QDir, e.name);
    }
    listing = fs::ReadDir(pr.QDir);
    if (!listing) return out;
  }

  const std::vector<stamp_slot> slots = stamp_slots(pr.QDir, *listing);
  int64_t total = 0;
  for (const auto& s : slots) total += s.size;

  // Ages are measured from the earlier of the caller's clock and the one that stamps the files
  // here, and a stamp folder goes by age only when its name, its file time and the history's
  // times of its copies all say it is old: a clock stepped forward ages none of them at once.
  const timefmt::Time ref = std::min(now, fs::FileSystemNow(pr.QDir).value_or(now));
  // The latest history time of a copy in each stamp folder, by folder name.
  std::optional<std::map<std::string, timefmt::Time>> copied_at;
  auto youngest = [&](const stamp_slot& s) {
    if (!copied_at) {
      if (!history) history = pr.Entries();
      copied_at.emplace();
      const std::string prefix = filepath::Clean(pr.QDir) + "/";
      for (const Entry& e : *history) {
        const std::string copy = filepath::Clean(e.Copy);
        if (e.Copy.empty() || !copy.starts_with(prefix)) continue;
        auto at = timefmt::Parse(kHistoryTime, e.TS);
        if (!at) continue;
        const std::string stamp =
            copy.substr(prefix.size(), copy.find('/', prefix.size()) - prefix.size());
        auto [it, fresh] = copied_at->try_emplace(stamp, *at);
        if (!fresh && *at > it->second) it->second = *at;
      }
    }
    timefmt::Time recorded{};
    if (auto it = copied_at->find(filepath::Base(s.path)); it != copied_at->end()) {
      recorded = it->second;
    }
    return timefmt::YoungestAge(ref, {s.at, s.mtime, recorded});
  };

  // The place of each number folder's first entry in the history.
  std::optional<std::map<std::string, size_t>> recorded_at;
  for (const auto& s : slots) {
    // A stamp too old to measure (year 1) is as expired as any old one.
    const auto age = timefmt::Since(s.at, ref);
    if (max_age > timefmt::Duration::zero() &&
        timefmt::ExpiredByAge(age.value_or(timefmt::Duration::max()), max_age, youngest(s))) {
      // Every copy of that second is as old: the stamp folder goes whole.
      const int64_t copies = folders_in(s.path);
      if (!dry_run && !expire(s.path, kExpiringAge, age_reason)) continue;
      out.Slots++;
      out.Copies += copies;
      out.Bytes += s.size;
      total -= s.size;
      continue;
    }
    if (max_bytes <= 0 || total <= max_bytes) continue;
    // Over the size limit: copy by copy, oldest first (in the order the history recorded them),
    // until the quarantine is within the limit again.
    if (!history) history = pr.Entries();
    if (!recorded_at) {
      recorded_at.emplace();
      for (size_t n = 0; n < history->size(); ++n) {
        const Entry& e = (*history)[n];
        if (!e.DryRun && !e.Copy.empty()) {
          recorded_at->emplace(filepath::Dir(filepath::Clean(e.Copy)), n);
        }
      }
    }
    std::vector<std::string> copies = copies_in(s.path);
    // Copies the history does not name (a backup kept without an entry) go after those it does.
    auto order = [&](const std::string& c) {
      auto it = recorded_at->find(c);
      return it == recorded_at->end() ? history->size() : it->second;
    };
    std::stable_sort(copies.begin(), copies.end(), [&](const std::string& a, const std::string& b) {
      return order(a) < order(b);
    });
    size_t left = copies.size();
    for (const auto& c : copies) {
      if (total <= max_bytes) break;
      if (spare.contains(c)) continue;
      const int64_t size = dirSize(c);
      if (!dry_run && !expire(c, kExpiringSize, size_reason)) continue;
      --left;
      out.Copies++;
      out.Bytes += size;
      total -= size;
    }
    // A stamp folder whose last copy went goes too.
    if (left == 0 && !copies.empty()) {
      const int64_t own = own_size(s.path);
      const bool empty =
          dry_run
              ? fs::ReadDir(s.path).value_or(std::vector<fs::DirEntry>{}).size() == copies.size()
              : ::rmdir(s.path.c_str()) == 0;
      if (empty) {
        out.Slots++;
        out.Bytes += own;
        total -= own;
      }
    }
  }
  if (!dry_run && max_age > timefmt::Duration::zero()) {
    (void)CompactHistory(pr.QDir, pr.Index, max_age, ref);
  }
  return out;
}

bool in_quarantine(const std::string& qdir, const std::string& copy) {
  // A NUL byte would end the name at the system call, naming a folder of the quarantine.
  if (qdir.empty() || copy.empty() || filepath::Clean(copy) != copy ||
      copy.find('\0') != std::string::npos) {
    return false;
  }
  const std::string q = filepath::Clean(qdir);
  if (!copy.starts_with(q + "/")) return false;
  // The stamp folder and the number folder: real folders, so nothing below leads elsewhere.
  std::string at = q;
  size_t from = q.size() + 1;
  for (int level = 0; level < 2; ++level) {
    const size_t slash = copy.find('/', from);
    if (slash == std::string::npos) return false;
    at = copy.substr(0, slash);
    auto info = fs::Lstat(at);
    if (!info || !info->is_dir() || info->is_symlink()) return false;
    from = slash + 1;
  }
  return from < copy.size();
}

bool expire_copy(Protector& pr, const std::string& place, const std::string& reason) {
  const std::string doomed = place + std::string(kExpiringSize);
  if (!fs::Rename(place, doomed)) return false;
  if (!remove_contents(doomed)) {
    (void)fs::Rename(doomed, place);
    return false;
  }
  std::set<std::string> done;
  for (const Entry& e : pr.Entries()) {
    if (e.DryRun || e.Copy.empty() || filepath::Dir(filepath::Clean(e.Copy)) != place ||
        !done.insert(e.Original).second) {
      continue;
    }
    Entry p;
    p.Type = "purge";
    p.Original = e.Original;
    p.ExpiredCopy = e.Copy;
    p.Copies = 1;
    p.Title = reason;
    if (!pr.record(p)) return false;  // the next expiry finishes it
  }
  (void)fs::RemoveAll(doomed);
  (void)::rmdir(filepath::Dir(place).c_str());  // a stamp folder whose last copy went
  return true;
}

namespace {

// The history compaction reads the file whole; a larger one is left as it is.
constexpr int64_t kCompactReadMax = 256ll << 20;

// Whether the entry is older than `max_age`; false when its time cannot be read.
bool older(const Entry& e, timefmt::Duration max_age, timefmt::Time now) {
  auto at = timefmt::Parse(kHistoryTime, e.TS);
  return at && timefmt::ExpiredByAge(now - *at, max_age, now - *at);
}

}  // namespace

int64_t CompactHistory(const std::string& qdir, const std::string& index, timefmt::Duration max_age,
                       timefmt::Time now) {
  // Entries are appended in time order: while the first is within the age, so are all.
  {
    auto reader = fs::LineReader::Open(index, kHistoryLineMax + 1);
    if (!reader) return 0;
    std::string first;
    if (!reader->Next(first)) return 0;
    if (auto doc = base::json::Parse(first)) {
      if (auto e = EntryFromJson(*doc)) {
        auto at = timefmt::Parse(kHistoryTime, e->TS);
        if (at && now - *at <= max_age) return 0;
      }
    }
  }
  auto fd = fs::OpenStored(index, O_RDWR | O_APPEND, 0600);
  if (!fd || !fs::LockExclusive(fd->get(), index)) return 0;
  struct stat held {
  }, named{};
  if (::fstat(fd->get(), &held) != 0 || ::stat(index.c_str(), &named) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    return 0;  // replaced meanwhile: the next run compacts
  }
  auto text = fs::ReadFile(index, kCompactReadMax);
  if (!text) return 0;

  struct line {
    std::string_view text;
    std::optional<Entry> entry;
  };
  std::vector<line> lines;
  for (std::string_view rest = *text; !rest.empty();) {
    const size_t nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    std::optional<Entry> e;
    if (l.size() <= kHistoryLineMax) {
      if (auto doc = base::json::Parse(l)) {
        if (auto got = EntryFromJson(*doc)) e = std::move(*got);
      }
    }
    lines.push_back({l, std::move(e)});
  }
  // Files with a copy still in the quarantine: its stamp folder is there, or being expired.
  std::map<std::string, bool> stamp_there;
  std::set<std::string> kept_files;
  const std::string prefix = filepath::Clean(qdir) + "/";
  for (const auto& l : lines) {
    if (!l.entry || l.entry->DryRun || l.entry->Copy.empty()) continue;
    const std::string copy = filepath::Clean(l.entry->Copy);
    if (!copy.starts_with(prefix)) continue;
    const std::string stamp =
        copy.substr(prefix.size(), copy.find('/', prefix.size()) - prefix.size());
    auto [it, fresh] = stamp_there.try_emplace(stamp, false);
    if (fresh) {
      const std::string place = filepath::Join({qdir, stamp});
      it->second = fs::Exists(place) || fs::Exists(place + std::string(kExpiringAge)) ||
                   fs::Exists(place + std::string(kExpiringSize));
    }
    if (it->second) kept_files.insert(l.entry->Original);
  }
  std::string kept;
  int64_t dropped = 0;
  for (const auto& l : lines) {
    if (l.entry && !kept_files.contains(l.entry->Original) && older(*l.entry, max_age, now)) {
      ++dropped;
      continue;
    }
    if (l.text.empty()) continue;
    kept.append(l.text);
    kept.push_back('\n');
  }
  if (dropped == 0) return 0;
  if (!fs::WriteAtomic(index, kept, 0600)) return 0;
  return dropped;
}  // the lock of the replaced file goes with its descriptor

}  // namespace rookhollow::protect
