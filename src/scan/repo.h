// The repository scanner: finds the git repositories and package projects below a root, runs the
// repository rules over each in a fixed order, drops weak generic findings that a stronger one
// already explains, removes duplicates and prints per-repository progress and results. It also
// scans one changed file with the rules that fit it.
//
// The rules are free functions, one family per source file of this package with its own header,
// behind the rule interface (scan/rule.h): given the repository's context and the file's read
// (or a folder), they return a possibly empty list of findings, never an error. Content rules
// work on text a scan step read, so a step reads each file once for all of its rules (see
// scan/content.h).
//
// A `Repo` is used by one thread at a time and takes no lock; with `Workers` above 1 the
// whole-tree walk hands its files to worker threads that run only the content rules (which
// touch no member) and takes their results back in walk order, and ScanAll scans several
// repositories at once, each on a private copy of the settings, while everything it shows,
// counts and calls back happens on the calling thread in list order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/exec.h"
#include "base/fs.h"
#include "findings/finding.h"
#include "helpers/folder.h"
#include "helpers/helpers.h"
#include "helpers/readlog.h"
#include "iocs/iocs.h"
#include "scan/content.h"
#include "scan/git.h"
#include "scan/lockfiles.h"
#include "scan/rule.h"
#include "scan/rules_history.h"
#include "scan/rules_manifest.h"
#include "scan/signatures.h"
#include "scan/walk.h"
#include "ui/ui.h"

namespace rookhollow::scan {

class FilePool;

// Largest file the whole-tree walk reads whole (exactly 8 MiB is); a larger one is read in
// parts.
inline constexpr int64_t kTreeFileMax = 8 * kMiB;

// The categories of the findings for what a scan could not read: a folder it could not enter
// and a file it could not read. Such a scan is incomplete, never clean.
inline constexpr std::string_view kUnscannedFolder = "unscanned_folder";
inline constexpr std::string_view kUnscannedFile = helpers::kUnscannedFile;
// A finding that says part of a folder was not read: an unscanned folder or file, or git checks
// of a repository not done whole (git_unchecked).
bool NotRead(const findings::Finding& f);

// What Discover found below the root, in walk order.
struct Discovery {
  std::vector<std::string> Repos;     // folders holding a ".git" entry
  std::vector<std::string> Projects;  // package projects outside any repository
  // Folders the walk could not enter that lie in no repository found (a repository's own walk
  // reports the folders below it).
  std::vector<UnenteredFolder> Unentered;
};

// What ScanAll did.
struct ScanAllResult {
  findings::Findings Findings;  // every repository's findings, in scan order
  int64_t Scanned = 0;          // repositories plus projects scanned
  int64_t Infected = 0;         // those with a HIGH or CRITICAL finding
};

// The categories that describe an attack pattern rather than one campaign. Their findings give
// way to a finding of any other category with at least the same severity on the same path.
bool IsGeneric(std::string_view category);

// The list without generic findings that a non-generic finding on the same path explains: a
// generic finding is dropped when the highest severity of the non-generic findings with its
// (non-empty) path is at least its own; a path without such a finding counts as INFO. Order and
// records are kept.
findings::Findings SuppressGeneric(const findings::Findings& list);

// The WARNING findings of folders a walk could not enter.
findings::Findings unentered_findings(const std::vector<UnenteredFolder>& folders);
// The WARNING finding of a file that exists but could not be read (error number `err`).
findings::FindingPtr unread_finding(const std::string& path, int err);

class Repo {
 public:
  std::string Root;                  // the folder to scan, absolute
  ui::UI* UI = nullptr;              // where progress and results go
  iocs::IOCsPtr I;                   // the indicator database the rules read
  bool JSAll = false;                // run the whole-tree walk of ScanRepo
  bool Deep = false;                 // walks also enter node_modules and vendor
  bool History = false;              // the git object scan runs
  bool Verbose = false;              // ScanAll also reports clean and weak repositories
  std::vector<std::string> Exclude;  // folders that no walk enters
  // Raised by one for each file whose content a rule examines; never reset here.
  int64_t FilesChecked = 0;
  // When the root holds neither a repository nor a project, scan the root itself as a project.
  bool RootAsProject = false;
  // Called by ScanAll before each repository (done, total, folder) and once at the end
  // (total, total, ""). May be empty.
  std::function<void(int64_t done, int64_t total, const std::string& path)> OnProgress;
  // Files the whole-tree walk of ScanRepo reads and matches at once, on worker threads, and
  // the repositories ScanAll scans at once; 1 does everything on the calling thread. Findings,
  // their order, FilesChecked, the console output and the calls of OnProgress and Review (made
  // on the calling thread only) do not depend on it.
  int Workers = 1;
  // Once set, the running git call of a rule is killed and no further one starts (the GitHub
  // clean-up's run). Null: never.
  const base::exec::Cancellation* Cancel = nullptr;
  // The git time of the scan this Repo is part of, shared with the other Repos of that scan or
  // guard pass; when unset, the first repository's git checks make one for this Repo alone.
  std::shared_ptr<GitTime> GitClock;
  // Resolves the private folders an interrupted response left (see helpers::Leftover): the
  // walks call it for each folder named like one and never walk one that is ours; what had to
  // stay becomes a WARNING finding. Empty: such folders are walked as any other.
  helpers::LeftoverHook Leftovers;
  // Called by ScanAll with each folder's findings before they are counted and shown, so that
  // what the user allowed is reported as such. Empty: nothing.
  std::function<void(findings::Findings&)> Review;
  // Answers whether a discovered folder was already scanned by another root of the same run;
  // ScanAll leaves such folders out. Empty: every discovered folder is scanned.
  std::function<bool(const std::string& folder)> Covered;

