// The rules of GitHub Actions workflows that hand the repository's secrets to an outside
// command, install a self-hosted runner, or run a pull request's own code with the secrets.
#pragma once

#include <string>
#include <string_view>

#include "findings/finding.h"
#include "helpers/helpers.h"
#include "scan/rule.h"

namespace rookhollow::scan {

// The workflow files directly in root/.github/workflows, in name order.
findings::Findings CheckWorkflows(const RuleContext& repo, const std::string& root);
// One workflow file (up to 1 MiB, through the fence of its folder): secrets handed to an
// outside command (a secret in a curl or wget body, header or query, or all of them written into
// the environment or a run script), a self-hosted runner installed, a pull_request_target
// workflow that checks out the pull request's head.
findings::Findings CheckWorkflow(const RuleContext& repo, const std::string& path);
// The same, read through `fence`.
findings::Findings CheckWorkflow(const std::string& path, const helpers::Fence& fence);
// The path ("\" read as "/") holds "/.github/workflows/" and ends in .yml or .yaml (any case).
bool IsWorkflow(std::string_view path);

}  // namespace rookhollow::scan
