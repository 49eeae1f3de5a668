// The repository scanner: finds the git repositories and package projects below a root, runs the
// repository rules over each in a fixed order, drops weak generic findings that a stronger one
// already explains, removes duplicates and prints per-repository progress and results. It also
// scans one changed file with the rules that fit it.
//
// The rules come in one family per source file of this package and return a possibly empty list
// of findings, never an error. Those behind the rule interface (scan/rule.h) are free functions
// of their family's header, given the repository's context and the file's read; the others are
// still methods of `Repo` that take a path. Content rules work on text a scan step read, so a
// step reads each file once for all of its rules (see scan/content.h).
//
// A `Repo` is used by one thread at a time and takes no lock; with `Workers` above 1 the
// whole-tree walk hands its files to worker threads that run only the content rules (which
// touch no member) and takes their results back in walk order, and ScanAll scans several
// repositories at once, each on a private copy of the settings, while everything it shows,
// counts and calls back happens on the calling thread in list order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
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
#include "ui/ui.h"

namespace rookhollow::helpers {
class ReadLog;
}  // namespace rookhollow::helpers

namespace rookhollow::scan {

class FilePool;

// Read caps of the campaign content rule: files up to 20 MiB are searched whole, larger regular
// files in parts (kStreamWindow).
inline constexpr int64_t kSignatureCap = 20 * kMiB;
// Largest file the whole-tree walk reads whole (exactly 8 MiB is); a larger one is read in
// parts.
inline constexpr int64_t kTreeFileMax = 8 * kMiB;
// Largest file read in parts; a larger one is not read, and its WARNING finding says so.
inline constexpr int64_t kStreamMax = 256 * kMiB;
// The parts of a file read in parts, and the bytes two of them share, so that no indicator or
// rule's match that spans the end of one part is missed.
inline constexpr size_t kStreamWindow = 8 * kMiB;
inline constexpr size_t kStreamOverlap = 256 * 1024;
// Texts from this size run their rules in parts that idle workers may take (Repo::RunTwoParts).
inline constexpr size_t kSharedText = 512 * 1024;

// Appended to the details of a finding in a file too large for the protector to rewrite.
inline constexpr std::string_view kStreamNote =
    "\n(found in a file too large to clean automatically; it was read in parts)";

// A folder a walk could not enter, and why ("more than 128 folders deep", "permission
// denied", ...).
struct UnenteredFolder {
  std::string Path;
  std::string Reason;
  int Err = 0;  // the error number of a failed open, 0 for other reasons
  // A private folder of an interrupted response that had to stay (Reason says why).
  bool Leftover = false;
  // Left for lying more than kMaxWalkDepth folders below the walk's root.
  bool TooDeep = false;
};

// The title opening of a .gitignore finding whose named files are nowhere in the repository.
inline constexpr std::string_view kUnconfirmedIgnore = ".gitignore lists PolinRider file names: ";

// The categories of the findings for what a scan could not read: a folder it could not enter
// and a file it could not read. Such a scan is incomplete, never clean.
inline constexpr std::string_view kUnscannedFolder = "unscanned_folder";
inline constexpr std::string_view kUnscannedFile = helpers::kUnscannedFile;
// A finding that says part of a folder was not read: an unscanned folder or file, or git checks
// of a repository not done whole (git_unchecked).
bool NotRead(const findings::Finding& f);

// The maximum number of folders a walk goes below its root; a folder deeper than that is
// reported, not entered. It also bounds the folder handles a walk holds open.
inline constexpr int kMaxWalkDepth = 128;

// A walk's folder as the visitor sees it.
struct WalkFolder {
  const std::string& Path;                         // the walk's root joined with the names below it
  int FD;                                          // the folder, open while the visit runs
  const std::vector<base::fs::DirEntry>& Entries;  // sorted by name
  // The folder's handle, shared with whoever keeps it open past the visit.
  std::shared_ptr<const base::fs::Fd> Handle = nullptr;
};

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

// The title opening of the INFO findings of a scan report this program wrote.
inline constexpr std::string_view kOwnReportTitle = "Rookhollow scan report quotes ";

// Whether `text`, the whole content of the file at `path`, is a scan report this program wrote:
// a .json file (not one of the names tools read as configuration) that holds exactly the
// document the report writer makes of the report it decodes to.
bool IsOwnReport(std::string_view path, std::string_view text);

// True when PHP code in the text runs node with inline code (-e, --eval, -p, --print), directly
// in a shell call or through a variable passed to one.
bool php_runs_node(std::string_view text);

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
  // they are visited (a test changes the folder there). Set it only while no walk runs.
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

