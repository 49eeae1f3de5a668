// The disguised asset rule: fonts, images and dictionaries that are known loaders, hold code or
// hold text where binary data belongs, one file at a time or every one below a folder.
#pragma once

#include <cstdint>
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

// Every font, image and dictionary file below the root (the folders `walk` visits) that is a
// known loader, holds code or holds text, then the WARNING findings of the folders the walk could
// not enter. Raises `checked` by one for each asset file met.
findings::Findings CheckDisguisedAssets(const RuleContext& repo, const std::string& root,
                                        const FolderWalk& walk, int64_t& checked);

}  // namespace rookhollow::scan