  // Test seam: called by every walk with a folder's path once its entries are listed, before
  // they are visited (a test changes the folder there), on the thread that listed it (a worker
  // of the tree walk). Set it only while no walk runs.
  static void SetListedHookForTest(std::function<void(const std::string& folder)> hook);
  // Test seam: called with a folder's path where a worker of the tree walk has opened it, before
  // its handle is kept.
  static void SetOpenAheadHookForTest(std::function<void(const std::string& folder)> hook);

  // Every git repository and every non-git project below Root. Repositories are searched
  // further (nested ones are found too); nothing below a project is.
  Discovery Discover();

  // Scans the repositories (with the git rules) and then the projects. Only when both lists
  // are absent are they taken from Discover; an empty list is scanned as empty.
  ScanAllResult ScanAll(std::optional<std::vector<std::string>> repos = std::nullopt,
                        std::optional<std::vector<std::string>> projects = std::nullopt);

  // The findings of one folder, every rule in its fixed order.
  findings::Findings ScanRepo(const std::string& folder, bool is_git);

  // The findings of one changed file: the first fitting row of the dispatch decides.
  findings::Findings ScanFile(const std::string& path);
  // ScanFile without noting what its rules read.
  findings::Findings scan_file(const std::string& path);

  using Visit = std::function<bool(const WalkFolder& folder)>;
  // Depth-first, pre-order walk from `root` by folder handles (each child folder is opened from
  // its parent's handle without following a link, so long paths are walked too): entries
  // sorted by name, excluded folders left out (IsUnder on resolved paths), linked folders never
  // entered, skip-set names entered only when `Deep` admits them (the root itself is never
  // tested against the skip set). A visit answering false keeps the walk out of that folder.
  // Returns the folders it could not enter (the root included), in walk order; a folder that
  // vanished or turned out not to be a folder is not one of them.
  std::vector<UnenteredFolder> walk_dirs(const std::string& root, const Visit& visit) const;
  // The resolved exclusions a walk compares with.
  std::vector<std::string> walk_exclusions() const;
  // Opens the root of a walk through `fence` (Fence::Locate, `spot` its handle) and makes its
  // place: false when it is excluded or cannot be listed (`missed` then says why, unless nothing
  // is there or it is no folder).
  bool open_root(const std::string& root, const helpers::Fence& fence,
                 const std::vector<std::string>& excluded, WalkPlace& top,
                 helpers::Fence::Spot& spot, std::vector<UnenteredFolder>& missed) const;
  // The place of entry `e` (a folder) of `dir`, when a walk enters it at all: nothing for a
  // folder skipped, excluded or too deep (`too_deep` then says so).
  std::optional<WalkPlace> child_place(const WalkPlace& dir, const base::fs::DirEntry& e,
                                       const std::vector<std::string>& excluded,
                                       bool& too_deep) const;
  static UnenteredFolder too_deep_folder(const WalkPlace& dir, std::string_view name);
  // Lists an open folder for a walk (settled, `at.in_project` updated, the listed hook called);
  // false, with the reason in `missed`, when it could not be listed. `mu` serialises the
  // responses' leftovers between threads.
  bool list_place(WalkPlace& at, int fd, std::vector<base::fs::DirEntry>& entries,
                  std::vector<UnenteredFolder>& missed, std::mutex* mu) const;
  // Resolves the private folders of responses among a folder's `entries` (Leftovers), lists
  // the folder again when that changed it, and leaves ours out; what stays goes to `missed`.
  void settle(int fd, const std::string& path, std::vector<base::fs::DirEntry>& entries,
              std::vector<UnenteredFolder>& missed, std::mutex* mu = nullptr) const;

