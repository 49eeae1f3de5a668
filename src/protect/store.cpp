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
#include "base/strings.h"
#include "findings/reasons.h"
#include "helpers/helpers.h"
#include "protect/protect.h"
#include "protect/tree.h"
#include "update/update.h"

namespace rookhollow::protect {

namespace fs = base::fs;
namespace filepath = base::filepath;
namespace timefmt = base::timefmt;
using base::json::Json;

namespace {

constexpr std::string_view kHistoryTime = "2006-01-02T15:04:05";
constexpr std::string_view kStampLayout = "20060102-150405";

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
  str("root", e.Root);
  num("mode", e.Mode);
  if (e.Partial) j["partial"] = true;
  // A name that is not UTF-8 reads as U+FFFD in the text fields; its bytes are kept beside.
  auto raw = [&j](const char* key, const std::string& v) {
    if (!v.empty() && !base::strings::ValidUTF8(v)) {
      j[std::string(key) + "_raw"] = update::EncodeBase64(v);
    }
  };
  raw("original", e.Original);
  raw("copy", e.Copy);
  raw("root", e.Root);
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
  for (auto [key, field] : {std::pair{"original_raw", &e.Original}, std::pair{"copy_raw", &e.Copy},
                            std::pair{"root_raw", &e.Root}}) {
    std::string raw;
    r.Get(key, raw);
    if (auto bytes = update::DecodeBase64(raw); !raw.empty() && bytes) *field = std::move(*bytes);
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
  pr->decPath_ = filepath::Join({data_dir, "decisions.json"});
  load_decisions(pr->decPath_, pr->decisions_);
  const auto now = timefmt::Now();
  std::erase_if(pr->decisions_, [now](const auto& kv) { return expired(kv.second, now); });
  return pr;
}

// --- history ---

bool Protector::record(Entry e) {
  e.DryRun = DryRun;
  return append(std::move(e));
}

bool Protector::append(Entry e) {
  e.TS = timefmt::Format(timefmt::Now(), kHistoryTime);
  std::string line = base::json::Marshal(ToJson(e));
  line.push_back('\n');
  std::lock_guard lock(mu_);
  auto fd = fs::OpenStored(Index, O_RDWR | O_APPEND, 0600);
  if (!fd) return false;
  // One write per line under the file's lock: appenders never interleave, and a failed write is
  // cut back rather than left as a fragment.
  (void)::flock(fd->get(), LOCK_EX);
  const bool ok = fs::AppendWhole(fd->get(), Index, line).has_value();
  if (OnRecord) OnRecord(e);
  return ok;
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
  // Real copies use bare numbers only, so a dry run never names a place a copy takes.
  const std::string folder = (DryRun ? "dry-run-" : "") + std::to_string(number);
  return filepath::Join({QDir, timefmt::Format(now, kStampLayout), folder, base});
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
  Stash s = stashAt(*dir, name, DryRun);
  return {s.copy, s.status};
}

Protector::Stash Protector::stashAt(const helpers::Folder& dir, const std::string& name,
                                    bool dry_run) {
  Stash out;
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    out.mode = st.st_mode & 0777;
  }
  if (dry_run) {
    out.copy = slot(name);
    return out;
  }
  auto place = claim(name);
  if (!place) {
    out.copy = slot(name);
    out.status = std::unexpected(place.error());
    return out;
  }
  out.copy = *place;
  tree::Modes modes;
  out.status = tree::copyOut(dir.fd(), name, dir.Join(name), *place, modes);
  if (out.status && modes.size() > 1) out.status = tree::writeModes(*place, modes);
  if (auto it = modes.find(""); it != modes.end()) out.mode = it->second;
  return out;
}

// --- copies ---

base::Status copyFile(const std::string& src, const std::string& dst) {
  if (auto s = fs::MkdirAll(filepath::Dir(dst), 0700); !s) return s;
  // Regular files only: a FIFO or device must neither hang nor fill the quarantine.
  fs::Fd in(::open(src.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return fs::PathError("open", src, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fs::PathError("stat", src, errno);
  if (!S_ISREG(st.st_mode)) return base::Fail("open " + src + ": not a regular file");
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) return fs::PathError("open", dst, errno);
  base::Status s = {};
  if (::fchmod(out, 0600) != 0) s = fs::PathError("chmod", dst, errno);
  if (s) s = tree::copyBytes(in.get(), out, src, dst);
  if (::close(out) != 0 && s) s = fs::PathError("close", dst, errno);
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
  fs::Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return;
  while (::flock(lock.get(), LOCK_EX) != 0) {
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

Restored Protector::Restore(const std::string& path) {
  const auto entries = Entries();
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const Entry& e = *it;
    // A "restore" entry names a copy that an older entry names too; skipping it makes the
    // newest copy taken (such as what a restore moved aside) the one that comes back.
    if (e.Original != path || e.Copy.empty() || e.DryRun || e.Type == "restore" ||
        !fs::Exists(e.Copy)) {
      continue;
    }
    return restoreFrom(e);
  }
  return {};
}

Restored Protector::restoreFrom(const Entry& e) {
  Restored r{.found = true, .copy = e.Copy};
  auto fail = [&r](std::string why) {
    r.error = std::move(why);
    return r;
  };
  // The original's chain is opened as recorded: any link in it is refused, even one that
  // resolves inside the root, since the copy must come back where it was taken from.
  helpers::FolderOptions opts = where();
  opts.follow_inside = false;
  opts.create = true;
  // An entry from before roots were recorded starts at the roots that hold it, else at "/".
  std::vector<std::string> roots = {e.Root};
  if (e.Root.empty()) {
    roots = Roots;
    if (!helpers::LiesBelow(filepath::Dir(e.Original), roots, false)) roots.clear();
  }
  step("open");
  std::string name;
  auto dir = helpers::OpenParent(e.Original, roots, name, opts);
  if (!dir) return fail(dir.error().message);

  step("compare");
  if (!tree::covered(e.Copy, dir->fd(), name) && !strippedForm(e, dir->fd(), name)) {
    // What stands there holds something the copy does not: it is quarantined first.
    step("stash");
    Stash aside = stashAt(*dir, name, false);
    if (!aside.status) {
      return fail("what is at " + e.Original +
                  " could not be copied aside: " + aside.status.error().message);
    }
    Entry a;
    a.Type = "quarantine";
    a.Original = e.Original;
    a.Copy = aside.copy;
    a.Title = "moved aside by a restore";
    a.Reason = "It stood at the path and differed from the quarantined copy " + e.Copy +
               ", which a restore put back.";
    a.Root = dir->root();
    a.Mode = aside.mode;
    if (!append(std::move(a))) {
      return fail("the copy of what is at " + e.Original + " could not be recorded");
    }
    r.aside = aside.copy;
  }

  step("write");
  if (auto s = dir->Check(); !s) return fail(s.error().message);
  if (auto s = tree::putBack(e.Copy, dir->fd(), name, e.Original, e.Mode, tree::readModes(e.Copy));
      !s) {
    return fail(s.error().message);
  }
  Entry done;
  done.Type = "restore";
  done.Original = e.Original;
  done.Copy = e.Copy;
  record(std::move(done));
  r.ok = true;
  return r;
}

// A stripped file that still holds exactly what the strip kept loses nothing when the copy
// comes back.
bool Protector::strippedForm(const Entry& e, int dirfd, const std::string& name) const {
  if (e.Type != "clean" || e.Cut <= 0) return false;
  auto copy = fs::ReadFile(e.Copy, kCleanCap);
  if (!copy || static_cast<size_t>(e.Cut) > copy->size()) return false;
  return tree::holds(dirfd, name, keptPart(*copy, e.Cut));
}

int64_t Protector::Purge(const std::string& path) {
  int64_t count = 0;
  for (const Entry& e : Entries()) {
    if (e.Original != path || e.Copy.empty() || e.DryRun || !fs::Exists(e.Copy)) continue;
    if (!fs::RemoveAll(e.Copy)) continue;
    ++count;
    (void)fs::RemoveAll(tree::modesPath(e.Copy));
    // The number folder belonged to this copy alone; an emptied one goes too.
    const std::string number = filepath::Dir(e.Copy);
    if (filepath::Dir(filepath::Dir(number)) == filepath::Clean(QDir)) ::rmdir(number.c_str());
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
