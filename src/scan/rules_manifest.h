// The package manifest rules behind the rule interface: npm manifests and lockfiles, listed Go
// modules and Packagist packages, and the environment files of an infected folder.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "findings/finding.h"
#include "scan/lockfiles.h"
#include "scan/rule.h"

namespace rookhollow::scan {

// A file the tree walk read whole, kept for a rule of the same step that reads it too.
struct WalkRead {
  std::string text;
  findings::ReadIdentity id;
};
// The tree walk's reads of a step folder's own package.json and lockfiles (those it read whole
// from a regular file), so that the package rules read none of them again.
struct StepFiles {
  std::optional<WalkRead> manifest;
  // By lockfile name; none: the file was empty.
  std::map<std::string, std::optional<Lockfile>, std::less<>> locks;
};

// package.json of a folder (up to 5 MiB): compromised dependencies, the family scripts, then
// install scripts that download and run code or look suspicious. Raises `checked` when the file
// was read. A listed package is judged by what the folder's lockfiles lock of it, else by
// whether its declared range admits a listed version.
findings::Findings CheckPackageJSON(const RuleContext& repo, const std::string& folder,
                                    int64_t& checked);
// CheckPackageJSON with the folder's lockfiles already read; null reads them when needed.
// `checked`: raised for the file (null where the tree walk counts it already).
// `walked`: the tree walk's read of the manifest, used instead of reading it.
findings::Findings package_json_findings(const RuleContext& repo, const std::string& folder,
                                         const std::vector<Lockfile>* locks, int64_t* checked,
                                         const WalkRead* walked = nullptr);
// Poisoned npm releases pinned in each lockfile of a folder (up to 50 MiB each).
findings::Findings CheckLockfiles(const RuleContext& repo, const std::string& folder);
// CheckLockfiles on lockfiles already read.
findings::Findings lockfile_findings(const RuleContext& repo, const std::vector<Lockfile>& locks);
// The folder's lockfiles that are present, in the fixed order, each read once; those in
// `walked` are not read again.
std::vector<Lockfile> read_lockfiles(const RuleContext& repo, const std::string& folder,
                                     StepFiles* walked = nullptr);
// One lockfile's text parsed (a lockfile too large for the memory left says so).
Lockfile parsed_lockfile(const RuleContext& repo, const std::string& lock, const std::string& path,
                         std::string_view text);
// With Deep, for the manifest of an installed package (node_modules/<name>/package.json): a
// listed release of a listed package, then the install scripts that download and run code,
// launch a worm file or an AI assistant without its checks, or run an asset whose verdict is
// CRITICAL. Safe to run on several threads at once.
findings::Findings installed_package_findings(const RuleContext& repo, const std::string& path,
                                              std::string_view text);
// The path is node_modules/<name>/package.json or node_modules/@scope/<name>/package.json.
bool is_installed_manifest(const std::string& path);

// Listed Go modules named in go.mod or go.sum (up to 20 MiB each).
findings::Findings CheckGoMod(const RuleContext& repo, const std::string& folder);
// CheckComposerVersions, then listed Packagist packages named in composer.json, composer.lock.
findings::Findings CheckComposer(const RuleContext& repo, const std::string& folder);
// Packages with poisoned versions or branches that composer.lock locks or composer.json
// requires.
findings::Findings CheckComposerVersions(const RuleContext& repo, const std::string& folder);
// Which of the two Composer files ComposerVersions decoded.
struct ComposerDecoded {
  bool lock = false;
  bool json = false;
};
// The same on the texts already read (none: absent, unreadable or over its cap); `decoded`,
// when given, learns which files decoded.
findings::Findings ComposerVersions(const RuleContext& repo, const std::string& folder,
                                    const std::optional<std::string>& lock,
                                    std::optional<std::string_view> json,
                                    ComposerDecoded* decoded = nullptr);
// The environment files present in a folder (content not read).
findings::Findings CheckEnvFiles(const RuleContext& repo, const std::string& folder);

}  // namespace rookhollow::scan
