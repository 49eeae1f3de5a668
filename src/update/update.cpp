// The release check and the update record.
#include "update/update.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/json.h"
#include "update/internal.h"

namespace rookhollow::update {
namespace {

using base::json::Json;
using base::json::ObjectReader;

constexpr int64_t kStateReadCap = 1 << 20;

// Returns the error text, empty on success, which is the form the "assets" callback in
// DecodeRelease passes on.
std::string DecodeAsset(const Json& v, Asset& out) {
  ObjectReader r(v);
  r.Get("name", out.Name);
  r.Get("browser_download_url", out.URL);
  r.Get("size", out.Size);
  return r.ok() ? std::string() : r.error()->message;
}

base::Status DecodeRelease(const Json& v, Release& out) {
  if (!v.is_null() && !v.is_object()) {
    return base::Fail(base::json::TypeError(v, "update.Release"));
  }
  ObjectReader r(v);
  r.Get("tag_name", out.Tag);
  r.Get("draft", out.Draft);
  r.Get("prerelease", out.Prerelease);
  r.With("assets", [&out](const Json& a) -> std::string {
    if (!a.is_array()) return base::json::TypeError(a, "[]update.Asset");
    out.Assets.clear();
    // Only the first error is kept. The loop still goes through the remaining elements and appends
    // an asset for each, but a non-empty err is reported to the reader in the end.
    std::string err;
    for (const Json& e : a) {
      Asset asset;
      if (!e.is_null() && !e.is_object()) {
        if (err.empty()) err = base::json::TypeError(e, "update.Asset");
      } else if (std::string m = DecodeAsset(e, asset); !m.empty() && err.empty()) {
        err = m;
      }
      out.Assets.push_back(std::move(asset));
    }
    return err;
  });
  return r.status();
}

}  // namespace

// Accepts a list of releases or a single release object, so both kinds of release URL work. A JSON
// null is an empty list, not an error.
base::Result<std::vector<Release>> DecodeReleases(std::string_view body) {
  auto doc = base::json::Parse(body);
  if (!doc) return std::unexpected(base::Wrap("releases API: %w", doc.error()));
  std::vector<Release> list;
  if (doc->is_null()) return list;
  if (doc->is_array()) {
    bool ok = true;
    for (const Json& e : *doc) {
      Release rel;
      if (!DecodeRelease(e, rel)) ok = false;
      list.push_back(std::move(rel));
    }
    if (ok) return list;
  }
  // An array with a bad element also lands here. DecodeRelease then refuses the array itself, as
  // it is neither null nor an object, so one bad release fails the whole answer and no partial
  // list is returned.
  Release one;
  if (auto s = DecodeRelease(*doc, one); !s) {
    return std::unexpected(base::Wrap("releases API: %w", s.error()));
  }
  return std::vector<Release>{std::move(one)};
}

// Fields at their empty or zero value are left out. The keys must match those LoadState reads, or
// a value is lost between runs.
Json State::ToJson() const {
  Json j = Json::object();
  if (!Version.empty()) j["version"] = Version;
  if (!Previous.empty()) j["previous"] = Previous;
  if (Time != 0) j["time"] = Time;
  if (Starts != 0) j["starts"] = Starts;
  if (Confirmed) j["confirmed"] = true;
  if (!Failed.empty()) j["failed"] = Failed;
  if (!Refused.empty()) j["refused"] = Refused;
  if (!RefusedError.empty()) j["refused_error"] = RefusedError;
  if (RefusedTime != 0) j["refused_time"] = RefusedTime;
  // Installing decides whether the nested object exists: with it empty, the other Installing
  // fields are not written either.
  if (!Installing.empty()) {
    Json in = Json::object();
    in["version"] = Installing;
    if (!InstallingPrevious.empty()) in["previous"] = InstallingPrevious;
    if (InstallingTime != 0) in["time"] = InstallingTime;
    if (!InstallingSHA256.empty()) in["sha256"] = InstallingSHA256;
    if (!InstallingExe.empty()) in["exe"] = InstallingExe;
    j["installing"] = std::move(in);
  }
  return j;
}

// The order of the tests matters: an unfinished install outranks the record of the last one, and a
// pending version outranks an earlier refusal.
std::string State::Describe() const {
  if (!Installing.empty()) {
    return Installing + " being installed (was " + InstallingPrevious +
           "); a stopped install is settled at the next start";
  }
  bool failed = std::find(Failed.begin(), Failed.end(), Version) != Failed.end();
  if (!Version.empty() && !Confirmed && !failed) {
    return Version + " pending: installed, not yet confirmed by a heartbeat (was " + Previous + ")";
  }
  // A refusal counts only if it is no older than the recorded install: with Time 100, a
  // RefusedTime of 200 is reported, while one of 50 is passed over.
  if (!Refused.empty() && RefusedTime >= Time) {
    return Refused + " failed: " + RefusedError;
  }
  if ((Version.empty() || failed) && !Failed.empty()) {
    return Failed.back() + " rolled back to " + Previous + ": it did not start";
  }
  if (!Version.empty()) return Version + " installed and confirmed";
  return "none";
}

std::string Updater::state_path() const { return base::filepath::Join({DataDir, kStateFile}); }

// A missing, unreadable or unparsable file gives a default State, so callers see no error. Field
// errors aren't checked here either; the state is returned with whatever was read.
State Updater::LoadState() const {
  State s;
  auto data = base::fs::ReadFile(state_path(), kStateReadCap);
  if (!data) return s;
  auto doc = base::json::Parse(*data);
  if (!doc) return s;
  ObjectReader r(*doc);
  r.Get("version", s.Version);
  r.Get("previous", s.Previous);
  r.Get("time", s.Time);
  r.Get("starts", s.Starts);
  r.Get("confirmed", s.Confirmed);
  r.Get("failed", s.Failed);
  r.Get("refused", s.Refused);
  r.Get("refused_error", s.RefusedError);
  r.Get("refused_time", s.RefusedTime);
  r.With("installing", [&s](const Json& v) -> std::string {
    ObjectReader in(v);
    in.Get("version", s.Installing);
    in.Get("previous", s.InstallingPrevious);
    in.Get("time", s.InstallingTime);
    in.Get("sha256", s.InstallingSHA256);
    in.Get("exe", s.InstallingExe);
    return in.ok() ? std::string() : in.error()->message;
  });
  return s;
}

// The directory is created first, as the record may be the first thing stored there. Both modes
// give access to the owner alone.
base::Status Updater::save_state(const State& s) const {
  if (auto st = base::fs::MkdirAll(DataDir, 0700); !st) return st;
  return base::fs::WriteAtomic(state_path(), base::json::MarshalIndent(s.ToJson()), 0600);
}

void Updater::log(const std::string& message) const {
  if (Log) Log(message);
}

// Gives the newest release that may be installed over Current, or an empty optional when there is
// none. Only a failed request or an undecodable answer is an error.
base::Result<std::optional<Release>> Updater::Check() const {
  std::string url = APIURL.empty() ? DefaultReleaseURL(Channel) : APIURL;
  // A copy, so that the shorter list timeout doesn't carry over to other requests made with the
  // member Client. The type needs its namespace because the member has the same name.
  update::Client list_client = Client;
  list_client.Timeout = std::min<std::chrono::milliseconds>(Client.Timeout, kReleaseListTimeout);
  auto r = get(list_client, url, "application/vnd.github+json", kReleaseListLimit);
  if (!r) {
    // A 404 is taken as no release being available, not as a failed check.
    if (r.error().status && r.error().status->code == 404) return std::optional<Release>();
    return std::unexpected(r.error().error);
  }
  auto list = DecodeReleases(r->body);
  if (!list) return std::unexpected(list.error());

  State st = LoadState();
  bool beta = Channel == "beta";
  std::optional<Release> best;
  for (auto& rel : *list) {
    if (rel.Draft || rel.Tag.empty() || (rel.Prerelease && !beta)) continue;
    std::string v = rel.Version();
    // The tag is judged as well as the flag: "v1.3.0-rc.1" stays off the non-beta channels even
    // when its prerelease field is false.
    if (IsPrerelease(v) && !beta) continue;
    bool failed = false;
    for (const auto& f : st.Failed) failed = failed || f == v;
    // Versions that failed here before are not offered again, and only a strictly newer one
    // passes: with Current 1.4.0, both 1.4.0 and 1.3.9 are skipped.
    if (failed || IsWithdrawn(v) || CompareVersions(v, Current) != 1) continue;
    // The list need not be sorted, and on equal precedence the earlier entry stays. Moving out of
    // the list is fine because v was computed before and rel isn't used again.
    if (!best || CompareVersions(v, best->Version()) == 1) best = std::move(rel);
  }
  return best;
}

}  // namespace rookhollow::update
