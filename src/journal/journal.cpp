/*
 * Turns events into single JSON lines and appends them to a size-limited log that several threads
 * and processes may share. A finding is first flattened into an event, then takes the same path as
 * any other: missing stamps are filled in, the event is encoded, and the line is appended and
 * rotated under a lock. One mutex guards the append and the remembered failure, another only the
 * indicator version. Callers get no result from a write; a failed append surfaces through the
 * error callback.
 */
#include "journal/journal.h"

#include <utility>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/glob.h"
#include "base/rotate.h"
#include "base/strings.h"
#include "findings/reasons.h"
#include "journal/raw.h"

namespace rookhollow::journal {

namespace json = base::json;

namespace {

// A copy of `v` with the keys of every object, at every level, in sorted order.
json::Json sorted(const json::Json& v) {
  if (v.is_object()) {
    std::map<std::string, const json::Json*> keys;
    // The map orders the keys and holds only pointers into `v`, which outlives it; values are
    // copied by the recursion below.
    for (const auto& [k, item] : v.items()) keys[k] = &item;
    json::Json out = json::Json::object();
    for (const auto& [k, item] : keys) out[k] = sorted(*item);
    return out;
  }
  if (v.is_array()) {
    json::Json out = json::Json::array();
    for (const auto& item : v) out.push_back(sorted(item));
    return out;
  }
  return v;
}

// Leaves empty strings out, so a reader cannot tell an empty field from an absent one.
void put(json::Json& o, const char* key, const std::string& value) {
  if (!value.empty()) o[key] = value;
}

}  // namespace

base::timefmt::Time Event::Time() const {
  auto t = base::timefmt::ParseRFC3339(TS);
  return t ? *t : base::timefmt::Time{};
}

json::Json ToJson(const Event& e) {
  json::Json o = json::Json::object();
  o["ts"] = e.TS;
  put(o, "ver", e.Ver);
  put(o, "iocs", e.IOCs);
  put(o, "ctx", e.Ctx);
  o["kind"] = e.Kind;
  put(o, "sev", e.Sev);
  put(o, "category", e.Category);
  put(o, "threat", e.Threat);
  put(o, "title", e.Title);
  put(o, "path", e.Path);
  if (e.PID != 0) o["pid"] = e.PID;
  put(o, "cmd", e.Cmd);
  put(o, "matched", e.Matched);
  put(o, "why", e.Why);
  put(o, "response", e.Response);
  put(o, "action", e.Action);
  // Tests presence, not the value, so an explicit false is still written.
  if (e.OK) o["ok"] = *e.OK;
  if (!e.Evidence.empty()) o["evidence"] = e.Evidence;
  put(o, "sweep", e.Sweep);
  put(o, "key", e.Key);
  put(o, "note", e.Note);
  if (!e.Data.empty()) {
    json::Json d = json::Json::object();
    for (const auto& [k, v] : e.Data) d[k] = sorted(v);  // std::map: already in key order
    o["data"] = std::move(d);
  }
  if (e.Uploaded) o["uploaded"] = *e.Uploaded;
  // A path that is not UTF-8 reads as U+FFFD in "path"; its bytes are kept beside, in hex.
  if (!e.Path.empty() && !base::strings::ValidUTF8(e.Path)) o["path_raw"] = RawHex(e.Path);
  return o;
}

std::string RawHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a negative char would index outside the digits. Byte 0xE9 gives 14
  // and 9, hence "e9".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

// Inverse of RawHex, taking lower-case digits only: "e9" gives 14 * 16 + 9 = 233. Odd length or
// any other character yields nullopt, while empty input yields an empty string.
std::optional<std::string> FromRawHex(std::string_view hex) {
  auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string Journal::path() const { return base::filepath::Join({Dir, kFileName}); }

void Journal::Write(Event e) {
  if (Disabled || Dir.empty()) return;
  if (e.TS.empty()) e.TS = base::timefmt::RFC3339(base::timefmt::Now());
  if (e.Ver.empty()) e.Ver = Ver;
  if (e.IOCs.empty()) {
    // Copied under its own lock, released before `mu_` is taken, so the two are never held
    // together here.
    std::lock_guard lock(iocs_mu_);
    e.IOCs = IOCs;
  }
  std::string line;
  try {
    line = json::Dump(ToJson(e));
  } catch (...) {
    return;  // an event that cannot be encoded is dropped
  }
  // Joined before the append so that a record and its terminator go out in the same write.
  line += '\n';

  std::string tell;
  {
    std::lock_guard lock(mu_);
    (void)base::fs::MkdirAll(Dir, 0700);
    // One write of the whole line under the file lock; the line that brings the file to MaxSize
    // is the last line of the archive.
    auto st = base::rotate::AppendLocked(path(), line, 0600, MaxSize);
    std::string failure = st ? std::string() : st.error().message;
    // Reports changes only: failures A, A, B, then a success, then B call OnError for A, B and B.
    if (!failure.empty() && failure != failing_) tell = failure;
    failing_ = std::move(failure);
  }
  // `failing_` is already updated, so a handler that writes and hits the same failure is not
  // called again without end.
  if (!tell.empty() && OnError) OnError(tell);
}

void Journal::SetIOCs(std::string version) {
  std::lock_guard lock(iocs_mu_);
  IOCs = std::move(version);
}

void Journal::Finding(std::string_view ctx, std::string_view sweep, const findings::Finding& f,
                      std::string_view threat) {
  if (f.Severity < MinSeverity) return;
  Event e;
  e.Ctx = ctx;
  e.Kind = "finding";
  e.Sev = findings::String(f.Severity);
  e.Category = f.Category;
  e.Threat = threat;
  e.Title = f.Title;
  e.Path = f.Path;
  e.PID = f.Meta.PID;
  e.Cmd = f.Meta.Cmd;
  e.Matched = findings::Because(f);
  e.Why = findings::Why(f);
  // The explanation of a response is recorded only when the finding carries an action.
  if (!f.Action.empty()) e.Response = findings::WhyAction(f);
  e.Action = f.Action;
  e.Evidence = f.Meta.Evidence;
  e.Sweep = sweep;
  e.Key = f.Key();
  Write(std::move(e));
}

// Touches no disk; the directory and file are first created by a write. An empty `dir` gives a
// journal that writes nothing.
JournalPtr Open(std::string dir, std::string ver, std::string iocs) {
  auto j = std::make_shared<Journal>();
  j->Dir = std::move(dir);
  j->Ver = std::move(ver);
  j->IOCs = std::move(iocs);
  j->MaxSize = kDefaultMaxSize;
  j->MinSeverity = findings::Severity::kWarning;
  return j;
}

void Write(Journal* j, Event e) {
  if (j != nullptr) j->Write(std::move(e));
}

void Finding(Journal* j, std::string_view ctx, std::string_view sweep, const findings::Finding& f,
             std::string_view threat) {
  if (j != nullptr) j->Finding(ctx, sweep, f, threat);
}

bool Exists(const std::string& dir) {
  if (base::fs::Exists(base::filepath::Join({dir, kFileName}))) return true;
  // The live file can be missing while archives remain, so those count too. An unreadable
  // directory reads as no journal.
  auto entries = base::fs::ReadDir(dir);
  if (!entries) return false;
  for (const auto& entry : *entries) {
    if (base::glob::Matches("journal-*.jsonl*", entry.name)) return true;
  }
  return false;
}

void RotateFile(const std::string& path, int64_t limit) {
  (void)base::rotate::RotateIfLarger(path, limit);
}

}  // namespace rookhollow::journal
