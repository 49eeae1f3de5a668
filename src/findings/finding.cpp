/*
 * Converts findings, their machine facts and scan totals to JSON and back, and answers questions
 * about lists of findings: what is settled, what is worst, what repeats. Each decoder reads its
 * fields through one ObjectReader and asks for its status once after the last field, so a caller
 * gets a complete value or an error. Nested objects go through ReadObject, which passes an inner
 * error to the outer reader. The list functions skip null entries, and those that return lists
 * hand back the same shared records, so Settle judges whatever Action a response has written into
 * them by then.
 */
#include "findings/finding.h"

#include <array>
#include <set>
#include <unordered_set>

#include "base/fs.h"
#include "base/strings.h"

namespace rookhollow::findings {

namespace json = base::json;

namespace {

// Indexed by the enum's number, so the order must follow Severity: kHigh is 2 and entry 2 is HIGH.
// ParseSeverity turns the index back into the enum.
constexpr std::array<std::string_view, 4> kSeverityNames = {"INFO", "WARNING", "HIGH", "CRITICAL"};

// Reads a nested object under `key` with `decode`, recording its error on `r`.
template <class T, class Decode>
void ReadObject(json::ObjectReader& r, std::string_view key, T& out, Decode decode) {
  // The callback answers with an empty text for success and the decoder's message for failure.
  // `out` is assigned only after a full decode, so a bad nested object leaves it unchanged.
  r.With(key, [&](const json::Json& v) -> std::string {
    auto got = decode(v);
    if (!got) return got.error().message;
    out = std::move(*got);
    return "";
  });
}

}  // namespace

std::string_view String(Severity s) {
  // Compared as a signed number, because -1 cast straight to size_t would become a huge index.
  auto v = static_cast<int64_t>(s);
  if (v < 0 || v >= static_cast<int64_t>(kSeverityNames.size())) return kSeverityNames[0];
  return kSeverityNames[static_cast<size_t>(v)];
}

Severity ParseSeverity(std::string_view name) {
  for (size_t i = 0; i < kSeverityNames.size(); ++i) {
    if (base::strings::EqualFold(name, kSeverityNames[i])) {
      return static_cast<Severity>(static_cast<int64_t>(i));
    }
  }
  return Severity::kHigh;
}

json::Json SeverityToJson(Severity s) { return json::Json(std::string(String(s))); }

base::Result<Severity> SeverityFromJson(const json::Json& v) {
  // Null must be tested first: it is not a string either and would end as a type error.
  if (v.is_null()) return Severity::kHigh;
  if (!v.is_string()) return base::Fail(json::TypeError(v, "string"));
  return ParseSeverity(v.get_ref<const std::string&>());
}

void ReadSeverity(json::ObjectReader& r, std::string_view key, Severity& out) {
  const json::Json* v = r.Find(key);
  // A missing key keeps the caller's default, which is kInfo for a fresh Finding, while an
  // explicit null ends as HIGH.
  if (v == nullptr) return;
  auto s = SeverityFromJson(*v);
  if (!s) {
    r.SetError(s.error().message);
    return;
  }
  out = *s;
}

std::string Finding::Key() const {
  std::string k;
  // The 2 extra bytes are for the separators. Severity and Details are not part of the key, so
  // Dedup treats two findings that differ only there as one.
  k.reserve(Category.size() + Title.size() + Path.size() + 2);
  k.append(Category).append("|").append(Title).append("|").append(Path);
  return k;
}

bool Handled(const Finding& f) {
  const std::string_view a = f.Action;
  if (a.empty() || a.starts_with("would") || a.starts_with("kept")) return false;
  // These phrases count anywhere in the text, the ones above only at its start: "delete failed" is
  // not handled, "quarantined" is. Wording that matches none of them counts as handled, and letter
  // case matters.
  for (std::string_view undone : {"failed", "left in place", "could not"}) {
    if (a.find(undone) != std::string_view::npos) return false;
  }
  return true;
}

Settled Settle(const Findings& all) {
  // Paths are collected in a pass of their own because the handled finding may come later in the
  // list than the others on its file.
  std::set<std::string> acted;
  for (const auto& f : all) {
    if (f && Handled(*f) && !f->Path.empty()) acted.insert(f->Path);
  }
  Settled s;
  for (const auto& f : all) {
    if (!f) continue;
    // The disk is asked only about paths in `acted`. A file that vanished without a handled
    // finding naming it stays in `left`.
    const bool gone = !f->Path.empty() && acted.contains(f->Path) && !base::fs::Exists(f->Path);
    (Handled(*f) || gone ? s.handled : s.left).push_back(f);
  }
  return s;
}

void Stats::Count(const Findings& list) {
  // Starting from zero lets Count run again on the same Stats, for example after the list has
  // changed, without adding to old totals.
  TotalFindings = 0;
  Critical = High = Warning = Info = 0;
  for (const auto& f : list) {
    if (!f) continue;
    ++TotalFindings;
    switch (f->Severity) {
      case Severity::kWarning:
        ++Warning;
        break;
      case Severity::kHigh:
        ++High;
        break;
      case Severity::kCritical:
        ++Critical;
        break;
      // Takes kInfo and out-of-range values alike, so the four counters add up to TotalFindings.
      default:
        ++Info;
        break;
    }
  }
}

Severity Worst(const Findings& list) {
  Severity worst = Severity::kInfo;
  for (const auto& f : list) {
    if (f && f->Severity > worst) worst = f->Severity;
  }
  return worst;
}

bool AnyAtLeast(const Findings& list, Severity min) {
  // An empty list gives false even for kInfo, although Worst calls the same list INFO; the two are
  // not interchangeable there.
  for (const auto& f : list) {
    if (f && f->Severity >= min) return true;
  }
  return false;
}

Findings Dedup(const Findings& list) {
  Findings out;
  out.reserve(list.size());
  std::unordered_set<std::string> seen;
  for (const auto& f : list) {
    if (!f) continue;
    // insert reports true in `second` only for a key not seen before.
    if (seen.insert(f->Key()).second) out.push_back(f);
  }
  return out;
}

json::Json ToJson(const Meta& m) {
  // RawCmd gets no key here and none in MetaFromJson. The defaulted == does compare it, so a Meta
  // with RawCmd set differs from its own copy read back from JSON.
  json::Json o = json::Json::object();
  if (m.PID != 0) o["pid"] = m.PID;
  if (m.Kill) o["kill"] = true;
  if (!m.Cmd.empty()) o["cmd"] = m.Cmd;
  if (!m.IP.empty()) o["ip"] = m.IP;
  if (m.Cleanable) o["cleanable"] = true;
  if (m.Quarantine) o["quarantine"] = true;
  if (!m.Evidence.empty()) o["evidence"] = m.Evidence;
  if (!m.SystemdUnit.empty()) o["systemd_unit"] = m.SystemdUnit;
  if (!m.LaunchdPlist.empty()) o["launchd_plist"] = m.LaunchdPlist;
  if (!m.Schtask.empty()) o["schtask"] = m.Schtask;
  if (!m.CronLine.empty()) o["cron_line"] = m.CronLine;
  if (m.Cut != 0) o["cut"] = m.Cut;
  if (m.MidFileInjection) o["mid_file_injection"] = true;
  if (!m.StripLines.empty()) o["strip_lines"] = m.StripLines;
  if (!m.Matched.empty()) o["matched"] = m.Matched;
  if (!m.Campaign.empty()) o["campaign"] = m.Campaign;
  // empty() looks at Dev, Ino and Changed only: a record with just Changed set is still written,
  // one with just a Size is not.
  if (!m.Read.empty()) {
    json::Json r = json::Json::object();
    r["dev"] = m.Read.Dev;
    r["ino"] = m.Read.Ino;
    r["mode"] = m.Read.Mode;
    r["size"] = m.Read.Size;
    r["mtime_ns"] = m.Read.MTimeNS;
    r["ctime_ns"] = m.Read.CTimeNS;
    if (!m.Read.SHA256.empty()) r["sha256"] = m.Read.SHA256;
    if (m.Read.Changed) r["changed"] = true;
    o["read"] = std::move(r);
  }
  return o;
}

json::Json ToJson(const Finding& f) {
  json::Json o = json::Json::object();
  // A severity outside 0..3 is written as "INFO" and therefore reads back as 0.
  o["severity"] = SeverityToJson(f.Severity);
  o["category"] = f.Category;
  o["title"] = f.Title;
  if (!f.Path.empty()) o["path"] = f.Path;
  o["details"] = f.Details;
  o["remediation"] = f.Remediation;
  o["action"] = f.Action;
  o["meta"] = ToJson(f.Meta);
  return o;
}

json::Json ToJson(const Stats& s) {
  json::Json o = json::Json::object();
  o["repos_scanned"] = s.ReposScanned;
  o["repos_infected"] = s.ReposInfected;
  o["files_checked"] = s.FilesChecked;
  o["total_findings"] = s.TotalFindings;
  o["critical"] = s.Critical;
  o["high"] = s.High;
  o["warning"] = s.Warning;
  o["info"] = s.Info;
  o["scan_duration"] = s.ScanDuration;
  o["platform_name"] = s.PlatformName;
  // Created before the loop so that an empty list is still written as [].
  o["scan_dirs"] = json::Json::array();
  for (const auto& d : s.ScanDirs) o["scan_dirs"].push_back(d);
  o["start_time"] = s.StartTime;
  o["hostname"] = s.Hostname;
  return o;
}

json::Json ToJson(const Findings& list) {
  json::Json a = json::Json::array();
  for (const auto& f : list) {
    if (f) a.push_back(ToJson(*f));
  }
  return a;
}

namespace {

base::Result<ReadIdentity> ReadIdentityFromJson(const json::Json& v) {
  ReadIdentity id;
  json::ObjectReader r(v);
  r.Get("dev", id.Dev);
  r.Get("ino", id.Ino);
  r.Get("mode", id.Mode);
  r.Get("size", id.Size);
  r.Get("mtime_ns", id.MTimeNS);
  r.Get("ctime_ns", id.CTimeNS);
  r.Get("sha256", id.SHA256);
  r.Get("changed", id.Changed);
  if (auto st = r.status(); !st) return std::unexpected(st.error());
  return id;
}

}  // namespace

base::Result<Meta> MetaFromJson(const json::Json& v) {
  Meta m;
  json::ObjectReader r(v);
  r.Get("pid", m.PID);
  r.Get("kill", m.Kill);
  r.Get("cmd", m.Cmd);
  r.Get("ip", m.IP);
  r.Get("cleanable", m.Cleanable);
  r.Get("quarantine", m.Quarantine);
  r.Get("evidence", m.Evidence);
  r.Get("systemd_unit", m.SystemdUnit);
  r.Get("launchd_plist", m.LaunchdPlist);
  r.Get("schtask", m.Schtask);
  r.Get("cron_line", m.CronLine);
  r.Get("cut", m.Cut);
  r.Get("mid_file_injection", m.MidFileInjection);
  r.Get("strip_lines", m.StripLines);
  r.Get("matched", m.Matched);
  r.Get("campaign", m.Campaign);
  // An error inside "read" fails the whole Meta and, through FindingFromJson, the whole finding.
  ReadObject(r, "read", m.Read, ReadIdentityFromJson);
  if (auto st = r.status(); !st) return std::unexpected(st.error());
  return m;
}

base::Result<Finding> FindingFromJson(const json::Json& v) {
  Finding f;
  json::ObjectReader r(v);
  ReadSeverity(r, "severity", f.Severity);
  r.Get("category", f.Category);
  r.Get("title", f.Title);
  r.Get("path", f.Path);
  r.Get("details", f.Details);
  r.Get("remediation", f.Remediation);
  r.Get("action", f.Action);
  ReadObject(r, "meta", f.Meta, MetaFromJson);
  if (auto st = r.status(); !st) return std::unexpected(st.error());
  return f;
}

base::Result<Stats> StatsFromJson(const json::Json& v) {
  Stats s;
  json::ObjectReader r(v);
  r.Get("repos_scanned", s.ReposScanned);
  r.Get("repos_infected", s.ReposInfected);
  r.Get("files_checked", s.FilesChecked);
  // The totals are taken as stored and not checked against a list of findings; only Stats::Count
  // recomputes them.
  r.Get("total_findings", s.TotalFindings);
  r.Get("critical", s.Critical);
  r.Get("high", s.High);
  r.Get("warning", s.Warning);
  r.Get("info", s.Info);
  r.Get("scan_duration", s.ScanDuration);
  r.Get("platform_name", s.PlatformName);
  r.Get("scan_dirs", s.ScanDirs);
  r.Get("start_time", s.StartTime);
  r.Get("hostname", s.Hostname);
  if (auto st = r.status(); !st) return std::unexpected(st.error());
  return s;
}

base::Result<Findings> FindingsFromJson(const json::Json& v) {
  Findings out;
  if (v.is_null()) return out;
  if (!v.is_array()) return base::Fail(json::TypeError(v, "[]*findings.Finding"));
  out.reserve(v.size());
  for (const auto& e : v) {
    if (e.is_null()) continue;
    auto f = FindingFromJson(e);
    // One bad element fails the whole list, and the findings already decoded are dropped with
    // `out`.
    if (!f) return std::unexpected(f.error());
    out.push_back(std::make_shared<Finding>(std::move(*f)));
  }
  return out;
}

}  // namespace rookhollow::findings
