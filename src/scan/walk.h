// The walks' shared shapes: where a walked folder lies, what a visitor sees of it, what a folder
// a walk could not enter says, and what the whole-tree walk hands a scan step.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "findings/finding.h"
#include "helpers/helpers.h"
#include "helpers/readlog.h"
#include "scan/rules_manifest.h"

namespace rookhollow::scan {

// The maximum number of folders a walk goes below its root; a folder deeper than that is
// reported, not entered. It also bounds the folder handles a walk holds open.
inline constexpr int kMaxWalkDepth = 128;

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

// A walk's folder as the visitor sees it.
struct WalkFolder {
  const std::string& Path;                         // the walk's root joined with the names below it
  int FD;                                          // the folder, open while the visit runs
  const std::vector<base::fs::DirEntry>& Entries;  // sorted by name
  // The folder's handle, shared with whoever keeps it open past the visit.
  std::shared_ptr<const base::fs::Fd> Handle = nullptr;
};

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
  bool repo = false;               // discovery: a repository
  bool project = false;            // discovery: a project outside any repository
  std::shared_ptr<TreeSink> made;  // the step made for it (or the root's provisional one)
  bool editor = false;             // below the sink's folder, holding a .vscode entry
  bool nested = false;             // a repository nested in the sink's folder
  bool package = false;            // a package of the sink's step (its files are in `named`)
};

}  // namespace rookhollow::scan
