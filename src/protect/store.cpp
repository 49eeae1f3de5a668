// The protection store: history, quarantine places and copies, allow decisions, restore, purge.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/filepath.h"
#include "base/fs.h"
#include "findings/reasons.h"
#include "helpers/helpers.h"
#include "protect/protect.h"

namespace rookhollow::protect {

namespace fs = base::fs;
namespace filepath = base::filepath;
namespace timefmt = base::timefmt;
using base::json::Json;

namespace {

constexpr std::string_view kHistoryTime = "2006-01-02T15:04:05";
constexpr std::string_view kStampLayout = "20060102-150405";

std::unexpected<base::Error> sys_error(std::string_view op, const std::string& path, int err) {
  return base::Fail(std::string(op) + " " + path + ": " + std::strerror(err));
}

// Closes a descriptor on every path out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

base::Status write_all(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return sys_error("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

int64_t whole_seconds(double ts) { return static_cast<int64_t>(std::trunc(ts)); }

bool expired(const decision& d, timefmt::Time now) {
  auto age = now - timefmt::FromUnix(whole_seconds(d.TS));
  return age > kDecisionTTL;
}

// A value of the wrong type leaves its field empty, as Go's decoder does.
decision decision_from_json(const Json& v) {
  decision d;
  base::json::ObjectReader r(v);
  r.Get("decision", d.Decision);
  r.Get("sha256", d.SHA256);
  r.Get("ts", d.TS);
  r.Get("title", d.Title);
  return d;
}

// Decodes the decisions file into `out`; a missing or unparsable file adds nothing.
void load_decisions(const std::string& path, std::map<std::string, decision>& out) {
  auto text = fs::ReadFile(path, 64ll << 20);
  if (!text) return;
  auto doc = base::json::Parse(*text);
  if (!doc || !doc->is_object()) return;
  for (const auto& [key, value] : doc->items()) out[key] = decision_from_json(value);
}

std::string encode_decisions(const std::map<std::string, decision>& m) {
  Json doc = Json::object();
  for (const auto& [path, d] : m) {  // std::map: byte order of the keys, as Go sorts them
    Json v = Json::object();
    v["decision"] = d.Decision;
    v["sha256"] = d.SHA256;
    v["ts"] = d.TS;
    v["title"] = d.Title;
    doc[path] = std::move(v);
  }
  return base::json::Dump(doc, {.indent = " "});
}

}  // namespace

// --- Entry ---

Json ToJson(const Entry& e) {
  Json j = Json::object();
  j["ts"] = e.TS;
  j["type"] = e.Type;
  auto str = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto num = [&j](const char* key, int64_t v) {
    if (v != 0) j[key] = v;
  };
  str("original", e.Original);
  str("copy", e.Copy);
  str("title", e.Title);
  str("threat", e.Threat);
  if (!e.Evidence.empty()) j["evidence"] = e.Evidence;
  num("pid", e.PID);
  str("cmd", e.Cmd);
  if (e.OK) j["ok"] = *e.OK;
  num("cut", e.Cut);
  num("removed_bytes", e.RemovedBytes);
  str("sha256", e.SHA256);
  str("name", e.Name);
  str("line", e.Line);
  num("copies", e.Copies);
  if (e.DryRun) j["dry_run"] = true;
  str("reason", e.Reason);
  return j;
}

base::Result<Entry> EntryFromJson(const Json& v) {
  Entry e;
  base::json::ObjectReader r(v);
  r.Get("ts", e.TS);
  r.Get("type", e.Type);
  r.Get("original", e.Original);
  r.Get("copy", e.Copy);
  r.Get("title", e.Title);
  r.Get("threat", e.Threat);
  r.Get("evidence", e.Evidence);
  r.Get("pid", e.PID);
  r.Get("cmd", e.Cmd);
  r.Get("ok", e.OK);
  r.Get("cut", e.Cut);
  r.Get("removed_bytes", e.RemovedBytes);
  r.Get("sha256", e.SHA256);
  r.Get("name", e.Name);
  r.Get("line", e.Line);
  r.Get("copies", e.Copies);
  r.Get("dry_run", e.DryRun);
  r.Get("reason", e.Reason);
  if (auto s = r.status(); !s) return std::unexpected(s.error());
  return e;
}

Entry entryFor(const findings::Finding& f, std::string_view type) {
  Entry e;
  e.Type = std::string(type);
  e.Original = f.Path;
  e.Title = f.Title;
  e.Threat = prompt::ThreatName(f);
  e.Evidence = f.Meta.Evidence;
  e.Reason = findings::WhyAction(f);
  return e;
}

// --- construction ---

ProtectorPtr New(platform::Info p, iocs::IOCsPtr i, const std::string& data_dir, ui::UI* ui,
                 bool dry_run) {
  auto pr = std::make_shared<Protector>();
  pr->P = std::move(p);
  pr->I = std::move(i);
  pr->UI = ui;
  pr->DryRun = dry_run;
  pr->QDir = filepath::Join({data_dir, "quarantine"});
  (void)fs::MkdirAll(pr->QDir, 0700);
  pr->Index = filepath::Join({pr->QDir, "index.jsonl"});
  pr->decPath_ = filepath::Join({data_dir, "decisions.json"});
  load_decisions(pr->decPath_, pr->decisions_);
  const auto now = timefmt::Now();
  std::erase_if(pr->decisions_, [now](const auto& kv) { return expired(kv.second, now); });
  return pr;
}

// --- history ---

void Protector::record(Entry e) {
  e.TS = timefmt::Format(timefmt::Now(), kHistoryTime);
  e.DryRun = DryRun;
  std::string line = base::json::Marshal(ToJson(e));
  line.push_back('\n');
  std::lock_guard lock(mu_);
  Fd fd(::open(Index.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd.fd < 0) return;
  // One write per line, so concurrent appenders never interleave inside a line.
  (void)!::write(fd.fd, line.data(), line.size());
  if (OnRecord) OnRecord(e);
}

void Protector::say(std::string_view message) {
  if (UI == nullptr) return;
  if (DryRun) {
    UI->Info("[dry-run] " + std::string(message));
  } else {
    UI->Info(message);
  }
}

std::vector<Entry> Protector::Entries() const {
  std::vector<Entry> out;
  auto reader = fs::LineReader::Open(Index, kHistoryLineMax + 1);
  if (!reader) return out;
  std::string line;
  while (reader->Next(line)) {
    if (line.size() > kHistoryLineMax) break;  // an over-long line ends the reading
    auto doc = base::json::Parse(line);
    if (!doc) continue;
    auto e = EntryFromJson(*doc);
    if (!e) continue;
    out.push_back(std::move(*e));
  }
  return out;
}

// --- quarantine places ---

std::string Protector::slot(std::string_view base) {
  int64_t n;
  {
    std::lock_guard lock(mu_);
    n = seq_++;
  }
  const auto now = timefmt::Now();
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const int64_t number = n + ms % 100000 + 1;
  return filepath::Join({QDir, timefmt::Format(now, kStampLayout), std::to_string(number), base});
}

base::Result<std::string> Protector::claim(std::string_view base) {
  const std::string place = slot(base);
  const std::string stamp_dir = filepath::Dir(filepath::Dir(place));
  int64_t number = std::stoll(filepath::Base(filepath::Dir(place)));
  if (auto s = fs::MkdirAll(stamp_dir, 0700); !s) return std::unexpected(s.error());
  // Another process copying in the same second may hold this number: take the next free one,
  // never a folder someone else is filling.
  for (int tries = 0; tries < 100000; ++tries, ++number) {
    const std::string dir = filepath::Join({stamp_dir, std::to_string(number)});
    if (::mkdir(dir.c_str(), 0700) == 0) return filepath::Join({dir, base});
    if (errno != EEXIST) return sys_error("mkdir", dir, errno);
  }
  return base::Fail("mkdir " + stamp_dir + ": no free quarantine place");
}

std::pair<std::string, base::Status> Protector::stash(const std::string& path) {
  const std::string base = filepath::Base(path);
  if (DryRun) return {slot(base), {}};
  auto place = claim(base);
  if (!place) return {slot(base), std::unexpected(place.error())};
  return {*place, copyTree(path, *place)};
}

// --- copies ---

base::Status copyFile(const std::string& src, const std::string& dst) {
  if (auto s = fs::MkdirAll(filepath::Dir(dst), 0700); !s) return s;
  // Regular files only: a FIFO or device must neither hang nor fill the quarantine.
  Fd in(::open(src.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (in.fd < 0) return sys_error("open", src, errno);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return sys_error("stat", src, errno);
  if (!S_ISREG(st.st_mode)) return base::Fail("open " + src + ": not a regular file");
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) return sys_error("open", dst, errno);
  base::Status s = {};
  if (::fchmod(out, 0600) != 0) s = sys_error("chmod", dst, errno);
  char buf[1 << 16];
  while (s) {
    ssize_t r = ::read(in.fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      s = sys_error("read", src, errno);
      break;
    }
    if (r == 0) break;
    s = write_all(out, dst, std::string_view(buf, static_cast<size_t>(r)));
  }
  if (::close(out) != 0 && s) s = sys_error("close", dst, errno);
  return s;
}

namespace {

base::Status copy_dir(const std::string& src, const std::string& dst) {
  if (auto s = fs::MkdirAll(dst, 0700); !s) return s;
  auto entries = fs::ReadDir(src);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& e : *entries) {
    const std::string from = filepath::Join({src, e.name});
    const std::string to = filepath::Join({dst, e.name});
    base::Status s = {};
    if (e.kind == fs::Kind::kDirectory) {
      s = copy_dir(from, to);
    } else if (e.kind == fs::Kind::kSymlink) {
      auto target = fs::ReadLink(from);
      if (!target) return std::unexpected(target.error());
      if (::symlink(target->c_str(), to.c_str()) != 0) s = sys_error("symlink", to, errno);
    } else {
      s = copyFile(from, to);
    }
    if (!s) return s;
  }
  return {};
}

}  // namespace

base::Status copyTree(const std::string& src, const std::string& dst) {
  auto info = fs::Lstat(src);
  if (!info) return std::unexpected(info.error());
  if (!info->is_dir()) return copyFile(src, dst);
  return copy_dir(src, dst);
}

// --- allow decisions ---

void Protector::Remember(const std::string& path, std::string_view title, std::string_view word) {
  if (path.empty()) return;
  decision d;
  d.Decision = std::string(word);
  d.SHA256 = helpers::SHA256(path);
  d.TS = static_cast<double>(timefmt::Unix(timefmt::Now()));
  d.Title = std::string(title);
  {
    std::lock_guard lock(mu_);
    decisions_[path] = d;
  }
  if (DryRun || decPath_.empty()) return;
  persist(path, d);
}

// Writes one decision into the decisions file without losing what other processes wrote since
// this protector read it: under an exclusive lock the file is read again, the decision merged
// in and the whole file replaced atomically.
void Protector::persist(const std::string& path, const decision& d) {
  const std::string lock_path = decPath_ + ".lock";
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.fd < 0) return;
  while (::flock(lock.fd, LOCK_EX) != 0) {
    if (errno != EINTR) return;
  }
  std::map<std::string, decision> merged;
  load_decisions(decPath_, merged);
  const auto now = timefmt::Now();
  std::erase_if(merged, [now](const auto& kv) { return expired(kv.second, now); });
  merged[path] = d;
  (void)fs::WriteAtomic(decPath_, encode_decisions(merged), 0600);
  std::lock_guard guard(mu_);
  for (const auto& [p, other] : merged) {
    auto it = decisions_.find(p);
    if (it == decisions_.end() || it->second.TS < other.TS) decisions_[p] = other;
  }
}  // the lock is released when its descriptor closes

bool Protector::KeptByUser(const findings::Finding& f) {
  decision d;
  {
    std::lock_guard lock(mu_);
    auto it = decisions_.find(f.Path);
    if (it == decisions_.end()) return false;
    d = it->second;
  }
  if (d.Decision != "keep" || expired(d, timefmt::Now())) return false;
  return helpers::SHA256(f.Path) == d.SHA256;
}

std::map<std::string, decision> Protector::Decisions() {
  std::lock_guard lock(mu_);
  return decisions_;
}

// --- restore and purge ---

bool Protector::Restore(const std::string& path) {
  const auto entries = Entries();
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const Entry& e = *it;
    if (e.Original != path || e.Copy.empty() || e.DryRun || !fs::Exists(e.Copy)) continue;
    // A file that is still there (a stripped one) keeps its permission bits.
    std::optional<mode_t> mode;
    if (auto cur = fs::Lstat(path); cur && cur->is_regular()) mode = cur->mode & 0777;
    (void)fs::RemoveAll(path);
    if (!copyTree(e.Copy, path)) return false;
    if (mode) {
      Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (fd.fd >= 0) (void)::fchmod(fd.fd, *mode);
    }
    Entry r;
    r.Type = "restore";
    r.Original = path;
    r.Copy = e.Copy;
    record(std::move(r));
    return true;
  }
  return false;
}

int64_t Protector::Purge(const std::string& path) {
  int64_t count = 0;
  for (const Entry& e : Entries()) {
    if (e.Original != path || e.Copy.empty() || e.DryRun || !fs::Exists(e.Copy)) continue;
    if (fs::RemoveAll(e.Copy)) ++count;
  }
  if (count > 0) {
    Entry r;
    r.Type = "purge";
    r.Original = path;
    r.Copies = count;
    r.Title = "user removed from quarantine";
    record(std::move(r));
  }
  return count;
}

}  // namespace rookhollow::protect
