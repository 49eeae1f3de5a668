// The pre-commit check: the repository rules on the staged content of a repository, as git
// hands it to a pre-commit hook.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "findings/finding.h"
#include "iocs/iocs.h"
#include "ui/ui.h"

namespace rookhollow::scan {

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
