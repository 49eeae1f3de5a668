/*
 * Sends journal events as JSON rows to a configured address and remembers how far it got. Each
 * event has a position that runs on through pruned archives, present archives and the live file;
 * the stored position is the first one not yet sent, and the other questions are answered by
 * comparing with it. A run holds a lock, loads the state, walks the journal, posts batches and
 * saves the position after each one. The queries for schedule, status and preview use the same
 * state and walk but take no lock and save nothing.
 */
#include "feedback/upload.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/curl.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/sha256.h"
#include "base/strings.h"

namespace rookhollow::feedback {
namespace {

namespace json = base::json;
namespace str = base::strings;
namespace tf = base::timefmt;

constexpr int kDefaultBatch = 200;
constexpr int64_t kDefaultMaxEvents = 20000;
// Caps the rows held in memory per walk, not per run: 5000 waiting events take walks of 2000, 2000
// and 1000 rows.
constexpr int64_t kScanLimit = 2000;
constexpr std::chrono::milliseconds kDefaultRunTimeout = std::chrono::minutes(5);
constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(30);
constexpr size_t kErrorBodyBytes = 300;
constexpr std::string_view kAlreadyStored = "already stored";

// Brackets mark an IPv6 address and are not checked further. inet_pton accepts only four decimal
// parts, so a host name that merely begins with digits is not taken for an address.
bool IsIPLiteral(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return true;
  in_addr v4{};
  return inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1;
}

// The first `bytes` bytes of the SHA-256 digest of `text`, in hex.
std::string sha256_hex(std::string_view text, size_t bytes) {
  return base::sha256::Hex(text).substr(0, bytes * 2);
}

// The state file keeps this 16-digit hash instead of the URL, which is enough to notice that the
// address changed.
std::string url_mark(std::string_view url) { return sha256_hex(url, 8); }

std::string state_path(const std::string& dir) { return base::filepath::Join({dir, kStateFile}); }
std::string live_path(const std::string& dir) {
  return base::filepath::Join({dir, journal::kFileName});
}

// The number of archives, "/", and the size of "journal.jsonl".
std::string journal_mark(const std::string& dir) {
  // A cheap sign of change that reads no events: three archives and a live file of 5120 bytes give
  // "3/5120". A live file that cannot be examined counts as size 0.
  int64_t size = 0;
  if (auto st = base::fs::Stat(live_path(dir))) size = st->size;
  return fmt::format("{}/{}", journal::Archives(dir).size(), size);
}

// Never fails: a missing, unparsable or mistyped file gives a blank state at position 0. The
// journal is then sent again under the same event identifiers, and post skips the rows the server
// reports as stored.
State load_state(const Uploader& u) {
  State s;
  bool ok = false;
  if (auto data = base::fs::ReadFile(state_path(u.DataDir), 64ll << 20)) {
    if (auto v = json::Parse(*data); v && v->is_object()) {
      json::ObjectReader r(*v);
      r.Get("url", s.URL);
      r.Get("sent", s.Sent);
      r.With("archives", [&](const json::Json& a) -> std::string {
        if (!a.is_object()) return json::TypeError(a, "map[string]int");
        for (const auto& [k, n] : a.items()) {
          auto i = json::AsInt(n);
          // A null count is accepted and becomes 0; any other value that is not an integer is a
          // type error.
          if (!n.is_null() && !i) return json::TypeError(n, "int");
          s.Archives[k] = i.value_or(0);
        }
        return "";
      });
      r.Get("synced", s.Synced);
      r.Get("last_attempt", s.LastAttempt);
      r.Get("last_success", s.LastSuccess);
      r.Get("last_error", s.LastError);
      r.Get("failing_since", s.FailingSince);
      r.Get("failures", s.Failures);
      ok = r.ok();
    }
  }
  if (!ok) s = State{};
  std::string mark = url_mark(u.URL);
  // A new address has received nothing, so position and failure history start afresh. The archive
  // counts survive because they describe the journal, not the server.
  if (s.URL != mark) {
    State fresh;
    fresh.URL = mark;
    fresh.Archives = std::move(s.Archives);
    s = std::move(fresh);
  }
  if (s.Sent < 0) s.Sent = 0;
  return s;
}

base::Status save_state(const Uploader& u, const State& s) {
  return base::fs::WriteAtomic(state_path(u.DataDir), json::Marshal(ToJson(s)), 0600);
}

struct PendingRow {
  Row row;
  // The position to store once this row is accepted. It cannot be worked out from the number of
  // rows, because events without a valid time take a position but make no row.
  int64_t next = 0;
};

struct ScanResult {
  std::vector<PendingRow> rows;
  // Counts every sendable event from the upload position on, including those beyond the row limit.
  int64_t waiting = 0;
  // The position just past the journal's last event.
  int64_t total = 0;
};

// Events that fail this test are neither sent nor counted as waiting.
bool valid_time(const std::string& ts) {
  auto t = tf::ParseRFC3339(ts);
  return t && *t != tf::Time{};
}

// Where the journal's first file starts: the events of the pruned archives. A marker's count is
// never negative, and the positions built on it keep room for every event a journal can hold.
int64_t pruned_base(const std::string& dir) {
  constexpr int64_t kMaxBase = int64_t{1} << 62;
  return std::clamp<int64_t>(journal::PrunedEvents(dir), 0, kMaxBase);
}

// Walks the journal from the upload position; up to `limit` rows are made.
ScanResult scan(const Uploader& u, State& st, int64_t limit) {
  ScanResult out;
  const std::string dir = u.DataDir;
  // The second pass runs only when the journal ends before the stored position. With Sent at 500
  // and a total of 120, Sent drops to 0 and everything is walked again; that pass always ends the
  // loop, as the total is never below 0.
  for (int pass = 0; pass < 2; ++pass) {
    out = ScanResult{};
    int64_t base = pruned_base(dir);
    std::set<std::string> seen;
    std::vector<std::string> archives = journal::Archives(dir);
    std::vector<std::pair<std::string, bool>> files;
    for (auto& a : archives) files.emplace_back(std::move(a), true);
    files.emplace_back(live_path(dir), false);
    for (const auto& [path, is_archive] : files) {
      if (is_archive) {
        std::string name = journal::ArchiveName(path);
        seen.insert(name);
        auto known = st.Archives.find(name);
        // Skips an archive without reading it once all of it is sent. Starting at 100 with 50
        // events, it is skipped at Sent 150 but read at 149, since position 149 is still to go.
        if (known != st.Archives.end() && base + known->second <= st.Sent) {
          base += known->second;
          continue;
        }
      }
      std::vector<journal::Event> events = journal::ReadFile(path);
      const auto count = static_cast<int64_t>(events.size());
      if (is_archive) st.Archives[journal::ArchiveName(path)] = count;
      for (const auto& e : events) {
        // Line must count from 0: in a file of 50 events starting at 100, the last is 149 and the
        // next file starts at 150.
        int64_t pos = base + e.Line;
        if (pos < st.Sent || !valid_time(e.TS)) continue;
        out.waiting++;
        if (static_cast<int64_t>(out.rows.size()) < limit) {
          out.rows.push_back(PendingRow{ToRow(u.MachineID, u.OS, pos, u.Red, e), pos + 1});
        }
      }
      base += count;
    }
    // Archives that are gone lose their stored count; from then on their events are covered by
    // pruned_base.
    std::erase_if(st.Archives, [&](const auto& kv) { return !seen.contains(kv.first); });
    out.total = base;
    if (out.total >= st.Sent) break;
    st.Sent = 0;  // the journal was reset or replaced: start over
  }
  return out;
}

// Positions where each file starts; archives whose count is unknown are read.
std::map<std::string, int64_t> file_starts(const Uploader& u, State& st,
                                           std::vector<std::pair<std::string, int64_t>>* order) {
  // Must number files exactly as scan does, or Mark and Unsent would compare against wrong
  // positions. `order`, when given, receives each archive with its end, the position just past its
  // last event.
  std::map<std::string, int64_t> starts;
  int64_t base = pruned_base(u.DataDir);
  for (const auto& path : journal::Archives(u.DataDir)) {
    std::string name = journal::ArchiveName(path);
    auto known = st.Archives.find(name);
    int64_t count = known != st.Archives.end()
                        ? known->second
                        : static_cast<int64_t>(journal::ReadFile(path).size());
    starts[name] = base;
    if (order) order->emplace_back(name, base + count);
    base += count;
  }
  starts[std::string(journal::kFileName)] = base;
  return starts;
}

// A text from the server, which may echo what it was sent, with the key and every other
// secret-shaped text masked before it is stored or shown.
std::string hide_secrets(const Uploader& u, std::string_view text) {
  // The key is replaced literally first, so it is hidden even when it does not look like a secret
  // to the Redactor.
  std::string out = u.Key.empty() ? std::string(text) : str::ReplaceAll(text, u.Key, "<redacted>");
  return Redactor{}.Text(out);
}

base::Status send(const Uploader& u, const std::vector<PendingRow>& rows, size_t from, size_t to,
                  tf::Clock::time_point deadline) {
  // The deadline belongs to the whole run, so each request gets the smaller of 30 seconds and what
  // is left: with 8 seconds to go the limit is 8. With none left, nothing is sent.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - tf::Clock::now());
  if (left.count() <= 0) return base::Fail("context deadline exceeded");
  json::Json body = json::Json::array();
  for (size_t i = from; i < to; ++i) body.push_back(ToJson(rows[i].row));
  base::http::Request req;
  req.method = "POST";
  req.url = u.URL;
  req.headers = {{"Content-Type", "application/json"},
                 {"User-Agent", "rookhollow"},
                 {"Prefer", "return=minimal"}};
  if (!u.Key.empty()) {
    req.headers.emplace_back("apikey", u.Key);
    req.headers.emplace_back("Authorization", "Bearer " + u.Key);
  }
  req.body = json::Marshal(body);
  req.timeout = std::min(kRequestTimeout, left);
  req.follow_redirects = false;  // the key must never be forwarded
  req.secure_only = true;
  req.max_body = kErrorBodyBytes;
  req.truncate_body = true;
  base::http::Client fallback;
  base::http::Client& client = u.HTTP ? *u.HTTP : fallback;
  auto resp = client.Do(req);
  if (!resp) return std::unexpected(resp.error());
  // Gets an error kind of its own so that post can tell a duplicate from a real failure.
  if (resp->status == 409) {
    return base::Fail(std::string(kAlreadyStored), base::ErrorKind::kAlreadyStored);
  }
  if (resp->status >= 200 && resp->status <= 299) return {};
  std::string_view text = resp->body;
  text = text.substr(0, std::min(text.size(), kErrorBodyBytes));
  return base::Failf("HTTP {}: {}", resp->status, hide_secrets(u, str::TrimSpace(text)));
}

bool already_stored(const base::Status& s) {
  return base::FailedWith(s, base::ErrorKind::kAlreadyStored);
}

// One batch in one request; on a duplicate answer row by row, skipping the stored ones.
base::Status post(const Uploader& u, const std::vector<PendingRow>& rows, size_t from, size_t to,
                  tf::Clock::time_point deadline) {
  auto all = send(u, rows, from, to, deadline);
  if (!already_stored(all)) return all;
  // One stored row is enough for the whole batch to be answered as a duplicate, for example after
  // a run that sent it but could not save its position. Sent singly, the stored rows are skipped
  // and the others still arrive.
  for (size_t i = from; i < to; ++i) {
    auto one = send(u, rows, i, i + 1, deadline);
    if (already_stored(one)) continue;
    // Rows already accepted in this loop are not recorded, as the position moves only by whole
    // batches. The next run sends them again and skips them as duplicates.
    if (!one) return one;
  }
  return {};
}

// Emptiness is tested last, so a text of nothing but NUL bytes also becomes null.
std::optional<std::string> masked(const std::optional<Redactor>& red, std::string_view s) {
  std::string out = red ? red->Text(s) : std::string(s);
  std::erase(out, '\0');
  if (out.empty()) return std::nullopt;
  return out;
}

// Unlike masked, keeps a text that ends up empty, so the evidence list does not lose entries.
std::string strip_nul(std::string_view s, const std::optional<Redactor>& red) {
  std::string out = red ? red->Text(s) : std::string(s);
  std::erase(out, '\0');
  return out;
}

std::optional<std::string> plain(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

template <class T>
json::Json or_null(const std::optional<T>& v) {
  if (!v) return nullptr;
  return json::Json(*v);
}

// Empty and unparsable texts both give the zero time, which Due reads as "never tried".
tf::Time parse_or_zero(const std::string& s) {
  if (s.empty()) return {};
  auto t = tf::ParseRFC3339(s);
  return t ? *t : tf::Time{};
}

}  // namespace

base::Status CheckSettingURL(std::string_view setting, std::string_view url) {
  // The flag lets unknown schemes parse, so such a URL gets the https message below instead of a
  // parse error.
  auto read = base::curl::Url::Parse(url, CURLU_NON_SUPPORT_SCHEME);
  if (!read) return std::unexpected(read.error());
  std::string scheme, host;
  if (*read) {
    scheme = str::AsciiLower((*read)->Part(CURLUPART_SCHEME));
    host = (*read)->Part(CURLUPART_HOST);
  }
  if (host.empty()) return base::Failf("{} is not a valid URL", setting);
  if (scheme == "https") return {};
  if (scheme == "http") {
    // Plain http is accepted only towards this machine. An address is judged as an address, while
    // a name has to be exactly "localhost"; no name is looked up.
    bool loopback = IsIPLiteral(host) ? base::http::IsLoopbackHost(host) : host == "localhost";
    if (loopback) return {};
  }
  return base::Failf("{} must start with https://", setting);
}

base::Status CheckURL(std::string_view url) { return CheckSettingURL("upload_url", url); }

// The keys have to match those load_state reads. Values left out here come back as the defaults of
// a blank State.
json::Json ToJson(const State& s) {
  json::Json o = json::Json::object();
  o["url"] = s.URL;
  o["sent"] = s.Sent;
  if (!s.Archives.empty()) {
    json::Json a = json::Json::object();
    for (const auto& [k, v] : s.Archives) a[k] = v;
    o["archives"] = std::move(a);
  }
  if (!s.Synced.empty()) o["synced"] = s.Synced;
  if (!s.LastAttempt.empty()) o["last_attempt"] = s.LastAttempt;
  if (!s.LastSuccess.empty()) o["last_success"] = s.LastSuccess;
  if (!s.LastError.empty()) o["last_error"] = s.LastError;
  if (!s.FailingSince.empty()) o["failing_since"] = s.FailingSince;
  if (s.Failures != 0) o["failures"] = s.Failures;
  return o;
}

// Every key is written, with null for an absent value, so all rows of a batch have the same set of
// keys.
json::Json ToJson(const Row& r) {
  json::Json o = json::Json::object();
  o["event_id"] = r.EventID;
  o["machine_id"] = r.MachineID;
  o["ts"] = r.TS;
  o["ver"] = r.Ver;
  o["iocs"] = r.IOCs;
  o["os"] = r.OS;
  o["ctx"] = r.Ctx;
  o["kind"] = r.Kind;
  o["sev"] = or_null(r.Sev);
  o["category"] = or_null(r.Category);
  o["threat"] = or_null(r.Threat);
  o["title"] = or_null(r.Title);
  o["path"] = or_null(r.Path);
  o["cmd"] = or_null(r.Cmd);
  o["matched"] = or_null(r.Matched);
  o["why"] = or_null(r.Why);
  o["response"] = or_null(r.Response);
  o["action"] = or_null(r.Action);
  o["ok"] = or_null(r.OK);
  o["evidence"] = or_null(r.Evidence);
  o["sweep"] = or_null(r.Sweep);
  o["finding_key"] = or_null(r.FindingKey);
  o["note"] = or_null(r.Note);
  o["data"] = r.Data ? *r.Data : json::Json(nullptr);
  return o;
}

Row ToRow(std::string_view machine_id, std::string_view os, int64_t position,
          const std::optional<Redactor>& red, const journal::Event& e) {
  Row r;
  // Built only from machine, position, time and kind, so an event sent twice gets the same
  // 24-digit identifier and the server can recognise it. Changing any part or the order would make
  // stored events look new.
  r.EventID = sha256_hex(fmt::format("{}|{}|{}|{}", machine_id, position, e.TS, e.Kind), 12);
  r.MachineID = std::string(machine_id);
  r.TS = e.TS;
  r.Ver = e.Ver;
  r.IOCs = e.IOCs;
  r.OS = std::string(os);
  r.Ctx = e.Ctx;
  r.Kind = e.Kind;
  r.Sev = plain(e.Sev);
  r.Category = plain(e.Category);
  r.Threat = masked(red, e.Threat);
  r.Title = masked(red, e.Title);
  r.Path = masked(red, e.Path);
  r.Cmd = masked(red, e.Cmd);
  r.Matched = masked(red, e.Matched);
  r.Why = masked(red, e.Why);
  r.Response = masked(red, e.Response);
  r.Action = masked(red, e.Action);
  r.OK = e.OK;
  if (!e.Evidence.empty()) {
    std::vector<std::string> ev;
    for (const auto& item : e.Evidence) ev.push_back(strip_nul(item, red));
    r.Evidence = std::move(ev);
  }
  r.Sweep = plain(e.Sweep);
  r.FindingKey = masked(red, e.Key);
  r.Note = masked(red, e.Note);
  if (!e.Data.empty()) {
    json::Json data = json::Json::object();
    for (const auto& [k, v] : e.Data) data[k] = v;
    // Strings inside the data get the same masking and NUL removal as the evidence texts.
    r.Data = redact_value(data, [&](std::string_view s) { return strip_nul(s, red); });
  }
  return r;
}

RunResult Uploader::Run() const {
  RunResult res;
  if (URL.empty()) return res;
  // One run at a time per data folder, so no run writes back a position older than another's:
  // a second run waits, then starts from where the first one left off.
  auto lock = base::fs::HoldLock(state_path(DataDir) + ".lock");
  if (!lock) {
    res.Err = std::unexpected(lock.error());
    return res;
  }
  (void)base::fs::Remove(base::filepath::Join({DataDir, "upload-cursor.json"}));
  State st = load_state(*this);
  // Kept before the counter is reset, to tell later whether this run ended a series of failures.
  const int64_t prev_failures = st.Failures;
  // Taken before the walk: an event appended during the run changes the size, so the stored mark
  // no longer matches and Due sees new work.
  const std::string mark = journal_mark(DataDir);
  const base::Status url_ok = CheckURL(URL);
  const int batch = BatchSize > 0 ? BatchSize : kDefaultBatch;
  const int64_t max_events = MaxEvents > 0 ? MaxEvents : kDefaultMaxEvents;
  const auto deadline = tf::Clock::now() + (Timeout.count() > 0 ? Timeout : kDefaultRunTimeout);

  base::Status err;
  int64_t total = 0;
  while (true) {
    ScanResult sc = scan(*this, st, std::min(kScanLimit, max_events - res.Sent));
    res.Waiting = sc.waiting;
    total = sc.total;
    // Tested after the walk, so even with an unusable address the result says how many events
    // wait.
    if (!url_ok) {
      err = url_ok;
      break;
    }
    if (sc.rows.empty()) break;
    for (size_t from = 0; from < sc.rows.size(); from += static_cast<size_t>(batch)) {
      size_t to = std::min(sc.rows.size(), from + static_cast<size_t>(batch));
      if (auto p = post(*this, sc.rows, from, to, deadline); !p) {
        err = p;
        break;
      }
      const auto n = static_cast<int64_t>(to - from);
      // Takes the last row's `next` instead of adding the batch size. Rows at positions 10, 11 and
      // 14 move Sent to 15, past the undated events at 12 and 13.
      st.Sent = sc.rows[to - 1].next;
      res.Sent += n;
      res.Waiting -= n;
      // Saved after each batch, so a run that is cut short resumes behind the last recorded one.
      // If saving fails, the run stops instead of sending more that it could not record.
      if (auto s = save_state(*this, st); !s) {
        err =
            std::unexpected(base::Wrap("sent, but the position could not be saved: %w", s.error()));
        break;
      }
    }
    // `err` tests true on success, so `!err` means a failure. This line also ends the outer loop
    // after a break out of the batch loop.
    if (!err || res.Sent >= max_events || res.Waiting <= 0) break;
  }

  const std::string now = tf::RFC3339(tf::Now());
  st.LastAttempt = now;
  if (!err) {
    st.Failures++;
    st.LastError = err.error().message;
    // Set only by the first failure of a series, so it keeps the time the trouble began.
    if (st.FailingSince.empty()) st.FailingSince = now;
    res.Err = err;
    res.BackOnline = false;
  } else {
    // With nothing left, the position moves to the journal's end, past trailing events without a
    // valid time. A run stopped by its event limit skips this, keeps the old mark and so stays due
    // after the usual wait.
    if (res.Waiting == 0) {
      st.Sent = total;
      st.Synced = mark;
    }
    st.LastSuccess = now;
    st.LastError.clear();
    st.FailingSince.clear();
    st.Failures = 0;
    res.BackOnline = prev_failures > 0;
  }
  res.Failures = st.Failures;
  // A failed save is reported only if the run succeeded until then, so it does not hide an earlier
  // error.
  if (auto s = save_state(*this, st); !s && res.Err) res.Err = std::unexpected(s.error());
  return res;
}

bool Uploader::Due(tf::Time now) const {
  if (URL.empty()) return false;
  State st = load_state(*this);
  tf::Time last = parse_or_zero(st.LastAttempt);
  std::chrono::minutes wait{10};
  // After a success, an unchanged journal is never due, however long ago the last run was; a
  // changed one is due 10 minutes after the last attempt.
  if (st.Failures <= 0) {
    if (!st.Synced.empty() && st.Synced == journal_mark(DataDir)) return false;
    if (last == tf::Time{}) return true;
  } else if (st.Failures <= 4) {
    // Doubles with each failure: 1, 2, 4 and 8 minutes for the first four. From the fifth on, the
    // 10 minutes set above apply.
    wait = std::chrono::minutes(1 << (st.Failures - 1));
  }
  return now - last >= wait;
}

// Shows the rows a run would send, masked the same way. The walk may change `st`, but that copy is
// dropped, so the stored position stays.
PendingResult Uploader::Pending(int64_t limit) const {
  State st = load_state(*this);
  ScanResult sc = scan(*this, st, limit);
  PendingResult out;
  out.Waiting = sc.waiting;
  for (auto& p : sc.rows) out.Rows.push_back(std::move(p.row));
  return out;
}

UploadStatus Uploader::Status() const {
  State st = load_state(*this);
  // A limit of 0 builds no rows but still counts what waits.
  ScanResult sc = scan(*this, st, 0);
  UploadStatus out;
  // Everything not waiting, so events of pruned archives and those without a valid time are
  // included: a total of 1000 with 30 waiting gives 970.
  out.Uploaded = sc.total - sc.waiting;
  out.Waiting = sc.waiting;
  out.LastSuccess = parse_or_zero(st.LastSuccess);
  out.FailingSince = parse_or_zero(st.FailingSince);
  out.LastError = hide_secrets(*this, st.LastError);  // also for a state stored before masking
  out.Failures = st.Failures;
  return out;
}

void Uploader::Mark(std::vector<journal::Event>& events) const {
  State st = load_state(*this);
  auto starts = file_starts(*this, st, nullptr);
  for (auto& e : events) {
    auto it = starts.find(e.File);
    e.Uploaded = it != starts.end() && it->second + e.Line < st.Sent;
  }
}

bool Uploader::Unsent(const std::string& archive_path) const {
  if (URL.empty()) return false;
  State st = load_state(*this);
  std::vector<std::pair<std::string, int64_t>> ends;
  file_starts(*this, st, &ends);
  const std::string name = journal::ArchiveName(archive_path);
  for (const auto& [archive, end] : ends) {
    // The end is exclusive: an archive ending at 150 is fully sent once Sent is 150. One partly
    // sent still counts as unsent, while an archive not in the list gives false.
    if (archive == name) return st.Sent < end;
  }
  return false;
}

}  // namespace rookhollow::feedback
