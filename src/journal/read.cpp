// Reading the journal back: decoding, selection, archive listing and markers of pruned archives.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/glob.h"
#include "base/gzip.h"
#include "base/strings.h"
#include "journal/journal.h"
#include "journal/raw.h"

namespace rookhollow::journal {

namespace json = base::json;
namespace str = base::strings;
using base::timefmt::Time;

namespace {

// Turns journal files back into events. Read takes the archives that Archives lists, then the live
// file, and hands each to ReadFile, which pulls lines through for_each_line, decodes them with
// ParseEvent and keeps those that Filter::match accepts. I/O errors are not reported: a file that
// cannot be opened or read further just yields fewer events. A ".pruned" marker written by Prune
// hides its archive from Archives, and its count goes into PrunedEvents instead, so an event is
// either read or counted as pruned.
constexpr std::string_view kArchivePattern = "journal-*.jsonl*";
constexpr std::string_view kMarkerPattern = "journal-*.pruned";
constexpr std::string_view kStampLayout = "20060102-150405";
// Eight date digits, a dash and six time digits: 8 + 1 + 6 = 15, the length of kStampLayout. The
// two must change together.
constexpr size_t kStampLen = 15;
// Margin before Read skips an archive by its stamp. With Since at 10 March 00:00, a stamp of 7
// March 23:00 plus 48 hours is 9 March 23:00, so the archive is skipped; a stamp of 8 March 12:00
// reaches 10 March 12:00, so it is read.
constexpr auto kArchiveSlack = std::chrono::hours(48);
// Longest line content: the line and its line feed must fit in kMaxLine bytes.
constexpr size_t kMaxContent = kMaxLine - 1;
constexpr size_t kChunk = 64 << 10;

// Line reader over a plain regular file with the same limits as gzip::Reader::NextLine.
class PlainLines {
 public:
  // Takes ownership of the descriptor, which the destructor closes; copying is deleted because two
  // copies would close it twice.
  explicit PlainLines(int fd) : fd_(fd) {}
  PlainLines(const PlainLines&) = delete;
  PlainLines& operator=(const PlainLines&) = delete;
  ~PlainLines() { ::close(fd_); }

  // Opens a regular file without blocking on a FIFO or device; nullopt when that fails.
  static std::optional<int> OpenRegular(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    // The type is tested on the open descriptor, so it is that of the very file to be read, even
    // if the path is renamed meanwhile.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return std::nullopt;
    }
    return fd;
  }

