// Shapes that three npm-borne malware families leave in a project: the Shai-Hulud worm's file
// names (lying in the project or launched from an install-time script), install scripts that
// start an AI coding assistant with its safety checks off, and the dependency sets of fake
// job-interview projects.

#include "scan/rules_npm.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/strings.h"
#include "scan/rule_text.h"

namespace rookhollow::scan {

namespace {

using findings::Findings;
using findings::Severity;

// The lifecycle scripts examined, in the order they are visited.
constexpr std::string_view kLifecycleNames[] = {"preinstall", "install",    "postinstall",
                                                "prepare",    "prepublish", "prepublishOnly",
                                                "prepack",    "postpack"};
// Bytes of a script shown in the details, and of an expression match kept in the meta fields.
constexpr size_t kShownScript = 120;
constexpr size_t kShownMatch = 80;
// What separates the words of a script (line breaks do not).
constexpr std::string_view kWordSeparators = " \t\"';&|";

// The CRITICAL finding of the lifecycle script `name` (whose text is `script`) when `text` (the
// script itself, or the file it runs, at `path`) starts an AI coding tool with its safety checks
// off; null otherwise.
findings::FindingPtr ai_cli_finding(const RuleContext& repo, const std::string& name,
                                    std::string_view script, const std::string& path,
                                    std::string_view text) {
  const std::string found = repo.I.FindAICLIAbuse(text);
  if (found.empty()) return nullptr;
  const std::string match = cut(found, kShownMatch);
  return findings::Make(
      {.Severity = Severity::kCritical,
       .Category = "ai_cli_abuse",
       .Title = name + " script runs an AI coding tool with its safety checks off",
       .Path = path,
       .Details = name + ": " + cut(script, kShownScript),
       .Remediation = "Do not run npm install here. An install script should never start an AI "
                      "assistant; the s1ngularity attack used the developer's own tools to find "
                      "secrets.",
       .Meta = {.Evidence = {"AI tool started with: " + match}, .Matched = match}});
}

}  // namespace

ScriptTable ScriptsOf(const base::json::Json& scripts) {
  ScriptTable out;
  if (!scripts.is_object()) return out;
  for (const std::string_view name : kLifecycleNames) {
    // Script names are matched exactly; the last of duplicate keys was kept by the parser.
    auto it = scripts.find(std::string(name));
    if (it == scripts.end() || !it->is_string()) continue;
    const std::string_view text = base::strings::TrimSpace(it->get_ref<const std::string&>());
    if (text.empty()) continue;
    out.emplace_back(std::string(name), std::string(text));
  }
  return out;
}

std::pair<std::string, std::string> WormScriptHit(const RuleContext& repo,
                                                  const ScriptTable& scripts) {
  for (const auto& [name, text] : scripts) {
    const std::string_view s = text;
    size_t pos = 0;
    while (pos < s.size()) {
      const size_t begin = s.find_first_not_of(kWordSeparators, pos);
      if (begin == std::string_view::npos) break;
      size_t end = s.find_first_of(kWordSeparators, begin);
      if (end == std::string_view::npos) end = s.size();
      const std::string element = base::filepath::Base(s.substr(begin, end - begin));
      if (repo.I.IsWormFile(element)) return {name, element};
      pos = end;
    }
  }
  return {};
}

Findings FamilyScriptFindings(const RuleContext& repo, const std::string& path,
                              const ScriptTable& table) {
  Findings out;
  const auto [worm_script, file] = WormScriptHit(repo, table);
  if (!worm_script.empty()) {
    std::string_view text;
    for (const auto& [name, t] : table) {
      if (name == worm_script) {
        text = t;
        break;
      }
    }
    out.push_back(findings::Make(
        {.Severity = Severity::kCritical,
         .Category = "shai_hulud",
         .Title = worm_script + " script runs " + file + ", a file the Shai-Hulud npm worm uses",
         .Path = path,
         .Details = worm_script + ": " + cut(text, kShownScript),
         .Remediation = "Do not run npm install here. Delete " + file + ", remove scripts." +
                        worm_script + ", and rotate your npm, GitHub and cloud tokens.",
         .Meta = {.Evidence = {"scripts." + worm_script + " launches " + file}, .Matched = file}}));
  }

  for (const auto& [name, text] : table) {
    if (auto f = ai_cli_finding(repo, name, text, path, text)) out.push_back(std::move(f));
  }
  return out;
}

findings::FindingPtr ScriptFileAICLIAbuse(const RuleContext& repo, const std::string& name,
                                          const std::string& script, const std::string& file,
                                          std::string_view text) {
  findings::FindingPtr f = ai_cli_finding(repo, name, script, file, text);
  if (f) f->Meta.Evidence.push_back("scripts." + name + " runs " + base::filepath::Base(file));
  return f;
}

Findings CheckFamilyScripts(const RuleContext& repo, const std::string& path, const DepTable& deps,
                            const base::json::Json& scripts) {
  Findings out = FamilyScriptFindings(repo, path, ScriptsOf(scripts));

  for (const auto& set : repo.I.SuspiciousDepSet) {
    if (set.size() < 2) continue;
    bool all = true;
    for (const auto& dep : set) {
      if (!deps.contains(dep)) {
        all = false;
        break;
      }
    }
    if (!all) continue;
    out.push_back(findings::Make(
        {.Severity = Severity::kHigh,
         .Category = "interview_dropper",
         .Title = "Dependencies used together by fake job-interview malware: " +
                  base::strings::Join(set, " + "),
         .Path = path,
         .Details = "A keylogger and a screen grabber in one project is how the Contagious "
                    "Interview campaign spies on developers who run its test project.",
         .Remediation = "Do not run this project. If you already did, treat the machine as "
                        "compromised and rotate passwords and keys.",
         .Meta = {.Evidence = {"depends on " + base::strings::Join(set, " and ")},
                  .Matched = base::strings::Join(set, ",")}}));
  }
  return out;
}

Findings CheckWormFiles(const RuleContext& repo, const std::string& folder) {
  Findings out;
  const helpers::Fence fence = repo.FenceFor(folder);
  for (const std::string& dir : {folder, base::filepath::Join({folder, ".github", "workflows"})}) {
    // Listed on the fence's handle of the folder: one that leads out of the root is not listed.
    auto entries = helpers::Fence::List(fence.Locate(dir));
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (!repo.I.IsWormFile(e.name)) continue;
      const std::string path = base::filepath::Join({dir, e.name});
      if (e.kind == base::fs::Kind::kDirectory) continue;
      out.push_back(findings::Make(
          {.Severity = Severity::kHigh,
           .Category = "shai_hulud",
           .Title = "File used by the Shai-Hulud npm worm: " + e.name,
           .Path = path,
           .Details = "This file name belongs to the worm that steals tokens from developer "
                      "machines and republishes npm packages.",
           .Remediation = "Open " + path +
                          "; if you did not create it, delete it, rotate your npm, GitHub and "
                          "cloud tokens, and check your GitHub account for new repositories and "
                          "workflows.",
           .Meta = {.Matched = e.name}}));
    }
  }
  return out;
}

}  // namespace rookhollow::scan
