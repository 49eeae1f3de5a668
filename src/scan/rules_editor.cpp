// Editor task rules: .vscode/tasks.json tasks that run when the folder is opened, and
// .vscode/settings.json that turns automatic tasks on. Both files are judged as raw text.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/filepath.h"
#include "base/quote.h"
#include "base/re.h"
#include "base/strings.h"
#include "scan/repo.h"

namespace rookhollow::scan {

namespace {

using findings::Finding;
using findings::FindingPtr;
using findings::Findings;
using findings::Severity;

// Both files are read whole up to 5 MiB.
constexpr int64_t kEditorCap = 5 * kMiB;
// Bytes of a match quoted in the evidence.
constexpr size_t kShownLoader = 60;
constexpr size_t kShownDownload = 80;
// Loader keywords listed in the evidence.
constexpr size_t kShownKeywords = 4;

constexpr std::string_view kRunOnLine = R"("runOn": "folderOpen" (runs when the folder is opened))";
constexpr std::string_view kHiddenTerminal = "terminal output hidden (reveal: never / echo: false)";
constexpr std::string_view kAutorunDetails =
    "runOptions.runOn=folderOpen executes the moment the folder opens in VS Code/Cursor/GitHub "
    "Desktop.\n";
constexpr std::string_view kSettingsDetails =
    "task.allowAutomaticTasks suppresses the 'allow automatic tasks?' prompt, so a folderOpen task "
    "runs silently.";

// The companion settings of the autorun template, in the order they are reported.
constexpr std::string_view kCompanions[] = {
    R"("terminal.integrated.hideOnStartup")",
    R"("runOn": "folderOpen")",
    R"("debug.openDebug")",
};

bool contains(std::string_view text, std::string_view s) {
  return text.find(s) != std::string_view::npos;
}

bool hides_terminal(std::string_view text) {
  return contains(text, R"("reveal": "never")") || contains(text, R"("echo": false)");
}

std::string tasks_remediation(const std::string& tasks) {
  return "Delete " + tasks +
         " unless you wrote it.\n  Run: rookhollow harden   (sets task.allowAutomaticTasks=off).";
}

// A fixed expression; an invalid one (a programming error) matches nothing.
base::re::Regex fixed_regex(std::string_view pattern) {
  auto re = base::re::Regex::Compile(pattern);
  return re ? std::move(*re) : base::re::Regex();
}

}  // namespace

Findings Repo::CheckVSCodeTasks(const std::string& root) {
  if (!I) return {};
  const std::string tasks = base::filepath::Join({root, ".vscode", "tasks.json"});
  auto named = fenceFor(root).Read(tasks, kEditorCap);
  if (named.link) return {std::move(named.link)};
  const std::string text = named.text.value_or(std::string());
  if (text.empty()) return {};

  std::vector<std::string> hosts;
  for (const auto& host : I->MaliciousHosts) {
    if (!host.empty() && contains(text, host)) hosts.push_back(host);
  }

  if (!contains(text, "folderOpen")) {
    if (hosts.empty()) return {};
    std::vector<std::string> evidence;
    for (const auto& host : hosts) evidence.push_back("C2 host " + host);
    return {findings::Make({.Severity = Severity::kCritical,
                            .Category = "vscode_autorun",
                            .Title = "VS Code task references PolinRider C2 host",
                            .Path = tasks,
                            .Details = "tasks.json downloads from a known stage-1 host.",
                            .Remediation = "Delete " + tasks + ".",
                            .Meta = {.Quarantine = true, .Evidence = std::move(evidence)}})};
  }

  std::optional<base::re::Span> loader;
  if (I->LoaderExt.valid()) loader = I->LoaderExt.Find(text);
  std::vector<std::string> keywords;
  for (const auto& k : I->TasksJSONLoaderKeywords) {
    if (!k.empty() && contains(text, k)) keywords.push_back(k);
  }

  if (loader || !hosts.empty() || !keywords.empty()) {
    std::vector<std::string> evidence = {std::string(kRunOnLine)};
    if (loader) {
      evidence.push_back(fmt::format(
          "node executes a non-script file: {}",
          base::Quote(base::strings::CutBytes(
              std::string_view(text).substr(loader->begin, loader->size()), kShownLoader))));
    }
    for (const auto& host : hosts) evidence.push_back("C2 host " + host);
    for (size_t i = 0; i < keywords.size() && i < kShownKeywords; ++i) {
      evidence.push_back(fmt::format("loader keyword {}", base::Quote(keywords[i])));
    }
    if (hides_terminal(text)) evidence.emplace_back(kHiddenTerminal);
    return {findings::Make(
        {.Severity = Severity::kCritical,
         .Category = "vscode_autorun",
         .Title = "VS Code folderOpen autorun task",
         .Path = tasks,
         .Details = std::string(kAutorunDetails) +
                    "Task body references a loader/font/shell/C2 host: this is the PolinRider "
                    "stage-1 entry point.",
         .Remediation = tasks_remediation(tasks),
         .Meta = {.Quarantine = true, .Evidence = std::move(evidence)}})};
  }

  if (FindingPtr f = autorunDownload(tasks, text)) return {f};
  return {findings::Make(
      {.Severity = Severity::kHigh,
       .Category = "vscode_autorun",
       .Title = "VS Code folderOpen autorun task",
       .Path = tasks,
       .Details = std::string(kAutorunDetails) +
                  "No obvious loader in the task body, but folderOpen autorun is itself the "
                  "PolinRider signature.",
       .Remediation = tasks_remediation(tasks)})};
}

FindingPtr Repo::autorunDownload(const std::string& path, std::string_view text) {
  if (!I) return nullptr;
  const std::string match = I->FindDownloadExec(text);
  if (match.empty()) return nullptr;
  const std::string shown(base::strings::CutBytes(match, kShownDownload));
  std::vector<std::string> evidence = {std::string(kRunOnLine),
                                       "download-and-run: " + base::Quote(shown)};
  if (hides_terminal(text)) evidence.emplace_back(kHiddenTerminal);
  return findings::Make(
      {.Severity = Severity::kCritical,
       .Category = "autorun_task",
       .Title = "VS Code task downloads and runs code when the folder opens",
       .Path = path,
       .Details = "runOptions.runOn=folderOpen runs this task the moment the folder is opened, and "
                  "the task fetches code from the internet to execute it.",
       .Remediation = tasks_remediation(path),
       .Meta = {.Quarantine = true, .Evidence = std::move(evidence), .Matched = shown}});
}

Findings Repo::CheckVSCodeSettings(const std::string& root) {
  const std::string settings = base::filepath::Join({root, ".vscode", "settings.json"});
  auto named = fenceFor(root).Read(settings, kEditorCap);
  if (named.link) return {std::move(named.link)};
  const std::string text = named.text.value_or(std::string());
  if (text.empty()) return {};
  static const base::re::Regex forced =
      fixed_regex(R"("task\.allowAutomaticTasks"\s*:\s*(true|"on"))");
  if (!forced.valid() || !forced.Match(text)) return {};

  std::vector<std::string_view> present;
  for (std::string_view c : kCompanions) {
    if (contains(text, c)) present.push_back(c);
  }
  std::string details(kSettingsDetails);
  if (!present.empty()) details += "\nAlso sets: " + base::strings::Join(present, ", ");

  if (present.size() < 2) {
    return {findings::Make({.Severity = Severity::kHigh,
                            .Category = "vscode_autorun",
                            .Title = "VS Code settings force automatic tasks on",
                            .Path = settings,
                            .Details = std::move(details),
                            .Remediation = "Remove task.allowAutomaticTasks from " + settings +
                                           " unless you added it."})};
  }
  std::vector<std::string> evidence = {R"("task.allowAutomaticTasks": true)"};
  for (std::string_view c : present) {
    evidence.push_back(std::string(c) + " (hides or auto-runs the stage-1 task)");
  }
  return {findings::Make(
      {.Severity = Severity::kCritical,
       .Category = "vscode_autorun",
       .Title = "VS Code settings are the PolinRider autorun template",
       .Path = settings,
       .Details = details +
                  "\nThis combination is dropped next to the malicious tasks.json; it has no "
                  "purpose once that file is gone.",
       .Remediation =
           "Delete " + settings + " (recreate your own settings afterwards if you had any).",
       .Meta = {.Quarantine = true, .Evidence = std::move(evidence)}})};
}

}  // namespace rookhollow::scan