  // The campaign content rule: literal signatures, markers, XOR keys, dead drops, C2
  // references, chat-bot exfiltration, known file hashes and PHP running node. The file is
  // searched whole up to 20 MiB, else in its last 1 MiB.
  findings::Findings CheckSignatures(const std::string& path);
  // The same tests on text already read; raises FilesChecked by one.
  findings::Findings signatures_in(const std::string& path, std::string_view text);
  // The finding with Meta.Evidence filled (at most 12 lines) and the first 6 of them in its
  // details.
  // `offset`: the place of the text in its file.
  findings::Finding with_evidence(findings::Finding f, std::string_view text,
                                  int64_t offset = 0) const;

  using Visit = std::function<bool(const WalkFolder& folder)>;
  // Depth-first, pre-order walk from `root` by folder handles (each child folder is opened from
  // its parent's handle without following a link, so long paths are walked too): entries
  // sorted by name, excluded folders left out (IsUnder on resolved paths), linked folders never
  // entered, skip-set names entered only when `Deep` admits them (the root itself is never
  // tested against the skip set). A visit answering false keeps the walk out of that folder.
  // Returns the folders it could not enter (the root included), in walk order; a folder that
  // vanished or turned out not to be a folder is not one of them.
  std::vector<UnenteredFolder> walk_dirs(const std::string& root, const Visit& visit) const;
  // Where a walked folder lies, as the skip rules see it.
  struct WalkPlace {
    std::string path;
    std::string resolved;        // only kept when there are exclusions
    bool in_dependency = false;  // it is, or lies below, node_modules or vendor
    // It is, or lies below, a repository or project folder (one holding .git or a manifest),
    // and not below a folder where applications keep their data.
    bool in_project = false;
    bool in_app_data = false;  // it is, or lies below, such an application-data folder
    size_t depth = 0;          // the folders between it and the root
  };
  // The resolved exclusions a walk compares with.
  std::vector<std::string> walk_exclusions() const;
  // The root's place; false when it is excluded.
  bool root_place(const std::string& root, const std::vector<std::string>& excluded,
                  WalkPlace& top) const;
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
  // The WARNING findings of folders a walk could not enter.
  static findings::Findings unentered_findings(const std::vector<UnenteredFolder>& folders);
  // The WARNING finding of a file that exists but could not be read (error number `err`).
  static findings::FindingPtr unread_finding(const std::string& path, int err);

  // Whether a walk leaves a folder of this name.
  // `in_dependency`: the folder holding `name` is a dependency folder or lies below one.
  // `in_project`: it is a repository or project folder or lies below one, and not in a folder
  // where applications keep their data (browser-profile names are walked there only).
  bool skip(std::string_view name, bool in_dependency, bool in_project = false) const;

  // --- Propagation and asset rules (rules_config.cpp, rules_assets.cpp) ---

  // The fence of the reads of a rule given `folder`: the scan's Root when the folder is written
  // below it or resolves inside it (so a folder that links out of the root stays fenced by the
  // root), else the folder itself.
  helpers::Fence fence_for(const std::string& folder) const;
  // What the rules behind the rule interface are given of this repository (I must be set).
  RuleContext context() const { return {Root, *I, Deep, History}; }

  // Orchestrator scripts present in a root folder, then the campaign entries of its
  // .gitignore. Entries whose files are absent, with no script present, are a WARNING titled
  // kUnconfirmedIgnore (ScanRepo raises them when another finding of the repository is HIGH or
  // above).
  findings::Findings CheckPropagation(const std::string& root);
  // CheckPropagation; `confirmed`: the repository holds another campaign finding.
  findings::Findings propagation(const std::string& root, bool confirmed);
  // "(?m)^\s*" [+ "/?"] + the escaped entry + "\s*$": a line that holds exactly the entry.
  static base::re::Regex line_re(std::string_view entry, bool slash);

  // Every font, image and dictionary file below the root that is a known loader, holds code
  // or holds text. Raises FilesChecked by one for each asset file met.
  findings::Findings CheckDisguisedAssets(const std::string& root);

  // (end propagation/asset rules)

  // --- Package and git rules (rules_manifest.cpp, rules_git.cpp, rules_history.cpp) ---

