#include "report/report.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/timefmt.h"

namespace rookhollow::report {

namespace {

// Stamp of a saved report's file name: local time, eight digits, a dash, six digits.
constexpr std::string_view kStampLayout = "20060102-150405";

base::Status OsError(std::string_view op, const std::string& path, int err) {
  return base::Failf("{} {}: {}", op, path, std::strerror(err));
}

// Writes in place (create or truncate) with mode 0600. The mode is forced only on a regular
// file: a device or pipe named by the user (/dev/stdout, /dev/null) is written to but never
// re-permissioned.
base::Status WriteInPlace(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return OsError("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600 &&
      ::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return OsError("chmod", path, err);
  }
  if (auto s = base::fs::WriteAll(fd, path, data); !s) {
    ::close(fd);
    return s;
  }
  if (::close(fd) != 0) return OsError("close", path, errno);
  return {};
}

}  // namespace

base::json::Json Report::ToJson() const {
  base::json::Json out = base::json::Json::object();
  out["version"] = Version;
  out["iocs"] = IOCs;
  out["generated"] = Generated;
  out["stats"] = Stats ? findings::ToJson(*Stats) : base::json::Json(nullptr);
  out["findings"] = findings::ToJson(Findings);
  if (!Status.empty()) {
    out["status"] = Status;
    out["not_read"] = NotRead;
  }
  if (!OpenEarlier.empty()) {
    base::json::Json list = base::json::Json::array();
    for (const auto& e : OpenEarlier) {
      if (!e.Finding) continue;
      list.push_back({{"generated", e.Generated},
                      {"scan_dir", e.ScanDir},
                      {"finding", findings::ToJson(*e.Finding)}});
    }
    out["open_earlier"] = std::move(list);
  }
  return out;
}

std::string ScanDirOf(const std::string& path, const std::vector<std::string>& dirs) {
  if (path.empty()) return {};
  const std::string p = base::filepath::Clean(path);
  std::string best;
  for (const auto& d : dirs) {
    if (d.empty()) continue;
    const std::string dir = base::filepath::Clean(d);
    const bool under = p == dir || (p.size() > dir.size() && p.starts_with(dir) &&
                                    (dir.ends_with('/') || p[dir.size()] == '/'));
    if (under && dir.size() > best.size()) best = dir;
  }
  return best;
}

std::vector<Report::Earlier> StillOpen(const Report& prev, const Report& next) {
  static const std::vector<std::string> kNone;
  const std::vector<std::string>& scanned = next.Stats ? next.Stats->ScanDirs : kNone;
  std::vector<Report::Earlier> out;
  std::vector<std::string> keys;
  const auto keep = [&](const Report::Earlier& e) {
    if (!e.Finding || e.Finding->Severity < findings::Severity::kHigh) return;
    const std::string& path = e.Finding->Path;
    // Scanned again by this run, which tells what is there now; or gone. One on the host is
    // looked at again by each run that checks the host.
    if (e.ScanDir.empty() ? next.HostChecked : !ScanDirOf(path, scanned).empty()) return;
    if (!base::fs::Lstat(path)) return;
    std::string key = e.Finding->Key();
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return;
    keys.push_back(std::move(key));
    out.push_back(e);
  };
  if (prev.Stats) {
    for (const auto& f : findings::Settle(prev.Findings).left) {
      if (f) keep({prev.Generated, ScanDirOf(f->Path, prev.Stats->ScanDirs), f});
    }
  }
  for (const auto& e : prev.OpenEarlier) keep(e);
  return out;
}

base::Status Report::WriteFile(const std::string& path) const {
  return WriteInPlace(path, base::json::MarshalIndent(ToJson()));
}

Report New(std::string version, std::string iocs_version, std::optional<findings::Stats> stats,
           findings::Findings list) {
  Report r;
  r.Version = std::move(version);
  r.IOCs = std::move(iocs_version);
  r.Generated = base::timefmt::Format(base::timefmt::Now(), kGeneratedLayout);
  r.Stats = std::move(stats);
  std::erase(list, nullptr);
  r.Findings = std::move(list);
  return r;
}

namespace {

std::string unsaved_path(const std::string& data_dir) {
  return base::filepath::Join({data_dir, kUnsavedName});
}

// Which file latest.json is (device, inode, modification time to the nanosecond); empty when
// there is none. Every save replaces it by a new file, so two saves within one second differ.
std::string latest_id(const std::string& data_dir) {
  auto info = base::fs::Lstat(base::filepath::Join({data_dir, kDirName, kLatestName}));
  if (!info) return {};
  return fmt::format("{}:{}:{}", info->dev, info->ino, info->mtime.time_since_epoch().count());
}

// Leaves the mark of a failed save. The file is created before anything is written to it, so
// that an empty mark stays where its content does not fit.
void mark_unsaved(const std::string& data_dir, const Report& r, const base::Error& why) {
  base::json::Json j = base::json::Json::object();
  j["generated"] = r.Generated;
  j["error"] = why.message;
  // The report that was the latest when this one could not be saved: it stays older than this
  // one even when both carry the same second.
  j["latest_id"] = latest_id(data_dir);
  if (r.Stats) {
    j["critical"] = r.Stats->Critical;
    j["high"] = r.Stats->High;
  }
  auto fd = base::fs::OpenStored(unsaved_path(data_dir), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) return;
  (void)base::fs::WriteAll(fd->get(), unsaved_path(data_dir), base::json::Marshal(j) + "\n");
}

base::Result<std::string> save(const std::string& data_dir, const Report& r, int64_t keep,
                               std::string_view label);

}  // namespace

base::Result<std::string> Save(const std::string& data_dir, const Report& r, int64_t keep,
                               std::string_view label) {
  auto saved = save(data_dir, r, keep, label);
  if (!saved) {
    mark_unsaved(data_dir, r, saved.error());
  } else if (base::fs::Exists(unsaved_path(data_dir))) {
    (void)base::fs::Remove(unsaved_path(data_dir));
  }
  return saved;
}

std::optional<Unsaved> LastUnsaved(const std::string& data_dir) {
  const std::string path = unsaved_path(data_dir);
  auto info = base::fs::Lstat(path);
  if (!info) return std::nullopt;
  Unsaved u;
  std::optional<std::string> was_latest;  // latest.json when the save failed (newer marks)
  if (auto text = base::fs::ReadFile(path, 1 << 16); text) {
    if (auto j = base::json::Parse(*text); j && j->is_object()) {
      base::json::ObjectReader rd(*j);
      rd.Get("generated", u.Generated);
      rd.Get("error", u.Error);
      if (j->contains("latest_id")) {
        std::string id;
        rd.Get("latest_id", id);
        was_latest = id;
      }
      for (auto [key, out] : {std::pair{"critical", &u.Critical}, std::pair{"high", &u.High}}) {
        if (auto it = j->find(key); it != j->end()) {
          if (auto n = base::json::AsInt(*it); n) *out = *n;
        }
      }
    }
  }
  // A report saved since the failed one is the latest truth again: one that is not the file
  // that was latest at the failure, and not older by its time.
  if (was_latest && latest_id(data_dir) == *was_latest) return u;
  if (auto latest = Latest(data_dir);
      latest && !u.Generated.empty() && latest->Generated >= u.Generated) {
    return std::nullopt;
  }
  return u;
}

namespace {

base::Result<std::string> save(const std::string& data_dir, const Report& r, int64_t keep,
                               std::string_view label) {
  const std::string dir = base::filepath::Join({data_dir, kDirName});
  if (auto st = base::fs::MkdirAll(dir, 0700); !st) return std::unexpected(st.error());

  std::string name = base::timefmt::Format(base::timefmt::Now(), kStampLayout);
  name += '-';
  name += label;
  name += ".json";
  const std::string path = base::filepath::Join({dir, name});
  // What the report replaced found and this run did not look at again stays open; runs saving
  // at once take turns, so none replaces a latest.json it has not read.
  auto lock = base::fs::HoldLock(base::filepath::Join({data_dir, std::string(kDirName) + ".lock"}));
  Report saved = r;
  if (auto prev = Latest(data_dir)) saved.OpenEarlier = StillOpen(*prev, r);
  // Saved reports are replaced whole (temporary file and rename): a write that fails leaves no
  // empty or cut report, and a FIFO in place of latest.json is replaced, never waited on.
  const std::string text = base::json::MarshalIndent(saved.ToJson());
  if (auto st = base::fs::WriteAtomic(path, text, 0600); !st) return std::unexpected(st.error());
  // latest.json is what status reads: a report it does not show is not saved.
  if (auto st = base::fs::WriteAtomic(base::filepath::Join({dir, kLatestName}), text, 0600); !st) {
    return std::unexpected(st.error());
  }

  (void)PruneSaved(data_dir, keep, false);
  return path;
}

}  // namespace

std::pair<int64_t, int64_t> PruneSaved(const std::string& data_dir, int64_t keep, bool dry_run) {
  if (keep <= 0) return {0, 0};
  const std::string dir = base::filepath::Join({data_dir, kDirName});
  auto entries = base::fs::ReadDir(dir);
  if (!entries) return {0, 0};
  std::vector<std::string> saved;
  for (const auto& e : *entries) {
    if (e.name == kLatestName || base::filepath::Ext(e.name) != ".json") continue;
    saved.push_back(base::filepath::Join({dir, e.name}));
  }
  std::sort(saved.begin(), saved.end());
  int64_t count = 0, bytes = 0;
  for (size_t i = 0; static_cast<int64_t>(saved.size() - i) > keep; ++i) {
    auto st = base::fs::Lstat(saved[i]);
    const int64_t size = st ? st->size : 0;
    if (dry_run || base::fs::Remove(saved[i])) {
      ++count;
      bytes += size;
    }
  }
  return {count, bytes};
}

base::Result<Report> Decode(std::string_view text) {
  auto doc = base::json::Parse(text);
  if (!doc) return std::unexpected(doc.error());
  base::json::ObjectReader rd(*doc);
  Report r;
  rd.Get("version", r.Version);
  rd.Get("iocs", r.IOCs);
  rd.Get("generated", r.Generated);
  rd.With("stats", [&](const base::json::Json& v) -> std::string {
    auto s = findings::StatsFromJson(v);
    if (!s) return s.error().message;
    r.Stats = std::move(*s);
    return {};
  });
  rd.With("findings", [&](const base::json::Json& v) -> std::string {
    auto list = findings::FindingsFromJson(v);
    if (!list) return list.error().message;
    r.Findings = std::move(*list);
    return {};
  });
  rd.Get("status", r.Status);
  rd.Get("not_read", r.NotRead);
  rd.With("open_earlier", [&](const base::json::Json& v) -> std::string {
    // What cannot be read of it is left out: the report itself still reads.
    if (!v.is_array()) return {};
    for (const auto& item : v) {
      if (!item.is_object()) continue;
      Report::Earlier e;
      if (auto g = item.find("generated"); g != item.end() && g->is_string()) {
        e.Generated = g->get<std::string>();
      }
      if (auto d = item.find("scan_dir"); d != item.end() && d->is_string()) {
        e.ScanDir = d->get<std::string>();
      }
      if (auto f = item.find("finding"); f != item.end()) {
        if (auto got = findings::FindingFromJson(*f)) {
          e.Finding = std::make_shared<findings::Finding>(std::move(*got));
        }
      }
      if (e.Finding) r.OpenEarlier.push_back(std::move(e));
    }
    return {};
  });
  if (auto st = rd.status(); !st) return std::unexpected(st.error());
  return r;
}

base::Result<Report> Latest(const std::string& data_dir) {
  auto text = base::fs::ReadFile(base::filepath::Join({data_dir, kDirName, kLatestName}));
  if (!text) return std::unexpected(text.error());
  return Decode(*text);
}

}  // namespace rookhollow::report
