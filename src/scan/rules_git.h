// The git configuration rules behind the rule interface: hooks and risky settings of
// .git/config, and the checks that say whether git may be run on a repository at all. None of
// them runs git.
#pragma once

#include <string>
#include <vector>

#include "findings/finding.h"
#include "scan/git.h"
#include "scan/rule.h"

namespace rookhollow::scan {

// The hooks of root/.git/hooks, then CheckGitConfig of the root.
findings::Findings CheckGitHooks(const RuleContext& repo, const std::string& root);
// Command-running settings of root/.git/config (up to 1 MiB) that look like payload launchers;
// nothing when .git is not a folder.
findings::Findings CheckGitConfig(const RuleContext& repo, const std::string& root);
bool GitConfigRunsCode(const RuleContext& repo, const std::string& key, const std::string& value);
// The CRITICAL findings of command-running entries; an entry's path is its origin, else `path`.
findings::Findings ConfigFindings(const RuleContext& repo, const std::string& root,
                                  const std::vector<cfgEntry>& entries, const std::string& path);
// Why git must not be run on the repository at root, or "" when it may: .git is a folder, or a
// file naming a folder inside the scan's root; HEAD is a regular file; every configuration file
// git reads there (config, config.worktree, the common folder's config and every file they
// include) is a regular file or absent; nothing in the git folder, the common folder and the
// alternate object folders (which must lie inside the scan's root) is a FIFO, socket or device,
// also behind a link. Nothing but listings, lstat, stat and capped reads of regular files is
// used, so a FIFO or a device cannot stall it.
std::string GitPreflight(const RuleContext& repo, const std::string& root);

}  // namespace rookhollow::scan
