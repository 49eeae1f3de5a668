// Framework configuration and entry-file shape rules, orchestrator scripts and .gitignore
// tampering.

#include "scan/rules_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/quote.h"
#include "base/re.h"
#include "base/strings.h"
#include "helpers/helpers.h"
#include "helpers/payload.h"
#include "scan/repo.h"
#include "scan/rule_text.h"

namespace rookhollow::scan {

namespace {

using findings::Finding;
using findings::Findings;
using findings::Severity;

// Configuration and entry files are read whole up to 20 MiB.
constexpr int64_t kConfigCap = 20 * kMiB;
// A configuration file above this size gets the size finding.
constexpr int64_t kConfigSize = 4096;
// A line above this length gets the long-line finding.
constexpr size_t kLongLine = 400;
// Bytes of the hook match quoted in the evidence.
constexpr size_t kShownHook = 50;
// Evidence lines of the indicator search added after the hook line.
constexpr int kHookEvidence = 6;
// Orchestrator scripts and .gitignore are read whole up to 1 MiB.
constexpr int64_t kPropagationCap = kMiB;

Findings size_and_lines(const std::string& path, int64_t size, std::string_view text) {
  const std::string base = base::filepath::Base(path);
  Findings out;
  if (size > kConfigSize) {
    out.push_back(findings::Make(
        {.Severity = Severity::kInfo,
         .Category = "file_anomaly",
         .Title = fmt::format("{} is large ({} bytes)", base, size),
         .Path = path,
         .Details =
             "Framework config files are normally <1 KB. PolinRider appends 5-80 KB payloads.",
         .Remediation = "Inspect " + path + "; strip anything after the real export."}));
  }

  // The first line longer than the limit; a "\r" before the "\n" stays part of the line.
  size_t start = 0;
  int64_t number = 1;
  std::string_view line;
  bool found = false;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end - start > kLongLine) {
      line = text.substr(start, end - start);
      found = true;
      break;
    }
    if (end == text.size()) break;
    start = end + 1;
    ++number;
  }
  if (!found) return out;

  static const base::re::Regex hidden = fixed_regex(R"(\s{40,}\S)");
  const bool high = hidden.valid() && hidden.Match(line);
  out.push_back(findings::Make(
      {.Severity = high ? Severity::kHigh : Severity::kInfo,
       .Category = "file_anomaly",
       .Title = fmt::format("{} line {} is {} chars{}", base, number, line.size(),
                            high ? " with hidden payload after whitespace" : ""),
       .Path = path,
       .Details = "PolinRider hides its payload after ~280 spaces on the export line.",
       .Remediation = fmt::format("Open {}, go to line {}, scroll right, delete the trailing code.",
                                  path, number)}));
  return out;
}

// The names in `list` that a whole line of `text` holds, in list order.
std::vector<std::string> hidden_names(const std::vector<std::string>& list, std::string_view text,
                                      bool slash) {
  std::vector<std::string> out;
  for (const auto& name : list) {
    if (name.empty() || text.find(name) == std::string_view::npos) continue;
    const base::re::Regex re = Repo::line_re(name, slash);
    if (re.valid() && re.Match(text)) out.push_back(name);
  }
  return out;
}

void add_unique(std::vector<std::string>& list, const std::string& name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

}  // namespace

helpers::Fence Repo::fence_for(const std::string& folder) const { return FenceFor(Root, folder); }

Findings SizeAndLines(const RuleContext&, const ScannedFile& file) {
  const std::string& path = file.Path;
  int64_t size = file.Size;
  if (!file.IsFile) return {};
  if (size < 0) {
    // Not read (unreadable, or not a regular file): the size still comes from the file system.
    auto info = base::fs::Stat(path);
    if (!info) return {};
    size = info->size;
  }
  return size_and_lines(path, size, file.Capped(kConfigCap));
}

