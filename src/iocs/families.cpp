// Built-in lists of the family keys and the exfiltration repository test.
#include <algorithm>
#include <string>
#include <vector>

#include "base/glob.h"
#include "base/strings.h"
#include "iocs/iocs.h"

namespace rookhollow::iocs {

// Supplies indicators that hold whatever the indicator file lists. IOCs::compile adds the file
// names, dependency sets and AI command expressions to the file's own, while the repository
// patterns are read only when MatchExfilRepo runs. Each list is built on first call and lives
// until exit, so the references stay valid.
const std::vector<std::string>& BuiltinWormFiles() {
  static const std::vector<std::string> kList = {
      "setup_bun.js",    "bun_environment.js", ".truffler-cache", "shai-hulud-workflow.yml",
      "shai-hulud.yaml",
  };
  return kList;
}

// Sets compare with their names sorted, so a file listing the same pair in reverse order gets no
// second copy.
const std::vector<std::vector<std::string>>& BuiltinSuspiciousDepSets() {
  static const std::vector<std::vector<std::string>> kList = {
      {"node-global-key-listener", "screenshot-desktop"},
  };
  return kList;
}

const std::vector<std::string>& BuiltinExfilRepoNames() {
  static const std::vector<std::string> kList = {
      "s1ngularity-repository*",
      "shai-hulud*",
      "sha1-hulud*",
  };
  return kList;
}

// Compiled with "(?i)"; one that fails to compile makes every indicator file refused.
const std::vector<std::string>& BuiltinAICLIAbuseRegexes() {
  static const std::vector<std::string> kList = {
      R"(\b(claude|gemini|codex|qwen|aider|amp|cursor-agent)\b[^\n|;&]{0,160}--(dangerously-skip-permissions|yolo|trust-all-tools|dangerously-bypass-approvals-and-sandbox|allow-dangerously-skip-permissions)\b)",
      R"(\b(gemini|qwen)\b[^\n|;&]{0,160}\s-y\b)",
      R"(\bcodex\b[^\n|;&]{0,160}--full-auto\b)",
      R"(\bclaude\b[^\n|;&]{0,160}--permission-mode\s+(bypassPermissions|acceptEdits)\b)",
  };
  return kList;
}

std::string IOCs::MatchExfilRepo(std::string_view name) const {
  // The file's patterns, then every built-in one the file lacks.
  const std::string lower_name = base::strings::ToLower(name);
  // Both sides are lower-cased, yet the pattern is returned as written: "Shai-Hulud-2" yields
  // "shai-hulud*".
  for (const auto& p : ExfilRepoNames) {
    if (base::glob::Matches(base::strings::ToLower(p), lower_name)) return p;
  }
  for (const auto& p : BuiltinExfilRepoNames()) {
    if (std::find(ExfilRepoNames.begin(), ExfilRepoNames.end(), p) != ExfilRepoNames.end())
      continue;
    if (base::glob::Matches(base::strings::ToLower(p), lower_name)) return p;
  }
  return "";
}

}  // namespace rookhollow::iocs
