#include "housekeep/housekeep.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/rotate.h"
#include "protect/protect.h"
#include "remediate/remediate.h"
#include "report/report.h"

namespace rookhollow::housekeep {
namespace {

using base::filepath::Join;
using base::timefmt::Duration;
using base::timefmt::Time;

constexpr int kGuardLogsKept = 5;
constexpr int kAlertLogsKept = 3;
constexpr auto kStaleAge = std::chrono::hours(24);
constexpr auto kCloneProgressAge = std::chrono::hours(24 * 90);

std::string limit(int64_t value, std::string_view unit) {
  if (value <= 0) return "no limit";
  return fmt::format("{} {}", value, unit);
}

struct Entry {
  std::string path;
  std::string name;
  struct stat st;
};
using Match = std::function<bool(const Entry&)>;

struct Stale {
  int64_t count = 0;
  int64_t bytes = 0;
};

// Entries of `folder` (one level) that match and were last modified at least `age` (24 hours)
// before `now`: measured, then removed (not in a dry run). With `owned_only` an entry must belong
// to the effective user. Entries are examined with lstat and removed without following links.
Stale stale(const std::string& folder, bool dry_run, Time now, const Match& match, bool owned_only,
            Duration age = kStaleAge) {
  Stale out;
  auto list = base::fs::ReadDir(folder);
  if (!list) return out;
  const uid_t me = ::geteuid();
  // A clock ahead of the one that stamps the folder's files makes nothing old here.
  now = std::min(now, base::fs::FileSystemNow(folder).value_or(now));
  for (const auto& de : *list) {
    Entry e{Join({folder, de.name}), de.name, {}};
    if (::lstat(e.path.c_str(), &e.st) != 0) continue;
    if (owned_only && e.st.st_uid != me) continue;
    if (!match(e)) continue;
    Time mtime = base::timefmt::FromUnix(e.st.st_mtim.tv_sec, e.st.st_mtim.tv_nsec);
    if (now - mtime < age) continue;
    int64_t size = sizeOf(e.path);
    if (!dry_run && !base::fs::RemoveAll(e.path)) continue;
    out.count++;
    out.bytes += size;
  }
  return out;
}

bool is_dir_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool dir_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Compresses the log archives that rotation moved without compressing (too large to compress
// under the log's lock), once nothing has written to them for kTempAge.
void compress_left_plain(const std::string& dir, Time now) {
  static constexpr const char* kPlain[] = {"journal-*.jsonl", "guard-*.log", "alerts-*.log"};
  auto list = base::fs::ReadDir(dir);
  if (!list) return;
  for (const auto& de : *list) {
    if (de.kind != base::fs::Kind::kRegular) continue;
    if (std::none_of(std::begin(kPlain), std::end(kPlain), [&](const char* p) {
          return ::fnmatch(p, de.name.c_str(), FNM_PATHNAME) == 0;
        })) {
      continue;
    }
    const std::string path = Join({dir, de.name});
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - base::timefmt::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) < base::fs::kTempAge)
      continue;
    (void)base::rotate::Compress(path);
  }
}

void add(Report& r, std::string what, int64_t count, int64_t bytes, std::string note = {}) {
  if (count <= 0) return;
  r.Lines.push_back(Line{std::move(what), count, bytes, std::move(note)});
}

}  // namespace

std::string SystemTempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

int64_t sizeOf(const std::string& path) { return base::fs::ApparentSize(path); }

std::string MB(int64_t n) {
  if (n >= (10ll << 20)) return fmt::format("{} MB", n >> 20);
  if (n >= (1ll << 20)) return fmt::format("{:.1f} MB", static_cast<double>(n) / 1048576.0);
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{} KB", n >> 10);
}

int64_t Report::Bytes() const {
  int64_t sum = 0;
  for (const auto& l : Lines) sum += l.Bytes;
  return sum;
}

std::string Report::String() const {
  std::string parts;
  for (const auto& l : Lines) {
    if (!parts.empty()) parts += ", ";
    parts += fmt::format("{} {}", l.Count, l.What);
  }
  return fmt::format("{} freed: {}", MB(Bytes()), parts);
}