Findings EntryHook(const RuleContext& repo, const ScannedFile& file) {
  const std::string& path = file.Path;
  const std::string_view text = file.Capped(kConfigCap);
  const std::optional<base::re::Span> m = helpers::EntryHook(text);
  // What runs the decoded text or what it downloads: eval, a Function built from it, a child
  // process, or a module compiled from it.
  static const base::re::Regex run_sink = fixed_regex(
      R"(\beval\s*\(|\bFunction\s*\(|child_process|\b(?:exec|execSync|spawn|spawnSync|execFile)\s*\(|\bvm\s*\.\s*run\w*\s*\(|\b_compile\s*\()");
  if (!m) return {};
  // eval(atob(...)) runs the decode itself.
  const bool evaluated = text.substr(m->begin).starts_with("eval");
  // A decode alone (a base64 setting read from the environment) is common in servers: the
  // hook is the decode together with something that runs code, or a published indicator.
  const bool hook =
      evaluated || (run_sink.valid() && run_sink.Match(text)) || repo.I.HasMarker(text);

  std::vector<std::string> evidence = {fmt::format(
      "stage-1 hook {} at offset {}",
      base::Quote(base::strings::CutBytes(text.substr(m->begin, m->size()), kShownHook)),
      m->begin)};
  for (auto& line : helpers::Evidence(text, repo.I, kHookEvidence)) {
    evidence.push_back(std::move(line));
  }

  if (!hook) {
    evidence.front() = fmt::format(
        "environment decode {} at offset {}",
        base::Quote(base::strings::CutBytes(text.substr(m->begin, m->size()), kShownHook)),
        m->begin);
    return {findings::Make(
        {.Severity = Severity::kWarning,
         .Category = "entry_hook",
         .Title = "Entry file decodes an environment variable: " + base::filepath::Base(path),
         .Path = path,
         .Details = "atob(process.env...) decodes a base64 value from the environment; nothing "
                    "in the file evaluates code or starts a process.",
         .Remediation =
             "Check what the variable holds and where the decoded value goes in:\n  " + path,
         .Meta = {.Evidence = std::move(evidence)}})};
  }
  return {findings::Make(
      {.Severity = Severity::kCritical,
       .Category = "entry_hook",
       .Title = "Malicious entry hook in " + base::filepath::Base(path),
       .Path = path,
       .Details = "atob(process.env...)/eval(atob...) decodes a base64 URL from env and evals the "
                  "response.",
       .Remediation = "Remove the injected async IIFE from:\n  " + path,
       .Meta = {.Cleanable = true, .Evidence = std::move(evidence)}})};
}

base::re::Regex Repo::line_re(std::string_view entry, bool slash) {
  std::string pattern = R"((?m)^\s*)";
  if (slash) pattern += "/?";
  pattern += base::re::QuoteMeta(entry);
  pattern += R"(\s*$)";
  return fixed_regex(pattern);
}

Findings Repo::CheckPropagation(const std::string& root) { return propagation(root, false); }