  // The next line without its line feed (and a carriage return before it). False at the end, on
  // a read error, or when a line holds more than `max_line` bytes.
  bool Next(std::string& line, size_t max_line) {
    // Failure is final: after an overlong line or a read error, later calls return false and never
    // resume in the middle of a line.
    if (failed_) return false;
    size_t scanned = pos_;
    for (;;) {
      size_t nl = buf_.find('\n', scanned);
      if (nl != std::string::npos) {
        if (nl - pos_ > max_line) break;
        copy_line(line, nl);
        pos_ = nl + 1;
        return true;
      }
      // No line feed is buffered yet, so more than max_line pending bytes is too long whatever
      // follows. Exactly max_line is still allowed, since the next byte may be the line feed. This
      // also bounds the buffer.
      if (buf_.size() - pos_ > max_line) break;
      if (eof_) {
        // A last line without a line feed is still handed out once; the call after it finds
        // nothing left and ends without marking a failure.
        if (pos_ == buf_.size()) return false;
        copy_line(line, buf_.size());
        pos_ = buf_.size();
        return true;
      }
      // Drops the lines already returned and keeps the unfinished one. The offsets shift with it,
      // and `scanned` moves to the end so that only new bytes are searched.
      buf_.erase(0, pos_);
      pos_ = 0;
      scanned = buf_.size();
      char chunk[kChunk];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (n == 0) {
        eof_ = true;
        // Goes round once more so that the end-of-file branch can deliver what is still buffered.
        continue;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
    failed_ = true;
    return false;
  }

 private:
  void copy_line(std::string& line, size_t end) {
    line.assign(buf_, pos_, end - pos_);
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }

  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool failed_ = false;
};

// Decodes each line of `path` in turn, handing it to `f`; stops at the first line that is too
// long or cannot be read.
template <class F>
void for_each_line(const std::string& path, F&& f) {
  // One buffer serves all lines, so `f` must copy whatever it keeps beyond its call.
  std::string line;
  if (path.ends_with(".gz")) {
    auto info = base::fs::Stat(path);
    if (!info || !info->is_regular()) return;
    auto r = base::gzip::Reader::Open(path);
    if (!r) return;
    while (r->NextLine(line, kMaxContent)) f(line);
    return;
  }
  auto fd = PlainLines::OpenRegular(path);
  if (!fd) return;
  PlainLines r(*fd);
  while (r.Next(line, kMaxContent)) f(line);
}

// An optional sign and decimal digits, in the range of int64.
std::optional<int64_t> atoi(std::string_view s) {
  // from_chars takes a minus but no plus, so the plus is removed here, and "+-5" has to be refused
  // by hand.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be consumed: "12x", an empty text and a number beyond int64 all give none.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return n;
}

std::vector<std::string> matching_names(const std::string& dir, std::string_view pattern) {
  std::vector<std::string> out;
  auto entries = base::fs::ReadDir(dir);
  if (!entries) return out;
  for (const auto& entry : *entries) {
    if (base::glob::Matches(pattern, entry.name)) out.push_back(entry.name);
  }
  return out;
}

}  // namespace

base::Result<Event> FromJson(const json::Json& v) {
  json::ObjectReader r(v);
  Event e;
  r.Get("ts", e.TS);
  r.Get("ver", e.Ver);
  r.Get("iocs", e.IOCs);
  r.Get("ctx", e.Ctx);
  r.Get("kind", e.Kind);
  r.Get("sev", e.Sev);
  r.Get("category", e.Category);
  r.Get("threat", e.Threat);
  r.Get("title", e.Title);
  r.Get("path", e.Path);
  r.Get("pid", e.PID);
  r.Get("cmd", e.Cmd);
  r.Get("matched", e.Matched);
  r.Get("why", e.Why);
  r.Get("response", e.Response);
  r.Get("action", e.Action);
  r.Get("ok", e.OK);
  r.Get("evidence", e.Evidence);
  r.Get("sweep", e.Sweep);
  r.Get("key", e.Key);
  r.Get("note", e.Note);
  r.With("data", [&](const json::Json& d) -> std::string {
    if (!d.is_object()) return json::TypeError(d, "map[string]interface {}");
    for (const auto& [k, item] : d.items()) e.Data[k] = item;
    return {};
  });
  r.Get("uploaded", e.Uploaded);
  std::string raw;
  r.Get("path_raw", raw);
  // The hex form, when present and valid, replaces the U+FFFD form: "2f746d70ff" becomes "/tmp"
  // followed by the byte 0xff. Bad hex is ignored and "path" stands.
  if (auto bytes = FromRawHex(raw); !raw.empty() && bytes) e.Path = std::move(*bytes);
  if (!r.ok()) return std::unexpected(*r.error());
  return e;
}

base::Result<Event> ParseEvent(std::string_view line) {
  auto v = json::Parse(line);
  if (!v) return std::unexpected(v.error());
  return FromJson(*v);
}

// The conditions are joined by "and", and each is off at its empty or lowest value, so a default
// Filter accepts every event.
bool Filter::match(const Event& e) const {
  if (!Kinds.empty()) {
    bool found = false;
    for (const auto& k : Kinds) found = found || k == e.Kind;
    if (!found) return false;
  }
  // At kInfo the test is off and events without a severity pass; above it they are rejected.
  if (MinSeverity > findings::Severity::kInfo) {
    if (e.Sev.empty() || findings::ParseSeverity(e.Sev) < MinSeverity) return false;
  }
  if (Since != Time{} && e.Time() < Since) return false;
  if (!Text.empty()) {
    std::string hay = str::ToLower(e.Path + " " + e.Title + " " + e.Cmd);
    if (hay.find(str::ToLower(Text)) == std::string::npos) return false;
  }
  return true;
}

void ReadFile(const std::string& path, std::vector<Event>& out, const Filter& f) {
  const std::string name = ArchiveName(path);
  int64_t valid = 0;
  for_each_line(path, [&](const std::string& line) {
    auto e = ParseEvent(line);
    if (!e || e->Kind.empty()) return;  // not an event: not counted
    e->File = name;
    // Counts events, not physical lines, and does so before the filter. For an event, a broken
    // line and another event the numbers are 0 and 1, whichever filter is used.
    e->Line = valid++;
    e->Uploaded.reset();
    if (f.match(*e)) out.push_back(std::move(*e));
  });
}

std::vector<Event> ReadFile(const std::string& path) {
  std::vector<Event> out;
  ReadFile(path, out, Filter{});
  return out;
}

std::vector<Event> Read(const std::string& dir, const Filter& f) {
  std::vector<Event> out;
  if (f.WithArchives) {
    for (const auto& p : Archives(dir)) {
      if (f.Since != Time{}) {
        // An archive whose name has no readable stamp gives Time{} and is read in full, leaving
        // the choice to the filter.
        Time at = archived_at(p);
        // Every event of an archive is older than its rotation stamp.
        if (at != Time{} && at + kArchiveSlack < f.Since) continue;
      }
      ReadFile(p, out, f);
    }
  }
  ReadFile(base::filepath::Join({dir, kFileName}), out, f);
  return out;
}

std::string ArchiveName(std::string_view path) {
  std::string name = base::filepath::Base(path);
  return std::string(str::TrimSuffix(name, ".gz"));
}

Time archived_at(std::string_view path) {
  std::string name = base::filepath::Base(path);
  std::string_view rest = str::TrimPrefix(name, "journal-");
  if (rest.size() < kStampLen) return Time{};
  auto t = base::timefmt::Parse(kStampLayout, rest.substr(0, kStampLen));
  return t ? *t : Time{};
}

std::vector<std::string> Archives(const std::string& dir) {
  std::vector<std::string> names = matching_names(dir, kArchivePattern);
  // The set holds views into `names`, which must not change while the set is in use.
  std::set<std::string_view> present(names.begin(), names.end());
  std::vector<std::string> out;
  for (const auto& name : names) {
    // When both forms exist only the plain one is listed; otherwise the same events would be read
    // twice.
    if (name.ends_with(".gz") && present.contains(str::TrimSuffix(name, ".gz"))) continue;
    std::string p = base::filepath::Join({dir, name});
    // A crash in Prune between writing the marker and removing the archive leaves both on disk;
    // the marker wins, so the events are not counted twice.
    if (base::fs::Exists(tombstone(p))) continue;
    out.push_back(std::move(p));
  }
  return out;
}

std::string tombstone(std::string_view archive) {
  // "journal-X.jsonl" and "journal-X.jsonl.gz" both lead to "journal-X.pruned", so one marker
  // covers both forms.
  std::string stem(str::TrimSuffix(ArchiveName(archive), ".jsonl"));
  return base::filepath::Join({base::filepath::Dir(archive), stem + ".pruned"});
}

int64_t PrunedEvents(const std::string& dir) {
  int64_t sum = 0;
  for (const auto& name : matching_names(dir, kMarkerPattern)) {
    auto content = base::fs::ReadCapped(base::filepath::Join({dir, name}), 4096);
    if (!content || content->truncated) continue;
    // Saturated: hostile markers cannot wrap the sum around.
    if (auto n = atoi(str::TrimSpace(content->data)); n && __builtin_add_overflow(sum, *n, &sum)) {
      // The builtin has already stored the wrapped value in `sum`, so it is replaced here.
      // Overflow needs both operands of the same sign, so the sign of *n tells which limit was
      // passed.
      sum = *n > 0 ? INT64_MAX : INT64_MIN;
    }
  }
  return sum;
}

}  // namespace rookhollow::journal
