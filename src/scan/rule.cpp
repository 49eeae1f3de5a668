// The table of the rules behind the rule interface, the rules of a walked file and the fence of a
// rule's reads.

#include "scan/rule.h"

#include <iterator>

#include "base/filepath.h"
#include "scan/rules_agent.h"
#include "scan/rules_ci.h"
#include "scan/rules_code.h"
#include "scan/rules_config.h"
#include "scan/rules_editor.h"
#include "scan/rules_hooks.h"
#include "scan/rules_manifest.h"
#include "scan/rules_npm.h"
#include "scan/signatures.h"

namespace rookhollow::scan {

namespace {

// Holds two constant tables that pair each rule function with a mask of the scan steps it belongs
// to, and runs the rows matching a requested step. A caller passes one use mask; the shared loop
// filters the table in its written order and moves each rule's findings onto the caller's list.
// The whole-tree entry point combines that loop with the signature and installed package checks
// for one file. The fence functions decide which folder bounds a rule's reads.
constexpr unsigned kNamedFileUse = kConfigFileUse | kEntryFileUse;
// Leaves out kEntryHeadUse, kChangedConfigUse and kChangedOtherUse: those bits mark earlier passes
// over entry and changed files, which get a later pass through a bit included here.
constexpr unsigned kEveryUse = kNamedFileUse | kTreeFileUse | kChangedFileUse;

constexpr FileRuleRow kFileRules[] = {
    {"file_anomaly", SizeAndLines, kConfigFileUse | kChangedConfigUse},
    {"entry_hook", EntryHook, kEntryHeadUse | kChangedOtherUse},
    {"obfuscated_code", ObfuscatedCode, kNamedFileUse | kChangedConfigUse},
    {"hidden_code", HiddenCode, kEveryUse},
    {"invisible_code", InvisibleCode, kEveryUse},
};

constexpr unsigned kEditorUse = kBeforeAssetsUse | kEditorFolderUse;

constexpr FolderRuleRow kFolderRules[] = {
    {"worm_files", CheckWormFiles, kBeforeAssetsUse},
    {"agent_configs", CheckAgentConfigs, kBeforeAssetsUse},
    {"workflows", CheckWorkflows, kBeforeAssetsUse},
    {"vscode_tasks", CheckVSCodeTasks, kEditorUse},
    {"vscode_settings", CheckVSCodeSettings, kEditorUse},
    {"go_modules", CheckGoMod, kAfterPackagesUse},
    {"composer", CheckComposer, kAfterPackagesUse},
    {"husky", CheckHusky, kAfterPackagesUse},
    {"setup_py", CheckSetupPy, kAfterPackagesUse},
    {"devcontainer", CheckDevcontainer, kAfterPackagesUse},
    {"env_files", CheckEnvFiles, kInfectedFolderUse},
};

void append_to(findings::Findings& out, findings::Findings more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

template <typename Row, typename Subject>
void run_rows(std::span<const Row> rows, const RuleContext& repo, const Subject& subject,
              unsigned use, findings::Findings& out) {
  for (const auto& row : rows) {
    // One shared bit is enough: hidden_code has mask 77, so a kTreeFileUse (8) request runs it,
    // while file_anomaly with mask 17 gives 0 and is skipped.
    if ((row.Use & use) == 0) continue;
    append_to(out, row.Check(repo, subject));
  }
}

}  // namespace

std::span<const FileRuleRow> FileRules() { return kFileRules; }
std::span<const FolderRuleRow> FolderRules() { return kFolderRules; }

void RunFileRules(const RuleContext& repo, const ScannedFile& file, unsigned use,
                  findings::Findings& out) {
  run_rows(FileRules(), repo, file, use, out);
}

void RunFolderRules(const RuleContext& repo, const std::string& folder, unsigned use,
                    findings::Findings& out) {
  run_rows(FolderRules(), repo, folder, use, out);
}

findings::Findings tree_file_findings(const RuleContext& repo, const std::string& path,
                                      const FileText& file, int64_t& checked,
                                      const RunTwoParts* run_parts, helpers::BytesDigest* digest) {
  // Two lists, because the two parts may run at the same time; each appends only to its own, and
  // `checked` and `digest` are touched by the signature part alone.
  findings::Findings out, code_found;
  auto signatures = [&] { out = signatures_of(repo, path, file, checked, run_parts, digest); };
  auto code = [&] { RunFileRules(repo, ScannedOf(path, file), kTreeFileUse, code_found); };
  if (run_parts != nullptr && file.text.size() >= kSharedText) {
    (*run_parts)(signatures, code);
  } else {
    signatures();
    code();
  }
  // Joined only after both parts have ended, so signature findings come first whichever part
  // finished sooner.
  append_to(out, std::move(code_found));
  append_to(out, installed_package_findings(repo, path, file.text));
  return out;
}

helpers::Fence FenceFor(const std::string& root, const std::string& folder,
                        const helpers::Fence* held) {
  helpers::Fence fence = held != nullptr ? *held : helpers::Fence(root);
  const std::string root_path = base::filepath::Abs(root);
  const std::string path = base::filepath::Abs(folder);
  // The added slash keeps a sibling out: with root "/repo", "/repo/a" matches but "/repo-old" does
  // not. A root of "/" already ends in one, and "//" would match no ordinary path.
  const bool written_below =
      path == root_path || path.starts_with(root_path.ends_with('/') ? root_path : root_path + "/");
  if (written_below || fence.Inside(folder)) return fence;
  return helpers::Fence(folder);
}

helpers::Fence RuleContext::FenceFor(const std::string& folder) const {
  // The qualifier is needed because the member of the same name hides the free function here.
  return scan::FenceFor(Root, folder, RootFence);
}

}  // namespace rookhollow::scan
