// The protection store: history, quarantine places and copies, allow decisions, restore, purge.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>

#include "base/base64.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/quote.h"
#include "base/strings.h"
#include "findings/reasons.h"
#include "helpers/helpers.h"
#include "helpers/readlog.h"
#include "protect/protect.h"
#include "protect/tree.h"

namespace rookhollow::protect {

namespace fs = base::fs;
namespace filepath = base::filepath;
namespace timefmt = base::timefmt;
using base::json::Json;

namespace {

constexpr std::string_view kStampLayout = "20060102-150405";

// Cuts the free texts of an entry to kHistoryFieldMax bytes (never inside a UTF-8 sequence) and
// its evidence to kHistoryEvidenceMax lines, so that one entry never makes a line the reader
// passes over. Paths are kept whole: they name what to restore.
void cap_fields(Entry& e) {
  for (std::string* text : {&e.Title, &e.Threat, &e.Cmd, &e.Name, &e.Line, &e.Reason}) {
    if (text->size() > kHistoryFieldMax) {
      *text = std::string(base::strings::CutBytes(*text, kHistoryFieldMax));
    }
  }
  if (e.Evidence.size() > kHistoryEvidenceMax) e.Evidence.resize(kHistoryEvidenceMax);
  if (e.NotCopied.size() > kHistoryEvidenceMax) {
    const size_t more = e.NotCopied.size() - kHistoryEvidenceMax + 1;
    e.NotCopied.resize(kHistoryEvidenceMax - 1);
    e.NotCopied.push_back(fmt::format("and {} more", more));
  }
  for (std::string& line : e.NotCopied) {
    if (line.size() > kHistoryFieldMax) {
      line = std::string(base::strings::CutBytes(line, kHistoryFieldMax));
    }
  }
  for (std::string& line : e.Evidence) {
    if (line.size() > kHistoryFieldMax) {
      line = std::string(base::strings::CutBytes(line, kHistoryFieldMax));
    }
  }
}

// A decision whose time is out of range or ahead of the clock holds no longer than an old one.
bool expired(const decision& d, timefmt::Time now) {
  const auto at = timefmt::FromUnixSeconds(std::trunc(d.TS));
  const auto age = at ? timefmt::AgeOf(*at, now) : std::nullopt;
  return !age || *age > kDecisionTTL;
}

// A value of the wrong type leaves its field empty; the other fields still decode.
decision decision_from_json(const Json& v) {
  decision d;
  base::json::ObjectReader r(v);
  r.Get("decision", d.Decision);
  r.Get("sha256", d.SHA256);
  r.Get("ts", d.TS);
  r.Get("title", d.Title);
  r.Get("source", d.Source);
  return d;
}

// Decodes the decisions file into `out`; a missing or unparsable file adds nothing.
void load_decisions(const std::string& path, std::map<std::string, decision>& out) {
  auto text = fs::ReadFile(path, 64ll << 20);
  if (!text) return;
  auto doc = base::json::Parse(*text);
  if (!doc || !doc->is_object()) return;
  for (const auto& [key, value] : doc->items()) {
    // A name that is not UTF-8 reads as U+FFFD in the key; its bytes are kept beside.
    std::string raw;
    if (value.is_object()) base::json::ObjectReader(value).Get("path_raw", raw);
    auto bytes = raw.empty() ? std::nullopt : base::base64::Decode(raw);
    out[bytes ? *bytes : key] = decision_from_json(value);
  }
}

std::string encode_decisions(const std::map<std::string, decision>& m) {
  Json doc = Json::object();
  for (const auto& [path, d] : m) {  // std::map: keys written in byte order
    Json v = Json::object();
    v["decision"] = d.Decision;
    v["sha256"] = d.SHA256;
    v["ts"] = d.TS;
    v["title"] = d.Title;
    if (!d.Source.empty()) v["source"] = d.Source;
    if (base::strings::ValidUTF8(path)) {
      doc[path] = std::move(v);
      continue;
    }
    // Keyed by the name as shown ("\\xff"); the reader takes the bytes from "path_raw", so a
    // key that a valid name (a backslash and "xff") or another such name holds is made unique.
    v["path_raw"] = base::base64::Encode(path);
    std::string key = base::EscapeInvalidUTF8(path);
    while (doc.contains(key) || m.contains(key)) key += " (path_raw)";
    doc[key] = std::move(v);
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
  str("root", e.Root);
  num("mode", e.Mode);
  if (e.Partial) j["partial"] = true;
  num("uid", e.Uid);
  num("gid", e.Gid);
  num("dir_mode", e.DirMode);
  str("root_real", e.RootReal);
  num("removed_lines", e.RemovedLines);
  if (e.Undone) j["undone"] = true;
  num("mtime_ns", e.MTimeNS);
  str("run", e.Run);
  str("expired_copy", e.ExpiredCopy);
  if (!e.NotCopied.empty()) j["not_copied"] = e.NotCopied;
  // A name that is not UTF-8 reads as U+FFFD in the text fields; its bytes are kept beside.
  auto raw = [&j](const char* key, const std::string& v) {
    if (!v.empty() && !base::strings::ValidUTF8(v)) {
      j[std::string(key) + "_raw"] = base::base64::Encode(v);
    }
  };
  raw("original", e.Original);
  raw("copy", e.Copy);
  raw("root", e.Root);
  raw("root_real", e.RootReal);
  raw("expired_copy", e.ExpiredCopy);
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
  r.Get("root", e.Root);
  r.Get("mode", e.Mode);
  r.Get("partial", e.Partial);
  r.Get("uid", e.Uid);
  r.Get("gid", e.Gid);
  r.Get("dir_mode", e.DirMode);
  r.Get("root_real", e.RootReal);
  r.Get("removed_lines", e.RemovedLines);
  r.Get("undone", e.Undone);
  r.Get("mtime_ns", e.MTimeNS);
  r.Get("run", e.Run);
  r.Get("expired_copy", e.ExpiredCopy);
  r.Get("not_copied", e.NotCopied);
  for (auto [key, field] :
       {std::pair{"original_raw", &e.Original}, std::pair{"copy_raw", &e.Copy},
        std::pair{"root_raw", &e.Root}, std::pair{"root_real_raw", &e.RootReal},
        std::pair{"expired_copy_raw", &e.ExpiredCopy}}) {
    std::string raw;
    r.Get(key, raw);
    if (auto bytes = base::base64::Decode(raw); !raw.empty() && bytes) *field = std::move(*bytes);
  }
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
  pr->dec_path_ = filepath::Join({data_dir, "decisions.json"});
  pr->refresh_decisions();
  return pr;
}

ProtectorPtr DecisionsOf(const std::string& data_dir) {
  auto pr = std::make_shared<Protector>();
  pr->dec_path_ = filepath::Join({data_dir, "decisions.json"});
  // Read only, to tell the allows among older decisions; nothing is created.
  pr->QDir = filepath::Join({data_dir, "quarantine"});
  pr->Index = filepath::Join({pr->QDir, "index.jsonl"});
  pr->refresh_decisions();
  return pr;
}

// --- history ---

bool Protector::record(Entry e) {
  e.DryRun = DryRun;
  if (e.Run.empty() && !e.Copy.empty()) e.Run = current_run();
  return append(std::move(e));
}

std::vector<std::string>*& recorded_copies() {
  thread_local std::vector<std::string>* copies = nullptr;
  return copies;
}

bool Protector::append(Entry e) { return append_all({std::move(e)}); }

bool Protector::append_all(std::vector<Entry> entries) {
  std::string lines;
  for (Entry& e : entries) {
    e.TS = timefmt::Format(timefmt::Now(), kHistoryTime);
    cap_fields(e);
    lines += base::json::Marshal(ToJson(e));
    lines.push_back('\n');
  }
  std::lock_guard lock(mu_);
  // One write for all of them under the file's lock, so appenders never interleave inside a line
  // and the entries of one step land together; a failed write is cut back rather than left as a
  // fragment. Synced, since what it records is removed next. A compaction replaces the file
  // while holding its lock: the lock of a file no longer at Index is let go and taken again.
  auto fd = fs::OpenStored(Index, O_RDWR | O_APPEND, 0600);
  for (int attempt = 0;; ++attempt) {
    if (!fd || !fs::LockExclusive(fd->get(), Index)) return false;
    struct stat held {
    }, now{};
    if (::fstat(fd->get(), &held) == 0 && ::stat(Index.c_str(), &now) == 0 &&
        held.st_dev == now.st_dev && held.st_ino == now.st_ino) {
      break;
    }
    if (attempt == 16) return false;
    fd = fs::OpenStored(Index, O_RDWR | O_APPEND, 0600);
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !fs::AppendWhole(fd->get(), Index, lines)) return false;
  // Lines that cannot be made durable are taken back: the caller undoes what they record.
  if (!fs::Sync(fd->get(), Index)) {
    (void)!::ftruncate(fd->get(), st.st_size);
    return false;
  }
  // Recorded now: the places these entries name are no longer in flight.
  for (const Entry& e : entries) {
    if (!e.Copy.empty() && !e.DryRun) {
      ::unlink((filepath::Dir(filepath::Clean(e.Copy)) + std::string(kPendingMark)).c_str());
      if (recorded_copies() != nullptr && e.Type != "purge") recorded_copies()->push_back(e.Copy);
    }
  }
  if (OnRecord) {
    for (const Entry& e : entries) OnRecord(e);
  }
  return true;
}

void Protector::say(std::string_view done, std::string_view would) {
  if (UI == nullptr) return;
  UI->Info(DryRun ? would : done);
}

std::vector<Entry> ReadHistory(const std::string& index, std::vector<SkippedLine>* skipped) {
  std::vector<Entry> out;
  auto reader = fs::LineReader::Open(index, kHistoryLineMax + 1);
  if (!reader) return out;
  std::string line;
  int64_t number = 0;
  int64_t start = 0;
  while (reader->Next(line)) {
    ++number;
    const int64_t length = reader->offset() - start;
    start = reader->offset();
    if (line.size() > kHistoryLineMax) {
      // Its length from the offsets: the reader keeps only the first bytes of it.
      if (skipped) skipped->push_back({number, length > 0 ? length - 1 : length});
      continue;
    }
    auto doc = base::json::Parse(line);
    if (!doc) continue;
    auto e = EntryFromJson(*doc);
    if (!e) continue;
    out.push_back(std::move(*e));
  }
  return out;
}

std::vector<Entry> Protector::Entries() const {
  std::vector<SkippedLine> skipped;
  auto out = ReadHistory(Index, &skipped);
  if (!skipped.empty() && UI != nullptr && !skip_reported_.exchange(true)) {
    for (const SkippedLine& s : skipped) {
      UI->Err(
          fmt::format("Line {} of {} holds {} bytes, more than the {} a history line may "
                      "hold; it was passed over and the entries after it were read",
                      s.Line, Index, s.Bytes, kHistoryLineMax));
    }
  }
  return out;
}

// --- quarantine places ---

std::pair<timefmt::Time, int64_t> Protector::number() {
  int64_t n;
  {
    std::lock_guard lock(mu_);
    n = seq_++;
  }
  const auto now = timefmt::Now();
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return {now, n + ms % 100000 + 1};
}

std::string Protector::slot(std::string_view base) {
  const auto [now, number] = this->number();
  // Real copies use bare numbers only, so a dry run never names a place a copy takes.
  const std::string folder = (DryRun ? "dry-run-" : "") + std::to_string(number);
  return filepath::Join({QDir, timefmt::Format(now, kStampLayout), folder, base});
}

base::Result<std::string> Protector::claim(std::string_view base) {
  if (DryRun) return base::Fail("a dry run takes no quarantine place");
  auto [now, number] = this->number();
  const std::string stamp_dir = filepath::Join({QDir, timefmt::Format(now, kStampLayout)});
  if (auto s = fs::MkdirAll(stamp_dir, 0700); !s) return std::unexpected(s.error());
  // Another process copying in the same second may hold this number: take the next free one,
  // never a folder someone else is filling.
  for (int tries = 0; tries < 100000; ++tries, ++number) {
    const std::string dir = filepath::Join({stamp_dir, std::to_string(number)});
    if (::mkdir(dir.c_str(), 0700) == 0) {
      // The new folders survive a crash before the copy is recorded.
      (void)fs::SyncDir(stamp_dir);
      (void)fs::SyncDir(QDir);
      return filepath::Join({dir, base});
    }
    if (errno != EEXIST) return fs::PathError("mkdir", dir, errno);
  }
  return base::Fail("mkdir " + stamp_dir + ": no free quarantine place");
}

helpers::FolderOptions Protector::where() const { return {.step = &OnStep}; }

void Protector::step(std::string_view name) const {
  if (OnStep) OnStep(name);
}

std::pair<std::string, base::Status> Protector::stash(const std::string& path) {
  std::string name;
  auto dir = helpers::OpenParent(path, Roots, name, where());
  if (!dir) return {slot(filepath::Base(path)), std::unexpected(dir.error())};
  Stash s = stash_at(*dir, name, DryRun);
  return {s.copy, s.status};
}

Protector::Stash Protector::stash_at(const helpers::Folder& dir, const std::string& name,
                                     bool dry_run) {
  if (dry_run) {
    Stash out;
    struct stat st {};
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      out.mode = st.st_mode & 07777;
    }
    out.copy = slot(name);
    return out;
  }
  return stash_from(dir.fd(), name, name, dir.Join(name), nullptr);
}

base::Status Protector::fits(int64_t bytes, const std::string& shown) const {
  if (QuarantineMax > 0 && bytes > QuarantineMax) {
    return base::Failf("{} takes {} bytes, more than the quarantine may hold ({} bytes)", shown,
                       bytes, QuarantineMax);
  }
  struct statvfs vfs {};
  if (::statvfs(QDir.c_str(), &vfs) == 0) {
    const auto avail = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
    // Room is kept for the history and the other state files.
    constexpr int64_t kReserve = 1ll << 20;
    if (bytes + kReserve > avail) {
      return base::Failf(
          "{} takes {} bytes, more than the quarantine in {} may use: {} bytes free there, and "
          "{} of them are kept free for the history and the other state files",
          shown, bytes, QDir, avail, kReserve);
    }
    // A copy takes a few inodes (its folders, the file, its mark); a file system that counts
    // none (f_files 0) sets no limit.
    constexpr int64_t kInodes = 8;
    if (vfs.f_files > 0 && static_cast<int64_t>(vfs.f_favail) < kInodes) {
      return base::Failf(
          "no room for the copy of {}: the file system of {} has {} free inodes (file "
          "entries), fewer than the {} a copy and its record need",
          shown, QDir, static_cast<int64_t>(vfs.f_favail), kInodes);
    }
  }
  return {};
}

bool Protector::place(const std::string& base, int64_t bytes, const std::string& shown,
                      Stash& out) {
  if (auto s = fits(bytes, shown); !s) {
    out.copy = slot(base);
    out.status = s;
    out.refused = true;
    return false;
  }
  auto claimed = claim(base);
  if (!claimed) {
    out.copy = slot(base);
    out.status = std::unexpected(claimed.error());
    return false;
  }
  out.copy = *claimed;
  // Marked in flight until recorded, the mark locked for as long as this copy is being made. A
  // mark that is already there (left by an earlier place of that number) is never taken over,
  // and one that expiry removed while this waited for its lock leaves the place unused.
  const std::string place = filepath::Dir(out.copy);
  const std::string mark = place + std::string(kPendingMark);
  out.pending = std::make_shared<fs::Fd>(
      ::open(mark.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  struct stat st {};
  int rc = -1;
  if (out.pending->is_open()) rc = fs::LockExclusive(out.pending->get(), mark) ? 0 : -1;
  if (rc == 0 && (::fstat(out.pending->get(), &st) != 0 || st.st_nlink == 0)) {
    rc = -1;
    errno = ENOENT;
  }
  if (rc != 0) {
    out.status = fs::PathError("open", mark, errno);
    out.pending.reset();
    ::rmdir(place.c_str());
    return false;
  }
  out.claimed = true;
  placed_.fetch_add(1);
  return true;
}

std::optional<fs::Fd> hold_stopped_mark(const std::string& path) {
  fs::Fd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.is_open() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return fd;
}

std::vector<StoppedMark> stopped_marks(const std::vector<std::string>& stamps) {
  std::vector<StoppedMark> out;
  for (const auto& stamp : stamps) {
    auto places = fs::ReadDir(stamp);
    if (!places) continue;
    for (const auto& p : *places) {
      if (p.kind != fs::Kind::kRegular || !p.name.ends_with(kPendingMark)) continue;
      const std::string mark = filepath::Join({stamp, p.name});
      auto held = hold_stopped_mark(mark);
      if (!held) continue;  // its copier is at work
      out.push_back({stamp, mark.substr(0, mark.size() - kPendingMark.size()), std::move(*held)});
    }
  }
  return out;
}

std::set<std::string> recorded_places(const std::vector<Entry>& entries) {
  std::set<std::string> out;
  for (const Entry& e : entries) {
    if (!e.Copy.empty()) out.insert(filepath::Dir(filepath::Clean(e.Copy)));
  }
  return out;
}

namespace {

constexpr std::string_view kQuarantineIntent = "quarantine";
// Longest intent read back from a mark (an entry holds no more than a few capped fields).
constexpr size_t kIntentMax = 1 << 20;

}  // namespace

base::Status Protector::note_intent(const Stash& s, const std::string& capture, const Entry& e) {
  const std::string mark = filepath::Dir(s.copy) + std::string(kPendingMark);
  if (!s.pending || !s.pending->is_open()) return base::Fail(mark + ": not held");
  Entry capped = e;
  cap_fields(capped);
  Json j = Json::object();
  j["intent"] = std::string(kQuarantineIntent);
  j["capture"] = capture;
  j["entry"] = ToJson(capped);
  if (auto st = fs::WriteAll(s.pending->get(), mark, base::json::Marshal(j) + "\n"); !st) return st;
  if (auto st = fs::Sync(s.pending->get(), mark); !st) return st;
  // The folder that holds the mark, so the mark itself survives a crash.
  return fs::SyncDir(filepath::Dir(filepath::Dir(s.copy)));
}

std::optional<Intent> read_intent(int fd) {
  std::string text(kIntentMax + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0 || got > kIntentMax) return std::nullopt;
  text.resize(got);
  auto doc = base::json::Parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  std::string kind, capture;
  base::json::ObjectReader r(*doc);
  r.Get("intent", kind);
  r.Get("capture", capture);
  const Json* entry = r.Find("entry");
  if (!r.status() || kind != kQuarantineIntent || entry == nullptr ||
      tree::private_kind(capture) != tree::PrivateKind::kCapture) {
    return std::nullopt;
  }
  auto e = EntryFromJson(*entry);
  if (!e || e->Original.empty()) return std::nullopt;
  return Intent{std::move(capture), std::move(*e)};
}

std::vector<Stopped> Protector::SettleStopped() {
  std::vector<Stopped> out;
  if (DryRun || QDir.empty()) return out;
  auto listing = fs::ReadDir(QDir);
  if (!listing) return out;
  // Stamp folders only (one being expired carries a mark in its name and holds no intent).
  std::vector<std::string> stamps;
  for (const auto& e : *listing) {
    if (e.kind == fs::Kind::kDirectory && e.name.size() == kStampLayout.size() &&
        e.name.find('.') == std::string::npos) {
      stamps.push_back(filepath::Join({QDir, e.name}));
    }
  }
  // The places the history names (a copier stopped after it recorded its copy, before it took
  // its mark away): read once, when a stopped mark with an intent is met.
  std::optional<std::set<std::string>> named;
  for (const StoppedMark& m : stopped_marks(stamps)) {
    auto intent = read_intent(m.held.get());
    if (!intent) continue;  // another copy's place: expiry removes it
    if (!named) named = recorded_places(Entries());
    Stopped done{.original = intent->entry.Original};
    if (!named->contains(m.place)) {
      done = settle(*intent);
      if (!done.left.empty()) {
        out.push_back(std::move(done));
        continue;  // the mark stays, for a later run
      }
      (void)fs::RemoveAll(m.place);
    }
    ::unlink((m.place + std::string(kPendingMark)).c_str());
    (void)fs::SyncDir(m.stamp);
    if (done.back || !done.copy.empty()) out.push_back(std::move(done));
  }
  return out;
}

Stopped Protector::settle(const Intent& in) {
  Stopped out{.original = in.entry.Original};
  std::string name;
  auto dir = open_original(in.entry, false, name);
  if (!dir) {
    // The folder is gone, and what was taken into it with it.
    if (struct stat st{};
        ::lstat(filepath::Dir(in.entry.Original).c_str(), &st) != 0 && errno == ENOENT) {
      return out;
    }
    out.left = dir.error().message;
    return out;
  }
  // Settled already (a walk of the folder put it back), or stopped before anything was taken.
  bool took = false;
  {
    fs::Fd capture(
        ::openat(dir->fd(), in.capture.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (capture.get() < 0 && errno == ENOENT) return out;
    if (capture.get() >= 0) {
      auto taken = fs::ReadDirAt(capture.get(), dir->Join(in.capture), true);
      took = taken && !taken->empty();
    }
  }
  // When something took the name since, what was taken is kept as the copy the stopped
  // quarantine was to record, so a restore of the path finds it.
  auto kept = [&](int pfd, const std::string& entry, const std::string& shown, const std::string&) {
    tree::Identities ids;
    Stash copy = stash_from(pfd, entry, entry, shown, &ids);
    if (!copy.status) return false;
    Entry e = in.entry;
    name_copy(e, copy);
    if (!record(std::move(e))) {
      drop(copy);
      return false;
    }
    out.copy = copy.copy;
    auto all = tree::remove_copied(pfd, entry, shown, ids);
    return all && *all;
  };
  const helpers::Leftover left = resolve_here(dir->fd(), dir->path(), in.capture, kept);
  if (!left.ours) {
    out.left = dir->Join(in.capture) + " is not as this program leaves it";
  } else if (!left.kept.empty()) {
    out.left = left.kept;
  } else if (out.copy.empty()) {
    out.back = took;
  }
  return out;
}

void Protector::drop(const Stash& s) {
  if (!s.claimed) return;
  const std::string place = filepath::Dir(s.copy);
  (void)fs::RemoveAll(place);
  ::unlink((place + std::string(kPendingMark)).c_str());
  (void)fs::SyncDir(filepath::Dir(place));
}

bool Protector::place_for(int dirfd, const std::string& entry, const std::string& base,
                          const std::string& shown, Stash& out) {
  auto need = tree::space_for(dirfd, entry, shown);
  if (!need) {
    out.copy = slot(base);
    out.status = std::unexpected(need.error());
    return false;
  }
  return place(base, *need, shown, out);
}

Protector::Stash Protector::stash_from(int dirfd, const std::string& entry, const std::string& base,
                                       const std::string& shown, tree::Identities* ids) {
  Stash out;
  if (place_for(dirfd, entry, base, shown, out)) fill(out, dirfd, entry, shown, ids);
  return out;
}

void Protector::fill(Stash& out, int dirfd, const std::string& entry, const std::string& shown,
                     tree::Identities* ids) {
  struct stat st {};
  if (::fstatat(dirfd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    out.uid = st.st_uid;
    out.gid = st.st_gid;
    if (S_ISREG(st.st_mode)) {
      out.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
  }
  tree::Modes modes;
  tree::Owners owners;
  out.status = tree::copy_out(dirfd, entry, shown, out.copy, modes, ids,
                              ::geteuid() == 0 ? &owners : nullptr, &out.not_copied);
  if (out.status && modes.size() > 1) out.status = tree::write_modes(out.copy, modes);
  if (out.status && !owners.empty()) out.status = tree::write_owners(out.copy, owners);
  if (out.status) out.status = fs::SyncDir(filepath::Dir(out.copy));
  if (auto it = modes.find(""); it != modes.end()) out.mode = it->second;
  if (!out.status) drop(out);
}

Protector::Stash Protector::stash_bytes(const std::string& base, std::string_view data,
                                        int64_t mode, const std::string& shown) {
  Stash out;
  out.mode = mode;
  if (DryRun) {
    out.copy = slot(base);
    return out;
  }
  if (!place(base, static_cast<int64_t>(data.size()), shown, out)) return out;
  fs::Fd fd(::open(out.copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    out.status = fs::PathError("open", out.copy, errno);
  } else {
    out.status = fs::WriteAll(fd.get(), out.copy, data);
    if (out.status) out.status = fs::Sync(fd.get(), out.copy);
    if (::close(fd.release()) != 0 && out.status)
      out.status = fs::PathError("close", out.copy, errno);
    if (out.status) out.status = fs::SyncDir(filepath::Dir(out.copy));
  }
  if (!out.status) drop(out);
  return out;
}

// --- copies ---

base::Status copyFile(const std::string& src, const std::string& dst) {
  if (auto s = fs::MkdirAll(filepath::Dir(dst), 0700); !s) return s;
  // A link given as the source is copied as the file it names; regular files only (a FIFO or
  // device must neither hang nor fill the quarantine), into a new file.
  auto real = fs::RealPath(src);
  if (!real) return std::unexpected(real.error());
  return fs::CopyFile(*real, dst, 0600);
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
      if (::symlink(target->c_str(), to.c_str()) != 0) s = fs::PathError("symlink", to, errno);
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

base::Status Protector::Remember(const std::string& path, std::string_view title,
                                 std::string_view word, std::string_view source) {
  return remember_digest(path, title, word, source, helpers::SHA256Whole(path));
}

namespace {

// The digest of what a finding's rule read: the one it carries, or, for a file too large to be
// hashed as it was read, the file's digest taken now while it is still the file read. None when
// the file is no longer what was read.
std::optional<std::string> scanned_digest(const findings::Finding& f) {
  const findings::ReadIdentity& read = f.Meta.Read;
  if (read.Changed) return std::nullopt;
  std::string now = helpers::SHA256Whole(f.Path);
  if (read.empty()) return now;  // nothing read was recorded
  if (!read.SHA256.empty()) {
    if (now != read.SHA256) return std::nullopt;
    return now;
  }
  struct stat st {};
  if (::lstat(f.Path.c_str(), &st) != 0 || !helpers::SameFile(read, helpers::IdentityOf(st))) {
    return std::nullopt;
  }
  return now;
}

}  // namespace

base::Result<bool> Protector::AllowScanned(const findings::Finding& f, std::string_view title,
                                           std::string_view source) {
  if (f.Path.empty()) return false;
  auto digest = scanned_digest(f);
  if (!digest) return false;
  if (auto s = remember_digest(f.Path, title, kAllowWord, source, *digest); !s) {
    return std::unexpected(s.error());
  }
  return true;
}

base::Result<bool> Protector::AllowContent(const std::string& path, std::string_view title,
                                           std::string_view source, const std::string& digest) {
  if (path.empty() || helpers::SHA256Whole(path) != digest) return false;
  if (auto s = remember_digest(path, title, kAllowWord, source, digest); !s) {
    return std::unexpected(s.error());
  }
  return true;
}

base::Status Protector::remember_digest(const std::string& path, std::string_view title,
                                        std::string_view word, std::string_view source,
                                        std::string digest) {
  if (path.empty()) return {};
  decision d;
  d.Decision = std::string(word);
  d.SHA256 = std::move(digest);
  d.TS = static_cast<double>(timefmt::Unix(timefmt::Now()));
  d.Title = std::string(title);
  d.Source = std::string(source);
  {
    std::lock_guard lock(mu_);
    decisions_[path] = d;
  }
  if (DryRun || dec_path_.empty()) return {};
  return persist(path, d);
}

// Writes one decision into the decisions file without losing what other processes wrote since
// this protector read it: under an exclusive lock the file is read again, the decision merged
// in and the whole file replaced atomically.
base::Status Protector::persist(const std::string& path, const decision& d) {
  auto lock = fs::HoldLock(dec_path_ + ".lock");
  if (!lock) return std::unexpected(lock.error());
  std::map<std::string, decision> merged;
  load_decisions(dec_path_, merged);
  const auto now = timefmt::Now();
  std::erase_if(merged, [now](const auto& kv) { return expired(kv.second, now); });
  merged[path] = d;
  if (auto s = fs::WriteAtomic(dec_path_, encode_decisions(merged), 0600); !s) return s;
  std::lock_guard guard(mu_);
  for (const auto& [p, other] : merged) {
    auto it = decisions_.find(p);
    if (it == decisions_.end() || it->second.TS < other.TS) decisions_[p] = other;
  }
  return {};
}  // the lock is released when its descriptor closes

void Protector::refresh_decisions() {
  if (dec_path_.empty()) return;
  std::optional<std::array<int64_t, 4>> stamp;
  if (auto st = fs::Stat(dec_path_); st) {
    stamp = std::array<int64_t, 4>{static_cast<int64_t>(st->dev), static_cast<int64_t>(st->ino),
                                   st->size, st->mtime.time_since_epoch().count()};
  }
  if (stamp == dec_stamp_) return;
  dec_stamp_ = stamp;
  std::map<std::string, decision> read;
  load_decisions(dec_path_, read);
  const auto now = timefmt::Now();
  for (auto& [p, d] : read) {
    if (expired(d, now)) continue;
    auto it = decisions_.find(p);
    if (it == decisions_.end() || it->second.TS <= d.TS) decisions_[p] = std::move(d);
  }
}

bool Protector::legacy_allow(const std::string& path, const decision& d) {
  if (!d.Source.empty() || d.Title == "allowed by user") return true;
  if (auto it = legacy_.find(path); it != legacy_.end() && it->second.first == d.TS) {
    return it->second.second;
  }
  // The guard's "Restore & allow" recorded its restore of the path in the moment before it
  // decided; the question's answer restored nothing, and one given on a scan run after a
  // restore (as its message advises) came seconds or minutes later.
  constexpr double kRestoreThenAllow = 5;
  bool allow = false;
  if (!Index.empty()) {
    for (const Entry& e : ReadHistory(Index)) {
      if (e.Type != "restore" || e.Original != path || e.DryRun) continue;
      auto at = timefmt::Parse(kHistoryTime, e.TS);
      if (!at) continue;
      const double t = static_cast<double>(timefmt::Unix(*at));
      if (t <= d.TS + 2 && t >= d.TS - kRestoreThenAllow) {
        allow = true;
        break;
      }
    }
  }
  legacy_[path] = {d.TS, allow};
  return allow;
}

bool Protector::KeptByUser(const findings::Finding& f) {
  decision d;
  {
    std::lock_guard lock(mu_);
    refresh_decisions();  // a decision taken by another process since holds at once
    auto it = decisions_.find(f.Path);
    if (it == decisions_.end()) return false;
    d = it->second;
    if (d.Decision != kAllowWord || !legacy_allow(f.Path, d)) return false;
  }
  if (expired(d, timefmt::Now()) || d.SHA256.empty()) return false;
  return helpers::SHA256Whole(f.Path) == d.SHA256;
}

std::map<std::string, decision> Protector::Allowed() {
  std::map<std::string, decision> out;
  std::lock_guard lock(mu_);
  refresh_decisions();
  const auto now = timefmt::Now();
  for (const auto& [path, d] : decisions_) {
    if (d.Decision == kAllowWord && !expired(d, now) && legacy_allow(path, d)) out[path] = d;
  }
  return out;
}

base::Result<bool> Protector::Forget(const std::string& path) {
  const auto allowed = Allowed();
  auto it = allowed.find(path);
  if (it == allowed.end()) return false;
  decision d = it->second;
  d.Decision = std::string(kRevokedWord);
  d.SHA256.clear();
  // At least as new as the allow, so every reader's merge takes it.
  d.TS = static_cast<double>(timefmt::Unix(timefmt::Now()));
  d.Source = "history --disallow";
  {
    std::lock_guard lock(mu_);
    decisions_[path] = d;
  }
  if (DryRun || dec_path_.empty()) return true;
  if (auto s = persist(path, d); !s) return std::unexpected(s.error());
  return true;
}

std::vector<std::string> Protector::MarkAllowed(const findings::Findings& list) {
  std::map<std::string, bool> kept;
  std::vector<std::string> marked;
  for (const auto& f : list) {
    if (!f || f->Path.empty()) continue;
    auto [it, fresh] = kept.try_emplace(f->Path, false);
    if (fresh) {
      it->second = KeptByUser(*f);
      if (it->second) marked.push_back(f->Path);
    }
    if (!it->second) continue;
    f->Severity = findings::Severity::kInfo;
    f->Action = std::string(kKeptAction);
  }
  return marked;
}

std::map<std::string, decision> Protector::Decisions() {
  std::lock_guard lock(mu_);
  return decisions_;
}

// --- restore and purge ---

Restored Protector::Restore(const std::string& path, bool only_as_left) {
  // A quarantine of the path that stopped before it recorded its copy is undone by settling it.
  // What the settling keeps in the quarantine (a capture whose name was taken since) is named.
  std::vector<std::pair<std::string, std::string>> settled;
  bool back = false;
  for (const Stopped& s : SettleStopped()) {
    if (!s.copy.empty()) settled.emplace_back(s.original, s.copy);
    back = back || (s.original == path && s.back);
  }
  auto naming = [&settled](Restored r) {
    r.settled_asides.insert(r.settled_asides.begin(), settled.begin(), settled.end());
    return r;
  };
  if (back) return naming(Restored{.settled = true});
  const auto entries = Entries();
  // The copies of actions recorded as undone: the file was left as it was, so there is
  // nothing of theirs to give back.
  std::set<std::string> undone;
  for (const auto& e : entries) {
    if (e.Undone && !e.Copy.empty()) undone.insert(e.Copy);
  }
  auto usable = [&undone](const Entry& e) {
    // A "restore" entry names a copy that an older entry names too; skipping it makes the
    // newest copy taken (such as what a restore moved aside) the one that comes back.
    return !e.Copy.empty() && !e.DryRun && e.Type != "restore" && !undone.contains(e.Copy) &&
           fs::Exists(e.Copy);
  };
  // A copy named by its own path goes back to where it was taken from.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->Copy == path && usable(*it)) return naming(restore_from(*it, only_as_left));
  }
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const Entry& e = *it;
    if (e.Original != path || !usable(e)) continue;
    // What a restore moved aside counts only once that restore was recorded as done after it:
    // a restore that stopped between the two never makes the user's own file the one that
    // comes back next.
    if (e.Title == kAsideTitle && std::none_of(entries.rbegin(), it, [&](const Entry& later) {
          return later.Type == "restore" &&
                 (later.Original == path || helpers::IsUnderClean(path, {later.Original}));
        })) {
      continue;
    }
    // A run that acted on the path more than once (a strip, then a quarantine of what it left)
    // gives back what stood there before the run: the copy it took first.
    if (!e.Run.empty()) {
      auto first = std::find_if(entries.begin(), entries.end(), [&](const Entry& o) {
        return o.Run == e.Run && o.Original == path && o.Title != kAsideTitle && usable(o);
      });
      if (first != entries.end()) return naming(restore_from(*first, only_as_left));
    }
    return naming(restore_from(e, only_as_left));
  }
  // No copy is left: say so when the copies were removed (by the user, or by expiry).
  Restored none{.status = base::Fail("no usable copy of " + path, base::ErrorKind::kNotFound)};
  none.removed = std::any_of(entries.begin(), entries.end(), [&](const Entry& e) {
    return e.Type == "purge" && e.Original == path && !e.DryRun;
  });
  return naming(std::move(none));
}

base::Result<helpers::Folder> Protector::open_original(const Entry& e, bool create,
                                                       std::string& name) {
  // The original's chain is opened as recorded: any link in it is refused, even one that
  // resolves inside the root, since the copy must come back where it was taken from.
  helpers::FolderOptions opts = where();
  opts.follow_inside = false;
  opts.create = create;
  // Folders made anew get the recorded mode of the one that held the file, or 0755.
  opts.mode = 0755;
  opts.last_mode = e.DirMode > 0 ? static_cast<mode_t>(e.DirMode & 0777) : 0755;
  // An entry from before roots were recorded starts at the roots that hold it, else at "/".
  std::vector<std::string> names = {e.Root};
  if (e.Root.empty()) {
    names = Roots;
    if (!helpers::LiesBelow(filepath::Dir(e.Original), names, false)) names.clear();
  }
  helpers::Roots roots;
  for (const auto& n : names) {
    auto h = helpers::Root::Hold(n);
    if (!h) {
      if (!e.Root.empty()) return std::unexpected(h.error());
      continue;
    }
    // The recorded root must still lead where it led when the copy was taken (a root named by
    // a link: to the same folder; else to itself, with no link above it now).
    if (!e.Root.empty()) {
      const std::string want =
          e.RootReal.empty() ? filepath::Clean(filepath::Abs(e.Root)) : e.RootReal;
      if ((*h)->real() != want) {
        return base::Fail(e.Root + " now leads to " + (*h)->real() + ", not to " + want +
                          " where " + e.Original + " was taken from; nothing was restored");
      }
    }
    roots.push_back(std::move(*h));
  }
  if (!names.empty() && roots.empty()) {
    return base::Fail(e.Original + " lies outside the scanned folders");
  }
  step("open");
  return helpers::OpenParent(e.Original, roots, name, opts);
}

Restored Protector::restore_from(const Entry& e, bool only_as_left) {
  Restored r{.copy = e.Copy};
  auto fail = [&r](std::string why) {
    r.status = base::Fail(std::move(why));
    return r;
  };
  if (DryRun) return fail("a dry run changes nothing");
  std::string name;
  auto dir = open_original(e, true, name);
  if (!dir) return fail(dir.error().message);
  // What a stopped response left beside the name is settled first, as the next walk would.
  if (auto listed = fs::ReadDirAt(dir->fd(), dir->path())) {
    for (const auto& entry : *listed) {
      if (tree::private_kind(entry.name) != tree::PrivateKind::kNone) {
        (void)resolve_noting(dir->fd(), dir->path(), entry.name, &r.settled_asides);
      }
    }
  }
  // Captured under its own name, so an interrupted restore leaves it where a later run finds it.
  const char* taken = name.c_str();

  // What stands there and holds anything the copy does not is captured (taken out of the way
  // by one rename) and copied into the quarantine first. It is recorded only together with
  // the restore, once the copy is back; until then, and when anything fails, it returns.
  step("compare");
  std::optional<tree::Private> priv;
  tree::Identities ids;
  Stash aside;
  if (!tree::covered(e.Copy, dir->fd(), name) && !stripped_form(e, dir->fd(), name)) {
    if (only_as_left) {
      r.changed = true;
      return fail(e.Original + " no longer holds what the response left there");
    }
    step("stash");
    auto made = tree::Private::Make(dir->fd(), dir->path());
    if (!made) return fail(made.error().message);
    priv.emplace(std::move(*made));
    auto took = priv->Take(name, taken);
    if (!took) return fail(took.error().message);
    if (*took) {
      aside = stash_from(priv->fd(), taken, name, e.Original, &ids);
      if (!aside.status) {
        std::string why = "what is at " + e.Original +
                          " could not be copied aside: " + aside.status.error().message;
        if (auto s = priv->Give(taken, name); !s) why += "; it is kept at " + priv->shown(taken);
        return fail(why);
      }
    }
  }
  const bool moved = priv && priv->Stat(taken).has_value();
  // What the put-back found in its way, taken aside.
  tree::DisplacedList displaced;
  // Undoes the put-back: what it left at the name goes only when the copy holds all of it, and
  // whatever was taken aside returns (never over anything that took its name meanwhile).
  auto undo = [&](std::string why) {
    if (moved) {
      if (auto gone = tree::remove_covered(e.Copy, dir->fd(), name, e.Original); !gone || !*gone) {
        why += "; what is now at " + e.Original + " is left there";
      }
      if (auto s = priv->Give(taken, name); !s) {
        why += "; what stood at " + e.Original + " is kept at " + priv->shown(taken);
      }
    }
    for (auto it = displaced.rbegin(); it != displaced.rend(); ++it) {
      tree::Displaced& d = **it;
      if (auto s = d.priv->Give(d.name.c_str(), d.name); !s) {
        why += "; what stood at " + d.shown + " is kept at " + d.priv->shown(d.name);
      }
    }
    return fail(why);
  };

  step("write");
  if (auto s = dir->Check(); !s) return undo(s.error().message);
  const tree::Modes modes = tree::read_modes(e.Copy);
  const tree::Owners owners = ::geteuid() == 0 ? tree::read_owners(e.Copy) : tree::Owners{};
  std::optional<struct timespec> mtime;
  if (e.MTimeNS > 0) {
    mtime = timespec{static_cast<time_t>(e.MTimeNS / 1000000000),
                     static_cast<long>(e.MTimeNS % 1000000000)};
  }
  if (auto s = tree::put_back(e.Copy, dir->fd(), name, e.Original, e.Mode & 0777, modes, owners,
                              displaced, mtime, &OnStep);
      !s) {
    return undo(s.error().message);
  }
  if (::geteuid() == 0 && (e.Uid != 0 || e.Gid != 0)) {
    (void)!::fchownat(dir->fd(), name.c_str(), static_cast<uid_t>(e.Uid), static_cast<gid_t>(e.Gid),
                      AT_SYMLINK_NOFOLLOW);
  }
  if (e.Mode & 07000) r.dropped = static_cast<int64_t>(e.Mode & 07777);
  r.not_made = e.NotCopied;

  // What arrived in the put-back's way while it ran: nothing is lost when the copy holds all of
  // it (or it is the copy's stripped form); anything else is copied into the quarantine and
  // recorded as moved aside, like what stood at the path before.
  struct Aside {
    tree::Displaced* d;
    Stash copy;
    tree::Identities ids;
  };
  std::vector<Aside> arrived;
  for (auto& dp : displaced) {
    tree::Displaced& d = *dp;
    const std::string rel =
        d.shown.size() > e.Original.size() ? d.shown.substr(e.Original.size()) : std::string();
    if (tree::covered(e.Copy + rel, d.priv->fd(), d.name) ||
        (rel.empty() && stripped_form(e, d.priv->fd(), d.name))) {
      (void)fs::RemoveAllAt(d.priv->fd(), d.name, d.shown);
      continue;
    }
    Aside a{&d, {}, {}};
    a.copy = stash_from(d.priv->fd(), d.name, d.name, d.shown, &a.ids);
    if (!a.copy.status) {
      for (auto& done : arrived) drop(done.copy);
      return undo(
          "what arrived at " + d.shown +
          " while it was restored could not be copied aside: " + a.copy.status.error().message);
    }
    arrived.push_back(std::move(a));
  }

  std::vector<Entry> done;
  auto record_aside = [&](const std::string& original, const Stash& copy) {
    Entry a = aside_entry(original, copy,
                          "It stood at the path and differed from the quarantined copy " + e.Copy +
                              ", which a restore put back.");
    a.Root = dir->root();
    a.RootReal = dir->real_root();
    done.push_back(std::move(a));
  };
  if (moved) record_aside(e.Original, aside);
  for (const auto& a : arrived) record_aside(a.d->shown, a.copy);
  Entry back;
  back.Type = "restore";
  back.Original = e.Original;
  back.Copy = e.Copy;
  back.DryRun = DryRun;
  done.push_back(std::move(back));
  step("record");
  if (!append_all(std::move(done))) {
    drop(aside);
    for (auto& a : arrived) drop(a.copy);
    return undo("the restore could not be recorded in " + Index);
  }
  auto note_kept = [&r](const std::string& where) {
    r.kept += (r.kept.empty() ? "" : ", ") + where;
  };
  if (moved) {
    r.aside = aside.copy;
    r.asides.emplace_back(e.Original, aside.copy);
    // The captured entry is in the quarantine now; only what is still what was copied goes.
    auto all = tree::remove_copied(priv->fd(), taken, e.Original, ids);
    if (!all || !*all) note_kept(priv->shown(taken));
  }
  for (auto& a : arrived) {
    if (r.aside.empty()) r.aside = a.copy.copy;
    r.asides.emplace_back(a.d->shown, a.copy.copy);
    auto all = tree::remove_copied(a.d->priv->fd(), a.d->name, a.d->shown, a.ids);
    if (!all || !*all) note_kept(a.d->priv->shown(a.d->name));
  }
  return r;
}

Entry Protector::aside_entry(const std::string& original, const Stash& copy,
                             std::string reason) const {
  Entry a;
  a.Type = "quarantine";
  a.Original = original;
  name_copy(a, copy);
  a.Title = std::string(kAsideTitle);
  a.Reason = std::move(reason);
  return a;
}

void Protector::name_copy(Entry& e, const Stash& copy) {
  e.Copy = copy.copy;
  e.Mode = copy.mode;
  e.Uid = copy.uid;
  e.Gid = copy.gid;
  e.MTimeNS = copy.mtime_ns;
  e.NotCopied = copy.not_copied;
}

bool Protector::keep_aside(int dirfd, const std::string& name, const std::string& shown,
                           const std::string& original, std::string* kept) {
  tree::Identities ids;
  Stash copy = stash_from(dirfd, name, name, shown, &ids);
  if (!copy.status) return false;
  if (!append_all({aside_entry(
          original, copy,
          "A stopped response left it beside the path, which something else took since.")})) {
    drop(copy);
    return false;
  }
  if (kept != nullptr) *kept = copy.copy;
  auto all = tree::remove_copied(dirfd, name, shown, ids);
  return all && *all;
}

// A stripped file that still holds exactly what the strip kept (or the line removal left) loses
// nothing when the copy comes back.
bool Protector::stripped_form(const Entry& e, int dirfd, const std::string& name) const {
  if (e.Type != "clean" || (e.Cut <= 0 && (e.Line.empty() || e.RemovedBytes <= 0))) return false;
  auto copy = fs::ReadFile(e.Copy, kCleanCap);
  if (!copy) return false;
  if (e.Cut > 0) {
    if (static_cast<size_t>(e.Cut) > copy->size()) return false;
    return tree::holds(dirfd, name, kept_part(*copy, e.Cut));
  }
  // The entries it took out, as recorded; what they leave must be exactly as much shorter as
  // the removal recorded (a text holding ", " or one cut short leaves a form that is not).
  std::set<std::string, std::less<>> texts;
  for (auto t : base::strings::Split(e.Line, ", ")) texts.emplace(t);
  const std::string left = kept_lines(*copy, texts);
  if (static_cast<int64_t>(copy->size() - left.size()) != e.RemovedBytes) return false;
  return tree::holds(dirfd, name, left);
}

Purged Protector::Purge(const std::string& path) {
  Purged out;
  int64_t& count = out.count;
  std::string original = path;
  for (const Entry& e : Entries()) {
    if (e.Copy.empty() || e.DryRun || !fs::Exists(e.Copy)) continue;
    // What a restore moved aside is the user's own data: it goes only when its copy is named.
    if (e.Copy == path) {
      original = e.Original;
    } else if (e.Original != path || e.Title == kAsideTitle) {
      continue;
    }
    // A damaged or hand-edited history may name anything: only a copy in the quarantine goes.
    if (!in_quarantine(QDir, e.Copy)) {
      if (out.status) {
        out.status = base::Fail(fmt::format(
            "the history names a copy outside the quarantine folder {} ({}); it is left as it is",
            QDir, base::EscapeControls(e.Copy)));
      }
      continue;
    }
    if (auto removed = fs::RemoveAll(e.Copy); !removed) {
      if (out.status) out.status = std::unexpected(removed.error());
      continue;
    }
    ++count;
    (void)fs::RemoveAll(tree::modes_path(e.Copy));
    (void)fs::RemoveAll(tree::owners_path(e.Copy));
    // The number folder belonged to this copy alone; an emptied one goes too.
    const std::string number = filepath::Dir(e.Copy);
    if (filepath::Dir(filepath::Dir(number)) == filepath::Clean(QDir)) ::rmdir(number.c_str());
  }
  if (count > 0) {
    Entry r;
    r.Type = "purge";
    r.Original = original;
    r.Copies = count;
    r.Title = "user removed from quarantine";
    record(std::move(r));
  }
  return out;
}

}  // namespace rookhollow::protect
