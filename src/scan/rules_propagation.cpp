// The propagation rules: orchestrator scripts and .gitignore tampering.

#include "scan/rules_propagation.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/quote.h"
#include "base/strings.h"
#include "helpers/helpers.h"
#include "scan/repo.h"
#include "scan/rule_text.h"

namespace rookhollow::scan {

namespace {

using findings::Findings;
using findings::Severity;

// Orchestrator scripts and .gitignore are read whole up to 1 MiB.
constexpr int64_t kPropagationCap = kMiB;

// The names in `list` that a whole line of `text` holds, in list order.
std::vector<std::string> hidden_names(const std::vector<std::string>& list, std::string_view text,
                                      bool slash) {
  std::vector<std::string> out;
  for (const auto& name : list) {
    // The plain substring test spares building a regex for names that appear nowhere in the text.
    // An empty name must be skipped, since its pattern would match any blank line.
    if (name.empty() || text.find(name) == std::string_view::npos) continue;
    const base::re::Regex re = IgnoreLineRegex(name, slash);
    if (re.valid() && re.Match(text)) out.push_back(name);
  }
  return out;
}

void add_unique(std::vector<std::string>& list, const std::string& name) {
  // The first position of a name is kept, so titles, evidence and strip lines built from the list
  // have a stable order.
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

}  // namespace

base::re::Regex IgnoreLineRegex(std::string_view entry, bool slash) {
  std::string pattern = R"((?m)^\s*)";
  if (slash) pattern += "/?";
  pattern += base::re::QuoteMeta(entry);
  pattern += R"(\s*$)";
  return fixed_regex(pattern);
}

Findings CheckPropagation(const RuleContext& repo, const std::string& root,
                          const FolderWalk& walk) {
  return Propagation(repo, root, false, walk);
}

// Works in three stages: collect script and link findings, read the .gitignore entries into a
// `critical` and a `high` list, then settle `confirmed` from the cheapest proof to the dearest.
// The lists decide which findings are made; `confirmed` decides whether they are warnings or carry
// full severity.
Findings Propagation(const RuleContext& repo, const std::string& root, bool confirmed,
                     const FolderWalk& walk) {
  const iocs::IOCs& x = repo.I;
  const helpers::Fence fence = repo.FenceFor(root);
  Findings scripts;
  Findings links;  // links out of the fence met on the way
  for (const auto& name : x.PropagationScripts) {
    if (name.empty()) continue;
    const std::string script = base::filepath::Join({root, name});
    // Anything but a missing spot counts, so a script that cannot be read or that is a link is
    // still reported.
    if (fence.Locate(script).kind == helpers::Fence::Spot::Kind::kMissing) continue;
    // The name alone is the finding; the text only adds evidence.
    auto named = fence.Read(script, kPropagationCap);
    if (named.link) links.push_back(std::move(named.link));
    // With no text (unreadable, over the cap) the finding stands on its file name alone, with one
    // evidence line.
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
  // Link findings go after the script findings in the same list, which is why the later test for a
  // found script has to look at the category and not just at whether the list is empty.
  for (auto& f : links) scripts.push_back(std::move(f));
  const std::string text = named.text.value_or(std::string());
  if (text.empty()) return scripts;

  // Script names count in any root folder, whether or not it is a git repository, and only when
  // written without a leading slash.
  std::vector<std::string> critical = hidden_names(x.PropagationScripts, text, false);
  std::vector<std::string> high;
  // The artefact names are looked for only where the root has a .git entry; elsewhere `high` stays
  // empty.
  if (fence.Has(base::filepath::Join({root, ".git"}))) {
    for (auto& entry : hidden_names(x.GitignoreIOCs, text, true)) {
      // This one artefact ranks with the scripts. It may already be in `critical` from the script
      // list, hence the unique add.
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
      confirmed = confirmed || fence.Has(base::filepath::Join({root, name}));
    }
  }
  // An entry without a slash hides the name at any depth: the file in a sub-folder counts too.
  if (!confirmed && (!critical.empty() || !high.empty())) {
    // The tree is searched last because it costs the most, and only when there are entries left to
    // confirm. The callback returns false once a name is found, as one hit settles the question
    // for all entries.
    walk(root, [&](const WalkFolder& dir) {
      for (const auto& e : dir.Entries) {
        for (const auto* list : {&critical, &high}) {
          confirmed = confirmed || std::find(list->begin(), list->end(), e.name) != list->end();
        }
      }
      return !confirmed;
    });
  }
  // `scripts` is moved from here and must not be read below; from now on findings go to `out`.
  Findings out = std::move(scripts);
  if (!confirmed) {
    // Grouped as in the confirmed case: critical {a} with high {b, c} gives one warning on "a, b,
    // c", while high {b, c} alone gives two warnings.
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
      // Neither Cleanable nor StripLines is set: an unconfirmed entry may be the project's own, so
      // it is not offered for removal.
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
    // StripLines holds the bare names, one per element, while Matched holds the same names joined
    // as shown in the title.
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
  // Reached only when the entries are confirmed and none is critical; otherwise the high names
  // were already folded into the single finding above and would be reported twice.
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
