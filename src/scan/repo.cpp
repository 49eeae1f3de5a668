// The repository scanner: discovery, the tree walk, the fixed order of the rules in ScanRepo,
// the single-file dispatch of ScanFile and the per-repository reporting of ScanAll.

#include "scan/repo.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <memory>
#include <new>
#include <set>
#include <utility>

#include "base/error.h"
#include "base/filepath.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/re.h"
#include "base/strings.h"
#include "helpers/helpers.h"
#include "helpers/readlog.h"
#include "scan/parallel.h"
#include "scan/rules_agent.h"
#include "scan/rules_assets.h"
#include "scan/rules_ci.h"
#include "scan/rules_code.h"
#include "scan/rules_editor.h"
#include "scan/rules_hooks.h"
#include "scan/rules_npm.h"
#include "scan/rules_propagation.h"

namespace rookhollow::scan {

namespace {

using findings::Findings;
using findings::Severity;

void append(Findings& out, Findings more) {
  if (out.empty()) {
    out = std::move(more);
    return;
  }
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// `dir` joined with an entry name: `dir` is clean and the name holds no separator.
void join_into(std::string& out, std::string_view dir, std::string_view name) {
  out.assign(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
}

// Files of one folder a worker of the whole-tree walk takes at once.
constexpr size_t kTreeBatch = 16;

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

// A repository or project folder: one holding .git or a package manifest.
bool project_folder(const std::vector<base::fs::DirEntry>& entries) {
  return has_entry(entries, ".git") || has_entry(entries, "package.json") ||
         has_entry(entries, "go.mod") || has_entry(entries, "composer.json");
}

// A folder where browsers and desktop applications keep their profiles and caches (under a
// home folder): browser-profile names stay skipped below it, even inside a repository.
bool app_data_folder(std::string_view name) {
  return name == ".config" || name == ".mozilla" || name == "Library" || name == "AppData" ||
         name == "snap" || name == ".var";
}

// `path` equals `root` or lies below it (both clean).
bool is_under(std::string_view path, std::string_view root) {
  if (path == root) return true;
  return path.size() > root.size() && path.starts_with(root) &&
         (root.back() == '/' || path[root.size()] == '/');
}

}  // namespace

bool IsGeneric(std::string_view category) {
  static const helpers::StringSet kGeneric = {"autorun_task", "download_exec",   "install_script",
                                              "hidden_code",  "obfuscated_code", "invisible_code"};
  return kGeneric.contains(category);
}

Findings SuppressGeneric(const Findings& list) {
  std::map<std::string_view, Severity> strongest;
  for (const auto& f : list) {
    if (!f || f->Path.empty() || IsGeneric(f->Category)) continue;
    auto [it, added] = strongest.try_emplace(f->Path, f->Severity);
    if (!added) it->second = std::max(it->second, f->Severity);
  }
  Findings out;
  out.reserve(list.size());
  for (const auto& f : list) {
    if (f && IsGeneric(f->Category)) {
      auto it = strongest.find(f->Path);
      const Severity noted = it == strongest.end() ? Severity::kInfo : it->second;
      if (noted >= f->Severity) continue;
    }
    out.push_back(f);
  }
  return out;
}

Repo NewRepo(std::string_view path, ui::UI& ui, iocs::IOCsPtr i) {
  Repo r;
  r.Root = base::filepath::Abs(path);
  if (r.Root.empty()) r.Root = std::string(path);
  r.UI = &ui;
  r.I = std::move(i);
  r.JSAll = true;
  return r;
}

namespace {

std::function<void(const std::string&)>& listed_hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

std::function<void(const std::string&)>& open_ahead_hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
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

namespace {

// A failed open that means the folder is simply not there any more, or is not a folder (it was
// replaced by a link or a file after it was listed).
bool gone(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

}  // namespace

void Repo::settle(int fd, const std::string& path, std::vector<base::fs::DirEntry>& entries,
                  std::vector<UnenteredFolder>& missed) const {
  std::set<std::string, std::less<>> ours;
  bool changed = false;
  for (const auto& e : entries) {
    if ((e.kind != base::fs::Kind::kDirectory && e.kind != base::fs::Kind::kNone) ||
        !e.name.starts_with(".rh") || !e.name.ends_with(".tmp")) {
      continue;
    }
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

namespace {

using SharedFd = std::shared_ptr<const base::fs::Fd>;

// Bytes of entries the listings made ahead hold at most before the walk takes them (a folder
// being listed may add its own): without it, as many folders as are asked ahead would be held
// whole, however large.
constexpr size_t kListedBytesAhead = size_t{2} << 20;

size_t listed_bytes(const std::vector<base::fs::DirEntry>& entries) {
  size_t n = 0;
  for (const auto& e : entries) n += sizeof(e) + e.name.size();
  return n;
}

// A child folder's handle and listing, made ahead of the walk by a worker, or by the walk itself
// when it comes to the folder before any worker took it. Whoever sets `taken` first lists it.
struct Listing {
  SharedFd parent;  // open until the child is
  std::string name;
  std::string path;
  std::atomic<bool> taken{false};
  std::atomic<bool> ready{false};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // under mu
  SharedFd fd;
  int err = 0;        // of the open
  bool left = false;  // not made (no descriptor or memory to spare): the walk lists it itself
  std::optional<base::Result<std::vector<base::fs::DirEntry>>> entries;
  // The bytes of entries all listings of the walk hold, and this one's share of them.
  std::shared_ptr<std::atomic<size_t>> held;
  size_t bytes = 0;

  void run() {
    const int opened = ::openat(parent->get(), name.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0) {
      err = errno;
      left = err == EMFILE || err == ENFILE;
    } else {
      try {
        if (const auto& hook = open_ahead_hook()) hook(path);
        fd = std::make_shared<const base::fs::Fd>(opened);
      } catch (const std::bad_alloc&) {
        ::close(opened);
        left = true;
      }
    }
    if (fd) {
      // Past the share of memory, the walk lists the folder when it gets there.
      if (held->load(std::memory_order_relaxed) < kListedBytesAhead) {
        try {
          entries.emplace(base::fs::ReadDirAt(opened, path, /*fresh=*/true));
          if (*entries) {
            bytes = listed_bytes(**entries);
            held->fetch_add(bytes, std::memory_order_relaxed);
          }
        } catch (const std::bad_alloc&) {
          // Listed again by the walk, where a failure is reported, from the folder's start.
          entries.reset();
          (void)::lseek(opened, 0, SEEK_SET);
        }
      }
    }
    parent.reset();
    ready.store(true, std::memory_order_release);
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  }
  // The walk's call: the listing, made here when no worker has begun it. A worker's listing
  // takes a few system calls: the walk spins for it a while before it sleeps.
  void wait() {
    if (!taken.exchange(true)) return run();
    for (int spin = 0; spin < 4096; ++spin) {
      if (ready.load(std::memory_order_acquire)) return;
      if (spin % 64 == 63) std::this_thread::yield();
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }
};

// Listings asked ahead at most: each holds a folder handle and, once made, the folder's entries.
constexpr size_t kListingsAhead = 128;

}  // namespace

std::vector<UnenteredFolder> Repo::walk_dirs(const std::string& root, const Visit& visit,
                                             FilePool* pool) const {
  std::vector<UnenteredFolder> missed;
  // Exclusions compare resolved paths. Folders entered by the walk are never links (each is
  // opened with O_NOFOLLOW), so a child's resolved path is its parent's joined with its name:
  // only the root and the exclusions are resolved through the file system.
  std::vector<std::string> excluded;
  for (const auto& e : Exclude) {
    if (!e.empty()) excluded.push_back(helpers::detail::clean(helpers::expand(e)));
  }

  struct Frame {
    SharedFd fd;
    std::string path;
    std::string resolved;  // only kept when there are exclusions
    std::vector<base::fs::DirEntry> entries;
    size_t next = 0;
    bool in_dependency = false;  // this folder is, or lies below, node_modules or vendor
    // This folder is, or lies below, a repository or project folder (one holding .git or a
    // manifest), and not below a folder where applications keep their data.
    bool in_project = false;
    bool in_app_data = false;  // this folder is, or lies below, such an application-data folder
    size_t depth = 0;          // the frames above it
    // With a pool: the listings asked ahead for its entries (by index), and the entries up to
    // which children were considered for that.
    std::vector<std::shared_ptr<Listing>> ahead;
    size_t offered = 0;
  };
  // Shows a folder just listed to the visitor; false when the walk stays out.
  auto enter = [&](Frame& f, base::Result<std::vector<base::fs::DirEntry>> entries) {
    if (!entries) {
      missed.push_back({f.path, "its entries could not be listed"});
      return false;
    }
    f.entries = std::move(*entries);
    if (Leftovers) settle(f.fd->get(), f.path, f.entries, missed);
    f.in_project = !f.in_app_data && (f.in_project || project_folder(f.entries));
    if (const auto& hook = listed_hook()) hook(f.path);
    return visit(WalkFolder{f.path, f.fd->get(), f.entries, f.fd});
  };
  // The child frame of `dir` for entry `e`, when the walk enters such a folder at all: its
  // state, or nothing for a folder skipped, excluded or too deep (`too_deep` then says so).
  auto child_of = [&](const Frame& dir, const base::fs::DirEntry& e,
                      bool& too_deep) -> std::optional<Frame> {
    too_deep = false;
    if (skip(e.name, dir.in_dependency, dir.in_project)) return std::nullopt;
    Frame child;
    child.in_dependency = dir.in_dependency || helpers::IsDependencyDir(e.name);
    child.in_app_data = dir.in_app_data || app_data_folder(e.name);
    child.in_project = dir.in_project;
    child.depth = dir.depth + 1;
    join_into(child.path, dir.path, e.name);
    if (!excluded.empty()) {
      join_into(child.resolved, dir.resolved, e.name);
      if (helpers::IsUnderClean(child.resolved, excluded)) return std::nullopt;
    }
    // The walk holds the root and one frame per level below it.
    if (child.depth > static_cast<size_t>(kMaxWalkDepth)) {
      too_deep = true;
      return std::nullopt;
    }
    return child;
  };

  std::vector<Frame> stack;
  size_t in_flight = 0;  // listings asked ahead and not yet taken by the walk
  // Within the descriptors the pool leaves: a listing holds one.
  const size_t ahead_max = pool == nullptr ? 0 : std::min(kListingsAhead, pool->Window() / 2);
  const auto held = std::make_shared<std::atomic<size_t>>(0);
  auto room = [&] {
    return in_flight < ahead_max && held->load(std::memory_order_relaxed) < kListedBytesAhead;
  };
  // Asks the workers for the listings of the folders the walk enters next: the children of the
  // deepest folders first, as many as kListingsAhead allows.
  auto ask_ahead = [&] {
    if (pool == nullptr) return;
    for (size_t k = stack.size(); k-- > 0 && room();) {
      Frame& f = stack[k];
      // The walk enters the deepest folder's next child at once: it lists that one itself.
      bool next_of_top = k + 1 == stack.size();
      while (f.offered < f.entries.size() && room()) {
        const size_t i = f.offered++;
        const base::fs::DirEntry& e = f.entries[i];
        bool too_deep = false;
        if (e.kind != base::fs::Kind::kDirectory) continue;
        std::optional<Frame> child = child_of(f, e, too_deep);
        if (!child) continue;
        if (next_of_top && i >= f.next) {
          next_of_top = false;
          continue;
        }
        auto l = std::make_shared<Listing>();
        l->parent = f.fd;
        l->name = e.name;
        l->path = std::move(child->path);
        l->held = held;
        try {
          pool->RunFirst([l](TextReader&) {
            if (!l->taken.exchange(true)) l->run();
          });
        } catch (const std::bad_alloc&) {
          return;  // the walk lists it when it gets there
        }
        if (f.ahead.empty()) f.ahead.resize(f.entries.size());
        f.ahead[i] = std::move(l);
        ++in_flight;
      }
    }
  };
  {
    Frame top;
    top.path = base::filepath::Clean(root);
    for (const auto& part : base::strings::Split(top.path, "/")) {
      top.in_dependency = top.in_dependency || (Deep && helpers::IsDependencyDir(part));
      top.in_app_data = top.in_app_data || app_data_folder(part);
    }
    if (!excluded.empty()) {
      top.resolved = helpers::detail::clean(root);
      if (helpers::IsUnderClean(top.resolved, excluded)) return missed;
    }
    const int fd = ::open(top.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (!gone(err)) missed.push_back({top.path, base::ErrnoText(err), err});
      return missed;
    }
    top.fd = std::make_shared<const base::fs::Fd>(fd);
    if (!enter(top, base::fs::ReadDirAt(fd, top.path, /*fresh=*/true))) return missed;
    stack.push_back(std::move(top));
    ask_ahead();
  }
  while (!stack.empty()) {
    Frame& dir = stack.back();
    if (dir.next == dir.entries.size()) {
      stack.pop_back();
      continue;
    }
    const size_t index = dir.next++;
    const base::fs::DirEntry& e = dir.entries[index];
    std::shared_ptr<Listing> listing;
    if (!dir.ahead.empty() && dir.ahead[index]) {
      listing = std::move(dir.ahead[index]);
      --in_flight;
    }
    base::fs::Kind kind = e.kind;
    if (kind == base::fs::Kind::kNone) {
      // The listing could not tell: ask without following a link.
      struct stat st {};
      if (::fstatat(dir.fd->get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(st.st_mode)) {
        kind = base::fs::Kind::kDirectory;
      }
    }
    if (kind != base::fs::Kind::kDirectory) continue;
    bool too_deep = false;
    std::optional<Frame> child = child_of(dir, e, too_deep);
    if (!child) {
      if (too_deep) {
        std::string at;
        join_into(at, dir.path, e.name);
        missed.push_back(
            {std::move(at), fmt::format("more than {} folders deep", kMaxWalkDepth), 0, false,
             true});
      }
      continue;
    }
    std::optional<base::Result<std::vector<base::fs::DirEntry>>> entries;
    if (listing) {
      listing->wait();
      // A worker that found no descriptor or memory free leaves the folder to the walk.
      if (!listing->left) {
        if (!listing->fd) {
          if (!gone(listing->err)) {
            missed.push_back({child->path, base::ErrnoText(listing->err), listing->err});
          }
          ask_ahead();
          continue;
        }
        child->fd = std::move(listing->fd);
        if (listing->entries) {
          held->fetch_sub(listing->bytes, std::memory_order_relaxed);
          entries.emplace(std::move(*listing->entries));
        }
      }
      listing.reset();
    }
    if (!child->fd) {
      const int fd = ::openat(dir.fd->get(), e.name.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (!gone(err)) missed.push_back({child->path, base::ErrnoText(err), err});
        ask_ahead();
        continue;
      }
      child->fd = std::make_shared<const base::fs::Fd>(fd);
    }
    if (!entries) entries.emplace(base::fs::ReadDirAt(child->fd->get(), child->path, true));
    // `dir` is not used past this point: the push may move it.
    if (enter(*child, std::move(*entries))) stack.push_back(std::move(*child));
    ask_ahead();
  }
  return missed;
}

namespace {

// What helps with a path the scan could not read: for a lack of rights, a scan by a user who may
// read it; else a scan of the path by itself.
std::string unread_advice(const std::string& path, const std::string& folder, int err) {
  const std::string quoted = base::ShellQuote(folder);
  if (err == EACCES || err == EPERM) {
    return "This user may not read " + base::ShellQuote(path) +
           ". Check it by hand, or scan it as a user who can read it (its owner, or root): sudo "
           "rookhollow scan " +
           quoted;
  }
  return "Check it by hand, or scan it by itself: rookhollow scan " + quoted;
}

}  // namespace

bool NotRead(const findings::Finding& f) {
  // git checks not done whole leave the repository's history unread.
  return f.Category == kUnscannedFolder || f.Category == kUnscannedFile ||
         f.Category == "git_unchecked";
}

Findings unentered_findings(const std::vector<UnenteredFolder>& folders) {
  Findings out;
  for (const auto& u : folders) {
    if (u.Leftover) {
      out.push_back(findings::Make(
          {.Severity = Severity::kWarning,
           .Category = std::string(kUnscannedFolder),
           .Title = "Left by an interrupted response: " + base::filepath::Base(u.Path),
           .Path = u.Path,
           .Details = "A response that stopped part-way left this folder, and it is kept so "
                      "that nothing is lost: " +
                      u.Reason + ". It was not scanned.",
           .Remediation = "Compare what it holds with the file of that name beside it, keep "
                          "what you need, then remove it: rm -r -- " +
                          base::ShellQuote(u.Path)}));
      continue;
    }
    out.push_back(findings::Make(
        {.Severity = Severity::kWarning,
         .Category = std::string(kUnscannedFolder),
         .Title = "Folder not scanned (" + u.Reason + ")",
         .Path = u.Path,
         .Details = "The scan could not enter this folder, so nothing below it was checked.",
         .Remediation = unread_advice(u.Path, u.Path, u.Err)}));
  }
  return out;
}

findings::FindingPtr unread_finding(const std::string& path, int err) {
  return findings::Make(
      {.Severity = Severity::kWarning,
       .Category = std::string(kUnscannedFile),
       .Title = "File not scanned (" + base::ErrnoText(err) + "): " + base::filepath::Base(path),
       .Path = path,
       .Details = "The scan could not read this file, so it was not checked.",
       .Remediation = unread_advice(path, base::filepath::Dir(path), err)});
}

namespace {

bool has_manifest(const std::vector<base::fs::DirEntry>& entries) {
  return has_entry(entries, "package.json") || has_entry(entries, "go.mod") ||
         has_entry(entries, "composer.json");
}

// `path` lies inside one of the repositories (below it, not the repository itself).
bool in_repository(const std::string& path, const std::vector<std::string>& repos) {
  return std::any_of(repos.begin(), repos.end(),
                     [&](const std::string& r) { return path != r && is_under(path, r); });
}

}  // namespace

FolderWalk Repo::folder_walk() const {
  return
      [this](const std::string& root, const FolderVisit& visit) { return walk_dirs(root, visit); };
}

Discovery Repo::Discover() {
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

void Repo::finish_discovery(Discovery& d, std::vector<UnenteredFolder> missed) const {
  if (RootAsProject && d.Repos.empty() && d.Projects.empty() && base::fs::IsDir(Root)) {
    d.Projects.push_back(Root);
  }
  // A folder below a repository or project is reported by that folder's own scan.
  auto scanned = [&](const std::string& path) {
    auto below = [&](const std::string& r) { return is_under(path, r); };
    return std::any_of(d.Repos.begin(), d.Repos.end(), below) ||
           std::any_of(d.Projects.begin(), d.Projects.end(), below);
  };
  for (auto& m : missed) {
    if (!scanned(m.Path)) d.Unentered.push_back(std::move(m));
  }
}

Discovery Repo::discover_walking() {
  Discovery d;
  prewalk_.clear();
  const std::string root = base::filepath::Clean(Root);
  // Every sink made lives as long as the walk: jobs in flight write to a dropped one too.
  std::vector<std::shared_ptr<TreeSink>> made;
  auto new_sink = [&](const std::string& folder) {
    auto sink = made.emplace_back(std::make_shared<TreeSink>());
    sink->folder = folder;
    for (auto& path : named_paths(folder)) sink->seen.insert(std::move(path));
    sink->own_log = std::make_shared<helpers::ReadLog>();
    sink->log = sink->own_log.get();
    return sink;
  };
  // The sink of the step whose folder the walk is in; sinks never nest (a repository inside a
  // walked one walks itself).
  std::shared_ptr<TreeSink> current;
  // Root as the project of RootAsProject, while no repository or project is found.
  std::shared_ptr<TreeSink> provisional;
  // Discovery goes no further below a project.
  std::optional<std::string> project;
  TextReader reader;
  std::vector<UnenteredFolder> missed = walk_files(
      Root, fence_for(Root), reader,
      [&](const WalkFolder& dir) -> std::pair<TreeSink*, bool> {
        const std::string& path = dir.Path;
        if (current && !is_under(path, current->folder)) current = nullptr;
        if (project && !is_under(path, *project)) project.reset();
        bool descend = true;
        if (!project) {
          bool found = false;
          if (has_entry(dir.Entries, ".git")) {
            d.Repos.push_back(path);
            found = true;
          } else if (has_manifest(dir.Entries) && !in_repository(path, d.Repos)) {
            d.Projects.push_back(path);
            project = path;
            found = true;
          }
          if (found) {
            if (provisional) {
              provisional->dropped = true;
              provisional = nullptr;
              current = nullptr;
            }
            if (!current && !(Covered && Covered(path))) {
              current = new_sink(path);
              prewalk_[path] = current;
            }
            // Below a project that is not scanned there is nothing to find.
            descend = !project || current != nullptr;
          } else if (path == root && root == Root && RootAsProject) {
            provisional = new_sink(root);
            current = provisional;
          }
        }
        if (current) note_folder(*current, dir);
        return {current.get(), descend};
      },
      [] {});
  if (provisional && d.Repos.empty() && d.Projects.empty()) prewalk_[Root] = provisional;
  // What the walk could not enter goes to the step it lies in, as that step's own walk would
  // report it; a step below Root whose own walk goes deeper than this one walks itself.
  for (const auto& m : missed) {
    for (auto& [folder, sink] : prewalk_) {
      if (m.Path == folder || !is_under(m.Path, folder)) continue;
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

std::shared_ptr<Repo::TreeSink> Repo::take_prewalk(const std::string& folder) {
  auto it = prewalk_.find(folder);
  if (it == prewalk_.end()) return nullptr;
  std::shared_ptr<TreeSink> sink = std::move(it->second);
  prewalk_.erase(it);
  // A caller's read log takes the step's reads: the step walks itself.
  if (!JSAll || !sink->complete || helpers::CurrentReadLog() != nullptr) return nullptr;
  return sink;
}

Findings Repo::ScanRepo(const std::string& folder, bool is_git) {
  if (!I) return {};
  if (UI != nullptr && !UI->Live()) UI->Progress("Scanning " + folder);

  Findings out;
  // The tree walk discovery made of this folder, if any.
  const std::shared_ptr<TreeSink> prewalked = take_prewalk(folder);
  TreeSink own_walk;
  TreeSink& walk = prewalked ? *prewalked : own_walk;
  helpers::StringSet& seen = walk.seen;
  TextReader reader;
  // Every file read in this step is noted, so each finding carries what its rule read.
  helpers::ReadLog own_log;
  helpers::ReadLog* const log = prewalked                              ? prewalked->log
                                : helpers::CurrentReadLog() != nullptr ? helpers::CurrentReadLog()
                                                                       : &own_log;
  const helpers::LogReads logging(log);
  const helpers::Fence fence = fence_for(folder);
  // A named file of the folder, read through the fence: a link that leads out of the scan's root
  // is never read (it gets its WARNING finding and counts as seen, so the tree walk leaves it
  // alone too), and a device or FIFO is never opened.
  auto read_named = [&](const std::string& path, Findings& into) -> FileText {
    helpers::Fence::Spot spot = fence.Locate(path);
    if (spot.kind == helpers::Fence::Spot::Kind::kOutside) {
      seen.insert(path);
      into.push_back(std::move(spot.link));
      return {};
    }
    return reader.Read(spot, kSignatureCap, path);
  };

  // Configuration and entry files, left out of the tree walk.
  for (const auto& path : named_paths(folder)) seen.insert(path);
  helpers::StringSet judged;
  append(out, named_files(folder, read_named, judged));

  // Folder-wide rules, in this order, around the disguised assets.
  Findings before_assets, assets, after_assets;
  // Folders below this one that hold a .vscode folder, found by the tree walk.
  const std::vector<std::string>& editor_folders = walk.editor_folders;
  auto folder_rules = [&] {
    const RuleContext rules = context();
    append(before_assets, CheckPropagation(rules, folder, folder_walk()));
    RunFolderRules(rules, folder, kBeforeAssetsUse, before_assets);
    // The editor runs a folder's tasks when that folder is opened: a sub-package's .vscode is
    // judged as the root's is.
    for (const auto& sub : editor_folders) {
      RunFolderRules(rules, sub, kEditorFolderUse, before_assets);
    }
    if (!JSAll) assets = CheckDisguisedAssets(rules, folder, folder_walk(), FilesChecked);
    // Both package rules judge by the lockfiles: each is read once, by the tree walk when it
    // read them.
    const std::vector<Lockfile> locks = read_lockfiles(rules, folder, &walk.files);
    {
      // With JSAll the tree walk reads (and counts) the manifest as well.
      const WalkRead* manifest = walk.files.manifest ? &*walk.files.manifest : nullptr;
      Findings package =
          package_json_findings(rules, folder, &locks, JSAll ? nullptr : &FilesChecked, manifest);
      // Made from the walk's bytes: their digest is the one of what the rule read.
      if (manifest != nullptr) {
        helpers::StampRead(package, base::filepath::Join({folder, "package.json"}), manifest->id,
                           manifest->text);
      }
      append(after_assets, std::move(package));
      append(after_assets, lockfile_findings(rules, locks));
    }
    RunFolderRules(rules, folder, kAfterPackagesUse, after_assets);
    // npm runs a workspace package's install scripts, and its code runs, as the root's: every
    // package the walk found below this folder is judged as a package.
    for (const auto& sub : walk.package_folders) {
      append(after_assets, package_below(sub, locks, read_named, judged));
    }
    // What a package's manifest or its Action runs from a build-output folder is read as the
    // tree walk reads a file.
    if (JSAll) {
      for (const auto& path : run_outputs(folder, walk, seen)) {
        helpers::Fence::Spot spot = fence.Locate(path);
        if (spot.kind == helpers::Fence::Spot::Kind::kOutside) {
          after_assets.push_back(std::move(spot.link));
          continue;
        }
        const FileText file = reader.Read(spot, kTreeFileMax, path);
        if (file.state == FileText::State::kRead) {
          append(after_assets, tree_file_findings(rules, path, file, FilesChecked));
        } else if (file.state == FileText::State::kTooLarge) {
          append(after_assets, streamed_findings(
                                   rules, path, reader,
                                   [&](TextReader& rd, const TextReader::Window& each) {
                                     return rd.Stream(fence.Locate(path), kStreamMax, kStreamWindow,
                                                      kStreamOverlap, each, path);
                                   },
                                   /*code=*/true, FilesChecked));
        } else if (file.err != 0) {
          after_assets.push_back(unread_finding(path, file.err));
        }
      }
    }
    if (is_git) {
      GitRun git = git_run();
      append(after_assets, CheckGitRepository(git, folder));
    }
  };

  // Whole tree: every text file not already scanned above (read in parts above 8 MiB). The same
  // walk judges the asset files for CheckDisguisedAssets; the folder-wide rules run while the
  // walk's last files are still being read.
  if (JSAll) {
    if (prewalked) {
      folder_rules();
    } else {
      walk.folder = base::filepath::Clean(folder);
      walk.log = log;
      walk_tree(fence, walk, reader, folder_rules);
    }
    FilesChecked += walk.checked;
    append(out, std::move(walk.tree));
    append(out, unentered_findings(walk.missed));
    assets = std::move(walk.assets);
    append(assets, unentered_findings(walk.missed));
  } else {
    folder_rules();
  }
  append(out, std::move(before_assets));
  append(out, std::move(assets));
  append(out, std::move(after_assets));
  confirm_ignore_entries(folder, out);

  out = SuppressGeneric(out);

  if (findings::AnyAtLeast(out, Severity::kHigh)) {
    // Not subject to the suppression above.
    RunFolderRules(context(), folder, kInfectedFolderUse, out);
  }

  out = findings::Dedup(out);
  helpers::StampReads(out, *log);
  return out;
}

void Repo::confirm_ignore_entries(const std::string& folder, Findings& out) {
  auto unconfirmed = [](const findings::FindingPtr& f) {
    return f && f->Category == "gitignore_tampering" && f->Title.starts_with(kUnconfirmedIgnore);
  };
  std::vector<size_t> at;
  bool other = false;
  for (size_t i = 0; i < out.size(); ++i) {
    if (unconfirmed(out[i])) {
      at.push_back(i);
    } else if (out[i] && out[i]->Severity >= Severity::kHigh && !NotRead(*out[i])) {
      other = true;
    }
  }
  if (at.empty() || !other) return;
  Findings confirmed;
  for (auto& f : Propagation(context(), folder, true, folder_walk())) {
    if (f->Category == "gitignore_tampering") confirmed.push_back(std::move(f));
  }
  // The same entries in the same groups, now as the campaign's.
  if (confirmed.size() != at.size()) return;
  for (size_t k = 0; k < at.size(); ++k) out[at[k]] = std::move(confirmed[k]);
}

FilePool& Repo::pool() {
  if (!pool_ || pool_->Size() != Workers) pool_ = std::make_shared<FilePool>(Workers);
  return *pool_;
}

namespace {

constexpr int64_t kManifestCap = 5 * kMiB;
constexpr int64_t kActionCap = kMiB;
// How deep the exports of a manifest are followed.
constexpr int kExportsDepth = 8;

// The strings of a manifest's main, bin and exports (its conditions and subpaths too).
void manifest_targets(const base::json::Json& v, int depth, std::vector<std::string>& out) {
  if (depth > kExportsDepth) return;
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
  } else if (v.is_object() || v.is_array()) {
    for (const auto& e : v) manifest_targets(e, depth + 1, out);
  }
}

// A target written relative to the package (the leading "./" optional) that lies in a
// build-output folder below it: its path, else "".
std::string output_path(const std::string& package, std::string_view target) {
  if (target.starts_with("./")) target.remove_prefix(2);
  if (target.empty() || target.starts_with('/') || target.find('*') != std::string_view::npos) {
    return "";
  }
  bool output = false;
  for (const auto& part : base::strings::Split(target, "/")) {
    if (part == "..") return "";
    output = output || part == "dist" || part == "build";
  }
  if (!output) return "";
  return base::filepath::Join({package, target});
}

}  // namespace

std::vector<std::string> Repo::run_outputs(const std::string& folder, const TreeSink& walk,
                                           const helpers::StringSet& seen) const {
  static const base::re::Regex action_run = [] {
    auto re =
        base::re::Regex::Compile(R"((?m)^[ \t]+(?:main|pre|post)[ \t]*:[ \t]*["']?([^"'\s#]+))");
    return re ? std::move(*re) : base::re::Regex();
  }();
  std::vector<std::string> out;
  helpers::StringSet listed;
  auto add = [&](const std::string& package, std::string_view target) {
    std::string path = output_path(package, target);
    if (path.empty() || seen.contains(path) || !listed.insert(path).second) return;
    out.push_back(std::move(path));
  };
  const helpers::Fence fence = fence_for(folder);
  std::vector<std::string> packages = {folder};
  packages.insert(packages.end(), walk.package_folders.begin(), walk.package_folders.end());
  for (const auto& package : packages) {
    std::optional<std::string> manifest;
    if (package == folder && walk.files.manifest) {
      manifest = walk.files.manifest->text;
    } else {
      manifest = fence.Read(base::filepath::Join({package, "package.json"}), kManifestCap).text;
    }
    if (manifest) {
      if (auto doc = base::json::ParseProjectFile(*manifest); doc && doc->is_object()) {
        std::vector<std::string> targets;
        for (const char* key : {"main", "bin", "exports"}) {
          if (const auto it = doc->find(key); it != doc->end()) manifest_targets(*it, 0, targets);
        }
        for (const auto& t : targets) add(package, t);
      }
    }
    for (const char* name : {"action.yml", "action.yaml"}) {
      const auto action = fence.Read(base::filepath::Join({package, name}), kActionCap).text;
      if (!action || !action_run.valid()) continue;
      for (const auto& m : action_run.FindAll(*action)) {
        const std::string_view line = std::string_view(*action).substr(m.begin, m.size());
        const auto g = action_run.FindSubmatch(line);
        if (g && g->size() > 1 && (*g)[1])
          add(package, line.substr((*g)[1]->begin, (*g)[1]->size()));
      }
    }
  }
  return out;
}

std::vector<std::string> Repo::named_paths(const std::string& folder) const {
  std::vector<std::string> out;
  if (!I) return out;
  for (const auto& name : I->ConfigFiles) out.push_back(base::filepath::Join({folder, name}));
  // Entry files: names written with "/".
  for (const auto& name : I->EntryFiles) {
    out.push_back(base::filepath::Join({folder, base::filepath::Unix().FromSlash(name)}));
  }
  return out;
}

Findings Repo::named_files(const std::string& folder, const ReadNamed& read,
                           helpers::StringSet& judged) {
  Findings out;
  // Configuration files: read once with the largest cap of this step's rules.
  for (const auto& name : I->ConfigFiles) {
    const std::string path = base::filepath::Join({folder, name});
    if (!judged.insert(path).second) continue;
    const FileText file = read(path, out);
    if (!file.IsFile()) continue;
    if (file.err != 0) out.push_back(unread_finding(path, file.err));
    append(out, signatures_of(context(), path, file, FilesChecked));
    RunFileRules(context(), ScannedOf(path, file), kConfigFileUse, out);
  }
  for (const auto& name : I->EntryFiles) {
    const std::string path = base::filepath::Join({folder, base::filepath::Unix().FromSlash(name)});
    if (!judged.insert(path).second) continue;
    const FileText file = read(path, out);
    if (!file.IsFile()) continue;
    if (file.err != 0) out.push_back(unread_finding(path, file.err));
    RunFileRules(context(), ScannedOf(path, file), kEntryHeadUse, out);
    append(out, signatures_of(context(), path, file, FilesChecked));
    RunFileRules(context(), ScannedOf(path, file), kEntryFileUse, out);
  }
  return out;
}

Findings Repo::package_below(const std::string& folder, const std::vector<Lockfile>& locks,
                             const ReadNamed& read, helpers::StringSet& judged) {
  Findings out = named_files(folder, read, judged);
  append(out, CheckWormFiles(context(), folder));
  // A workspace's dependencies are locked by the root's lockfile; a package with lockfiles of
  // its own is judged by those.
  const std::vector<Lockfile> own = read_lockfiles(context(), folder);
  // The tree walk read (and counted) the manifest already.
  append(out, package_json_findings(context(), folder, own.empty() ? &locks : &own,
                                    /*checked=*/nullptr));
  return out;
}

void Repo::note_folder(TreeSink& sink, const WalkFolder& dir) const {
  if (dir.Path == sink.folder) return;
  if (has_entry(dir.Entries, ".vscode")) sink.editor_folders.push_back(dir.Path);
  // A repository below scans itself, its packages too.
  if (has_entry(dir.Entries, ".git")) {
    sink.nested_repos.push_back(dir.Path);
    return;
  }
  if (!has_entry(dir.Entries, "package.json")) return;
  // Installed packages are judged by the deep walk's own rules.
  const std::string below = dir.Path.substr(sink.folder.size());
  for (const auto& part : base::strings::Split(below, "/")) {
    if (helpers::IsDependencyDir(part)) return;
  }
  for (const auto& repo : sink.nested_repos) {
    if (is_under(dir.Path, repo)) return;
  }
  sink.package_folders.push_back(dir.Path);
  for (auto& path : named_paths(dir.Path)) sink.seen.insert(std::move(path));
}

void Repo::walk_tree(const helpers::Fence& fence, TreeSink& sink, TextReader& reader,
                     const std::function<void()>& after_walk) {
  sink.missed = walk_files(
      sink.folder, fence, reader,
      [&](const WalkFolder& dir) -> std::pair<TreeSink*, bool> {
        note_folder(sink, dir);
        return {&sink, true};
      },
      after_walk);
}

namespace {

// A step folder's own file that the package rules read too: its manifest or a lockfile.
bool step_file(std::string_view name) {
  return name == "package.json" ||
         std::find(std::begin(kLockfiles), std::end(kLockfiles), name) != std::end(kLockfiles);
}

}  // namespace

std::vector<UnenteredFolder> Repo::walk_files(const std::string& root, const helpers::Fence& fence,
                                              TextReader& reader, const Route& route,
                                              const std::function<void()>& after_walk) {
  using Kind = base::fs::Kind;
  // What one walked file gave.
  struct Scanned {
    Findings tree;
    findings::FindingPtr asset;
    int64_t checked = 0;
    std::optional<WalkRead> manifest;
    std::optional<std::optional<Lockfile>> lock;
  };
  // A file of a visited folder: a text file (a regular one is read from the folder's handle; a
  // link, the only entry that can lead out of the root, through the fence) or an asset.
  struct Entry {
    std::string name;
    std::string path;
    Kind kind;
    bool asset;
    bool keep;  // the step folder's manifest or lockfile, kept for the package rules
    bool carrier = false;  // an image, style or map text: searched for signatures only
  };
  auto scan_entry = [this, &fence](TextReader& r, int dir_fd, const Entry& e, Scanned& s,
                                   const RunTwoParts* run_parts, helpers::ReadLog* log) {
    // The reads of worker threads go to the step's log too.
    const helpers::LogReads logging(log);
    // A file whose rules run out of memory is not read; the walk goes on with the next.
    try {
      if (e.asset) {
        ++s.checked;
        s.asset = I ? AssetEntry(context(), fence, e.path, e.kind, r, dir_fd, e.name) : nullptr;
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
      const FileText file = regular ? r.ReadAt(dir_fd, e.name, kTreeFileMax, e.path)
                                    : r.Read(fence.Locate(e.path), kTreeFileMax, e.path);
      if (file.state == FileText::State::kRead) {
        // One digest of the bytes at hand, made when the known-file test or a finding needs it:
        // it is the one of what the rules read.
        helpers::BytesDigest digest(file.text);
        if (e.carrier) {
          append(s.tree, signatures_of(context(), e.path, file, s.checked, run_parts, &digest));
        } else {
          append(s.tree,
                 tree_file_findings(context(), e.path, file, s.checked, run_parts, &digest));
        }
        helpers::StampRead(s.tree, e.path, file.id, digest);
        if (e.keep && e.name == "package.json") {
          s.manifest = WalkRead{std::string(file.text), file.id};
        } else if (e.keep) {
          s.lock.emplace();
          if (!file.text.empty()) {
            Lockfile lock = parsed_lockfile(context(), e.name, e.path, file.text);
            if (!lock.Locked.empty()) {
              lock.Read = file.id;
              lock.Bytes = std::string(file.text);
            }
            *s.lock = std::move(lock);
          }
        }
      } else if (file.state == FileText::State::kTooLarge) {
        append(s.tree, streamed_findings(
                           context(), e.path, r,
                           [&](TextReader& rd, const TextReader::Window& each) {
                             return regular
                                        ? rd.StreamAt(dir_fd, e.name, kStreamMax, kStreamWindow,
                                                      kStreamOverlap, each, e.path)
                                        : rd.Stream(fence.Locate(e.path), kStreamMax, kStreamWindow,
                                                    kStreamOverlap, each, e.path);
                           },
                           /*code=*/!e.carrier, s.checked));
      } else if (file.err != 0) {
        s.tree.push_back(unread_finding(e.path, file.err));
      }
    } catch (const std::bad_alloc&) {
      s = Scanned{};
      s.tree = {helpers::NotScanned(e.path, base::json::kNoMemoryReason)};
    }
  };
  auto merge = [](TreeSink& sink, Scanned&& s, const Entry& e) {
    if (sink.dropped) return;
    append(sink.tree, std::move(s.tree));
    if (s.asset) sink.assets.push_back(std::move(s.asset));
    sink.checked += s.checked;
    if (s.manifest) sink.files.manifest = std::move(s.manifest);
    if (s.lock) sink.files.locks[e.name] = std::move(*s.lock);
  };

  // With several workers, a job takes up to kTreeBatch files of one folder and reads them
  // through a copy of the folder's handle (the walk's lives only as long as the visit); the
  // results are taken back in walk order.
  using Handle = std::shared_ptr<const base::fs::Fd>;
  using Batch = std::vector<Entry>;
  // A job's results, and its files: they go back to this thread to be freed where they were
  // made, so the workers do not contend for this thread's heap.
  struct Done {
    std::vector<Scanned> list;
    Batch files;
    TreeSink* sink;
    // The job's reads, noted in the sink's log by this thread.
    std::unique_ptr<helpers::ReadLog> reads;
  };
  std::optional<InOrder<Done>> workers;
  if (Workers > 1 && pool().Window() > 0) {
    workers.emplace(pool(), [&](Done&& done) {
      if (done.sink->log != nullptr) done.sink->log->Merge(*done.reads);
      for (size_t i = 0; i < done.list.size(); ++i) {
        merge(*done.sink, std::move(done.list[i]), done.files[i]);
      }
    });
  }
  Batch batch;
  auto send = [&](const Handle& dir, TreeSink* sink) {
    if (batch.empty()) return;
    workers->Add([scan_entry, dir, sink, pool = &pool(),
                  files = std::move(batch)](TextReader& r) mutable {
      Done done{std::vector<Scanned>(files.size()), std::move(files), sink,
                std::make_unique<helpers::ReadLog>()};
      pool->ShareOut(done.files.size(), r, [&](size_t i, TextReader& reader) {
        const RunTwoParts run_parts = [&](const std::function<void()>& a,
                                          const std::function<void()>& b) {
          pool->ShareOut(
              2, reader, [&](size_t part, TextReader&) { part == 0 ? a() : b(); }, true);
        };
        scan_entry(reader, dir->get(), done.files[i], done.list[i], &run_parts, done.reads.get());
      });
      return done;
    });
    batch = Batch();
  };
  auto copy_of = [](int fd) -> Handle {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return copy < 0 ? nullptr : std::make_shared<const base::fs::Fd>(copy);
  };

  std::string path;
  // Hands the files of a visited folder to the content rules, for `sink`.
  auto files_of = [&](const WalkFolder& dir, TreeSink& sink) {
    Handle handle;
    bool on_this_thread = !workers;
    for (const auto& e : dir.Entries) {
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
      join_into(path, dir.Path, e.name);
      if (!asset && sink.seen.contains(path)) continue;
      const bool keep =
          !asset && e.kind == Kind::kRegular && dir.Path == sink.folder && step_file(e.name);
      Entry entry{e.name, path, e.kind, asset, keep, carrier};
      if (!on_this_thread && !handle) {
        handle = dir.Handle ? dir.Handle : copy_of(dir.FD);
        if (!handle) {
          // No descriptor left: let the jobs in flight close theirs, then try again; failing
          // that, this folder is read here, after everything before it.
          workers->Flush();
          handle = copy_of(dir.FD);
          on_this_thread = !handle;
        }
      }
      if (on_this_thread) {
        Scanned s;
        scan_entry(reader, dir.FD, entry, s, nullptr, sink.log);
        merge(sink, std::move(s), entry);
        continue;
      }
      batch.push_back(std::move(entry));
      if (batch.size() == kTreeBatch) send(handle, &sink);
    }
    if (handle) send(handle, &sink);
  };
  // The jobs of the first folder walked, whose results are in before after_walk.
  std::optional<uint64_t> first_jobs;
  auto missed = walk_dirs(
      root,
      [&](const WalkFolder& dir) {
        const auto [sink, descend] = route(dir);
        if (sink != nullptr) files_of(dir, *sink);
        if (!first_jobs) first_jobs = workers ? workers->Added() : 0;
        return descend;
      },
      workers ? &pool() : nullptr);
  if (workers) workers->FlushTo(first_jobs.value_or(0));
  after_walk();
  if (workers) workers->Flush();
  return missed;
}

Findings Repo::ScanFile(const std::string& path) {
  helpers::ReadLog log;
  const helpers::LogReads logging(&log);
  Findings out = scan_file(path);
  helpers::StampReads(out, log);
  return out;
}

Findings Repo::scan_file(const std::string& path) {
  if (!I) return {};
  auto info = base::fs::Stat(path);
  if (!info || info->is_dir()) return {};

  const std::string name = base::filepath::Base(path);
  const std::string folder = base::filepath::Dir(path);
  const std::string parent = base::filepath::Base(folder);

  // Rows in this order, each returning its rule's findings as they come (the folder is the
  // file's folder, the parent name its last element):
  if (name == "tasks.json" && parent == ".vscode") {
    return CheckVSCodeTasks(context(), base::filepath::Dir(folder));
  }
  if (name.ends_with(".code-workspace")) return CheckTasksFile(context(), path, fence_for(folder));
  if (name == "settings.json" && parent == ".vscode") {
    return CheckVSCodeSettings(context(), base::filepath::Dir(folder));
  }
  if (I->IsPropagation(name)) return CheckPropagation(context(), folder, folder_walk());
  if (IsAgentConfig(path)) return CheckAgentConfig(context(), path);
  if (I->IsWormFile(name)) {
    Findings out = CheckWormFiles(context(), parent == "workflows"
                                                 ? base::filepath::Dir(base::filepath::Dir(folder))
                                                 : folder);
    if (IsWorkflow(path)) append(out, CheckWorkflow(context(), path));
    return out;
  }
  if (IsWorkflow(path)) return CheckWorkflow(context(), path);
  if (parent == ".husky") {
    findings::FindingPtr f = HookFinding(context(), path, ".husky/" + name);
    if (f) return {f};
    return {};
  }
  if (name == "setup.py") return CheckSetupPy(context(), folder);
  if (name == "devcontainer.json" && parent == ".devcontainer") {
    return CheckDevcontainer(context(), base::filepath::Dir(folder));
  }
  if (name == ".devcontainer.json") return CheckDevcontainer(context(), folder);
  if (helpers::IsAssetExt(helpers::LowerExt(path))) {
    findings::FindingPtr f = AssetFinding(context(), path);
    if (f && f->Severity == Severity::kCritical) return {f};
    return {};
  }

  // Any other file: every content rule on one read through the fence, then suppression and
  // de-duplication.
  TextReader reader;
  helpers::Fence::Spot spot = fence_for(folder).Locate(path);
  const FileText file = reader.Read(spot, kSignatureCap, path);
  const ScannedFile scanned = ScannedOf(path, file);
  Findings out;
  if (spot.link) out.push_back(std::move(spot.link));
  append(out, signatures_of(context(), path, file, FilesChecked));
  RunFileRules(context(), scanned, I->IsConfig(name) ? kChangedConfigUse : kChangedOtherUse, out);
  if (name == "package.json") {
    // With Deep, an installed package's manifest is judged as the tree walk judges it. The
    // manifest rule works on this read when it is of the folder's own manifest.
    if (!Deep || !is_installed_manifest(path)) {
      if (file.state == FileText::State::kRead &&
          base::filepath::Join({folder, "package.json"}) == path) {
        const WalkRead read{std::string(file.text), file.id};
        Findings package = package_json_findings(context(), folder, nullptr, &FilesChecked, &read);
        helpers::StampRead(package, path, read.id, read.text);
        append(out, std::move(package));
      } else {
        append(out, CheckPackageJSON(context(), folder, FilesChecked));
      }
    }
    append(out, installed_package_findings(context(), path, file.Capped(kSignatureCap)));
  }
  RunFileRules(context(), scanned, kChangedFileUse, out);
  return findings::Dedup(SuppressGeneric(out));
}

ScanAllResult Repo::ScanAll(std::optional<std::vector<std::string>> repos,
                            std::optional<std::vector<std::string>> projects) {
  ScanAllResult result;
  if (!repos && !projects) {
    // With the tree walk, discovery walks the repositories and projects it finds as it goes.
    Discovery d = JSAll && I ? discover_walking() : Discover();
    if (Covered) {
      const size_t left_out =
          std::erase_if(d.Repos, Covered) + std::erase_if(d.Projects, Covered) +
          std::erase_if(d.Unentered, [&](const UnenteredFolder& u) { return Covered(u.Path); });
      // Everything found here was scanned already: nothing to say about this root.
      if (left_out > 0 && d.Repos.empty() && d.Projects.empty() && d.Unentered.empty()) {
        prewalk_.clear();
        return result;
      }
    }
    repos = std::move(d.Repos);
    projects = std::move(d.Projects);
    // Folders discovery could not enter are not clean: they lead the findings.
    result.Findings = unentered_findings(d.Unentered);
    if (UI != nullptr) {
      for (const auto& u : d.Unentered) UI->Warn("Not scanned (" + u.Reason + "): " + u.Path);
    }
  }
  const std::vector<std::string> none;
  const std::vector<std::string>& repo_list = repos ? *repos : none;
  const std::vector<std::string>& project_list = projects ? *projects : none;

  const int64_t total = static_cast<int64_t>(repo_list.size() + project_list.size());
  if (total == 0) {
    if (UI != nullptr) UI->Info("No repositories or projects under " + Root);
    prewalk_.clear();
    return result;
  }
  if (UI != nullptr) {
    UI->Progress(fmt::format("Found {} git repos + {} non-git projects", repo_list.size(),
                             project_list.size()));
  }

  int64_t done = 0;
  auto scan_one = [&](const std::string& folder, bool is_git) {
    if (OnProgress) OnProgress(done, total, folder);
    if (UI != nullptr) UI->Step(done, total, base::filepath::Base(folder));
    Findings found = ScanRepo(folder, is_git);
    if (Review) Review(found);
    ++done;
    const bool infected = findings::AnyAtLeast(found, Severity::kHigh);
    if (infected) ++result.Infected;
    if (UI != nullptr) {
      // What could not be read is shown with or without Verbose: the folder is not clean.
      const bool unread =
          std::any_of(found.begin(), found.end(),
                      [](const findings::FindingPtr& f) { return f && NotRead(*f); });
      // Every WARNING and above is shown: the summary asks the user to review them.
      const bool review = findings::AnyAtLeast(found, Severity::kWarning);
      if (infected) {
        UI->Alarm("[INFECTED] " + folder);
      } else if (!found.empty() && Verbose) {
        UI->Warn("[REVIEW] " + folder);
      } else if (unread) {
        UI->Warn("[INCOMPLETE] " + folder);
      } else if (review) {
        UI->Warn("[REVIEW] " + folder);
      } else if (Verbose) {
        UI->OK("Clean: " + folder);
      }
      for (const auto& f : found) {
        if (f && (infected || Verbose || NotRead(*f) || f->Severity >= Severity::kWarning)) {
          UI->Finding(*f);
        }
      }
    }
    append(result.Findings, std::move(found));
  };
  for (const auto& r : repo_list) scan_one(r, true);
  for (const auto& p : project_list) scan_one(p, false);

  if (UI != nullptr) UI->Step(total, total, "done");
  if (OnProgress) OnProgress(total, total, "");
  prewalk_.clear();
  result.Scanned = total;
  return result;
}

}  // namespace rookhollow::scan
