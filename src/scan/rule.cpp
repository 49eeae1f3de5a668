// The table of file rules and the fence of a rule's reads.

#include "scan/rule.h"

#include <iterator>

#include "base/filepath.h"
#include "scan/rules_code.h"
#include "scan/rules_config.h"

namespace rookhollow::scan {

namespace {

constexpr unsigned kNamedFileUse = kConfigFileUse | kEntryFileUse;
constexpr unsigned kEveryUse = kNamedFileUse | kTreeFileUse | kChangedFileUse;

constexpr FileRuleRow kFileRules[] = {
    {"file_anomaly", SizeAndLines, kConfigFileUse | kChangedConfigUse},
    {"entry_hook", EntryHook, kEntryHeadUse | kChangedOtherUse},
    {"obfuscated_code", ObfuscatedCode, kNamedFileUse | kChangedConfigUse},
    {"hidden_code", HiddenCode, kEveryUse},
    {"invisible_code", InvisibleCode, kEveryUse},
};

}  // namespace

std::span<const FileRuleRow> FileRules() { return kFileRules; }

void RunFileRules(const RuleContext& repo, const ScannedFile& file, unsigned use,
                  findings::Findings& out) {
  for (const auto& row : kFileRules) {
    if ((row.Use & use) == 0) continue;
    findings::Findings more = row.Check(repo, file);
    out.insert(out.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
  }
}

helpers::Fence FenceFor(const std::string& root, const std::string& folder) {
  helpers::Fence fence(root);
  const std::string root_path = base::filepath::Abs(root);
  const std::string path = base::filepath::Abs(folder);
  const bool written_below =
      path == root_path || path.starts_with(root_path.ends_with('/') ? root_path : root_path + "/");
  if (written_below || fence.Inside(folder)) return fence;
  return helpers::Fence(folder);
}

helpers::Fence RuleContext::FenceFor(const std::string& folder) const {
  return scan::FenceFor(Root, folder);
}

}  // namespace rookhollow::scan
