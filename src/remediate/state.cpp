// The remembered clean-up progress and the kept clones beside it.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/sha256.h"
#include "remediate/remediate.h"

namespace rookhollow::remediate {

namespace fs = base::fs;
using base::json::Json;
using base::json::ObjectReader;

namespace {

// First 4 bytes of the SHA-256 digest of `text` as 8 lower-case hex digits.
std::string short_digest(std::string_view text) { return base::sha256::Hex(text).substr(0, 8); }

// The keys "sha", "status" and "at" are written even when empty; the others only when they hold
// something.
Json branch_json(const BranchState& b) {
  Json j = Json::object();
  j["sha"] = b.SHA;
  j["status"] = b.Status;
  if (!b.Commit.empty()) j["commit"] = b.Commit;
  if (!b.Fixed.empty()) j["fixed"] = b.Fixed;
  if (!b.Findings.empty()) j["findings"] = findings::ToJson(b.Findings);
  j["at"] = b.At;
  return j;
}

Json repo_json(const RepoState& r) {
  Json branches = Json::object();
  for (const auto& [name, b] : r.Branches) branches[name] = branch_json(b);  // std::map: sorted
  Json j = Json::object();
  j["branches"] = std::move(branches);
  if (!r.History.empty()) j["history"] = findings::ToJson(r.History);
  j["iocs"] = r.IOCs;
  j["ver"] = r.Ver;
  if (!r.Infected.empty()) {
    Json infected = Json::object();
    for (const auto& [name, b] : r.Infected) infected[name] = branch_json(b);
    j["infected"] = std::move(infected);
  }
  return j;
}

// Returns the error text, or an empty string on success, which is what the callbacks given to
// ObjectReader::With return. On failure `out` keeps its earlier value.
std::string read_findings(const Json& v, findings::Findings& out) {
  auto got = findings::FindingsFromJson(v);
  if (!got) return got.error().message;
  out = std::move(*got);
  return "";
}

BranchState branch_from(const Json& v) {
  BranchState b;
  ObjectReader r(v);
  r.Get("sha", b.SHA);
  r.Get("status", b.Status);
  r.Get("commit", b.Commit);
  r.Get("fixed", b.Fixed);
  r.With("findings", [&](const Json& f) { return read_findings(f, b.Findings); });
  r.Get("at", b.At);
  return b;
}

// A repository record; null for a JSON null.
RepoStatePtr repo_from(const Json& v) {
  // read_repos skips such a null, so a state fresh from the file holds no null records.
  if (v.is_null()) return nullptr;
  auto rs = std::make_shared<RepoState>();
  ObjectReader r(v);
  // Makes a reader callback for one of the two branch maps, which share a JSON shape. It holds the
  // map by reference, so *rs has to outlive the r.With calls below.
  auto branches = [](std::map<std::string, BranchState>& into) {
    return [&into](const Json& m) -> std::string {
      if (!m.is_object()) return base::json::TypeError(m, "map[string]remediate.BranchState");
      for (auto it = m.begin(); it != m.end(); ++it) into[it.key()] = branch_from(it.value());
      return "";
    };
  };
  r.With("branches", branches(rs->Branches));
  r.With("history", [&](const Json& f) { return read_findings(f, rs->History); });
  r.Get("iocs", rs->IOCs);
  r.Get("ver", rs->Ver);
  r.With("infected", branches(rs->Infected));
  return rs;
}

// The times are compared as text, which follows time order for entries written with the same UTC
// offset. Without any branch the result is empty, and DropStale then treats the repository as
// stale.
std::string newest_at(const RepoState& r) {
  std::string last;
  for (const auto* m : {&r.Branches, &r.Infected}) {
    for (const auto& [_, b] : *m) last = std::max(last, b.At);
  }
  return last;
}

}  // namespace

int64_t tree_size(const std::string& dir) {
  int64_t total = 0;
  auto entries = fs::ReadDir(dir);
  if (!entries) return 0;
  for (const auto& e : *entries) {
    const std::string p = base::filepath::Join({dir, e.name});
    if (e.kind == fs::Kind::kDirectory) {
      total += tree_size(p);
      continue;
    }
    // Lstat measures a symbolic link itself, not the file it points to.
    if (auto info = fs::Lstat(p)) total += info->size;
  }
  return total;
}

namespace {

// The repositories of the state file at `path`; none when it is missing or malformed.
std::map<std::string, RepoStatePtr> read_repos(const std::string& path) {
  std::map<std::string, RepoStatePtr> out;
  if (auto text = fs::ReadFile(path)) {
    if (auto doc = base::json::Parse(*text)) {
      ObjectReader r(*doc);
      r.With("repos", [&](const Json& m) -> std::string {
        if (!m.is_object()) return base::json::TypeError(m, "map[string]*remediate.RepoState");
        for (auto it = m.begin(); it != m.end(); ++it) {
          if (auto rs = repo_from(it.value())) out[it.key()] = std::move(rs);
        }
        return "";
      });
    }
  }
  return out;
}

}  // namespace

StatePtr LoadState(const std::string& data_dir) {
  auto st = std::make_shared<State>();
  st->path_ = base::filepath::Join({data_dir, kStateFile});
  st->Repos = read_repos(st->path_);
  return st;
}

// Finds the key by the object's address, since callers hold only the record. The record must still
// be the one in Repos: one that repo() has replaced or Reset has dropped marks nothing, and its
// changes are not saved. Taking the key out of dropped_ matters too, or the next save could erase
// a record made in the same second as the forgotten one.
void State::changed(const RepoState& rs) {
  for (const auto& [key, r] : Repos) {
    if (r.get() != &rs) continue;
    changed_.insert(key);
    dropped_.erase(key);
  }
}

void State::save(bool whole) {
  (void)fs::MkdirAll(base::filepath::Dir(path_), 0700);
  // Another process (a second clean-up, housekeeping) may have saved since this state was read:
  // under the file's lock it is read again, and only what changed here replaces what it holds.
  auto lock = fs::HoldLock(path_ + ".lock");
  std::map<std::string, RepoStatePtr> stored;
  if (!whole) {
    stored = read_repos(path_);
    for (const auto& [key, rs] : Repos) {
      if (!rs) continue;
      // Suppose A and B are held here, only A was recorded, and the file has a newer B and a C.
      // The result takes A from here and B and C from the file, so another process's work on B is
      // not overwritten.
      if (changed_.contains(key)) {
        stored[key] = rs;
      } else {
        stored.try_emplace(key, rs);
      }
    }
    // A repository forgotten as stale stays when it was recorded again meanwhile.
    for (const auto& [key, newest] : dropped_) {
      auto it = stored.find(key);
      // Only a record no newer than the one forgotten here is erased. A newer one was stored by
      // another process, so it stays in the file and the next loop brings it back into Repos.
      if (it != stored.end() && (!it->second || newest_at(*it->second) <= newest)) stored.erase(it);
    }
    for (const auto& [key, rs] : stored) Repos.try_emplace(key, rs);
  } else {
    // Reset needs this path: a merge would read the forgotten repositories back from the file.
    stored = Repos;
  }
  Json repos = Json::object();
  for (const auto& [key, rs] : stored) {
    if (rs) repos[key] = repo_json(*rs);
  }
  Json doc = Json::object();
  doc["repos"] = std::move(repos);
  const std::string text = base::json::Dump(doc, {.indent = " "});
  // The marks are cleared only after a successful write. After a failed one they remain, so the
  // next save still knows which records must replace or leave the file's.
  if (fs::WriteAtomic(path_, text, 0600)) {
    changed_.clear();
    dropped_.clear();
  }
}

void State::Reset() {
  std::lock_guard lock(mu_);
  Repos.clear();
  save(true);
  (void)fs::RemoveAll(clones_dir());
}

std::string State::clones_dir() const {
  return base::filepath::Join({base::filepath::Dir(path_), kClonesDir});
}

// The digest is taken from the full key, so keys that SafeName maps to the same text, or cuts to
// the same 60 bytes, still get different folders.
std::string State::clone_path(std::string_view key) const {
  return base::filepath::Join({clones_dir(), SafeName(key) + "-" + short_digest(key)});
}

std::pair<int64_t, int64_t> State::Clones() const {
  auto entries = fs::ReadDir(clones_dir());
  if (!entries) return {0, 0};
  int64_t n = 0, bytes = 0;
  for (const auto& e : *entries) {
    if (e.kind != fs::Kind::kDirectory) continue;
    ++n;
    bytes += tree_size(base::filepath::Join({clones_dir(), e.name}));
  }
  return {n, bytes};
}

// Takes no lock, because it works on the folders alone and leaves Repos untouched. A clone's age
// is the modification time of its top folder.
std::pair<int64_t, int64_t> State::PruneClones(std::chrono::nanoseconds max_age, int64_t max_bytes,
                                               bool dry_run, base::timefmt::Time now) {
  struct clone {
    std::string path;
    base::timefmt::Time at;
    int64_t size = 0;
  };
  const std::string dir = clones_dir();
  std::vector<clone> clones;
  int64_t total = 0;
  if (auto entries = fs::ReadDir(dir)) {
    for (const auto& e : *entries) {
      const std::string p = base::filepath::Join({dir, e.name});
      auto info = fs::Lstat(p);
      if (!info || !info->is_dir()) continue;
      clones.push_back({p, info->mtime, tree_size(p)});
      total += clones.back().size;
    }
  }
  std::stable_sort(clones.begin(), clones.end(),
                   [](const clone& a, const clone& b) { return a.at < b.at; });
  int64_t count = 0, freed = 0;
  for (const auto& c : clones) {
    const bool too_old = max_age.count() > 0 && now - c.at > max_age;
    // With max_bytes 100 and sizes 60, 50 and 30 from oldest to newest, the total is 140. Removing
    // the first brings it to 80, so the other two stay unless they are too old.
    const bool too_big = max_bytes > 0 && total > max_bytes;
    if (!too_old && !too_big) continue;
    // A dry run lowers the total as well, so it picks the clones a real run would if every removal
    // worked. When a removal fails the total stays, and the next oldest clone is considered
    // instead.
    if (dry_run || fs::RemoveAll(c.path)) {
      ++count;
      freed += c.size;
      total -= c.size;
    }
  }
  if (!dry_run) {
    auto left = fs::ReadDir(dir);
    if (!left || left->empty()) (void)fs::Remove(dir);
  }
  return {count, freed};
}

// Unlike in PruneClones, a max_age of 0 does not switch the age check off: any record with a time
// in the past is then stale. Keys are collected first and erased afterwards, because erasing
// inside the loop over Repos would invalidate its iterator.
int64_t State::DropStale(std::chrono::nanoseconds max_age, bool dry_run, base::timefmt::Time now) {
  std::lock_guard lock(mu_);
  std::vector<std::string> stale;
  for (const auto& [key, rs] : Repos) {
    const std::string last = rs ? newest_at(*rs) : std::string();
    auto t = base::timefmt::ParseRFC3339(last);
    if (!t || now - *t > max_age) stale.push_back(key);
  }
  if (!dry_run) {
    for (const auto& key : stale) {
      auto it = Repos.find(key);
      // The newest time is kept so that save can tell the record forgotten here from one stored
      // later by another process. A key is never in changed_ and dropped_ together; changed()
      // keeps the same rule from its side.
      dropped_[key] = it->second ? newest_at(*it->second) : std::string();
      changed_.erase(key);
      Repos.erase(it);
    }
    if (!stale.empty()) save();
  }
  return static_cast<int64_t>(stale.size());
}

std::vector<Progress> State::Progress() {
  std::lock_guard lock(mu_);
  std::vector<remediate::Progress> out;
  for (const auto& [key, rs] : Repos) {  // std::map: byte order of the keys
    if (!rs) continue;
    remediate::Progress p{.Repo = key, .IOCs = rs->IOCs, .Ver = rs->Ver};
    for (const auto& [_, b] : rs->Branches) {
      if (b.Status == kClean) ++p.Clean;
      if (b.Status == kPushed) ++p.Pushed;
      if (b.Status == kManual) ++p.Manual;
    }
    p.Infected = static_cast<int64_t>(rs->Infected.size());
    p.Last = newest_at(*rs);
    // A repository with nothing but a history, or with no branches at all, gets no line.
    if (p.Clean + p.Pushed + p.Manual + p.Infected > 0) out.push_back(std::move(p));
  }
  return out;
}

// On a match the caller gets the live record itself, not a copy. With other versions a new record
// starts empty, so no earlier outcome is resumed from. It is not marked as changed, so the file
// keeps its old record until record or keep is called.
RepoStatePtr State::repo(const std::string& key, const std::string& iocs_ver,
                         const std::string& prog_ver) {
  std::lock_guard lock(mu_);
  auto it = Repos.find(key);
  if (it != Repos.end() && it->second && it->second->IOCs == iocs_ver &&
      it->second->Ver == prog_ver) {
    return it->second;
  }
  auto rs = std::make_shared<RepoState>();
  rs->IOCs = iocs_ver;
  rs->Ver = prog_ver;
  Repos[key] = rs;
  return rs;
}

// Each path removes the name from the map it does not store into, so a branch is never both
// finished and infected.
void State::record(RepoState& rs, const Branch& b) {
  std::lock_guard lock(mu_);
  if (!b.SHA.empty() && (b.Status == kClean || b.Status == kPushed || b.Status == kManual)) {
    BranchState s{.SHA = b.SHA,
                  .Status = b.Status,
                  .Commit = b.Commit,
                  .Fixed = b.Fixed,
                  .At = base::timefmt::RFC3339(base::timefmt::Now())};
    if (b.Status == kManual) s.Findings = b.Findings;
    rs.Branches[b.Name] = std::move(s);
    rs.Infected.erase(b.Name);
  } else if (b.Status == kInfected) {
    rs.Branches.erase(b.Name);
    rs.Infected[b.Name] = BranchState{.SHA = b.SHA,
                                      .Status = b.Status,
                                      .Fixed = b.Fixed,
                                      .At = base::timefmt::RFC3339(base::timefmt::Now())};
  } else {
    // Errors, failed pushes and interrupted branches end here, as does a finished status without a
    // SHA. Nothing is remembered, so there is no stored outcome to resume from.
    rs.Branches.erase(b.Name);
    rs.Infected.erase(b.Name);
  }
  // Has to come before save, which would otherwise prefer the file's older record of this
  // repository.
  changed(rs);
  save();
}

// `tips` must be the full list of heads: a name missing from it is forgotten, and an empty map
// forgets every branch. The history is replaced, not merged, so an empty one clears what was
// stored.
void State::keep(RepoState& rs, const std::map<std::string, std::string>& tips,
                 const findings::Findings& history) {
  std::lock_guard lock(mu_);
  std::erase_if(rs.Branches, [&](const auto& kv) { return !tips.contains(kv.first); });
  std::erase_if(rs.Infected, [&](const auto& kv) { return !tips.contains(kv.first); });
  rs.History = history;
  changed(rs);
  save();
}

}  // namespace rookhollow::remediate