  // Whether a walk leaves a folder of this name.
  // `in_dependency`: the folder holding `name` is a dependency folder or lies below one.
  // `in_project`: it is a repository or project folder or lies below one, and not in a folder
  // where applications keep their data (browser-profile names are walked there only).
  bool skip(std::string_view name, bool in_dependency, bool in_project = false) const;

  // The fence of the reads of a rule given `folder` (FenceFor of Root).
  helpers::Fence fence_for(const std::string& folder) const {
    return FenceFor(Root, folder, held_fence());
  }
  // What the rules behind the rule interface are given of this repository (I must be set).
  RuleContext context() const { return {Root, *I, Deep, History, held_fence()}; }

  // walk_dirs, for the rules that look below a folder.
  FolderWalk folder_walk() const;
  // What the git history rules are given of this repository (I must be set).
  GitRun git_run() { return {context(), Cancel, GitClock, treeBombs_}; }

 private:
  // Root's fence while a scan of this Repo runs (Discover, ScanAll, ScanRepo or ScanFile): the
  // outermost one holds Root afresh on the calling thread and lets it go at its end, so the
  // rules, walks and steps of the scan open everything below Root from one handle of it. A step
  // run on a worker shares it. Null outside a scan: each rule then holds Root itself.
  std::shared_ptr<const helpers::Fence> fence_;
  std::string held_root_;  // the Root it holds
  int holding_ = 0;        // scans of this Repo running
  struct Holding {
    explicit Holding(Repo& r);
    ~Holding();
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;
    Repo& repo;
  };
  // How StampReads opens the files of this Repo's findings: through the fence.
  helpers::StampOpen stamp_open() const;
  const helpers::Fence* held_fence() const {
    return fence_ && held_root_ == Root ? fence_.get() : nullptr;
  }
  // What the git history rules learned of each repository's trees (GitRun::TreeBombs).
  std::map<std::string, std::string> treeBombs_;
  // Raises the unconfirmed .gitignore findings of `out` (ScanRepo of `folder`) to the
  // campaign's when another finding of the folder is HIGH or above.
  void confirm_ignore_entries(const std::string& folder, findings::Findings& out);