  // package.json of a folder (up to 5 MiB): compromised dependencies, the family scripts, then
  // install scripts that download and run code or look suspicious. Raises FilesChecked when
  // the file was read. A listed package is judged by what the folder's lockfiles lock of it,
  // else by whether its declared range admits a listed version.
  findings::Findings CheckPackageJSON(const std::string& folder);
  // Poisoned npm releases pinned in each lockfile of a folder (up to 50 MiB each).
  findings::Findings CheckLockfiles(const std::string& folder);
  // The folder's lockfiles that are present, in the fixed order, each read once.
  std::vector<Lockfile> read_lockfiles(const std::string& folder) const;

  // Git rules (git is run through scan/git.h, never letting the repository run code).
  // A reflog with amends or forced updates, then commits backdated by more than seven days.
  findings::Findings CheckGitHistory(const std::string& root);
  // Commits of all refs that add or remove a line matching history_payload_regex.
  findings::Findings CheckHistoryPayloads(const std::string& path);
  // Files still present that a payload commit added (at most three commits reported).
  findings::Findings CheckPayloadCompanions(const std::string& path);
  // With History on: every reachable file version carrying campaign markers.
  findings::Findings CheckHistoryBlobs(const std::string& root);
  // The git rules of ScanRepo for a repository: the hooks of root/.git/hooks, then, when the
  // repository's git files are safe to hand to git (GitPreflight) and the scan's git time
  // (GitClock) is not used up, the settings as git reads them (ConfigFindings) and the four
  // rules that run git, under one budget of gitRepoBudget (plus historyDeadline with History
  // on); otherwise CheckGitConfig. When the checks are skipped, or a git call fails or times
  // out, a WARNING git_unchecked finding "git checks could not run: ..." follows, so the
  // repository is never reported clean by git's silence; when git ran but could not read
  // everything, its title is "git checks incomplete: ..." with what was left out.
  findings::Findings CheckGitRepository(const std::string& root);

  // (end package/git rules)

 private:
  // A file the tree walk read whole, kept for a rule of the same step that reads it too.
  struct WalkRead {
    std::string text;
    findings::ReadIdentity id;
  };
  // The tree walk's reads of a step folder's own package.json and lockfiles (those it read
  // whole from a regular file), so that the package rules read none of them again.
  struct StepFiles {
    std::optional<WalkRead> manifest;
    // By lockfile name; none: the file was empty.
    std::map<std::string, std::optional<Lockfile>, std::less<>> locks;
  };
  // The shared deadline of one repository's git calls in CheckGitRepository, and the first
  // failure among them.
  struct GitBudget {
    std::string repo;
    std::chrono::steady_clock::time_point deadline;
    std::string failure;
    // What git ran on but could not read whole ("3 file versions over 1 MiB were not read").
    std::vector<std::string> notes;
    // The number of objects over historyLogCap, once asked.
    std::optional<int64_t> big;
    // The companions log ("%h|%ad|%s" lines), when the payload log already gave it whole.
    std::optional<std::string> companions;
  };
  std::optional<GitBudget> gitBudget_;
  // Raises the unconfirmed .gitignore findings of `out` (ScanRepo of `folder`) to the
  // campaign's when another finding of the folder is HIGH or above.
  void confirm_ignore_entries(const std::string& folder, findings::Findings& out);
  // git for a rule: the output of the call; within CheckGitRepository the call is cut to the
  // budget left, a failure is recorded, and after one no further git call of that repository
  // runs (it gives "").
  // With `cut` given, output past the runner's cap is no failure: *cut says so instead.
  std::string rule_git(std::chrono::nanoseconds timeout, const std::string& repo,
                       const std::vector<std::string>& args, bool* cut = nullptr);
  // The time a git call of the budgeted repository may take: `timeout` cut to the time left to
  // the repository and to the scan; `limit` then says which limit cut it (" within the 2m0s
  // allowed per repository"), else it is empty.
  std::chrono::nanoseconds git_allowance(std::chrono::nanoseconds timeout,
                                         std::string& limit) const;
  // The settings git reads for the budgeted repository at root (its config, config.worktree,
  // the common folder's config and every file they include, as git reads them), asked of git;
  // none when git is absent or the call failed.
  std::optional<std::vector<cfgEntry>> effective_git_config(const std::string& root);
  // Records a note of the budgeted repository (nothing outside CheckGitRepository).
  void git_note(std::string note);
  // Why the history logs must not diff the repository at `path` (a commit's tree past
  // kMaxTreePaths, or trees that could not be counted), or ""; counted once per path.
  std::string tree_bomb(const std::string& path);
  std::map<std::string, std::string> treeBombs_;
  // A history log that does not run on `path` for `why`: a note of the budgeted repository, or
  // outside CheckGitRepository a git_unchecked finding.
  findings::Findings log_skipped(const std::string& path, const std::string& why);
  // A history log's arguments for the repository at `path`: as given when it holds no object
  // over historyLogCap; otherwise without --text and with git's big-file threshold at the cap, so
  // that git never reads such a blob whole (it and binary files are passed over, which a note
  // says).
  std::vector<std::string> bounded_log(const std::string& path, std::vector<std::string> args);
  // The payload_companions findings of the companions log of the repository at `path`.
  findings::Findings companion_findings(const std::string& path, std::string_view log);

