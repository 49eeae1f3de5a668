// The package manifest rules behind the rule interface: listed Go modules and Packagist
// packages, and the environment files of an infected folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "findings/finding.h"
#include "scan/rule.h"

namespace rookhollow::scan {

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