  // What a walked folder below the sink's folder tells its step: a .vscode entry, a package of
  // its own, a nested repository; `scope` becomes that of the folders below it.
  void note_of(const WalkFolder& dir, WalkScope& scope, FolderNote& note) const;
  static void take_note(TreeSink& sink, const std::string& path, const FolderNote& note);
  // The paths of a folder's configuration and entry files, in list order.
  std::vector<std::string> named_paths(const std::string& folder) const;
  // The files below build-output folders ("dist", "build"), which the tree walk leaves, that
  // run as a package's code: those its package.json names as main, bin or exports, and those a
  // GitHub Action's action.yml in it names to run, for the step folder and each package below
  // it; in walk order of the packages, each path once and none in `seen`.
  std::vector<std::string> run_outputs(const std::string& folder, const TreeSink& walk,
                                       const helpers::StringSet& seen) const;
  // Reads a step's named file through the step's fence; a link that leads out of the scan's
  // root is not read, and its finding goes to the list given.
  using ReadNamed = std::function<FileText(const std::string&, findings::Findings&)>;
  // Steps 2 and 3 of ScanRepo for a package folder: the rules of its configuration files, then
  // those of its entry files; a path already in `judged` is left out, and each judged is added.
  findings::Findings named_files(const std::string& folder, const ReadNamed& read,
                                 helpers::StringSet& judged);
  // The package rules of a package below a step folder: named_files, its worm files and its
  // manifest, judged by its own lockfiles or else by the step's `locks`.
  findings::Findings package_below(const std::string& folder, const std::vector<Lockfile>& locks,
                                   const ReadNamed& read, helpers::StringSet& judged);
  // Decides, on whichever thread lists a folder, from `scope` (its parent's, made its own here)
  // where its files go and whether the walk goes below it; what it tells the steps goes to
  // `note`. It may run for several folders at once.
  using Route = std::function<bool(const WalkFolder& dir, WalkScope& scope, FolderNote& note)>;
  // Takes a folder's note on the calling thread, in walk order.
  using Take =
      std::function<void(const std::string& path, const WalkScope& scope, const FolderNote& note)>;
  // The whole-tree walk of one or more scan steps: walks `root` from `top` and hands each text
  // file of a routed folder not left to its step (and each asset file) to the content rules.
  // With several workers, the workers open, list and route the folders and read their files,
  // and this thread takes each folder's note and then its files' results, in walk order: the
  // results are those of one thread. `after_walk` runs on this thread once every folder's note
  // is taken and the first folder's results are in (while the last files are still read);
  // every result is in on return. Returns the folders the walk could not enter.
  std::vector<UnenteredFolder> walk_files(const std::string& root, const helpers::Fence& fence,
                                          TextReader& reader, WalkScope top, const Route& route,
                                          const Take& take,
                                          const std::function<void()>& after_walk);
  // Step 4 of ScanRepo, walking the sink's folder once for two rules: the findings of every text
  // file not in `seen` go to its `tree`, those of CheckDisguisedAssets (the same walk) to its
  // `assets`, with the folders below it that hold a .vscode entry and those the walk could not
  // enter.
  void walk_tree(const helpers::Fence& fence, TreeSink& sink, TextReader& reader,
                 const std::function<void()>& after_walk);
  // Discover, walking every repository and project it finds for step 4 of ScanRepo in the same
  // pass (each folder is listed once, and the workers read from the start): the steps' results
  // wait in prewalk_ for ScanRepo. A repository nested in one walked so, and one with folders
  // deeper than the walk from Root goes, walks itself.
  Discovery discover_walking();
  // The step folder's prewalked tree walk, taken out of prewalk_; null when it has none.
  std::shared_ptr<TreeSink> take_prewalk(const std::string& folder);
  std::map<std::string, std::shared_ptr<TreeSink>, std::less<>> prewalk_;
  // Discovery's lists made final: RootAsProject applied and the unentered folders that lie in
  // no repository or project kept.
  void finish_discovery(Discovery& d, std::vector<UnenteredFolder> missed) const;

  // ScanRepo without its progress line: every rule of the folder, in the fixed order. `worker`:
  // the reader of the pool's worker that runs the step, else the step reads with its own.
  findings::Findings scan_step(const std::string& folder, bool is_git,
                               TextReader* worker = nullptr);
  // A Repo with this one's settings for one step of ScanAll on a worker: no console, no
  // callbacks, one thread, the git time shared, `leftovers` for the responses' folders; the
  // step's prewalked tree walk, if any, moved into it.
  Repo step_repo(const std::string& folder, const helpers::LeftoverHook& leftovers);
  // Whether ScanAll runs the steps of `total` folders on the workers.
  bool steps_at_once(int64_t total);

  // The workers of the whole-tree walk and of ScanAll's steps, made at their first use.
  FilePool& pool();
  std::shared_ptr<FilePool> pool_;
};

// A Repo for `path` made absolute (unchanged when that fails), with JSAll on and every other
// flag off.
Repo NewRepo(std::string_view path, ui::UI& ui, iocs::IOCsPtr i);

}  // namespace rookhollow::scan
