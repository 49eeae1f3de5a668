// The editor task rules: .vscode/tasks.json (and workspace file) tasks that run when the folder
// is opened, and .vscode/settings.json that turns automatic tasks on.
#pragma once

#include <string>
#include <string_view>

#include "findings/finding.h"
#include "helpers/helpers.h"
#include "scan/rule.h"

namespace rookhollow::scan {

// .vscode/tasks.json of a root folder, then its workspace files: folderOpen autoruns and C2
// hosts.
findings::Findings CheckVSCodeTasks(const RuleContext& repo, const std::string& root);
// The tasks of one tasks file or workspace file, read through `fence`, judged as
// .vscode/tasks.json is.
findings::Findings CheckTasksFile(const RuleContext& repo, const std::string& path,
                                  const helpers::Fence& fence);
// The folderOpen task of `path` (the tasks file) that downloads and runs code; null if none.
findings::FindingPtr AutorunDownload(const RuleContext& repo, const std::string& path,
                                     std::string_view text);
// .vscode/settings.json of a root folder: automatic tasks forced on.
findings::Findings CheckVSCodeSettings(const RuleContext& repo, const std::string& root);

}  // namespace rookhollow::scan
