// The guard's sweeps: the full pass, the quick pass, the light start and the tracked files.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <system_error>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/filepath.h"
#include "base/fs.h"
#include "guard/guard.h"
#include "helpers/helpers.h"
#include "report/report.h"
#include "scan/system.h"

namespace rookhollow::guard {

namespace fs = base::fs;
namespace tf = base::timefmt;
using namespace std::chrono_literals;

namespace {

// Most entries of a target folder listed to look its tracked names up; a larger folder has
// each name looked up instead.
constexpr size_t kListedNamesMax = 256;

constexpr std::string_view kFontDirs[] = {"public/fonts", "public/font",      "static/fonts",
                                          "assets/fonts", "src/assets/fonts", "fonts"};

// Paths resolved as helpers::detail::clean resolves them, with the folders above remembered:
// a folder that is not a link costs one lstat, not a readlink per part.
class Resolver {
 public:
  std::string operator()(const std::string& path) {
    const std::string p = base::filepath::Abs(path);
    const std::string parent = base::filepath::Dir(p);
    if (parent == p) return helpers::detail::clean(p);
    auto it = memo_.find(p);
    if (it != memo_.end()) return it->second;
    struct stat st {};
    std::string out;
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      out = helpers::detail::clean(p);
    } else {
      // Missing or not a link: what its folder resolves to, joined with its name.
      out = base::filepath::Join({(*this)(parent), base::filepath::Base(p)});
    }
    memo_.emplace(p, out);
    return out;
  }

