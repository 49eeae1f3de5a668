// Project-local configuration of AI coding assistants: settings files whose hooks and tool
// servers run commands, and instruction files the assistant follows.

#include "scan/rules_agent.h"

#include <fmt/format.h>

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/jsonc.h"
#include "base/quote.h"
#include "base/re.h"
#include "base/strings.h"
#include "helpers/helpers.h"
#include "scan/invisible.h"
#include "scan/rule_text.h"

namespace rookhollow::scan {

namespace {

using findings::Findings;
using findings::Severity;

constexpr int64_t kAgentConfigCap = kMiB;
// Bytes of a command shown in the details, of a match kept in the meta fields, and of a phrase
// quoted in the details.
constexpr size_t kShownCommand = 140;
constexpr size_t kShownMatch = 80;
constexpr size_t kShownPhrase = 60;

// Relative to a project root, written with "/": the command settings (JSON) first, then the
// instruction files (text).
constexpr std::array<std::string_view, 14> kAgentConfigs = {
    ".claude/settings.json",
    ".claude/settings.local.json",
    ".mcp.json",
    ".cursor/mcp.json",
    ".vscode/mcp.json",
    ".cursor/hooks.json",
    ".gemini/settings.json",
    ".codex/config.json",
    "CLAUDE.md",
    "AGENTS.md",
    "GEMINI.md",
    ".cursorrules",
    ".github/copilot-instructions.md",
    ".windsurfrules",
};

// Command settings that their tools (editors of the VS Code family) read as JSON with comments.
constexpr std::array<std::string_view, 3> kWithComments = {".vscode/mcp.json", ".cursor/mcp.json",
                                                           ".cursor/hooks.json"};

// The path ("\\" read as "/") ends with "/" and one of the relative paths.
bool ends_with_one(std::string_view path, std::span<const std::string_view> rels) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  for (std::string_view rel : rels) {
    if (p.size() > rel.size() && p.ends_with(rel) && p[p.size() - rel.size() - 1] == '/') {
      return true;
    }
  }
  return false;
}

// Read as text: a ".md" name in any case, or a dot name that is not ".json".
bool is_text_config(std::string_view base) {
  return base::strings::AsciiLower(base).ends_with(".md") ||
         (base.starts_with('.') && !base.ends_with(".json"));
}

}  // namespace

bool IsAgentConfig(std::string_view path) { return ends_with_one(path, kAgentConfigs); }

void CollectCommands(const base::json::Json& value, std::vector<std::string>& list) {
  // Depth first without recursion: a member's value is walked before the next member.
  struct Task {
    const std::string* name;  // the member's name, or null for an array element / the root
    const base::json::Json* value;
  };
  std::vector<Task> stack = {{nullptr, &value}};
  while (!stack.empty()) {
    const Task t = stack.back();
    stack.pop_back();
    const base::json::Json& v = *t.value;
    if (t.name != nullptr) {
      const std::string& name = *t.name;
      if ((name == "command" || name == "cmd" || name == "script" || name == "run") &&
          v.is_string()) {
        list.push_back(v.get_ref<const std::string&>());
      } else if (name == "args" && v.is_array()) {
        std::string joined;
        bool first = true;
        for (const auto& e : v) {
          if (!e.is_string()) continue;
          if (!first) joined += ' ';
          joined += e.get_ref<const std::string&>();
          first = false;
        }
        list.push_back(std::move(joined));
      }
    }
    if (v.is_array()) {
      for (auto it = v.rbegin(); it != v.rend(); ++it) stack.push_back({nullptr, &*it});
    } else if (v.is_object()) {
      const auto& members = v.get_ref<const base::json::Json::object_t&>();
      for (auto it = members.rbegin(); it != members.rend(); ++it) {
        stack.push_back({&it->first, &it->second});
      }
    }
  }
}

