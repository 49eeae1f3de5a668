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

// Steps of ScanAll queued or running per worker: enough that a slow one (git on a large
// history) leaves the others busy.
constexpr size_t kStepsPerWorker = 4;
// Descriptors one step may hold at once: its walk's folder handles (one per level of a tree
// whose folders wait on every level) and git's pipes.
constexpr size_t kStepDescriptors = kMaxWalkDepth + 32;

// The steps of ScanAll queued or running at once on `workers`.
size_t steps_window(const FilePool& workers) {
  return std::min(kStepsPerWorker * static_cast<size_t>(workers.Size()),
                  JobsWithinDescriptors(kStepDescriptors));
}

void append(Findings& out, Findings more) {
  if (out.empty()) {
    out = std::move(more);
    return;
  }
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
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


void Repo::finish_discovery(Discovery& d, std::vector<UnenteredFolder> missed) const {
  if (RootAsProject && d.Repos.empty() && d.Projects.empty() &&
      fence_for(Root).Locate(Root).kind == helpers::Fence::Spot::Kind::kFolder) {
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


std::shared_ptr<TreeSink> Repo::take_prewalk(const std::string& folder) {
  auto it = prewalk_.find(folder);
  if (it == prewalk_.end()) return nullptr;
  std::shared_ptr<TreeSink> sink = std::move(it->second);
  prewalk_.erase(it);
  // A caller's read log takes the step's reads: the step walks itself.
  if (!JSAll || !sink->complete || helpers::CurrentReadLog() != nullptr) return nullptr;
  return sink;
}

helpers::StampOpen Repo::stamp_open() const {
  return [this](const std::string& path) {
    const helpers::Fence fence = fence_for(base::filepath::Dir(path));
    if (auto info = fence.Lstat(path); info && info->is_symlink()) {
      errno = ELOOP;
      return -1;
    }
    return helpers::Fence::Open(fence.Locate(path));
  };
}

Repo::Holding::Holding(Repo& r) : repo(r) {
  if (repo.holding_++ > 0) return;
  repo.fence_ = std::make_shared<const helpers::Fence>(repo.Root);
  repo.held_root_ = repo.Root;
}

Repo::Holding::~Holding() {
  if (--repo.holding_ == 0) repo.fence_.reset();
}

Findings Repo::ScanRepo(const std::string& folder, bool is_git) {
  if (!I) return {};
  const Holding held(*this);
  if (UI != nullptr && !UI->Live()) UI->Progress("Scanning " + folder);
  return scan_step(folder, is_git);
}

Findings Repo::scan_step(const std::string& folder, bool is_git, TextReader* worker) {
  if (!I) return {};
  // The rules below open the folder by its path: one that leads out of the root now (swapped
  // for a link since discovery) is reported, not read.
  if (helpers::Fence::Spot spot = fence_for(folder).Locate(folder);
      spot.kind == helpers::Fence::Spot::Kind::kOutside) {
    return {std::move(spot.link)};
  }
  Findings out;
  // The tree walk discovery made of this folder, if any.
  const std::shared_ptr<TreeSink> prewalked = take_prewalk(folder);
  TreeSink own_walk;
  TreeSink& walk = prewalked ? *prewalked : own_walk;
  helpers::StringSet& seen = walk.seen;
  // On a worker, its reader: the large buffers of steps at once come from the workers' budget.
  TextReader own_reader;
  TextReader& reader = worker != nullptr ? *worker : own_reader;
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
      // No large buffer is held through git's calls, which may take minutes.
      reader.Shrink(SIZE_MAX);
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
  helpers::StampReads(out, *log, stamp_open());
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

bool Repo::steps_at_once(int64_t total) {
  // A read log of the caller's takes every step's reads on this thread.
  return I && Workers > 1 && total > 1 && helpers::CurrentReadLog() == nullptr &&
         pool().Window() > 0 && steps_window(pool()) > 1;
}

Repo Repo::step_repo(const std::string& folder, const helpers::LeftoverHook& leftovers) {
  Repo r;
  r.Root = Root;
  r.I = I;
  r.JSAll = JSAll;
  r.Deep = Deep;
  r.History = History;
  r.Verbose = Verbose;
  r.Exclude = Exclude;
  r.RootAsProject = RootAsProject;
  r.Cancel = Cancel;
  r.GitClock = GitClock;
  r.Leftovers = leftovers;
  // The step's own walk runs on the worker that runs the step, from the same hold of Root.
  r.Workers = 1;
  r.fence_ = fence_;
  r.held_root_ = held_root_;
  if (auto it = prewalk_.find(folder); it != prewalk_.end()) {
    r.prewalk_.emplace(folder, std::move(it->second));
    prewalk_.erase(it);
  }
  return r;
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


Findings Repo::ScanFile(const std::string& path) {
  const Holding held(*this);
  helpers::ReadLog log;
  const helpers::LogReads logging(&log);
  Findings out = scan_file(path);
  helpers::StampReads(out, log, stamp_open());
  return out;
}

Findings Repo::scan_file(const std::string& path) {
  if (!I) return {};
  const std::string name = base::filepath::Base(path);
  const std::string folder = base::filepath::Dir(path);
  using Kind = helpers::Fence::Spot::Kind;
  if (const Kind kind = fence_for(folder).Locate(path).kind;
      kind == Kind::kMissing || kind == Kind::kFolder) {
    return {};
  }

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
  // The workers are let go when the scan ends: a Repo kept after it (the guard keeps one per
  // root for its whole pass) holds no threads, nor the read buffers they keep.
  struct LetGo {
    std::shared_ptr<FilePool>& pool;
    ~LetGo() { pool.reset(); }
  } let_go{pool_};
  const Holding held(*this);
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
  // Before a folder's step, in list order.
  auto announce = [&](const std::string& folder) {
    if (OnProgress) OnProgress(done, total, folder);
    if (UI != nullptr) UI->Step(done, total, base::filepath::Base(folder));
  };
  // After it, in list order: the folder's findings reviewed, counted, shown and kept.
  auto report = [&](const std::string& folder, Findings found) {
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
  if (steps_at_once(total)) {
    // The steps run on the workers, each on its own copy of the settings, a bounded window of
    // them at once; their results come back here in list order and are shown as one thread
    // shows them.
    struct StepDone {
      std::string folder;
      Findings found;
      int64_t checked = 0;
    };
    // One response's folder is resolved at a time, whichever step's walk meets it.
    helpers::LeftoverHook leftovers;
    if (Leftovers) {
      leftovers = [hook = Leftovers, mu = std::make_shared<std::mutex>()](
                      int fd, const std::string& dir, const std::string& name) {
        std::lock_guard lock(*mu);
        return hook(fd, dir, name);
      };
    }
    // Shared by the copies; made here as the first git check would make it.
    if (!GitClock) GitClock = NewGitTime(History);
    FilePool& workers = pool();
    InOrder<StepDone> steps(
        workers,
        [&](StepDone&& s) {
          announce(s.folder);
          if (UI != nullptr && !UI->Live()) UI->Progress("Scanning " + s.folder);
          FilesChecked += s.checked;
          report(s.folder, std::move(s.found));
        },
        steps_window(workers));
    auto add = [&](const std::string& folder, bool is_git) {
      steps.Add([step = step_repo(folder, leftovers), folder, is_git](TextReader& reader) mutable {
        StepDone s{folder, step.scan_step(folder, is_git, &reader), 0};
        s.checked = step.FilesChecked;
        return s;
      });
    };
    for (const auto& r : repo_list) add(r, true);
    for (const auto& p : project_list) add(p, false);
    steps.Flush();
  } else {
    for (const auto& r : repo_list) {
      announce(r);
      report(r, ScanRepo(r, true));
    }
    for (const auto& p : project_list) {
      announce(p);
      report(p, ScanRepo(p, false));
    }
  }

  if (UI != nullptr) UI->Step(total, total, "done");
  if (OnProgress) OnProgress(total, total, "");
  prewalk_.clear();
  result.Scanned = total;
  return result;
}

}  // namespace rookhollow::scan
