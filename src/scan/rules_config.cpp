// Framework configuration and entry-file shape rules.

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

  // White space, or the Unicode blanks an editor draws as space.
  static const base::re::Regex hidden =
      fixed_regex("[\\s" + std::string(iocs::kPadBlankClass.substr(1)) + "{40,}\\S");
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

}  // namespace

Findings SizeAndLines(const RuleContext& repo, const ScannedFile& file) {
  const std::string& path = file.Path;
  int64_t size = file.Size;
  if (!file.IsFile) return {};
  if (size < 0) {
    // Not read (unreadable, or not a regular file): the size still comes from the file system,
    // as the fence finds it.
    const helpers::Fence::Spot spot = repo.FenceFor(base::filepath::Dir(path)).Locate(path);
    using Kind = helpers::Fence::Spot::Kind;
    if (spot.kind != Kind::kFile && spot.kind != Kind::kSpecial) return {};
    size = spot.info.size;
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

}  // namespace rookhollow::scan