Report Run(RunOptions o) {
  if (o.Now == Time{}) o.Now = base::timefmt::Now();
  const config::Config cfg = o.Cfg ? *o.Cfg : config::Default();
  const std::string& dir = o.DataDir;
  Report r;

  // Journal archives.
  journal::PruneResult pr =
      journal::Prune(dir, config::Mebibytes(cfg.JournalKeepMB), config::Days(cfg.JournalKeepDays),
                     o.Unsent, o.DryRun, o.Now);
  if (pr.Files > 0) {
    std::string note = fmt::format("{} events older than the journal limit", pr.Events);
    if (pr.Unsent > 0) {
      note += fmt::format("; {} of them were never uploaded (server unreachable for too long)",
                          pr.Unsent);
    }
    add(r, "journal archives", pr.Files, pr.Bytes, std::move(note));
  }

  // Archives left plain at rotation, before the log archives are counted by their ".gz" names.
  if (!o.DryRun) compress_left_plain(dir, o.Now);

  // Guard and alert log archives.
  journal::KeepResult guard_logs =
      journal::KeepNewest(dir, "guard-*.log.gz", kGuardLogsKept, o.DryRun);
  add(r, "old guard logs", guard_logs.Files, guard_logs.Bytes);
  journal::KeepResult alert_logs =
      journal::KeepNewest(dir, "alerts-*.log.gz", kAlertLogsKept, o.DryRun);
  add(r, "old alert logs", alert_logs.Files, alert_logs.Bytes);

  // Saved scan reports past report_keep (a save prunes them too, with the limit of its day).
  auto [old_reports, report_bytes] = report::PruneSaved(dir, cfg.ReportKeep, o.DryRun);
  add(r, "old scan reports", old_reports, report_bytes, "more than report_keep");

  // Quarantine.
  protect::Expired ex = protect::ExpireQuarantine(dir, config::Days(cfg.QuarantineKeepDays),
                                                  config::Mebibytes(cfg.QuarantineKeepMB), o.DryRun,
                                                  o.Journal, o.Now);
  add(r, "quarantined copies", ex.Copies, ex.Bytes,
      "past the quarantine limit; they can no longer be restored");

  // GitHub clean-up leftovers; nothing is read or created unless the clean-up has run here.
  if (base::fs::Exists(Join({dir, "github-clean-state.json"})) ||
      dir_exists(Join({dir, "github-clean-clones"}))) {
    auto st = remediate::LoadState(dir);
    auto [clones, clone_bytes] = st->PruneClones(
        config::Days(cfg.CloneKeepDays), config::Mebibytes(cfg.CloneKeepMB), o.DryRun, o.Now);
    add(r, "repository copies kept for github-clean --apply", clones, clone_bytes,
        "not used within the limit; --apply downloads them again");
    int64_t dropped = st->DropStale(kCloneProgressAge, o.DryRun, o.Now);
    add(r, "repositories in the github-clean progress", dropped, 0, "not seen for 90 days");
  }

  // Unfinished temporary files of the data directory.
  Stale tmp = stale(
      dir, o.DryRun, o.Now,
      [](const Entry& e) { return !S_ISDIR(e.st.st_mode) && e.name.ends_with(".tmp"); }, false);
  // Those of saved reports: regular files of ours under the names the atomic write gives them.
  Stale reports = stale(
      Join({dir, "reports"}), o.DryRun, o.Now,
      [](const Entry& e) {
        return S_ISREG(e.st.st_mode) &&
               (e.name.ends_with(".json.tmp") || base::fs::IsRandomTempName(e.name));
      },
      true, base::fs::kTempAge);
  add(r, "unfinished temporary files", tmp.count + reports.count, tmp.bytes + reports.bytes);

  // Folders of interrupted clean-ups in the temporary folder. The folder is shared with other
  // users: only real directories of our own, matched by name and content, are removed.
  const std::string temp = o.TempDir.empty() ? SystemTempDir() : o.TempDir;
  Stale left = stale(
      temp, o.DryRun, o.Now,
      [](const Entry& e) {
        if (!S_ISDIR(e.st.st_mode) || !e.name.starts_with("rookhollow-")) return false;
        return e.name.starts_with("rookhollow-nohooks-") ||
               is_dir_no_follow(Join({e.path, "repo.git"}));
      },
      true);
  add(r, "leftover folders in the temp folder", left.count, left.bytes);

  return r;
}

std::vector<Item> Usage(const std::string& data_dir, const std::optional<config::Config>& c) {
  const config::Config cfg = c ? *c : config::Default();
  auto cap = [](int64_t mb) { return mb > 0 ? mb << 20 : 0; };
  std::vector<Item> items = {
      {"journal", 0,
       limit(cfg.JournalKeepMB, "MB") + " of archives, " + limit(cfg.JournalKeepDays, "days")},
      {"quarantine", 0,
       limit(cfg.QuarantineKeepMB, "MB") + ", " + limit(cfg.QuarantineKeepDays, "days"),
       cap(cfg.QuarantineKeepMB)},
      {"logs", 0, fmt::format("5 MB each, {} + {} archives", kGuardLogsKept, kAlertLogsKept)},
      {"reports", 0, limit(cfg.ReportKeep, "reports")},
      {"clones", 0, limit(cfg.CloneKeepMB, "MB") + ", " + limit(cfg.CloneKeepDays, "days"),
       cap(cfg.CloneKeepMB)},
      {"other", 0, "settings, indicators, state"},
  };
  auto list = base::fs::ReadDir(data_dir);
  if (!list) return items;
  for (const auto& e : *list) {
    const std::string& n = e.name;
    size_t at = 5;
    if (n.starts_with("journal")) {
      at = 0;
    } else if (n == "quarantine") {
      at = 1;
    } else if (n.starts_with("guard.log") || n.starts_with("guard-") || n.starts_with("alerts")) {
      at = 2;
    } else if (n == "reports") {
      at = 3;
    } else if (n == "github-clean-clones") {
      at = 4;
    }
    // Disk use, as du counts it: thousands of small copies take far more than their bytes.
    items[at].Bytes += base::fs::DiskUsage(Join({data_dir, n}));
  }
  return items;
}

int64_t Total(const std::vector<Item>& items) {
  int64_t sum = 0;
  for (const auto& i : items) sum += i.Bytes;
  return sum;
}

}  // namespace rookhollow::housekeep