  // CheckPackageJSON with the folder's lockfiles already read; null reads them when needed.
  // `count`: the file raises FilesChecked (off where the tree walk counts it already).
  // `walked`: the tree walk's read of the manifest, used instead of reading it.
  findings::Findings package_json_findings(const std::string& folder,
                                           const std::vector<Lockfile>* locks, bool count = true,
                                           const WalkRead* walked = nullptr);
  // CheckLockfiles on lockfiles already read.
  findings::Findings lockfile_findings(const std::vector<Lockfile>& locks) const;
  // With `Deep`, for the manifest of an installed package (node_modules/<name>/package.json):
  // a listed release of a listed package, then the install scripts that download and run code,
  // launch a worm file or an AI assistant without its checks, or run an asset whose verdict is
  // CRITICAL. Safe to run on several threads at once.
  findings::Findings installed_package_findings(const std::string& path,
                                                std::string_view text) const;
  // The path is node_modules/<name>/package.json or node_modules/@scope/<name>/package.json.
  static bool is_installed_manifest(const std::string& path);

  // Runs two parts of one file's rules, at once when a worker is idle (the last large files of
  // a walk); each part writes only its own results.
  using RunTwoParts =
      std::function<void(const std::function<void()>&, const std::function<void()>&)>;

  // CheckSignatures given the step's read of the file: the whole text when it fits the cap,
  // else a regular file larger than 20 MiB read in parts through the fence of its folder
  // (streamed_findings). Raises `checked`
  // where signatures_in raises FilesChecked.
  // `digest`, when given, is the digest of file.text that the file's other uses share.
  findings::Findings signatures_of(const std::string& path, const FileText& file, int64_t& checked,
                                   const RunTwoParts* run_parts = nullptr,
                                   helpers::BytesDigest* digest = nullptr) const;
  findings::Findings signatures_of(const std::string& path, const FileText& file) {
    return signatures_of(path, file, FilesChecked);
  }
  // signatures_in; `from_start` says the text is the file's content from its first byte, so the
  // allow marker test can look at the text instead of reading the file's head.
  // `run_parts`, when given, runs the indicator search and the digest of a large text.
  // `digest`, when given and made of `text`, is where the text's digest comes from.
  findings::Findings signatures_in(const std::string& path, std::string_view text, bool from_start,
                                   int64_t& checked, const RunTwoParts* run_parts = nullptr,
                                   helpers::BytesDigest* digest = nullptr) const;
  // The rules of the whole-tree walk on one file's read: signatures, hidden and invisible code
  // (through `run_parts` for a large text, when given). Safe to run on several threads at once.
  findings::Findings tree_file_findings(const std::string& path, const FileText& file,
                                        int64_t& checked, const RunTwoParts* run_parts = nullptr,
                                        helpers::BytesDigest* digest = nullptr) const;
  // One scan step's share of a tree walk: what the walk found in the step's folder and below.
  struct TreeSink {
    std::string folder;       // the step's folder, clean
    helpers::StringSet seen;  // its configuration and entry files, left to steps 2 and 3
    findings::Findings tree;  // the text files' findings, in walk order
    findings::Findings assets;
    int64_t checked = 0;
    std::vector<UnenteredFolder> missed;      // below the folder, in walk order
    std::vector<std::string> editor_folders;  // below the folder, holding a .vscode entry
    // Below the folder, outside dependency folders and nested repositories: the packages
    // (folders holding a package.json), whose configuration and entry files are in `seen`.
    std::vector<std::string> package_folders;
    std::vector<std::string> nested_repos;  // below the folder, holding a .git entry
    StepFiles files;
    helpers::ReadLog* log = nullptr;  // where the walk's reads are noted
    std::shared_ptr<helpers::ReadLog> own_log;
    bool dropped = false;  // the results are no longer wanted
    bool complete = true;  // false: the step walks its folder itself
  };
  // What the tree walk's route decided for a folder; the folders below it start from the same.
  struct WalkScope {
    std::shared_ptr<TreeSink> sink;  // where its files go; null: nowhere
    bool provisional = false;        // `sink` is the root's, until a repository or project is found
    // The sink's files left to its step when the walk began (its `seen` grows on the calling
    // thread as the walk's notes are taken).
    std::shared_ptr<const helpers::StringSet> seen;
    // The configuration and entry files of the packages at and above the folder.
    struct Named {
      helpers::StringSet paths;
      std::shared_ptr<const Named> above;
    };
    std::shared_ptr<const Named> named;
    bool in_repo = false;        // discovery: below a repository found
    bool below_project = false;  // discovery: at or below a project found
    bool in_nested = false;      // at or below a repository nested in the sink's folder

