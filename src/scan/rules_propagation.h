// The propagation rules: orchestrator scripts in a repository's root and campaign entries of its
// .gitignore.
#pragma once

#include <string>
#include <string_view>

#include "base/re.h"
#include "findings/finding.h"
#include "scan/rule.h"

namespace rookhollow::scan {

// The title opening of a .gitignore finding whose named files are nowhere in the repository.
inline constexpr std::string_view kUnconfirmedIgnore = ".gitignore lists PolinRider file names: ";

// Orchestrator scripts present in a root folder, then the campaign entries of its .gitignore.
// Entries whose files are absent, with no script present, are a WARNING titled
// kUnconfirmedIgnore (ScanRepo raises them when another finding of the repository is HIGH or
// above). `walk` searches the root's tree for a file an entry names at any depth.
findings::Findings CheckPropagation(const RuleContext& repo, const std::string& root,
                                    const FolderWalk& walk);
// CheckPropagation; `confirmed`: the repository holds another campaign finding.
findings::Findings Propagation(const RuleContext& repo, const std::string& root, bool confirmed,
                               const FolderWalk& walk);
// "(?m)^\s*" [+ "/?"] + the escaped entry + "\s*$": a line that holds exactly the entry.
base::re::Regex IgnoreLineRegex(std::string_view entry, bool slash);

}  // namespace rookhollow::scan