Findings Repo::propagation(const std::string& root, bool confirmed) {
  if (!I) return {};
  const helpers::Fence fence = fence_for(root);
  Findings scripts;
  Findings links;  // links out of the fence met on the way
  for (const auto& name : I->PropagationScripts) {
    if (name.empty()) continue;
    const std::string script = base::filepath::Join({root, name});
    if (!base::fs::Stat(script)) continue;
    // The name alone is the finding; the text only adds evidence.
    auto named = fence.Read(script, kPropagationCap);
    if (named.link) links.push_back(std::move(named.link));
    const std::string text = named.text.value_or(std::string());
    std::vector<std::string> evidence = {
        fmt::format("file name {} is the PolinRider git-rewrite orchestrator", base::Quote(name))};
    for (std::string_view s : {"--amend", "GIT_COMMITTER_DATE", "--force", "--no-verify"}) {
      if (text.find(s) != std::string::npos) {
        evidence.push_back(fmt::format("contains {}", base::Quote(s)));
      }
    }
    scripts.push_back(findings::Make(
        {.Severity = Severity::kCritical,
         .Category = "propagation_script",
         .Title = "Propagation script: " + name,
         .Path = script,
         .Details = "Rewrites git history with forged GIT_COMMITTER_DATE and force-pushes.",
         .Remediation = "Delete " + script + ". Then audit every branch this repo pushed to.",
         .Meta = {.Quarantine = true, .Evidence = std::move(evidence)}}));
  }

  const std::string ignore = base::filepath::Join({root, ".gitignore"});
  auto named = fence.Read(ignore, kPropagationCap);
  if (named.link) links.push_back(std::move(named.link));
  for (auto& f : links) scripts.push_back(std::move(f));
  const std::string text = named.text.value_or(std::string());
  if (text.empty()) return scripts;

  std::vector<std::string> critical = hidden_names(I->PropagationScripts, text, false);
  std::vector<std::string> high;
  if (base::fs::Exists(base::filepath::Join({root, ".git"}))) {
    for (auto& entry : hidden_names(I->GitignoreIOCs, text, true)) {
      if (entry == "branch_structure.json") {
        add_unique(critical, entry);
      } else {
        add_unique(high, entry);
      }
    }
  }

  // A name in .gitignore alone infects nothing: without one of the named files in the root, a
  // script found here or (through ScanRepo) another finding of the repository, the entries are
  // a warning that nothing acts on.
  for (const auto& f : scripts) confirmed = confirmed || f->Category == "propagation_script";
  for (const auto* list : {&critical, &high}) {
    for (const auto& name : *list) {
      confirmed = confirmed || base::fs::Lstat(base::filepath::Join({root, name})).has_value();
    }
  }
  // An entry without a slash hides the name at any depth: the file in a sub-folder counts too.
  if (!confirmed && (!critical.empty() || !high.empty())) {
    walk_dirs(root, [&](const WalkFolder& dir) {
      for (const auto& e : dir.Entries) {
        for (const auto* list : {&critical, &high}) {
          confirmed = confirmed || std::find(list->begin(), list->end(), e.name) != list->end();
        }
      }
      return !confirmed;
    });
  }
  Findings out = std::move(scripts);
  if (!confirmed) {
    std::vector<std::vector<std::string>> groups;
    if (!critical.empty()) {
      for (const auto& entry : high) add_unique(critical, entry);
      groups.push_back(critical);
    } else {
      for (const auto& entry : high) groups.push_back({entry});
    }
    for (const auto& names : groups) {
      const std::string list = base::strings::Join(names, ", ");
      std::vector<std::string> evidence;
      for (const auto& name : names) evidence.push_back(".gitignore entry " + name);
      out.push_back(findings::Make(
          {.Severity = Severity::kWarning,
           .Category = "gitignore_tampering",
           .Title = std::string(kUnconfirmedIgnore) + list,
           .Path = ignore,
           .Details = "PolinRider adds these names to .gitignore to hide its files, but none of "
                      "them is in the repository and nothing else of the campaign was found; a "
                      "project may list such a name for its own reasons.",
           .Remediation =
               "If you did not add these entries, remove them from " + ignore + " and scan again.",
           .Meta = {.Evidence = std::move(evidence), .Matched = list}}));
    }
    return out;
  }
  if (!critical.empty()) {
    // A name listed both as a script and as an artefact is named once.
    for (const auto& entry : high) add_unique(critical, entry);
    const std::string list = base::strings::Join(critical, ", ");
    std::vector<std::string> evidence;
    for (const auto& name : critical) evidence.push_back(".gitignore entry " + name);
    out.push_back(findings::Make(
        {.Severity = Severity::kCritical,
         .Category = "gitignore_tampering",
         .Title = ".gitignore hides PolinRider files: " + list,
         .Path = ignore,
         .Details = "PolinRider adds its orchestrator and artefacts to .gitignore so they never "
                    "show in git status.",
         .Remediation = "Remove these entries from " + ignore + ", then run: git status --ignored",
         .Meta = {.Cleanable = true,
                  .Evidence = std::move(evidence),
                  .StripLines = critical,
                  .Matched = list}}));
    return out;
  }
  for (const auto& entry : high) {
    out.push_back(findings::Make(
        {.Severity = Severity::kHigh,
         .Category = "gitignore_tampering",
         .Title = ".gitignore hides " + entry,
         .Path = ignore,
         .Details = "PolinRider ignores its own artefacts (and .gitignore itself) to hide the "
                    "tampering.",
         .Remediation =
             fmt::format("Remove '{}' from {}, then run: git status --ignored", entry, ignore)}));
  }
  return out;
}

}  // namespace rookhollow::scan
