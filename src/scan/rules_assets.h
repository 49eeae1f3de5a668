// The disguised asset rule on one file: fonts, images and dictionaries that are known loaders,
// hold code or hold text where binary data belongs.
#pragma once

#include <string>

#include "base/fs.h"
#include "findings/finding.h"
#include "helpers/helpers.h"
#include "scan/content.h"
#include "scan/rule.h"

namespace rookhollow::scan {

// The judgement of one asset file, read through the fence of its folder; null when it is what
// its extension says.
findings::FindingPtr AssetFinding(const RuleContext& repo, const std::string& path);
// The same for an asset entry of a walk below the fence's root, of the kind its folder listing
// gives, read once through the fence's checked read. Safe to run on several threads at once.
findings::FindingPtr AssetEntry(const RuleContext& repo, const helpers::Fence& fence,
                                const std::string& path, base::fs::Kind kind);
// A regular entry is read once through the folder open at `dir_fd` (its `name` there), a link
// through the fence, with `reader`.
findings::FindingPtr AssetEntry(const RuleContext& repo, const helpers::Fence& fence,
                                const std::string& path, base::fs::Kind kind, TextReader& reader,
                                int dir_fd, const std::string& name);

}  // namespace rookhollow::scan
