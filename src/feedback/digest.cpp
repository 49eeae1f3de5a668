/*
 * Condenses a period's journal events into counts and short lists, renders them as JSON and as
 * plain text, and sends both to a webhook. The events are counted in one pass, and both renderings
 * read only the finished digest, never the journal. Before posting, a masked copy is made and both
 * forms are built from that copy, so they agree with each other. The machine identifier lives in a
 * file of its own; its making is guarded by a file lock and does not depend on the digest, which
 * receives the identifier as a plain string.
 */
#include "feedback/digest.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <set>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/strings.h"
#include "feedback/upload.h"

namespace rookhollow::feedback {
namespace {

namespace json = base::json;
namespace str = base::strings;
namespace tf = base::timefmt;

// Equals the length fresh_id produces (8 bytes, two hex digits each), so a made identifier passes
// this check on the next read. Longer content already in the file is kept as it is.
constexpr size_t kMinIDLength = 16;
constexpr std::string_view kFence = "```";

// Reads from explicit offsets, so the descriptor's own position neither matters nor moves. It
// stops at the end of the file, on an error, or once 4096 bytes are held; after an error the
// caller gets what was read so far.
std::string read_fd(int fd) {
  std::string out;
  char buf[256];
  off_t at = 0;
  while (out.size() < 4096) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

std::optional<std::string> fresh_id() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
  std::string out;
  // The zero padding keeps two digits per byte: 0x0a gives "0a". Without it the identifier could
  // fall below kMinIDLength and be replaced on the next call.
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

json::Json count_map(const std::map<std::string, int64_t>& m) {
  json::Json out = json::Json::object();
  for (const auto& [k, v] : m) out[k] = v;  // std::map: ascending key order
  return out;
}

std::string entries(const std::map<std::string, int64_t>& m) {
  std::vector<std::string> parts;
  for (const auto& [k, v] : m) parts.push_back(fmt::format("{}={}", k, v));
  // Sorts the finished "key=value" texts, which can differ from the map's key order: "a-b=2" comes
  // before "a=1", because '-' sorts before '='.
  std::sort(parts.begin(), parts.end());
  return str::Join(parts, ", ");
}

int64_t count_of(const std::map<std::string, int64_t>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

// A missing or non-numeric "seconds" counts as 0. A float that reaches the cast loses its
// fraction, so 12.9 becomes 12.
int64_t whole_seconds(const journal::Event& e) {
  auto it = e.Data.find("seconds");
  if (it == e.Data.end() || !it->second.is_number()) return 0;
  if (auto i = json::AsInt(it->second)) return *i;
  if (auto f = json::AsFloat(it->second)) return static_cast<int64_t>(*f);
  return 0;
}

}  // namespace

std::string MachineID(const std::string& dir) {
  const std::string path = base::filepath::Join({dir, kMachineIDFile});
  // Created exclusively when missing; otherwise the existing file is opened. The content is
  // checked and, when too short, replaced under an exclusive lock, so racing processes agree
  // on the one identifier that ends up in the file.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  // Only an existing file leads to this second open; any other failure goes on to the read-only
  // attempt below.
  if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // Not writable: use a readable identifier, else one for this call only.
    int rfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (rfd >= 0) {
      std::string id(str::TrimSpace(read_fd(rfd)));
      ::close(rfd);
      if (id.size() >= kMinIDLength) return id;
    }
    // Nothing is stored on this path, so the next call may return a different identifier.
    return fresh_id().value_or("unknown");
  }
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  // Read only after the wait for the lock, so a process that waited sees what the previous holder
  // wrote instead of making its own.
  std::string id(str::TrimSpace(read_fd(fd)));
  if (id.size() < kMinIDLength) {
    auto made = fresh_id();
    if (!made) {
      ::close(fd);
      return "unknown";
    }
    id = *made;
    std::string line = id + "\n";
    // Emptied first, since the old content may be longer than the new line, for example a short
    // word followed by many spaces, and its tail would otherwise remain.
    if (::ftruncate(fd, 0) == 0) {
      (void)base::fs::WriteAllAt(fd, path, line, 0);
      ::fchmod(fd, 0600);
    }
  }
  ::close(fd);  // releases the lock
  return id;
}

// Does not filter by time: `from` and `to` are only printed, and the caller must pass the events
// of that period. Host stays empty here. An event of a kind not handled below still counts in
// Events.
Digest BuildDigest(const std::vector<journal::Event>& events, std::string machine_id,
                   std::string version, std::string os, std::string iocs, tf::Time from,
                   tf::Time to) {
  Digest d;
  d.MachineID = std::move(machine_id);
  d.Version = std::move(version);
  d.OS = std::move(os);
  d.IOCs = std::move(iocs);
  d.From = tf::RFC3339(from);
  d.To = tf::RFC3339(to);
  d.Events = static_cast<int64_t>(events.size());
  std::set<std::string> seen;
  int64_t sweep_sum = 0;
  for (const auto& e : events) {
    if (e.Kind == "finding") {
      d.Sightings[e.Sev]++;
      // Both tables count distinct findings, so that they add up to the same total.
      bool by_match = e.Category == "malicious_process" || e.Category == "c2_connection";
      // A finding without a key is told apart by its title and path, as history groups it.
      std::string identity = e.Category + "|" +
                             (by_match        ? e.Matched
                              : e.Key.empty() ? e.Title + "|" + e.Path
                                              : e.Key);
      // The first event of a finding decides its severity. Seen once as WARNING and later twice as
      // HIGH, it adds one to BySeverity under WARNING, while Sightings gets one WARNING and two
      // HIGH.
      if (seen.insert(identity).second) {
        d.BySeverity[e.Sev]++;
        d.ByCategory[e.Category]++;
      }
      if (e.Action.find("failed") != std::string::npos) {
        d.FailedActions.push_back("respond " + e.Category);
      }
    } else if (e.Kind == "action") {
      d.Actions[e.Action]++;
      // An action without an OK value has no known outcome and is not listed as failed; only an
      // explicit false is.
      if (e.OK.has_value() && !*e.OK) d.FailedActions.push_back(e.Action + " " + e.Threat);
    } else if (e.Kind == "decision") {
      d.Decisions[e.Action]++;
    } else if (e.Kind == "sweep") {
      auto phase = e.Data.find("phase");
      // Only the closing event counts, so a sweep that logs a start and an end is one sweep. The
      // type is tested first because get_ref throws on a value that is not a string.
      if (phase != e.Data.end() && phase->second.is_string() &&
          phase->second.get_ref<const std::string&>() == "end") {
        d.Sweeps++;
        int64_t secs = whole_seconds(e);
        sweep_sum += secs;
        d.SweepMaxSec = std::max(d.SweepMaxSec, secs);
      }
    } else if (e.Kind == "guard") {
      if (e.Title == "guard started") d.GuardStarts++;
    } else if (e.Kind == "update") {
      if (e.Title.starts_with("program update")) d.Updates.push_back(e.Title);
    } else if (e.Kind == "error") {
      d.Errors.push_back(e.Title);
    } else if (e.Kind == "feedback") {
      d.FalsePositive.push_back(Mark{base::filepath::Base(e.Path), e.Note});
    }
  }
  // Whole-number division: sweeps of 10 and 15 seconds average 12. Without the test, a period with
  // no finished sweep would divide by zero.
  if (d.Sweeps > 0) d.SweepAvgSec = sweep_sum / d.Sweeps;
  std::sort(d.FailedActions.begin(), d.FailedActions.end());
  return d;
}

// Count tables are written even when empty, while empty lists are left out. Sightings is not
// written; it only feeds Text.
json::Json ToJson(const Digest& d) {
  json::Json o = json::Json::object();
  o["machine_id"] = d.MachineID;
  if (!d.Host.empty()) o["host"] = d.Host;
  o["version"] = d.Version;
  o["os"] = d.OS;
  o["iocs"] = d.IOCs;
  o["from"] = d.From;
  o["to"] = d.To;
  o["events"] = d.Events;
  o["findings_by_severity"] = count_map(d.BySeverity);
  o["findings_by_category"] = count_map(d.ByCategory);
  o["actions"] = count_map(d.Actions);
  if (!d.FailedActions.empty()) o["failed_actions"] = d.FailedActions;
  o["decisions"] = count_map(d.Decisions);
  if (!d.FalsePositive.empty()) {
    json::Json list = json::Json::array();
    for (const auto& m : d.FalsePositive) {
      json::Json item = json::Json::object();
      item["file"] = m.File;
      if (!m.Note.empty()) item["note"] = m.Note;
      list.push_back(std::move(item));
    }
    o["false_positives"] = std::move(list);
  }
  o["sweeps"] = d.Sweeps;
  o["sweep_avg_seconds"] = d.SweepAvgSec;
  o["sweep_max_seconds"] = d.SweepMaxSec;
  if (!d.Errors.empty()) o["errors"] = d.Errors;
  o["guard_starts"] = d.GuardStarts;
  if (!d.Updates.empty()) o["updates"] = d.Updates;
  return o;
}

std::string Digest::Text() const {
  std::string out = fmt::format("Rookhollow daily digest: {}, v{} on {}, indicators {}\n",
                                Host.empty() ? MachineID : Host, Version, OS, IOCs);
  // These are sightings, so a finding met in three sweeps counts three times here but once in the
  // "distinct" line. A severity other than these three does not show.
  out += fmt::format(
      "findings: {} critical, {} high, {} warning sightings; {} sweeps (avg {}s, max {}s)\n",
      count_of(Sightings, "CRITICAL"), count_of(Sightings, "HIGH"), count_of(Sightings, "WARNING"),
      Sweeps, SweepAvgSec, SweepMaxSec);
  if (!ByCategory.empty()) out += "distinct: " + entries(ByCategory) + "\n";
  if (!Actions.empty()) out += "actions: " + entries(Actions) + "\n";
  if (!FailedActions.empty()) out += "FAILED: " + str::Join(FailedActions, "; ") + "\n";
  for (const auto& m : FalsePositive)
    out += "false positive reported: " + m.File + " " + m.Note + "\n";
  if (!Errors.empty()) out += "errors: " + str::Join(Errors, "; ") + "\n";
  return std::string(str::TrimRight(out, "\n"));
}

Digest Redacted(const Digest& d, const Redactor& red) {
  Digest out = d;
  for (auto& t : out.FailedActions) t = red.Text(t);
  // Masking can change how the texts compare, so the order BuildDigest made has to be restored.
  std::sort(out.FailedActions.begin(), out.FailedActions.end());
  for (auto& m : out.FalsePositive) {
    m.File = red.Text(m.File);
    m.Note = red.Text(m.Note);
  }
  for (auto& t : out.Errors) t = red.Text(t);
  for (auto& t : out.Updates) t = red.Text(t);
  return out;
}

base::Status Post(const std::string& url, const Digest& digest, const Redactor& red) {
  if (auto ok = CheckSettingURL("feedback_url", url); !ok) return ok;
  const Digest d = Redacted(digest, red);
  std::string fenced = std::string(kFence) + d.Text() + std::string(kFence);
  json::Json body = json::Json::object();
  // The same fenced text goes under "content" and "text", so a receiver that reads either key gets
  // it; "digest" carries the structured form.
  body["content"] = fenced;
  body["digest"] = ToJson(d);
  body["text"] = fenced;
  base::http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", "rookhollow"}};
  req.body = json::Marshal(body);
  req.timeout = std::chrono::seconds(20);
  req.follow_redirects = false;
  req.max_body = 0;
  req.truncate_body = true;  // the answer's body is not read
  auto resp = base::http::Do(req);
  if (!resp) return std::unexpected(resp.error());
  // Redirects end here too, as they are not followed: a 302 is returned as "HTTP 302".
  if (resp->status < 200 || resp->status > 299) return base::Failf("HTTP {}", resp->status);
  return {};
}

}  // namespace rookhollow::feedback