    // The file at `path` is left to the step's named-file rules.
    bool leaves(const std::string& path) const {
      if (seen && seen->contains(path)) return true;
      for (const Named* n = named.get(); n != nullptr; n = n->above.get()) {
        if (n->paths.contains(path)) return true;
      }
      return false;
    }
  };
  // What a folder tells the steps: made where it is listed, taken in walk order.
  struct FolderNote {
    bool repo = false;              // discovery: a repository
    bool project = false;           // discovery: a project outside any repository
    std::shared_ptr<TreeSink> made;  // the step made for it (or the root's provisional one)
    bool editor = false;            // below the sink's folder, holding a .vscode entry
    bool nested = false;            // a repository nested in the sink's folder
    bool package = false;           // a package of the sink's step (its files are in `named`)
  };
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
  // The folder's lockfiles, each read once; those in `walked` are not read again.
  std::vector<Lockfile> read_lockfiles(const std::string& folder, StepFiles* walked) const;
  // One lockfile's text parsed (a lockfile too large for the memory left says so).
  Lockfile parsed_lockfile(const std::string& lock, const std::string& path,
                           std::string_view text) const;
  bool allowed(const std::string& path, std::string_view text, bool from_start) const;
  // signatures_in's findings for the indicators `hits` found in `text`, which begins at `offset`
  // of the file; the known-file test unless `hash` is empty.
  findings::Findings signature_findings(const std::string& path, std::string_view text,
                                        const iocs::TextHits& hits, const std::string& hash,
                                        int64_t offset = 0) const;
  // Opens a file and streams it (TextReader::Stream) with the window function given.
  using Streamer = std::function<FileText(TextReader&, const TextReader::Window&)>;
  // The content rules of a file too large to read whole, on the windows `stream` reads through
  // `reader`: the campaign content rule (its known-file digest over the whole file) and, with
  // `code`, the hidden and invisible code rules. A file above kStreamMax gives its "File not
  // scanned (over 256 MiB)" WARNING; findings of a file above kSignatureCap are not cleanable.
  // The findings carry the identity of the read, with the digest of the bytes streamed.
  // Raises `checked` by one for a file read. Safe to run on several threads at once.
  findings::Findings streamed_findings(const std::string& path, TextReader& reader,
                                       const Streamer& stream, bool code, int64_t& checked) const;

  // ScanRepo without its progress line: every rule of the folder, in the fixed order.
  findings::Findings scan_step(const std::string& folder, bool is_git);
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

// What the pre-commit check found in the staged files of the repository around a folder.
struct StagedScan {
  // The folder lies in a git repository, or git could not be run to tell (then Unread says so).
  bool Repository = false;
  std::string Top;  // its top level, as git gives it
  // The HIGH and CRITICAL findings of the staged files, with paths under Top.
  findings::Findings Found;
  // Staged files that could not be checked: the path (empty when the list itself could not be
  // had) and why. Each one blocks the commit.
  std::vector<std::pair<std::string, std::string>> Unread;
};

// Scans the staged content (the blobs the index names, read through git with a size cap) of
// the repository that `folder` lies in, as git hands it to a pre-commit hook: each staged
// regular file gets the rules ScanFile runs for its path, on a private copy of its staged
// content (with the staged .gitignore and lockfiles of its folder beside it, which those rules
// read). No file of the working tree is opened; a staged path that is not a plain path inside
// the repository, or whose content cannot be read, is unread.
StagedScan ScanStaged(const std::string& folder, ui::UI& ui, iocs::IOCsPtr i);

}  // namespace rookhollow::scan
