// The rules of project-local configuration of AI coding assistants: settings files whose hooks
// and tool servers run commands, and instruction files the assistant follows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "findings/finding.h"
#include "scan/rule.h"

namespace rookhollow::scan {

// The fourteen agent configuration files of a project root that exist, in their fixed order.
findings::Findings CheckAgentConfigs(const RuleContext& repo, const std::string& root);
// One agent configuration file (up to 1 MiB, through the fence of its folder): commands of a
// JSON settings file that download and run code or start a script in an editor folder (or
// .github);
// invisible text and prompt-injection phrases of an instruction file.
findings::Findings CheckAgentConfig(const RuleContext& repo, const std::string& path);
// The path ("\" read as "/") ends with "/" and one of the fourteen relative paths.
bool IsAgentConfig(std::string_view path);
// Appends the command texts of a decoded JSON value, depth first: string members "command",
// "cmd", "script" and "run", and the string elements of an "args" array joined by " ".
void CollectCommands(const base::json::Json& value, std::vector<std::string>& list);

}  // namespace rookhollow::scan