 private:
  std::unordered_map<std::string, std::string> memo_;
};

// A non-negative duration to the nearest second, halves up.
Duration to_second(Duration d) {
  auto r = d % std::chrono::seconds(1);
  if (r + r < std::chrono::seconds(1)) return d - r;
  return d + std::chrono::seconds(1) - r;
}

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// A relative name from the indicator file that stays inside the folder it is joined to: not
// absolute (on either path flavour) and without a ".." element.
bool stays_inside(std::string_view name) {
  if (name.empty()) return true;
  if (name.front() == '/' || name.front() == '\\') return false;
  if (base::filepath::Windows().IsAbs(name) || !base::filepath::Windows().VolumeName(name).empty())
    return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// Period of the heartbeat during a full pass.
constexpr auto kSweepBeat = std::chrono::seconds(60);

// Stops the heartbeat thread of a full pass however the pass ends.
class BeatThread {
 public:
  BeatThread(std::function<void()> beat, std::chrono::milliseconds every) {
    thread_ = std::thread([this, beat = std::move(beat), every] {
      std::unique_lock lock(mu_);
      while (!cv_.wait_for(lock, every, [this] { return stopped_; })) {
        lock.unlock();
        try {
          beat();
        } catch (...) {
          // A failed heartbeat is only a missed beat.
        }
        lock.lock();
      }
    });
  }
  ~BeatThread() { Stop(); }
  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace

std::string sweepSummary(int64_t scanned, const findings::Stats& counts, Duration took) {
  std::string s =
      fmt::format("{} repositories in {}. ", scanned, tf::DurationString(to_second(took)));
  if (counts.Critical > 0) {
    s += fmt::format("{} threat(s) handled, {} need review. Details: rookhollow alerts",
                     counts.Critical, counts.High);
  } else if (counts.High > 0) {
    s += fmt::format("{} finding(s) need review: rookhollow alerts", counts.High);
  } else {
    s += "Nothing found.";
  }
  return s;
}

Guard::target Guard::discover(const std::string& root, iocs::IOCsPtr i) {
  target t{scan::NewRepo(root, UI, std::move(i)), {}, {}};
  t.r.JSAll = Cfg.JSAll;
  t.r.Deep = Cfg.Deep;
  t.r.Exclude = Cfg.Exclude;
  t.r.RootAsProject = !Cfg.ScanRoots.empty();
  if (Prot) {
    t.r.Leftovers = [p = Prot](int fd, const std::string& dir, const std::string& name) {
      return p->ResolveLeftover(fd, dir, name);
    };
  }
  scan::Discovery d = t.r.Discover();
  t.rp = std::move(d.Repos);
  t.pj = std::move(d.Projects);
  t.unentered = std::move(d.Unentered);
  return t;
}

scan::Repo Guard::file_scanner(iocs::IOCsPtr i) {
  scan::Repo r = scan::NewRepo(P.Home, UI, std::move(i));
  r.Deep = Cfg.Deep;
  r.Exclude = Cfg.Exclude;
  return r;
}

std::string TrackedFiles::Path(uint32_t n) const {
  auto it = std::upper_bound(Targets.begin(), Targets.end(), n,
                             [](uint32_t x, const Target& t) { return x < t.First; });
  if (it == Targets.begin()) return {};
  const Target& t = *--it;
  const Layout& l = Layouts[t.Layout];
  const uint32_t k = n - t.First;
  if (k >= l.Rels.size()) return {};
  if (l.Whole[k]) return l.Rels[k];
  if (l.Rels[k].empty()) return t.Path;
  std::string out;
  out.reserve(t.Path.size() + 1 + l.Rels[k].size());
  out = t.Path;
  if (out.empty() || out.back() != Separator) out += Separator;
  out += l.Rels[k];
  return out;
}

void TrackedFiles::FindRepeated() {
  Repeated.assign(count_, false);
  RepeatedAt.clear();
  // A path occurs twice only within a target listed twice, in targets one of which holds the
  // other, or as a whole path: only those are counted.
  std::vector<bool> related(Targets.size(), false);
  std::unordered_map<std::string_view, std::vector<uint32_t>> by_path;
  by_path.reserve(Targets.size());
  for (uint32_t n = 0; n < Targets.size(); ++n) by_path[Targets[n].Path].push_back(n);
  bool whole = false;
  for (const Layout& l : Layouts) whole |= !l.Loose.empty();
  for (uint32_t n = 0; n < Targets.size(); ++n) {
    std::string_view p = Targets[n].Path;
    if (by_path[p].size() > 1) related[n] = true;
    while (p.size() > 1) {
      const size_t cut = p.find_last_of(Separator);
      if (cut == std::string_view::npos) break;
      p = p.substr(0, cut == 0 ? 1 : cut);
      if (auto it = by_path.find(p); it != by_path.end()) {
        related[n] = true;
        for (uint32_t a : it->second) related[a] = true;
      }
      if (cut == 0) break;
    }
  }
  std::unordered_map<std::string, uint32_t> count;
  std::vector<std::pair<uint32_t, std::string>> candidates;
  for (uint32_t t = 0; t < Targets.size(); ++t) {
    const Layout& l = Layouts[Targets[t].Layout];
    for (uint32_t k = 0; k < l.Rels.size(); ++k) {
      if (!whole && !related[t]) break;
      const uint32_t n = Targets[t].First + k;
      candidates.emplace_back(n, Path(n));
      ++count[candidates.back().second];
    }
  }
  for (const auto& [n, path] : candidates) {
    if (count[path] > 1) Repeated[n] = true;
  }
  for (uint32_t n = 0; n < count_; ++n) {
    if (Repeated[n]) RepeatedAt.push_back(n);
  }
}

void TrackedFiles::AddTarget(const std::string& target, const std::vector<std::string>& paths,
                             char separator) {
  Layout l;
  const bool ends_in_sep = !target.empty() && target.back() == separator;
  const size_t first = count_;
  count_ += paths.size();
  for (const std::string& p : paths) {
    if (p == target) {
      l.Rels.emplace_back();
    } else if (p.size() > target.size() && p.starts_with(target) &&
               (ends_in_sep || p[target.size()] == separator)) {
      l.Rels.push_back(p.substr(target.size() + (ends_in_sep ? 0 : 1)));
    } else {
      l.Rels.push_back(p);
      l.Whole.resize(l.Rels.size());
      l.Whole.back() = true;
    }
  }
  l.Whole.resize(l.Rels.size());
  Separator = separator;
  Target t{target, 0, static_cast<uint32_t>(first), kNoParent, {}};
  // Only where a folder path is a plain prefix ("C:" alone names a drive's current folder).
  const size_t cut = separator == '/' ? target.rfind('/') : std::string::npos;
  if (cut != std::string::npos && cut + 1 < target.size()) {
    const std::string parent = cut == 0 ? "/" : target.substr(0, cut);
    if (Parents.empty() || Parents.back() != parent) Parents.push_back(parent);
    t.Parent = static_cast<uint32_t>(Parents.size() - 1);
    t.Name = target.substr(cut + 1);
  }
  for (const Layout& known : Layouts) {
    if (known.Rels == l.Rels && known.Whole == l.Whole) {
      Targets.push_back(std::move(t));
      return;
    }
    ++t.Layout;
  }
  for (uint32_t k = 0; k < l.Rels.size(); ++k) {
    if (l.Whole[k]) {
      l.Loose.push_back(k);
      continue;
    }
    const std::string_view rel = l.Rels[k];
    const size_t cut = rel.rfind(separator);
    if (cut == std::string_view::npos) {
      l.Direct.push_back(k);
      if (rel.empty()) {
        l.Self.push_back(k);
      } else {
        l.ByTop.emplace_back(top(rel), k);
      }
      continue;
    }
    const std::string_view dir = rel.substr(0, cut);
    auto g = std::find_if(l.Groups.begin(), l.Groups.end(),
                          [&](const Layout::Group& x) { return x.Dir == dir; });
    if (g == l.Groups.end()) {
      g = l.Groups.insert(
          l.Groups.end(),
          Layout::Group{std::string(dir), top(dir.substr(0, dir.find(separator))), {}});
    }
    g->Names.push_back(k);
  }
  std::stable_sort(l.ByTop.begin(), l.ByTop.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Layouts.push_back(std::move(l));
  Targets.push_back(std::move(t));
}

std::optional<uint32_t> TrackedFiles::find_top(std::string_view name) const {
  auto it = std::lower_bound(TopOrder.begin(), TopOrder.end(), name,
                             [&](uint32_t id, std::string_view n) { return TopNames[id] < n; });
  if (it == TopOrder.end() || TopNames[*it] != name) return std::nullopt;
  return *it;
}

uint32_t TrackedFiles::top(std::string_view name) {
  auto it = std::lower_bound(TopOrder.begin(), TopOrder.end(), name,
                             [&](uint32_t id, std::string_view n) { return TopNames[id] < n; });
  if (it != TopOrder.end() && TopNames[*it] == name) return *it;
  const auto id = static_cast<uint32_t>(TopNames.size());
  TopNames.emplace_back(name);
  TopOrder.insert(it, id);
  return id;
}

std::vector<std::pair<uint32_t, Time>> TrackedFiles::ModTimes(const std::vector<bool>* covered,
                                                              Found* found) const {
  std::vector<std::pair<uint32_t, Time>> out;
  if (found) {
    found->Linked.assign(Targets.size(), false);
    found->Dirs.clear();
  }
  size_t at = 0;  // the target looked at
  // A path found: is it a link?
  auto note_link = [&](uint32_t n) {
    if (!found || found->Linked[at]) return;
    if (auto l = fs::Lstat(Path(n)); l && l->is_symlink()) found->Linked[at] = true;
  };
  auto whole = [&](uint32_t n) {
    if (auto st = fs::Stat(Path(n))) {
      out.emplace_back(n, st->mtime);
      note_link(n);
    }
  };
  std::vector<bool> listed;
  std::optional<fs::Folder> parent;
  uint32_t parent_at = kNoParent;
  bool parent_missing = false;
  for (; at < Targets.size(); ++at) {
    const Target& t = Targets[at];
    const Layout& l = Layouts[t.Layout];
    if (covered && at < covered->size() && (*covered)[at]) {
      for (uint32_t k : l.Unwatched) whole(t.First + k);
      continue;
    }
    for (uint32_t k : l.Loose) whole(t.First + k);
    bool missing = false;
    std::optional<fs::Folder> folder;
    // Takes an opened folder, or tells whether it does not exist.
    auto take = [](base::Result<fs::Folder> r, std::optional<fs::Folder>& into, bool& gone) {
      gone = base::FailedWith(r, base::ErrorKind::kNotFound);
      if (r) {
        into.emplace(std::move(*r));
      } else {
        into.reset();
      }
    };
    if (t.Parent != kNoParent && t.Parent != parent_at) {
      take(fs::Folder::Open(Parents[t.Parent]), parent, parent_missing);
      parent_at = t.Parent;
    }
    if (t.Parent == kNoParent || (!parent && !parent_missing)) {
      take(fs::Folder::Open(t.Path), folder, missing);
    } else if (parent) {
      take(parent->OpenBelow(t.Name), folder, missing);
    } else {
      missing = true;  // below a missing folder
    }
    if (!folder) {
      if (missing) continue;  // nothing below a missing folder exists
      for (uint32_t k = 0; k < l.Rels.size(); ++k) {
        if (!l.Whole[k]) whole(t.First + k);
      }
      continue;
    }
    auto look = [&](uint32_t k) {
      if (auto st = folder->Stat(l.Rels[k].c_str())) {
        out.emplace_back(t.First + k, st->mtime);
        note_link(t.First + k);
      }
    };
    // Where the target's own listing is exact, a name it lacks (and everything below it) does
    // not exist: only the names it holds are looked up.
    const auto names = folder->ExactNames(kListedNamesMax);
    if (names) {
      listed.assign(TopNames.size(), false);
      for (const auto& name : *names) {
        auto id = find_top(name);
        if (!id) continue;
        listed[*id] = true;
        auto [from, to] =
            std::equal_range(l.ByTop.begin(), l.ByTop.end(), std::pair<uint32_t, uint32_t>(*id, 0),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto it = from; it != to; ++it) look(it->second);
      }
      for (uint32_t k : l.Self) look(k);
    } else {
      for (uint32_t k : l.Direct) look(k);
    }
    for (const Layout::Group& g : l.Groups) {
      if (names && !listed[g.Top]) continue;
      auto dir = folder->Stat(g.Dir.c_str());
      if (base::FailedWith(dir, base::ErrorKind::kNotFound) || (dir && !dir->is_dir())) continue;
      if (found && dir) {
        std::string path = t.Path;
        if (path.empty() || path.back() != Separator) path += Separator;
        found->Dirs.emplace_back(static_cast<uint32_t>(at), path + g.Dir);
      }
      for (uint32_t k : g.Names) look(k);
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

TrackedFiles Guard::tracked_files_for(const std::vector<std::string>& targets) const {
  const iocs::IOCsPtr i = Indicators();
  const auto& flavor = base::filepath::Flavor::ForOS(P.OS);
  TrackedFiles out;
  if (!i) return out;
  std::vector<std::string> paths;
  for (const auto& t : targets) {
    paths.clear();
    for (const auto* list : {&i->ConfigFiles, &i->EntryFiles, &i->PropagationScripts}) {
      for (const auto& name : *list) {
        if (stays_inside(name)) paths.push_back(flavor.Join({t, flavor.FromSlash(name)}));
      }
    }
    paths.push_back(flavor.Join({t, ".vscode", "tasks.json"}));
    paths.push_back(flavor.Join({t, ".vscode", "settings.json"}));
    for (std::string_view dir : kFontDirs) {
      for (const auto& name : i->FakeFontNames) {
        if (stays_inside(name)) {
          paths.push_back(flavor.Join({t, flavor.FromSlash(dir), flavor.FromSlash(name)}));
        }
      }
    }
    const size_t layouts = out.Layouts.size();
    out.AddTarget(flavor.Join({t}), paths, flavor.Separator());
    if (out.Layouts.size() == layouts) continue;
    // A new layout: which of its names the watcher's batches leave out.
    TrackedFiles::Layout& l = out.Layouts.back();
    for (uint32_t k = 0; k < l.Rels.size(); ++k) {
      const std::string& rel = l.Rels[k];
      bool skipped = l.Whole[k] || rel.empty() || !interesting_name(rel);
      for (size_t from = 0; !skipped;) {
        const size_t cut = rel.find(flavor.Separator(), from);
        if (cut == std::string::npos) break;
        skipped = SkipDir(std::string_view(rel).substr(from, cut - from));
        from = cut + 1;
      }
      if (skipped) l.Unwatched.push_back(k);
    }
  }
  out.FindRepeated();
  return out;
}

std::vector<std::string> Guard::trackedFor(const std::vector<std::string>& targets) const {
  const TrackedFiles files = tracked_files_for(targets);
  std::vector<std::string> out;
  out.reserve(files.Count());
  for (uint32_t n = 0; n < files.Count(); ++n) out.push_back(files.Path(n));
  return out;
}

std::vector<std::string> Guard::store_times(const std::shared_ptr<const TrackedFiles>& files,
                                            const std::vector<std::pair<uint32_t, Time>>& times) {
  std::vector<uint32_t> changed;
  // Stores a time found; true when it is new or moved.
  auto store = [&](uint32_t n, Time mtime) {
    auto [it, fresh] = mtimes_.try_emplace(files->Path(n), mtime);
    if (!fresh && it->second == mtime) return;
    it->second = mtime;
    changed.push_back(n);
  };
  auto repeated = [&](uint32_t n) { return static_cast<bool>(files->Repeated[n]); };
  if (lookedAt_ == files && lookedAtTimes_ == realtimeTimes_ &&
      files->Repeated.size() == files->Count()) {
    // Since the last look only this function changed the times of these paths: a file missing
    // then and now has none, and one that kept its time has it already. A path that occurs more
    // than once is taken index by index, as every path is below.
    auto was = lookedAtFound_.begin();
    auto now = times.begin();
    auto skip = [&](auto& it, const auto& list) {
      while (it != list.end() && repeated(it->first)) ++it;
    };
    for (;;) {
      skip(was, lookedAtFound_);
      skip(now, times);
      const bool more_was = was != lookedAtFound_.end(), more_now = now != times.end();
      if (!more_was && !more_now) break;
      if (more_now && (!more_was || now->first < was->first)) {
        store(now->first, now->second);
        ++now;
      } else if (!more_now || was->first < now->first) {
        mtimes_.erase(files->Path(was->first));
        ++was;
      } else {
        if (now->second != was->second) store(now->first, now->second);
        ++was;
        ++now;
      }
    }
    for (uint32_t n : files->RepeatedAt) {
      auto it = std::lower_bound(times.begin(), times.end(), std::pair<uint32_t, Time>(n, Time{}),
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
      if (it != times.end() && it->first == n) {
        store(n, it->second);
      } else {
        mtimes_.erase(files->Path(n));
      }
    }
    std::sort(changed.begin(), changed.end());
  } else {
    auto next = times.begin();
    std::string path;
    for (uint32_t n = 0; n < files->Count(); ++n) {
      if (next != times.end() && next->first == n) {
        store(n, (next++)->second);
      } else if (!mtimes_.empty()) {
        path = files->Path(n);
        mtimes_.erase(path);
      }
    }
  }
  lookedAt_ = files;
  lookedAtTimes_ = realtimeTimes_;
  lookedAtFound_ = times;
  std::vector<std::string> out;
  out.reserve(changed.size());
  for (uint32_t n : changed) out.push_back(files->Path(n));
  return out;
}

std::vector<std::string> Guard::look_at_tracked(const std::shared_ptr<const TrackedFiles>& files) {
  std::function<uint64_t()> generation;
  std::function<std::vector<bool>(const std::vector<std::string>&)> covered_of;
  {
    std::lock_guard lock(mu_);
    generation = watchGeneration_;
    covered_of = watchCovered_;
  }
  const bool link_seen = linkSeen_.exchange(false);
  if (!generation || !covered_of) coverGen_.reset();
  if (generation && covered_of && !link_seen && coverFor_ == files && coverGen_ &&
      generation() == *coverGen_) {
    // Nothing was lost since the last full look: the watcher hands on every change in the
    // targets it covers, and only what it does not report is looked at there.
    const auto times = files->ModTimes(&covered_);
    std::vector<uint32_t> looked;
    for (size_t n = 0; n < files->Targets.size(); ++n) {
      const TrackedFiles::Target& t = files->Targets[n];
      const TrackedFiles::Layout& l = files->Layouts[t.Layout];
      if (n < covered_.size() && covered_[n]) {
        for (uint32_t k : l.Unwatched) looked.push_back(t.First + k);
      } else {
        for (uint32_t k = 0; k < l.Rels.size(); ++k) looked.push_back(t.First + k);
      }
    }
    std::lock_guard lock(mu_);
    return store_some(files, times, looked);
  }

  // Read before the look: a loss during it shows as a later generation.
  std::optional<uint64_t> gen;
  if (generation && covered_of) gen = generation();
  TrackedFiles::Found found;
  const auto times = files->ModTimes(nullptr, gen ? &found : nullptr);
  std::vector<bool> covered;
  if (gen) {
    // A target is covered where its folder and each folder below it that holds tracked names
    // are watched (a folder reached through a link is not), none of its tracked files is a
    // link, and neither the data folder nor an excluded one lies at, above or below it.
    std::vector<std::string> dirs;
    dirs.reserve(files->Targets.size() + found.Dirs.size());
    for (const auto& t : files->Targets) dirs.push_back(t.Path);
    for (const auto& [n, dir] : found.Dirs) dirs.push_back(dir);
    const std::vector<bool> watched = covered_of(dirs);
    covered.assign(files->Targets.size(), false);
    // The data folder and the excluded ones resolved once, the targets through their folders.
    Resolver resolve;
    std::vector<std::string> fences{resolve(DataDir)};
    for (const auto& x : Cfg.Exclude) {
      if (!x.empty()) fences.push_back(resolve(helpers::expand(x)));
    }
    for (size_t n = 0; n < files->Targets.size(); ++n) {
      bool ok = n < watched.size() && watched[n] && !found.Linked[n];
      if (!ok) continue;
      const std::vector<std::string> t{resolve(files->Targets[n].Path)};
      ok = !helpers::IsUnderClean(t[0], fences);
      for (size_t x = 0; ok && x < fences.size(); ++x) ok = !helpers::IsUnderClean(fences[x], t);
      covered[n] = ok;
    }
    for (size_t d = 0; d < found.Dirs.size(); ++d) {
      const size_t at = files->Targets.size() + d;
      if (at >= watched.size() || !watched[at]) covered[found.Dirs[d].first] = false;
    }
    if (generation() != *gen) gen.reset();
  }
  coverFor_ = files;
  covered_ = std::move(covered);
  coverGen_ = gen;
  std::lock_guard lock(mu_);
  return store_times(files, times);
}

std::vector<std::string> Guard::store_some(const std::shared_ptr<const TrackedFiles>& files,
                                           const std::vector<std::pair<uint32_t, Time>>& times,
                                           const std::vector<uint32_t>& looked) {
  std::vector<std::string> out;
  bool moved = false;
  auto next = times.begin();
  for (uint32_t n : looked) {
    while (next != times.end() && next->first < n) ++next;
    const std::string path = files->Path(n);
    if (next != times.end() && next->first == n) {
      auto [it, fresh] = mtimes_.try_emplace(path, next->second);
      if (!fresh && it->second == next->second) continue;
      it->second = next->second;
      if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
      moved = true;
    } else if (mtimes_.erase(path) > 0) {
      moved = true;
    }
  }
  // The times of the last full look no longer tell what is stored.
  if (moved) lookedAt_.reset();
  return out;
}

void Guard::setTargets(const std::vector<std::string>& targets) {
  set_targets(targets, tracked_files_for(targets));
}

void Guard::set_targets(const std::vector<std::string>& targets, TrackedFiles files) {
  if (!metaMark_) metaMark_ = base::fs::FileSystemNow(DataDir).value_or(Now());
  auto tracked = std::make_shared<const TrackedFiles>(std::move(files));
  look_at_tracked(tracked);
  std::lock_guard lock(mu_);
  repos_ = targets;
  tracked_ = std::move(tracked);
}

std::pair<Duration, bool> Guard::recentReport() const {
  auto r = report::Latest(DataDir);
  if (!r || !r->Stats || r->Stats->ReposScanned == 0) return {Duration::zero(), false};
  // A scan of other folders (or of one project below a root) saw nothing of the rest.
  if (const auto& dirs = r->Stats->ScanDirs; !dirs.empty()) {
    for (const auto& root : roots()) {
      if (report::ScanDirOf(root, dirs).empty()) return {Duration::zero(), false};
    }
  }
  auto generated = tf::Parse(report::kGeneratedLayout, r->Generated);
  if (!generated) return {Duration::zero(), false};
  const auto since = tf::Since(*generated, Now());
  if (!since) return {Duration::zero(), false};
  const Duration age = *since;
  const bool recent = age >= Duration::zero() && age < Duration(kRecentReportAge);
  return {age, recent};
}

std::vector<std::string> Guard::changed_by_metadata(bool every_change) {
  const MonoTime mono = Mono();
  if (!every_change && metaLast_ && mono - *metaLast_ < kMetadataEvery) return {};
  metaLast_ = mono;
  const Time now = base::fs::FileSystemNow(DataDir).value_or(Now());
  const Time since = metaMark_.value_or(now);
  metaMark_ = now;

  std::function<uint64_t()> generation;
  std::function<std::vector<bool>(const std::vector<std::string>&)> covered_of;
  std::vector<std::string> stale;
  bool all_stale = false;
  {
    std::lock_guard lock(mu_);
    generation = watchGeneration_;
    covered_of = watchCovered_;
    stale.swap(listingsStale_);
    all_stale = std::exchange(listingsAllStale_, false);
  }
  // Read before the walk: a loss during it shows as a later generation.
  std::optional<uint64_t> gen;
  if (generation && covered_of) gen = generation();
  // Listings dropped before their files' status was read again leave that status owed.
  const auto drop_all = [&] {
    for (const auto& [dir, l] : listings_) {
      if (!unreadSince_ || l.Since < *unreadSince_) unreadSince_ = l.Since;
    }
    listings_.clear();
  };
  if (!gen || gen != listingsGen_ || all_stale) {
    drop_all();
  } else {
    for (const auto& path : stale) {
      // What is at or below the path (a folder made, moved or replaced), and its folder and
      // those above it (a folder moved in under a known name).
      const std::string p = base::filepath::Clean(path);
      if (auto it = listings_.find(p); it != listings_.end()) it->second.Stale = true;
      const std::string below = p.ends_with('/') ? p : p + '/';
      for (auto it = listings_.lower_bound(below);
           it != listings_.end() && it->first.starts_with(below); ++it) {
        it->second.Stale = true;
      }
      for (std::string d = base::filepath::Dir(p);; d = base::filepath::Dir(d)) {
        if (auto it = listings_.find(d); it != listings_.end()) it->second.Stale = true;
        if (base::filepath::Dir(d) == d) break;
      }
    }
  }
  // A folder listed by this walk: its files changed since the last walk, or since the status
  // last read there where that is owed.
  const Time listed_since = unreadSince_ ? std::min(since, *unreadSince_) : since;
  const uint64_t walk = ++walks_;
  walkReads_ = 0;

  std::vector<std::pair<std::string, Time>> found;  // path, modification time
  const auto consider = [&](std::string path, const struct stat& st, Time from) {
    if (!S_ISREG(st.st_mode)) return;
    if (tf::FromUnix(st.st_ctim.tv_sec, st.st_ctim.tv_nsec) <= from &&
        tf::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) <= from) {
      return;
    }
    if (!interesting(path)) return;
    found.emplace_back(std::move(path), tf::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  };
  const auto each_name = [](const std::string& names, const auto& step) {
    for (size_t at = 0; at < names.size();) {
      const size_t end = names.find('\0', at);
      step(std::string_view(names).substr(at, end - at));
      at = end + 1;
    }
  };
  std::vector<std::string> listed;  // the folders listed by this walk
  std::vector<std::string> stack = Repos();
  std::reverse(stack.begin(), stack.end());
  std::unordered_set<std::string> walked;
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    const std::string prefix = dir.ends_with('/') ? dir : dir + '/';
    auto known = listings_.find(dir);
    if (known != listings_.end() && known->second.Walk == walk) continue;
    Time from = listed_since;
    if (known != listings_.end() && !known->second.Stale) {
      // Listed before and unchanged since: the status of its files is read in its turn, that
      // of its files with more than one link now.
      Listing& l = known->second;
      l.Walk = walk;
      const bool turn = l.Wait == 0;
      std::string linked;
      each_name(turn ? l.Files : l.Linked, [&](std::string_view name) {
        std::string path = prefix + std::string(name);
        struct stat st {};
        ++walkReads_;
        if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        if (turn && st.st_nlink > 1) linked.append(name).push_back('\0');
        consider(std::move(path), st, turn ? l.Since : since);
      });
      if (turn) {
        l.Linked = std::move(linked);
        l.Since = now;
        l.Wait = kCoveredReadWalks - 1;
      } else {
        --l.Wait;
      }
      each_name(l.Dirs,
                [&](std::string_view name) { stack.push_back(prefix + std::string(name)); });
      continue;
    }
    if (known != listings_.end()) {
      from = std::min(from, known->second.Since);
    } else if (!walked.insert(dir).second) {
      continue;
    }
    base::fs::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.is_open()) continue;
    auto entries = base::fs::ReadDirAt(fd.get(), dir);
    if (!entries) continue;
    // Each file's status is read below the open folder; its path is made only when it is kept.
    Listing l;
    for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
      if (it->kind == base::fs::Kind::kDirectory) {
        if (SkipDir(it->name)) continue;
        stack.push_back(prefix + it->name);
        l.Dirs.append(it->name).push_back('\0');
        continue;
      }
      if (it->kind != base::fs::Kind::kRegular) continue;
      l.Files.append(it->name).push_back('\0');
      struct stat st {};
      ++walkReads_;
      if (::fstatat(fd.get(), it->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (st.st_nlink > 1) l.Linked.append(it->name).push_back('\0');
      consider(prefix + it->name, st, from);
    }
    if (gen) {
      // Read now: its next turn comes after kCoveredReadWalks walks, those of many folders
      // listed at once spread over the walks before.
      l.Since = now;
      l.Wait = kCoveredReadWalks - 1 - static_cast<uint32_t>(listed.size() % kCoveredReadWalks);
      l.Walk = walk;
      listed.push_back(dir);
      listings_.insert_or_assign(std::move(dir), std::move(l));
    }
  }
  // Kept: the listings of the folders the watcher covers that this walk reached, while nothing
  // was lost meanwhile.
  if (gen && generation() == *gen) {
    const std::vector<bool> watched = covered_of(listed);
    for (size_t n = 0; n < listed.size(); ++n) {
      if (n >= watched.size() || !watched[n]) listings_.erase(listed[n]);
    }
    std::erase_if(listings_, [&](const auto& entry) { return entry.second.Walk != walk; });
    listingsGen_ = gen;
    unreadSince_.reset();
  } else {
    drop_all();
    listingsGen_.reset();
    if (!gen) unreadSince_.reset();  // nothing was kept: every folder was listed and read
  }

  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (auto& [path, mtime] : found) {
    // Scanned already with this content (in real time, as a tracked file): a change of its
    // status alone (mode, owner, links) is nothing to scan.
    auto known = mtimes_.find(path);
    if (!every_change && known != mtimes_.end() && known->second == mtime) continue;
    mtimes_[path] = mtime;
    ++realtimeTimes_;
    out.push_back(std::move(path));
  }
  return out;
}

void Guard::FullPass() {
  // What changes from now on is looked at by the quick passes; the rest this pass scans.
  metaMark_ = base::fs::FileSystemNow(DataDir).value_or(Now());
  {
    std::lock_guard lock(mu_);
    progDone_ = 0;
    progTotal_ = 0;
    progCurrent_.clear();
  }
  heartbeat("full");
  BeatThread beat([this] { heartbeat("full"); }, kSweepBeat);

  const Time start = Now();
  const std::vector<std::string> rs = roots();
  const iocs::IOCsPtr i = Indicators();

  std::vector<target> targets;
  int64_t grand = 0;
  for (const auto& root : rs) {
    targets.push_back(discover(root, i));
    grand += static_cast<int64_t>(targets.back().rp.size() + targets.back().pj.size());
  }

  const std::string sweep = tf::Format(start, "20060102-150405");
  {
    std::lock_guard lock(mu_);
    sweepID_ = sweep;
  }
  {
    journal::Event e;
    e.Ctx = "guard-full";
    e.Kind = "sweep";
    e.Title = "full sweep started";
    e.Sweep = sweep;
    e.Data = {{"phase", "start"}, {"repos", grand}, {"roots", static_cast<int64_t>(rs.size())}};
    journal::Write(J.get(), std::move(e));
  }
  if (Cfg.NotifySweeps && !Once) {
    Notifier.Desktop("Rookhollow: full scan started",
                     fmt::format("{} repositories in {} folders. Progress: rookhollow status",
                                 grand, rs.size()));
  }

  findings::Findings all;
  int64_t scanned = 0, infected = 0, files = 0, before = 0;
  // The targets of the next passes, repositories then projects root by root, as discovery
  // found them; their tracked files are made while the targets are scanned.
  std::vector<std::string> next_targets;
  for (const auto& t : targets) {
    next_targets.insert(next_targets.end(), t.rp.begin(), t.rp.end());
    next_targets.insert(next_targets.end(), t.pj.begin(), t.pj.end());
  }
  std::future<TrackedFiles> tracked_ahead;
  try {
    tracked_ahead = std::async(std::launch::async,
                               [this, &next_targets] { return tracked_files_for(next_targets); });
  } catch (const std::system_error&) {
    // No thread to spare: they are made after the scan.
  }
  // One git time for every repository of the pass.
  const auto git_time = scan::NewGitTime(false);
  for (auto& t : targets) {
    t.r.GitClock = git_time;
    t.r.Workers = ScanWorkers;
    t.r.OnProgress = [this, before, grand](int64_t done, int64_t, const std::string& path) {
      progress(before + done, grand, path);
    };
    scan::ScanAllResult res = t.r.ScanAll(t.rp, t.pj);
    for (auto& f : scan::unentered_findings(t.unentered)) all.push_back(std::move(f));
    all.insert(all.end(), res.Findings.begin(), res.Findings.end());
    scanned += res.Scanned;
    infected += res.Infected;
    files += t.r.FilesChecked;
    before += static_cast<int64_t>(t.rp.size() + t.pj.size());
  }
  if (tracked_ahead.valid()) {
    set_targets(next_targets, tracked_ahead.get());
  } else {
    setTargets(next_targets);
  }

  if (i) {
    scan::System sys{P, UI, *i};
    sys.Needed = [this] { return needed_addresses(); };
    findings::Findings host = sys.ScanAll(infected > 0);
    all.insert(all.end(), host.begin(), host.end());
  }

  Handle(all, "guard-full");

  findings::Stats stats;
  stats.ReposScanned = scanned;
  stats.ReposInfected = infected;
  stats.FilesChecked = files;
  stats.ScanDuration = seconds(Now() - start);
  stats.PlatformName = P.DisplayName();
  stats.ScanDirs = rs;
  stats.StartTime = tf::Format(start, "2006-01-02 15:04:05");
  stats.Hostname = P.Hostname;
  stats.Count(all);

  report::Report rep = report::New(Version, i ? i->Version : std::string(), stats, all);
  if (auto saved = report::Save(DataDir, rep, Cfg.ReportKeep, "guard"); !saved) {
    Log("full sweep: the report could not be saved: " + saved.error().message);
  }

  const Time end = Now();
  {
    std::lock_guard lock(mu_);
    lastFull_ = end;
    lastFullMono_ = Mono();
  }
  const Duration took = end - start;
  Log(fmt::format("full pass: {} repos, {} infected, {} critical, {} high in {:.1f}s", scanned,
                  infected, stats.Critical, stats.High, seconds(took)));

  beat.Stop();
  heartbeat("idle", {{"repos", scanned},
                     {"infected", infected},
                     {"critical", stats.Critical},
                     {"high", stats.High}});

  {
    journal::Event e;
    e.Ctx = "guard-full";
    e.Kind = "sweep";
    e.Title = "full sweep finished";
    e.Sweep = sweep;
    e.Data = {{"phase", "end"},
              {"repos", scanned},
              {"infected", infected},
              {"files", files},
              {"critical", stats.Critical},
              {"high", stats.High},
              {"warning", stats.Warning},
              {"seconds", static_cast<int64_t>(std::trunc(seconds(took)))}};
    journal::Write(J.get(), std::move(e));
  }
  if (Cfg.NotifySweeps && !Once) {
    Notifier.Desktop("Rookhollow: full scan finished", sweepSummary(scanned, stats, Now() - start));
  }
}

std::vector<iocs::Resolved> Guard::needed_addresses() {
  std::lock_guard lock(neededMu_);
  const MonoTime now = Mono();
  if (!neededAt_ || now - *neededAt_ >= std::chrono::minutes(10)) {
    needed_ = update::NeededAddresses(P, &Cfg);
    neededAt_ = now;
  }
  return needed_;
}

void Guard::QuickPass() {
  heartbeat("quick");
  const iocs::IOCsPtr i = Indicators();
  findings::Findings all;
  if (i) {
    // The answers kept from the last pass hold for the indicators they were found with.
    if (procMemoFor_ != i) {
      procMemo_ = {};
      procMemoFor_ = i;
    }
    scan::System sys{P, UI, *i};
    sys.Memo = &procMemo_;
    sys.Needed = [this] { return needed_addresses(); };
    all = sys.Quick();
  }

  std::shared_ptr<const TrackedFiles> tracked;
  {
    std::lock_guard lock(mu_);
    tracked = tracked_;
  }
  std::vector<std::string> changed;
  if (tracked) changed = look_at_tracked(tracked);

  for (auto& path : changed_by_metadata()) {
    if (std::find(changed.begin(), changed.end(), path) == changed.end()) {
      changed.push_back(std::move(path));
    }
  }

  std::vector<std::string> retry = due_retries();
  std::erase_if(retry, [&](const std::string& p) {
    return std::find(changed.begin(), changed.end(), p) != changed.end();
  });
  if (!changed.empty() || !retry.empty()) {
    scan::Repo r = file_scanner(i);
    for (const auto* list : {&changed, &retry}) {
      for (const auto& path : *list) {
        findings::Findings got = r.ScanFile(path);
        all.insert(all.end(), got.begin(), got.end());
      }
    }
    if (!changed.empty()) {
      Log(fmt::format("quick pass: {} changed file(s) rescanned", changed.size()));
    }
    if (!retry.empty()) {
      Log(fmt::format("quick pass: {} file(s) rescanned after a failed response", retry.size()));
    }
  }

  Handle(all, "guard-quick");
}

void Guard::respond_to_report() {
  auto r = report::Latest(DataDir);
  if (!r) return;
  const std::vector<std::string> rs = roots();
  findings::Findings undone;
  for (const auto& f : r->Findings) {
    if (!f || !protect::NeedsDecision(*f) || findings::Handled(*f) || f->Meta.Read.empty()) {
      continue;
    }
    if (!helpers::IsUnder(f->Path, rs)) continue;
    f->Action.clear();
    undone.push_back(f);
  }
  if (undone.empty()) return;
  Log(fmt::format("the report holds {} finding(s) nothing was done about; responding",
                  undone.size()));
  Handle(undone, "guard-full");
}

void Guard::lightStart() {
  metaMark_ = base::fs::FileSystemNow(DataDir).value_or(Now());
  const iocs::IOCsPtr i = Indicators();
  std::vector<std::string> list;
  for (const auto& root : roots()) {
    target t = discover(root, i);
    list.insert(list.end(), t.rp.begin(), t.rp.end());
    list.insert(list.end(), t.pj.begin(), t.pj.end());
  }
  setTargets(list);

  const Duration age = recentReport().first;
  {
    std::lock_guard lock(mu_);
    lastFull_ = Now() - age;
    lastFullMono_ = Mono() - std::max(age, Duration::zero());
  }
  const auto n = static_cast<int64_t>(list.size());
  heartbeat("idle", {{"repos", n}});

  journal::Event e;
  e.Ctx = "guard";
  e.Kind = "guard";
  e.Title = "start-up sweep skipped: a recent scan report exists";
  e.Data = {{"repos", n},
            {"report_age_seconds",
             static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(age).count())}};
  journal::Write(J.get(), std::move(e));

  // What changed while no guard looked: every file changed since the scan behind the report
  // began (its generated time less its duration, on the file system's clock), read now.
  Duration took{};
  if (auto r = report::Latest(DataDir); r && r->Stats && std::isfinite(r->Stats->ScanDuration)) {
    took = std::chrono::duration_cast<Duration>(
        std::chrono::duration<double>(std::clamp(r->Stats->ScanDuration, 0.0, 86400.0 * 366)));
  }
  metaMark_ = base::fs::FileSystemNow(DataDir).value_or(Now()) - std::max(age, Duration::zero()) -
              took;
  const std::vector<std::string> changed = changed_by_metadata(true);
  if (changed.empty()) return;
  scan::Repo r = file_scanner(i);
  findings::Findings all;
  for (const auto& path : changed) {
    findings::Findings got = r.ScanFile(path);
    all.insert(all.end(), got.begin(), got.end());
  }
  Log(fmt::format("light start: {} file(s) changed since the report rescanned", changed.size()));
  Handle(all, "guard-quick");
}

}  // namespace rookhollow::guard
