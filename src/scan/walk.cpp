// The walks of a scan: the folder walk of discovery and of the folder rules, on the calling
// thread, and the whole-tree walk of the content rules, whose folders are opened, listed, routed
// and read by the workers while their results are taken in walk order on the calling thread.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <utility>

#include "base/error.h"
#include "base/filepath.h"
#include "base/json.h"
#include "base/strings.h"
#include "helpers/helpers.h"
#include "helpers/readlog.h"
#include "scan/parallel.h"
#include "scan/repo.h"
#include "scan/rule.h"
#include "scan/rules_assets.h"
#include "scan/rules_manifest.h"
#include "scan/signatures.h"

namespace rookhollow::scan {

namespace {

using findings::Findings;
using SharedFd = std::shared_ptr<const base::fs::Fd>;

void add_to(Findings& out, Findings&& more) {
  for (auto& f : more) out.push_back(std::move(f));
}

// `dir` joined with an entry name: `dir` is clean and the name holds no separator.
void join_into(std::string& out, std::string_view dir, std::string_view name) {
  out.assign(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
}

// Bytes of a source map looked at first.
constexpr size_t kMapHead = 4096;

// A source map as tools write it: a JSON object ("{", a key and its ":"), or one behind the
// ")]}'" line that guards it against being loaded as a script. Either start is a syntax error to
// node, so nothing in the file runs. A "{" and a string alone are not: `{"a"; code }` is a block
// that node runs.
bool json_source_map(std::string_view head) {
  if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
  if (head.starts_with(")]}")) return true;
  const size_t open = head.find_first_not_of(" \t\r\n");
  if (open == std::string_view::npos || head[open] != '{') return false;
  const size_t key = head.find_first_not_of(" \t\r\n", open + 1);
  if (key == std::string_view::npos || head[key] != '"') return false;
  size_t k = key + 1;
  while (k < head.size() && head[k] != '"') {
    if (head[k] == '\n' || head[k] == '\r') return false;
    k += head[k] == '\\' ? 2 : 1;
  }
  if (k >= head.size()) return false;
  const size_t colon = head.find_first_not_of(" \t\r\n", k + 1);
  return colon != std::string_view::npos && head[colon] == ':';
}

bool has_entry(const std::vector<base::fs::DirEntry>& entries, std::string_view name) {
  auto it = std::lower_bound(
      entries.begin(), entries.end(), name,
      [](const base::fs::DirEntry& e, std::string_view n) { return std::string_view(e.name) < n; });
  return it != entries.end() && it->name == name;
}

bool has_manifest(const std::vector<base::fs::DirEntry>& entries) {
  return has_entry(entries, "package.json") || has_entry(entries, "go.mod") ||
         has_entry(entries, "composer.json");
}

// A repository or project folder: one holding .git or a package manifest.
bool project_folder(const std::vector<base::fs::DirEntry>& entries) {
  return has_entry(entries, ".git") || has_manifest(entries);
}

// A folder where browsers and desktop applications keep their profiles and caches (under a
// home folder): browser-profile names stay skipped below it, even inside a repository.
bool app_data_folder(std::string_view name) {
  return name == ".config" || name == ".mozilla" || name == "Library" || name == "AppData" ||
         name == "snap" || name == ".var";
}

// `path` lies inside one of the repositories (below it, not the repository itself).
bool in_repository(const std::string& path, const std::vector<std::string>& repos) {
  return std::any_of(repos.begin(), repos.end(), [&](const std::string& r) {
    return path.size() > r.size() && path.starts_with(r) &&
           (r.back() == '/' || path[r.size()] == '/');
  });
}

// A failed open that means the folder is simply not there any more, or is not a folder (it was
// replaced by a link or a file after it was listed).
bool gone(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

std::function<void(const std::string&)>& listed_hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

std::function<void(const std::string&)>& open_ahead_hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

// A step folder's own file that the package rules read too: its manifest or a lockfile.
bool step_file(std::string_view name) {
  return name == "package.json" ||
         std::find(std::begin(kLockfiles), std::end(kLockfiles), name) != std::end(kLockfiles);
}

// The child folder of a walk that is entered: a folder, as the listing or else fstatat (without
// following a link) tells.
bool is_folder(int dir_fd, const base::fs::DirEntry& e) {
  if (e.kind == base::fs::Kind::kDirectory) return true;
  if (e.kind != base::fs::Kind::kNone) return false;
  struct stat st {};
  return helpers::StatAt(dir_fd, e.name.c_str(), st) && S_ISDIR(st.st_mode);
}

}  // namespace

void Repo::SetListedHookForTest(std::function<void(const std::string& folder)> hook) {
  listed_hook() = std::move(hook);
}

void Repo::SetOpenAheadHookForTest(std::function<void(const std::string& folder)> hook) {
  open_ahead_hook() = std::move(hook);
}

bool Repo::skip(std::string_view name, bool in_dependency, bool in_project) const {
  return helpers::IsSkipDir(name, Deep, in_dependency, in_project);
}

void Repo::settle(int fd, const std::string& path, std::vector<base::fs::DirEntry>& entries,
                  std::vector<UnenteredFolder>& missed, std::mutex* mu) const {
  std::set<std::string, std::less<>> ours;
  bool changed = false;
  for (const auto& e : entries) {
    if ((e.kind != base::fs::Kind::kDirectory && e.kind != base::fs::Kind::kNone) ||
        !e.name.starts_with(".rh") || !e.name.ends_with(".tmp")) {
      continue;
    }
    // Responses resolve their folders one at a time, whichever worker lists them.
    std::unique_lock<std::mutex> lock;
    if (mu != nullptr) lock = std::unique_lock(*mu);
    const helpers::Leftover left = Leftovers(fd, path, e.name);
    changed = changed || left.changed;
    if (!left.ours) continue;
    ours.insert(e.name);
    if (!left.kept.empty()) {
      std::string at;
      join_into(at, path, e.name);
      missed.push_back({std::move(at), left.kept, 0, true});
    }
  }
  if (changed) {
    // What was put back is walked as the user's own.
    if (auto again = base::fs::ReadDirAt(fd, path)) entries = std::move(*again);
  }
  std::erase_if(entries, [&](const base::fs::DirEntry& e) { return ours.contains(e.name); });
}

std::vector<std::string> Repo::walk_exclusions() const {
  // Exclusions compare resolved paths. Folders entered by a walk are never links (each is opened
  // with O_NOFOLLOW), so a child's resolved path is its parent's joined with its name: only the
  // root and the exclusions are resolved through the file system.
  std::vector<std::string> excluded;
  for (const auto& e : Exclude) {
    // host path: a configured exclusion, resolved to be compared, never opened.
    if (!e.empty()) excluded.push_back(helpers::detail::clean(helpers::expand(e)));
  }
  return excluded;
}

bool Repo::open_root(const std::string& root, const helpers::Fence& fence,
                     const std::vector<std::string>& excluded, WalkPlace& top,
                     helpers::Fence::Spot& spot, std::vector<UnenteredFolder>& missed) const {
  top.path = base::filepath::Clean(root);
  for (const auto& part : base::strings::Split(top.path, "/")) {
    top.in_dependency = top.in_dependency || (Deep && helpers::IsDependencyDir(part));
    top.in_app_data = top.in_app_data || app_data_folder(part);
  }
  // From the fence's handle of the scan's root, never through a link: a root swapped for one
  // since it was found is not walked.
  spot = fence.Locate(top.path);
  const bool open = spot.kind == helpers::Fence::Spot::Kind::kFolder && spot.err == 0;
  if (!excluded.empty()) {
    top.resolved = open ? spot.real : top.path;
    if (helpers::IsUnderClean(top.resolved, excluded)) return false;
  }
  if (!open && spot.err != 0) missed.push_back({top.path, base::ErrnoText(spot.err), spot.err});
  return open;
}

std::optional<WalkPlace> Repo::child_place(const WalkPlace& dir, const base::fs::DirEntry& e,
                                           const std::vector<std::string>& excluded,
                                           bool& too_deep) const {
  too_deep = false;
  if (skip(e.name, dir.in_dependency, dir.in_project)) return std::nullopt;
  WalkPlace child;
  child.in_dependency = dir.in_dependency || helpers::IsDependencyDir(e.name);
  child.in_app_data = dir.in_app_data || app_data_folder(e.name);
  child.in_project = dir.in_project;
  child.depth = dir.depth + 1;
  join_into(child.path, dir.path, e.name);
  if (!excluded.empty()) {
    join_into(child.resolved, dir.resolved, e.name);
    if (helpers::IsUnderClean(child.resolved, excluded)) return std::nullopt;
  }
  if (child.depth > static_cast<size_t>(kMaxWalkDepth)) {
    too_deep = true;
    return std::nullopt;
  }
  return child;
}

UnenteredFolder Repo::too_deep_folder(const WalkPlace& dir, std::string_view name) {
  std::string at;
  join_into(at, dir.path, name);
  return {std::move(at), fmt::format("more than {} folders deep", kMaxWalkDepth), 0, false, true};
}

bool Repo::list_place(WalkPlace& at, int fd, std::vector<base::fs::DirEntry>& entries,
                      std::vector<UnenteredFolder>& missed, std::mutex* mu) const {
  auto listed = base::fs::ReadDirAt(fd, at.path, /*fresh=*/true);
  if (!listed) {
    missed.push_back({at.path, "its entries could not be listed"});
    return false;
  }
  entries = std::move(*listed);
  if (Leftovers) settle(fd, at.path, entries, missed, mu);
  at.in_project = !at.in_app_data && (at.in_project || project_folder(entries));
  if (const auto& hook = listed_hook()) hook(at.path);
  return true;
}

std::vector<UnenteredFolder> Repo::walk_dirs(const std::string& root, const Visit& visit) const {
  std::vector<UnenteredFolder> missed;
  const std::vector<std::string> excluded = walk_exclusions();
  struct Frame {
    base::fs::Fd fd;
    WalkPlace place;
    std::vector<base::fs::DirEntry> entries;
    size_t next = 0;
  };
  // Shows a folder just opened to the visitor; false when the walk stays out.
  auto enter = [&](Frame& f) {
    return list_place(f.place, f.fd.get(), f.entries, missed, nullptr) &&
           visit(WalkFolder{f.place.path, f.fd.get(), f.entries});
  };
  std::vector<Frame> stack;
  {
    Frame top;
    helpers::Fence::Spot spot;
    if (!open_root(root, fence_for(root), excluded, top.place, spot, missed)) return missed;
    top.fd = base::fs::Fd(::fcntl(spot.fd(), F_DUPFD_CLOEXEC, 0));
    if (!top.fd.is_open()) {
      missed.push_back({top.place.path, base::ErrnoText(errno), errno});
      return missed;
    }
    if (!enter(top)) return missed;
    stack.push_back(std::move(top));
  }
  while (!stack.empty()) {
    Frame& dir = stack.back();
    if (dir.next == dir.entries.size()) {
      stack.pop_back();
      continue;
    }
    const base::fs::DirEntry& e = dir.entries[dir.next++];
    if (!is_folder(dir.fd.get(), e)) continue;
    bool too_deep = false;
    std::optional<WalkPlace> place = child_place(dir.place, e, excluded, too_deep);
    if (!place) {
      if (too_deep) missed.push_back(too_deep_folder(dir.place, e.name));
      continue;
    }
    const int fd = helpers::OpenFolderAt(dir.fd.get(), e.name.c_str());
    if (fd < 0) {
      const int err = errno;
      if (!gone(err)) missed.push_back({place->path, base::ErrnoText(err), err});
      continue;
    }
    Frame child{base::fs::Fd(fd), std::move(*place), {}, 0};
    // `dir` is not used past this point: the push may move it.
    if (enter(child)) stack.push_back(std::move(child));
  }
  return missed;
}

FolderWalk Repo::folder_walk() const {
  return
      [this](const std::string& root, const FolderVisit& visit) { return walk_dirs(root, visit); };
}

Discovery Repo::Discover() {
  const Holding held(*this);
  Discovery d;
  std::vector<UnenteredFolder> missed = walk_dirs(Root, [&](const WalkFolder& folder) {
    const std::string& path = folder.Path;
    if (has_entry(folder.Entries, ".git")) {
      d.Repos.push_back(path);
      return true;  // nested repositories are found too
    }
    if (has_manifest(folder.Entries)) {
      if (in_repository(path, d.Repos)) return true;
      d.Projects.push_back(path);
      return false;  // nothing below a project is searched
    }
    return true;
  });
  finish_discovery(d, std::move(missed));
  return d;
}

Discovery Repo::discover_walking() {
  Discovery d;
  prewalk_.clear();
  const std::string root = base::filepath::Clean(Root);
  // Made on the worker that lists the step's folder; taken into prewalk_ in walk order.
  auto new_sink = [&](const std::string& folder, WalkScope& scope) {
    auto sink = std::make_shared<TreeSink>();
    sink->folder = folder;
    for (auto& path : named_paths(folder)) sink->seen.insert(std::move(path));
    sink->own_log = std::make_shared<helpers::ReadLog>();
    sink->log = sink->own_log.get();
    scope = WalkScope{};
    scope.sink = sink;
    scope.seen = std::make_shared<const helpers::StringSet>(sink->seen);
    return sink;
  };
  // Once any repository or project is found, the root's provisional step is dropped: what the
  // workers would still read for it is not read.
  std::atomic<bool> found_any{false};
  // The root's step of RootAsProject, while no repository or project is found.
  std::shared_ptr<TreeSink> provisional;
  TextReader reader;
  // Decided where a folder is listed, from what the folders above it decided: nothing below a
  // project is examined, a repository or project outside any step gets its own (unless another
  // root covered it), one nested in a step belongs to it.
  auto route = [&](const WalkFolder& dir, WalkScope& scope, FolderNote& note) {
    const std::string& path = dir.Path;
    if (scope.provisional && found_any.load(std::memory_order_relaxed)) scope = WalkScope{};
    bool descend = true;
    if (!scope.below_project) {
      if (has_entry(dir.Entries, ".git")) {
        note.repo = true;
      } else if (has_manifest(dir.Entries) && !scope.in_repo) {
        note.project = true;
      }
      if (note.repo || note.project) {
        found_any.store(true, std::memory_order_relaxed);
        const bool in_repo = scope.in_repo;
        if (scope.provisional) scope = WalkScope{};
        scope.in_repo = in_repo;
        if (!scope.sink && !(Covered && Covered(path))) {
          note.made = new_sink(path, scope);
          scope.in_repo = in_repo;
        }
        scope.below_project = note.project;
        // Below a project that is not scanned there is nothing to find.
        descend = !note.project || scope.sink != nullptr;
      } else if (path == root && root == Root && RootAsProject) {
        note.made = new_sink(root, scope);
        scope.provisional = true;
      }
    }
    if (note.repo) scope.in_repo = true;
    if (scope.sink) note_of(dir, scope, note);
    return descend;
  };
  auto take = [&](const std::string& path, const WalkScope& scope, const FolderNote& note) {
    if (note.repo) d.Repos.push_back(path);
    if (note.project) d.Projects.push_back(path);
    if ((note.repo || note.project) && provisional) {
      provisional->dropped = true;
      provisional = nullptr;
    }
    if (note.made) {
      if (scope.provisional) {
        provisional = note.made;
      } else {
        prewalk_[path] = note.made;
      }
    }
    if (scope.sink) take_note(*scope.sink, path, note);
  };
  std::vector<UnenteredFolder> missed =
      walk_files(Root, fence_for(Root), reader, WalkScope{}, route, take, [] {});
  if (provisional && d.Repos.empty() && d.Projects.empty()) prewalk_[Root] = provisional;
  // What the walk could not enter goes to the step it lies in, as that step's own walk would
  // report it; a step below Root whose own walk goes deeper than this one walks itself.
  for (const auto& m : missed) {
    for (auto& [folder, sink] : prewalk_) {
      if (m.Path == folder || !in_repository(m.Path, {folder})) continue;
      if (m.TooDeep && folder != root) {
        sink->complete = false;
      } else {
        sink->missed.push_back(m);
      }
    }
  }
  finish_discovery(d, std::move(missed));
  return d;
}

void Repo::note_of(const WalkFolder& dir, WalkScope& scope, FolderNote& note) const {
  const TreeSink& sink = *scope.sink;
  if (dir.Path == sink.folder) return;
  note.editor = has_entry(dir.Entries, ".vscode");
  // A repository below scans itself, its packages too.
  if (has_entry(dir.Entries, ".git")) {
    note.nested = true;
    scope.in_nested = true;
    return;
  }
  if (!has_entry(dir.Entries, "package.json") || scope.in_nested) return;
  // Installed packages are judged by the deep walk's own rules.
  const std::string below = dir.Path.substr(sink.folder.size());
  for (const auto& part : base::strings::Split(below, "/")) {
    if (helpers::IsDependencyDir(part)) return;
  }
  auto named = std::make_shared<WalkScope::Named>();
  for (auto& path : named_paths(dir.Path)) named->paths.insert(std::move(path));
  named->above = std::move(scope.named);
  scope.named = std::move(named);
  note.package = true;
}

void Repo::take_note(TreeSink& sink, const std::string& path, const FolderNote& note) {
  if (note.editor) sink.editor_folders.push_back(path);
  if (note.nested) sink.nested_repos.push_back(path);
  if (note.package) sink.package_folders.push_back(path);
}

void Repo::walk_tree(const helpers::Fence& fence, TreeSink& sink, TextReader& reader,
                     const std::function<void()>& after_walk) {
  WalkScope top;
  // The sink outlives the walk: the scope only points at it.
  top.sink = std::shared_ptr<TreeSink>(std::shared_ptr<TreeSink>(), &sink);
  top.seen = std::make_shared<const helpers::StringSet>(sink.seen);
  sink.missed = walk_files(
      sink.folder, fence, reader, std::move(top),
      [&](const WalkFolder& dir, WalkScope& scope, FolderNote& note) {
        note_of(dir, scope, note);
        return true;
      },
      [&](const std::string& path, const WalkScope&, const FolderNote& note) {
        take_note(sink, path, note);
      },
      after_walk);
}

namespace {

// A walk's folder, from its parent's listing to the calling thread's taking of its results:
// `kNew` until a worker (or the calling thread) takes it, `kListed` once its listing, route
// and folders below are made, `kDone` once its files are read; `kRetry` when a worker found no
// descriptor or memory to spare for it, which leaves it to the calling thread.
enum : int { kNew, kRunning, kListed, kDone, kRetry };

// Folders the workers take ahead of the calling thread at most, listed or being read and not
// yet taken in walk order (each holds its handle while it is read, and its files' results until
// they are taken); within half the pool's window of descriptors.
constexpr size_t kFoldersAhead = 512;
// Files of one folder from which idle workers are asked at once to share its reads.
constexpr size_t kSharedFiles = 8;
// Folders below a listed folder made at once (see Later in walk_files).
constexpr size_t kFoldersMade = 32;

}  // namespace

std::vector<UnenteredFolder> Repo::walk_files(const std::string& root, const helpers::Fence& fence,
                                              TextReader& reader, WalkScope top, const Route& route,
                                              const Take& take,
                                              const std::function<void()>& after_walk) {
  using Kind = base::fs::Kind;
  // What one walked file gave.
  struct Scanned {
    Findings tree;
    findings::FindingPtr asset;
    int64_t checked = 0;
    // Only for the step folder's manifest and lockfiles: held apart, so that the results of a
    // folder of many files stay small.
    std::unique_ptr<WalkRead> manifest;
    std::unique_ptr<std::optional<Lockfile>> lock;
  };
  // A file of a visited folder: a text file (a regular one is read from the folder's handle; a
  // link, the only entry that can lead out of the root, through the fence) or an asset.
  struct Entry {
    std::string name;  // in the folder; its path is made where it is read
    Kind kind;
    bool asset;
    bool keep;             // the step folder's manifest or lockfile, kept for the package rules
    bool carrier = false;  // an image, style or map text: searched for signatures only
  };
  auto scan_entry = [this, &fence](TextReader& r, int dir_fd, const std::string& dir,
                                   const Entry& e, Scanned& s, const RunTwoParts* run_parts,
                                   helpers::ReadLog* log) {
    // A file's reads are noted for the step (through the folder's log on a worker, taken into
    // the step's in walk order) when its rules found something: those findings carry its read,
    // and a later rule's read of the same file is told apart from it. A file that gave nothing
    // is no judgement to protect, and the step's log does not hold every file of the tree.
    static thread_local helpers::ReadLog file_reads;
    struct Keep {
      helpers::ReadLog* log;
      const Scanned& s;
      ~Keep() {
        if (log != nullptr && (!s.tree.empty() || s.asset)) {
          log->Merge(file_reads);
        } else {
          file_reads.Clear();
        }
      }
    } keep{log, s};
    const helpers::LogReads logging(&file_reads);
    std::string path;
    // A file whose rules run out of memory is not read; the walk goes on with the next.
    try {
      join_into(path, dir, e.name);
      if (e.asset) {
        ++s.checked;
        s.asset = I ? AssetEntry(context(), fence, path, e.kind, r, dir_fd, e.name) : nullptr;
        return;
      }
      const bool regular = e.kind == Kind::kRegular;
      if (e.carrier && regular && helpers::LowerExt(e.name) == ".map") {
        // A source map node cannot run (its JSON is no script) is not read on.
        bool map = false;
        r.StreamAt(dir_fd, e.name, kStreamMax, kMapHead, 0, [&](std::string_view head, int64_t) {
          map = json_source_map(head);
          return false;
        });
        if (map) {
          ++s.checked;
          return;
        }
      }
      const FileText file = regular ? r.ReadAt(dir_fd, e.name, kTreeFileMax, path)
                                    : r.Read(fence.Locate(path), kTreeFileMax, path);
      if (file.state == FileText::State::kRead) {
        // One digest of the bytes at hand, made when the known-file test or a finding needs it:
        // it is the one of what the rules read.
        helpers::BytesDigest digest(file.text);
        if (e.carrier) {
          add_to(s.tree, signatures_of(context(), path, file, s.checked, run_parts, &digest));
        } else {
          add_to(s.tree, tree_file_findings(context(), path, file, s.checked, run_parts, &digest));
        }
        helpers::StampRead(s.tree, path, file.id, digest);
        if (e.keep && e.name == "package.json") {
          s.manifest = std::make_unique<WalkRead>(WalkRead{std::string(file.text), file.id});
        } else if (e.keep) {
          s.lock = std::make_unique<std::optional<Lockfile>>();
          if (!file.text.empty()) {
            Lockfile lock = parsed_lockfile(context(), e.name, path, file.text);
            if (!lock.Locked.empty()) {
              lock.Read = file.id;
              lock.Bytes = std::string(file.text);
            }
            *s.lock = std::move(lock);
          }
        }
      } else if (file.state == FileText::State::kTooLarge) {
        add_to(s.tree, streamed_findings(
                           context(), path, r,
                           [&](TextReader& rd, const TextReader::Window& each) {
                             return regular ? rd.StreamAt(dir_fd, e.name, kStreamMax, kStreamWindow,
                                                          kStreamOverlap, each, path)
                                            : rd.Stream(fence.Locate(path), kStreamMax,
                                                        kStreamWindow, kStreamOverlap, each, path);
                           },
                           /*code=*/!e.carrier, s.checked));
      } else if (file.err != 0) {
        s.tree.push_back(unread_finding(path, file.err));
      }
    } catch (const std::bad_alloc&) {
      s = Scanned{};
      if (path.empty()) join_into(path, dir, e.name);
      s.tree = {helpers::NotScanned(path, base::json::kNoMemoryReason)};
    }
  };

  // The folders below a listed folder, beyond those made at its listing: the calling thread makes
  // kFoldersMade more as its taking reaches them, so a folder of many folders holds their entries
  // and a few nodes at a time, not a node for each.
  struct Later {
    SharedFd fd;  // the listed folder, which they are opened from
    WalkPlace place;
    WalkScope scope;
    std::vector<uint32_t> order;
    std::vector<base::fs::DirEntry> folders;  // every folder below entered, or too deep
    size_t next = 0;                          // the first not made yet
  };
  // One folder of the walk; see the states above. The fields past `state` are written by
  // whoever runs the folder and read by the calling thread once the state says they are made.
  struct Node {
    std::string name;  // in its parent
    WalkPlace place;
    SharedFd parent;  // until the folder is listed
    SharedFd fd;
    WalkScope scope;              // what the folders above it decided
    std::vector<uint32_t> order;  // its place in walk order: the indexes from the root down
    bool counted = false;         // taken by a worker, one of the folders ahead
    std::atomic<int> state{kNew};
    // Made by the listing:
    WalkScope own;  // what the route decided for it and the folders below it
    FolderNote note;
    bool routed = false;  // the route saw it (it was listed)
    std::vector<UnenteredFolder> missed;
    std::vector<std::shared_ptr<Node>> children;
    std::unique_ptr<Later> later;  // the folders below not made yet
    std::vector<Entry> files;
    // Made by the reading:
    std::vector<Scanned> results;
    std::unique_ptr<helpers::ReadLog> reads;
    std::exception_ptr error;

    bool claim() {
      int was = kNew;
      return state.compare_exchange_strong(was, kRunning, std::memory_order_acq_rel);
    }
    // Back to how its parent made it (the root keeps the handle the walk opened).
    void reset() {
      if (parent) fd.reset();
      own = WalkScope{};
      note = FolderNote{};
      routed = false;
      missed.clear();
      children.clear();
      later.reset();
      files.clear();
    }
  };
  // What the jobs share with the calling thread; it outlives the walk in the jobs still queued,
  // which then find nothing to do.
  struct Shared {
    std::atomic<uint32_t> events{0};  // a wanted folder listed or done
    std::atomic<int> running{0};      // jobs inside the walk's code
    std::atomic<bool> stop{false};    // the walk ended: no job runs a folder any more
    FilePool* pool = nullptr;
    size_t most_ahead = 0;
    std::function<void(Node&, TextReader&)> run;  // the walk's, called only while it lasts
    // Under mu: the folders listed and not yet taken, as the runs of siblings they were listed
    // in, the run whose next folder is the earliest in walk order on top; the folders taken and
    // not yet let go by the calling thread (at most most_ahead are taken by the workers); the
    // workers' turns given up while that was full.
    std::mutex mu;  // also serialises the responses' leftovers
    struct Run {
      std::vector<std::shared_ptr<Node>> nodes;
      size_t next = 0;
    };
    std::vector<Run> waiting;
    size_t ahead = 0;
    size_t parked = 0;

    static bool later(const Run& a, const Run& b) {
      return b.nodes[b.next]->order < a.nodes[a.next]->order;
    }
    // The folders the calling thread waits for (to be listed; to be done), and what wakes it.
    std::atomic<const Node*> wanted_listed{nullptr};
    std::atomic<const Node*> wanted_done{nullptr};
    // A folder's new state; the calling thread is woken when it waits for that folder. (With
    // its wait: the store comes before the look at what it wants, as its publishing comes
    // before its look at the state, so one of the two sees the other.)
    void set(Node& n, int state) {
      n.state.store(state);
      if (wanted_listed.load() == &n || wanted_done.load() == &n) {
        events.fetch_add(1);
        events.notify_one();
      }
    }
    // A worker's turn: runs the earliest folder waiting, unless the folders ahead are full.
    static void turn(const std::shared_ptr<Shared>& s, TextReader& r) {
      std::shared_ptr<Node> n;
      for (;;) {
        {
          std::lock_guard lock(s->mu);
          if (s->waiting.empty()) return;
          if (s->ahead >= s->most_ahead) {
            ++s->parked;
            return;
          }
          std::pop_heap(s->waiting.begin(), s->waiting.end(), later);
          Run& run = s->waiting.back();
          n = std::move(run.nodes[run.next++]);
          if (run.next == run.nodes.size()) {
            s->waiting.pop_back();
          } else {
            std::push_heap(s->waiting.begin(), s->waiting.end(), later);
          }
          if (!n->claim()) continue;  // the calling thread took it
          ++s->ahead;
          n->counted = true;
        }
        break;
      }
      go(s, *n, r);
    }
    // Runs a folder taken for a worker.
    static void go(const std::shared_ptr<Shared>& s, Node& n, TextReader& r) {
      s->running.fetch_add(1);
      if (!s->stop.load()) {
        s->run(n, r);
      } else {
        s->set(n, kRetry);
      }
      s->running.fetch_sub(1);
      s->running.notify_all();
    }
    // Gives the workers a turn for each folder just listed.
    static void offer(const std::shared_ptr<Shared>& s, std::vector<std::shared_ptr<Node>>& nodes) {
      if (s->pool == nullptr || nodes.empty()) return;
      const size_t n = nodes.size();
      try {
        std::lock_guard lock(s->mu);
        s->waiting.push_back({std::move(nodes), 0});
        std::push_heap(s->waiting.begin(), s->waiting.end(), later);
      } catch (const std::bad_alloc&) {
        return;  // the calling thread runs them when it gets there
      }
      for (size_t i = 0; i < n; ++i) {
        try {
          s->pool->Run([s](TextReader& r) { turn(s, r); });
        } catch (const std::bad_alloc&) {
          return;
        }
      }
    }
  };
  const auto shared = std::make_shared<Shared>();
  FilePool* const pool = Workers > 1 && this->pool().Window() > 0 ? &this->pool() : nullptr;
  shared->pool = pool;
  shared->most_ahead = pool == nullptr ? 0 : std::min(kFoldersAhead, pool->Window() / 2);
  const std::vector<std::string> excluded = walk_exclusions();

  // Makes the next folders of `l` (a too deep one is made done, with its reason) into `into`;
  // those to run go to `below` too.
  auto make_nodes = [&](Later& l, std::vector<std::shared_ptr<Node>>& into,
                        std::vector<std::shared_ptr<Node>>& below) {
    const size_t end = std::min(l.folders.size(), l.next + kFoldersMade);
    for (; l.next < end; ++l.next) {
      const base::fs::DirEntry& e = l.folders[l.next];
      bool too_deep = false;
      std::optional<WalkPlace> place = child_place(l.place, e, excluded, too_deep);
      if (!place && !too_deep) continue;
      auto child = std::make_shared<Node>();
      if (too_deep) {
        child->missed.push_back(too_deep_folder(l.place, e.name));
        child->state.store(kDone, std::memory_order_relaxed);
      } else {
        child->name = e.name;
        child->order = l.order;
        child->order.push_back(static_cast<uint32_t>(l.next));
        child->place = std::move(*place);
        child->parent = l.fd;
        child->scope = l.scope;
        below.push_back(child);
      }
      into.push_back(std::move(child));
    }
  };

  // The reads of a folder's files, through its handle; on the workers they are shared out to
  // idle ones, and a large text runs its rules in two parts.
  auto read_files = [&](Node& n, TextReader& r) {
    if (n.files.empty()) return;
    n.results.resize(n.files.size());
    const int fd = n.fd->get();
    if (pool == nullptr) {
      // One thread: the reads go to the step's log as they are made, in walk order.
      helpers::ReadLog* log = n.own.sink->log;
      for (size_t i = 0; i < n.files.size(); ++i) {
        scan_entry(r, fd, n.place.path, n.files[i], n.results[i], nullptr, log);
      }
      return;
    }
    n.reads = std::make_unique<helpers::ReadLog>();
    // The files of a large folder are shared out at once: the walk takes its results before
    // those of any folder after it.
    const bool many = n.files.size() >= kSharedFiles;
    pool->ShareOut(
        n.files.size(), r,
        [&](size_t i, TextReader& rd) {
          const RunTwoParts run_parts = [&](const std::function<void()>& a,
                                            const std::function<void()>& b) {
            pool->ShareOut(
                2, rd, [&](size_t part, TextReader&) { part == 0 ? a() : b(); }, true);
          };
          scan_entry(rd, fd, n.place.path, n.files[i], n.results[i], &run_parts, n.reads.get());
        },
        many, kSharedFiles / 2);
  };

  // Lists a folder, routes it, makes the folders below it and reads its files; `worker`: on a
  // worker thread (else on the calling one).
  auto run = [&](Node& n, TextReader& r, bool worker) {
    try {
      if (!n.fd) {
        const int fd = helpers::OpenFolderAt(n.parent->get(), n.name.c_str());
        if (fd < 0) {
          const int err = errno;
          if (worker && (err == EMFILE || err == ENFILE)) {
            shared->set(n, kRetry);
            return;
          }
          if (!gone(err)) n.missed.push_back({n.place.path, base::ErrnoText(err), err});
          n.parent.reset();
          shared->set(n, kDone);
          return;
        }
        base::fs::Fd owned(fd);
        if (worker) {
          if (const auto& hook = open_ahead_hook()) hook(n.place.path);
        }
        n.fd = std::make_shared<const base::fs::Fd>(std::move(owned));
      }
      std::vector<base::fs::DirEntry> entries;
      if (!list_place(n.place, n.fd->get(), entries, n.missed, &shared->mu)) {
        n.parent.reset();
        n.fd.reset();
        shared->set(n, kDone);
        return;
      }
      const WalkFolder dir{n.place.path, n.fd->get(), entries, n.fd};
      n.own = n.scope;
      const bool descend = route(dir, n.own, n.note);
      n.routed = true;
      std::vector<std::shared_ptr<Node>> below;
      if (descend) {
        auto later = std::make_unique<Later>();
        for (const auto& e : entries) {
          if (!is_folder(n.fd->get(), e)) continue;
          bool too_deep = false;
          if (!child_place(n.place, e, excluded, too_deep) && !too_deep) continue;
          later->folders.push_back(e);
        }
        if (!later->folders.empty()) {
          later->fd = n.fd;
          later->place = n.place;
          later->scope = n.own;
          later->order = n.order;
          make_nodes(*later, n.children, below);
          if (later->next < later->folders.size()) n.later = std::move(later);
        }
      }
      if (TreeSink* sink = n.own.sink.get()) {
        std::string path;
        for (const auto& e : entries) {
          if (e.kind == Kind::kDirectory) continue;
          const std::string ext = base::strings::ToLower(base::filepath::Ext(e.name));
          const bool asset = helpers::IsAssetExt(ext);
          const bool carrier = !asset && helpers::IsCarrierExt(ext);
          if (!asset) {
            if (!carrier && !helpers::IsTextExt(ext)) continue;
            if (e.kind != Kind::kRegular && e.kind != Kind::kSymlink && e.kind != Kind::kNone) {
              continue;
            }
          }
          join_into(path, n.place.path, e.name);
          if (!asset && n.own.leaves(path)) continue;
          const bool keep = !asset && e.kind == Kind::kRegular && n.place.path == sink->folder &&
                            step_file(e.name);
          n.files.push_back({e.name, e.kind, asset, keep, carrier});
        }
      }
      Shared::offer(shared, below);
      n.parent.reset();
      shared->set(n, kListed);
      read_files(n, r);
    } catch (const std::bad_alloc&) {
      if (worker && n.state.load(std::memory_order_relaxed) == kRunning) {
        // Run again by the calling thread, from its opening.
        n.reset();
        shared->set(n, kRetry);
        return;
      }
      n.error = std::current_exception();
    } catch (...) {
      n.error = std::current_exception();
    }
    n.fd.reset();
    shared->set(n, kDone);
  };
  shared->run = [&](Node& n, TextReader& r) { run(n, r, true); };
  // However the walk ends, no job runs a folder past it.
  struct Stop {
    Shared& s;
    ~Stop() {
      s.stop.store(true);
      for (int n = s.running.load(); n != 0; n = s.running.load()) s.running.wait(n);
    }
  } stop_jobs{*shared};

  std::vector<UnenteredFolder> missed;
  auto top_node = std::make_shared<Node>();
  {
    helpers::Fence::Spot spot;
    if (!open_root(root, fence, excluded, top_node->place, spot, missed)) {
      after_walk();
      return missed;
    }
    top_node->fd = std::move(spot.dir);
  }
  top_node->scope = std::move(top);

  // Two cursors in walk order: one takes each folder's listing (its route's note, what it could
  // not enter, the folders below it) as soon as it is made, the other its files' results; the
  // folder is let go after that. `after_walk` runs once every folder is taken and the first
  // folder's results are.
  struct Frame {
    std::vector<std::shared_ptr<Node>> nodes;
    size_t next = 0;
    std::unique_ptr<Later> later;
  };
  std::vector<Frame> listings;
  listings.push_back({{top_node}, 0, nullptr});
  top_node.reset();
  std::deque<std::shared_ptr<Node>> reading;
  bool first_taken = false;
  bool after_ran = false;
  auto merge = [](TreeSink& sink, Scanned&& s, const Entry& e) {
    if (sink.dropped) return;
    add_to(sink.tree, std::move(s.tree));
    if (s.asset) sink.assets.push_back(std::move(s.asset));
    sink.checked += s.checked;
    if (s.manifest) sink.files.manifest = std::move(*s.manifest);
    if (s.lock) sink.files.locks[e.name] = std::move(*s.lock);
  };
  for (;;) {
    bool moved = false;
    while (!listings.empty()) {
      Frame& f = listings.back();
      if (f.later && f.nodes.size() - f.next < kFoldersMade) {
        // The next folders below, made before the workers run out of those made.
        f.nodes.erase(f.nodes.begin(), f.nodes.begin() + static_cast<ptrdiff_t>(f.next));
        f.next = 0;
        std::vector<std::shared_ptr<Node>> below;
        make_nodes(*f.later, f.nodes, below);
        if (f.later->next == f.later->folders.size()) f.later.reset();
        Shared::offer(shared, below);
      }
      if (f.next == f.nodes.size()) {
        listings.pop_back();
        continue;
      }
      Node& n = *f.nodes[f.next];
      int state = n.state.load(std::memory_order_acquire);
      bool ran_here = false;
      if (state == kNew && n.claim()) {
        // The next folder in walk order, which no worker took yet: a worker takes it at once,
        // ahead of the rest (else this thread runs it).
        state = kRunning;
        bool queued = false;
        if (pool != nullptr) {
          try {
            pool->RunFirst(
                [s = shared, node = f.nodes[f.next]](TextReader& r) { Shared::go(s, *node, r); });
            queued = true;
          } catch (const std::bad_alloc&) {
          }
        }
        if (!queued) {
          run(n, reader, false);
          state = n.state.load(std::memory_order_acquire);
          ran_here = true;
        }
      } else if (state == kRetry) {
        n.state.store(kRunning, std::memory_order_relaxed);
        run(n, reader, false);
        state = kDone;
        ran_here = true;
      }
      if (state < kListed) break;
      if (n.error) std::rethrow_exception(n.error);
      std::shared_ptr<Node> taken = std::move(f.nodes[f.next++]);
      for (auto& m : taken->missed) missed.push_back(std::move(m));
      taken->missed.clear();
      if (taken->routed) take(taken->place.path, taken->own, taken->note);
      std::vector<std::shared_ptr<Node>> below = std::move(taken->children);
      std::unique_ptr<Later> later = std::move(taken->later);
      reading.push_back(std::move(taken));
      // `f` is not used past this point: the push may move it.
      if (!below.empty() || later) listings.push_back({std::move(below), 0, std::move(later)});
      moved = true;
      // What this thread read itself is taken before it goes on.
      if (ran_here) break;
    }
    while (!reading.empty() && reading.front()->state.load(std::memory_order_acquire) == kDone) {
      std::shared_ptr<Node> n = std::move(reading.front());
      reading.pop_front();
      if (n->error) std::rethrow_exception(n->error);
      if (TreeSink* sink = n->own.sink.get()) {
        if (n->reads && sink->log != nullptr) sink->log->Merge(*n->reads);
        for (size_t i = 0; i < n->results.size(); ++i) {
          merge(*sink, std::move(n->results[i]), n->files[i]);
        }
      }
      first_taken = true;
      if (n->counted) {
        // Room ahead again: a turn given up goes back to the workers.
        bool again = false;
        {
          std::lock_guard lock(shared->mu);
          --shared->ahead;
          if (shared->parked > 0 && !shared->waiting.empty()) {
            --shared->parked;
            again = true;
          }
        }
        if (again) {
          try {
            pool->Run([s = shared](TextReader& r) { Shared::turn(s, r); });
          } catch (const std::bad_alloc&) {
            std::lock_guard lock(shared->mu);
            ++shared->parked;
          }
        }
      }
      n.reset();
      moved = true;
    }
    if (listings.empty() && first_taken && !after_ran) {
      after_ran = true;
      after_walk();
      moved = true;
    }
    if (listings.empty() && reading.empty()) break;
    if (moved) continue;
    // Nothing to take: wait for the next folder's listing or the first one's files.
    const Node* listed = nullptr;
    if (!listings.empty()) {
      const Frame& f = listings.back();
      if (f.next < f.nodes.size()) listed = f.nodes[f.next].get();
    }
    const Node* done = reading.empty() ? nullptr : reading.front().get();
    shared->wanted_listed.store(listed);
    shared->wanted_done.store(done);
    const uint32_t seen = shared->events.load();
    const bool ready = (listed != nullptr && listed->state.load() >= kListed) ||
                       (listed != nullptr && listed->state.load() == kNew) ||
                       (done != nullptr && done->state.load() == kDone);
    if (!ready) shared->events.wait(seen);
    shared->wanted_listed.store(nullptr);
    shared->wanted_done.store(nullptr);
  }
  if (!after_ran) after_walk();
  return missed;
}

}  // namespace rookhollow::scan
