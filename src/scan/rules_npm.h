// The rules of shapes that three npm-borne malware families leave in a project: the Shai-Hulud
// worm's file names (lying in the project or launched from an install-time script), install
// scripts that start an AI coding assistant with its safety checks off, and the dependency sets
// of fake job-interview projects.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "findings/finding.h"
#include "scan/rule.h"

namespace rookhollow::scan {

// npm lifecycle scripts by name, in the fixed order of the eight names taken.
using ScriptTable = std::vector<std::pair<std::string, std::string>>;
// Package name to declared version text, from the four dependency objects of package.json.
using DepTable = std::map<std::string, std::string>;

// The lifecycle scripts of a package.json `scripts` object: the eight names, in order, whose
// value is a string that is not blank once trimmed (the trimmed text is kept).
ScriptTable ScriptsOf(const base::json::Json& scripts);
// The first script (table order) with a word whose last path element is a worm file name: the
// script's name and that file name, or two empty texts.
std::pair<std::string, std::string> WormScriptHit(const RuleContext& repo,
                                                  const ScriptTable& scripts);
// The worm-script and AI-assistant findings of a script table, for the package.json at `path`.
findings::Findings FamilyScriptFindings(const RuleContext& repo, const std::string& path,
                                        const ScriptTable& table);
// The AI-assistant finding of the script file `file` that the lifecycle script `name` runs, when
// its text starts an AI coding tool with its safety checks off; null otherwise.
findings::FindingPtr ScriptFileAICLIAbuse(const RuleContext& repo, const std::string& name,
                                          const std::string& script, const std::string& file,
                                          std::string_view text);
// Worm script, AI assistant started without its safety checks, and dependency sets of fake
// job-interview projects, for the package.json at `path`.
findings::Findings CheckFamilyScripts(const RuleContext& repo, const std::string& path,
                                      const DepTable& deps, const base::json::Json& scripts);
// Worm files lying in `folder` or in its .github/workflows folder.
findings::Findings CheckWormFiles(const RuleContext& repo, const std::string& folder);

}  // namespace rookhollow::scan