Findings CheckAgentConfigs(const RuleContext& repo, const std::string& root) {
  Findings out;
  const helpers::Fence fence = repo.FenceFor(root);
  for (std::string_view rel : kAgentConfigs) {
    const std::string path = base::filepath::Join({root, base::filepath::Unix().FromSlash(rel)});
    if (fence.Locate(path).kind == helpers::Fence::Spot::Kind::kMissing) continue;
    Findings more = CheckAgentConfig(repo, path);
    out.insert(out.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
  }
  return out;
}

Findings CheckAgentConfig(const RuleContext& repo, const std::string& path) {
  static const base::re::Regex injection = fixed_regex(
      R"((?i)ignore (all |any )?(the )?(previous|prior|above) instructions|disregard (all |any )?(the )?(previous|prior|above) instructions)");
  static const base::re::Regex editor_script = fixed_regex(
      R"((?i)\b(node|bun|deno|python[0-9.]*|sh|bash)\s+\S*\.(claude|vscode|cursor|gemini|github)/[^\s"']+\.(m?js|cjs|py|sh)\b)");
  auto named = repo.FenceFor(base::filepath::Dir(path)).Read(path, kAgentConfigCap);
  if (named.link) return {std::move(named.link)};
  const auto& content = named.text;
  if (!content || content->empty()) return {};
  const std::string_view text = *content;
  const std::string base = base::filepath::Base(path);
  Findings out;

  if (is_text_config(base)) {
    const std::vector<InvisibleRun> runs = InvisibleRuns(text, 1);
    if (!runs.empty()) {
      out.push_back(findings::Make(
          {.Severity = Severity::kHigh,
           .Category = "agent_config",
           .Title = base + " hides text from you in invisible characters",
           .Path = path,
           .Details = "An assistant reads these characters even though an editor draws nothing, "
                      "so they can carry instructions you never see.",
           .Remediation =
               "Open " + path + " in a Unicode-aware viewer and restore it from a clean commit.",
           .Meta = {.Evidence = {
                        fmt::format("{} invisible characters in a row", runs.front().chars)}}}));
    }
    if (auto m = injection.valid() ? injection.Find(text) : std::nullopt) {
      const std::string_view phrase = text.substr(m->begin, m->size());
      out.push_back(findings::Make(
          {.Severity = Severity::kWarning,
           .Category = "agent_config",
           .Title = base + " tries to override the assistant's instructions",
           .Path = path,
           .Details = "It contains the phrase " + cut(phrase, kShownPhrase) +
                      ", a common prompt-injection opener.",
           .Remediation = "Read " + path + " before letting an assistant work in this project.",
           .Meta = {.Matched = std::string(phrase)}}));
    }
    return out;
  }

  // Settings: JSON, read as the tools read it (a byte-order mark skipped, any nesting); invalid
  // UTF-8 is read as U+FFFD. The editors read theirs as JSON with comments and trailing commas.
  std::string standard;
  if (ends_with_one(path, kWithComments)) {
    if (auto with_comments = base::jsonc::Parse(text)) standard = with_comments->Standard();
  }
  findings::FindingPtr unread;
  auto doc = helpers::DecodeProjectFile(path, standard.empty() ? text : standard, unread);
  if (!doc) return unread ? Findings{std::move(unread)} : Findings{};
  std::vector<std::string> commands;
  CollectCommands(*doc, commands);
  for (const auto& command : commands) {
    if (const std::string download = repo.I.FindDownloadExec(command); !download.empty()) {
      const std::string match = cut(download, kShownMatch);
      out.push_back(findings::Make(
          {.Severity = Severity::kCritical,
           .Category = "agent_config",
           .Title = base + " runs a command that downloads and runs code",
           .Path = path,
           .Details = cut(command, kShownCommand),
           .Remediation = "Remove that entry from " + path +
                          " before opening this folder in an AI coding tool.",
           .Meta = {.Evidence = {"download-and-run: " + base::Quote(match)}, .Matched = match}}));
    } else if (auto m = editor_script.valid() ? editor_script.Find(command) : std::nullopt) {
      out.push_back(findings::Make(
          {.Severity = Severity::kHigh,
           .Category = "agent_config",
           .Title = base + " starts a script hidden in an editor folder",
           .Path = path,
           .Details = cut(command, kShownCommand),
           .Remediation = "Open the script it starts and the entry in " + path +
                          "; remove both if you did not add them.",
           .Meta = {.Matched =
                        cut(std::string_view(command).substr(m->begin, m->size()), kShownMatch)}}));
    }
  }
  return out;
}

}  // namespace rookhollow::scan
