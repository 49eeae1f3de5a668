// The rules of code that runs by itself on a git command, on pip install or when a folder is
// reopened in a dev container: git hook scripts, setup.py, dev-container definitions, and the
// script file an npm lifecycle script starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "findings/finding.h"
#include "helpers/helpers.h"
#include "scan/rule.h"

namespace rookhollow::scan {

// One hook script (read up to 1 MiB through `fence`): the campaign's loader, marker or hosts,
// else a download-and-run command; for a hook that links out of the fence, its WARNING finding;
// null otherwise. The three-argument form fences with the fence of the hook's folder.
findings::FindingPtr HookFinding(const RuleContext& repo, const std::string& path,
                                 const std::string& label);
findings::FindingPtr HookFinding(const RuleContext& repo, const std::string& path,
                                 const std::string& label, const helpers::Fence& fence);
// HookFinding for each entry of a folder that is not a folder and not "*.sample", in name
// order, labelled prefix + name; a hook folder that links out of the fence gives its WARNING
// finding instead. The three-argument form fences with the folder's fence.
findings::Findings HookDir(const RuleContext& repo, const std::string& folder,
                           const std::string& prefix);
findings::Findings HookDir(const RuleContext& repo, const std::string& folder,
                           const std::string& prefix, const helpers::Fence& fence);
// The hooks of root/.husky, then of the folder core.hooksPath of root/.git/config names
// (unless that is root/.husky or root/.git/hooks). A hooks path outside the scan's fence is not
// read: it gets the WARNING of a link that leads outside, named "core.hooksPath".
findings::Findings CheckHusky(const RuleContext& repo, const std::string& root);
// The hooks of root/.git/hooks (labelled by their names), then those of every submodule's git
// folder below root/.git/modules (labelled ".git/modules/<name>/hooks/<hook>").
findings::Findings GitHooks(const RuleContext& repo, const std::string& root);
// root/setup.py (up to 2 MiB) that runs downloaded or decoded code.
findings::Findings CheckSetupPy(const RuleContext& repo, const std::string& root);
// root/.devcontainer/devcontainer.json, then root/.devcontainer.json (up to 2 MiB each), when
// they download and run code.
findings::Findings CheckDevcontainer(const RuleContext& repo, const std::string& root);
// The script file an npm lifecycle script runs with node, when it lies inside `folder`.
std::optional<std::string> LifecycleFile(const std::string& folder, std::string_view script);

}  // namespace rookhollow::scan
