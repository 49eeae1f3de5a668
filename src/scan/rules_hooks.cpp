// Code that runs by itself on a git command, on pip install or when a folder is reopened in a
// dev container: git hook scripts, setup.py, dev-container definitions, and the script file an
// npm lifecycle script starts.

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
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

using findings::FindingPtr;
using findings::Findings;
using findings::Severity;

constexpr int64_t kHookCap = kMiB;
constexpr int64_t kGitConfigCap = kMiB;
constexpr int64_t kSetupPyCap = 2 * kMiB;
constexpr int64_t kDevcontainerCap = 2 * kMiB;
// Bytes of a hook shown in the details, and of a matched command kept in the meta fields.
constexpr size_t kShownHook = 200;
constexpr size_t kShownMatch = 80;
// Evidence lines of the indicator search on a campaign hook.
constexpr int kHookEvidence = 6;

// The text of group `n` of the first match, or "".
std::string_view first_group(const base::re::Regex& re, std::string_view text, size_t n) {
  if (!re.valid()) return {};
  auto m = re.FindSubmatch(text);
  if (!m || m->size() <= n || !(*m)[n]) return {};
  const base::re::Span s = *(*m)[n];
  return text.substr(s.begin, s.size());
}

// The campaign's loader, marker, XOR key, literal signature or one of its hosts.
bool campaign_text(const iocs::IOCs& x, std::string_view text) {
  if (x.LoaderExt.valid() && x.LoaderExt.Match(text)) return true;
  if (x.HasMarker(text)) return true;
  for (const auto& host : x.MaliciousHosts) {
    if (!host.empty() && text.find(host) != std::string_view::npos) return true;
  }
  return false;
}

// What the evidence of a command match shows.
std::string shown(std::string_view match) {
  return std::string(base::strings::CutBytes(match, kShownMatch));
}

}  // namespace

FindingPtr Repo::hookFinding(const std::string& path, const std::string& label) {
  return hookFinding(path, label, fenceFor(base::filepath::Dir(path)));
}

FindingPtr Repo::hookFinding(const std::string& path, const std::string& label,
                             const helpers::Fence& fence) {
  if (!I) return nullptr;
  // Regular files inside the fence only: a hook that is a device, a FIFO or a folder reads as
  // nothing, one that links out of the fence gives its WARNING finding.
  auto named = fence.Read(path, kHookCap);
  if (named.link) return std::move(named.link);
  const auto& text = named.text;
  if (!text || text->empty()) return nullptr;

  if (campaign_text(*I, *text)) {
    return findings::Make(
        {.Severity = Severity::kCritical,
         .Category = "git_hook",
         .Title = "Malicious git hook: " + label,
         .Path = path,
         .Details = std::string(base::strings::CutBytes(*text, kShownHook)),
         .Remediation = "Delete " + path,
         .Meta = {.Quarantine = true, .Evidence = helpers::Evidence(*text, *I, kHookEvidence)}});
  }
  const std::string download = I->FindDownloadExec(*text);
  if (download.empty()) return nullptr;
  const std::string match = shown(download);
  return findings::Make(
      {.Severity = Severity::kCritical,
       .Category = "download_exec",
       .Title = "Git hook downloads and runs code: " + label,
       .Path = path,
       .Details =
           "This hook runs on git commands and fetches code from the internet to execute it.",
       .Remediation = "Delete " + path + " unless you wrote it.",
       .Meta = {.Quarantine = true,
                .Evidence = {"download-and-run: " + base::Quote(match)},
                .Matched = match}});
}

Findings Repo::hookDir(const std::string& folder, const std::string& prefix) {
  return hookDir(folder, prefix, fenceFor(folder));
}

Findings Repo::hookDir(const std::string& folder, const std::string& prefix,
                       const helpers::Fence& fence) {
  helpers::Fence::Spot dir = fence.Locate(folder);
  if (dir.link) return {std::move(dir.link)};
  if (dir.kind != helpers::Fence::Spot::Kind::kFolder) return {};
  auto entries = base::fs::ReadDir(dir.real);
  if (!entries) return {};
  Findings out;
  for (const auto& e : *entries) {
    if (e.name.ends_with(".sample") || e.kind == base::fs::Kind::kDirectory) continue;
    if (auto f = hookFinding(base::filepath::Join({folder, e.name}), prefix + e.name, fence)) {
      out.push_back(std::move(f));
    }
  }
  return out;
}

Findings Repo::CheckHusky(const std::string& root) {
  static const base::re::Regex hooks_path = fixed_regex(R"((?im)^\s*hookspath\s*=\s*(.+?)\s*$)");
  const helpers::Fence fence = fenceFor(root);
  const std::string husky = base::filepath::Join({root, ".husky"});
  Findings out = hookDir(husky, ".husky/", fence);

  auto config = fence.Read(base::filepath::Join({root, ".git", "config"}), kGitConfigCap);
  if (config.link) out.push_back(std::move(config.link));
  if (!config.text) return out;
  const std::string_view value =
      base::strings::Trim(first_group(hooks_path, *config.text, 1), "\"'");
  if (value.empty()) return out;
  const std::string dir =
      base::filepath::IsAbs(value) ? std::string(value) : base::filepath::Join({root, value});
  if (dir == husky || dir == base::filepath::Join({root, ".git", "hooks"})) return out;
  // Git runs the hooks of that folder, but a setting cannot make the scan read outside its
  // fence: a folder out of it is reported like a link that leads outside. (A folder written
  // below the root that a link leads out of is reported by hookDir, naming that link.)
  const std::string prefix = root.ends_with('/') ? root : root + "/";
  if (!dir.starts_with(prefix)) {
    helpers::Fence::Spot hooks = fence.Locate(dir);
    if (hooks.link) {
      out.push_back(helpers::OutsideLink(base::filepath::Join({root, ".git", "config"}),
                                         "core.hooksPath", hooks.link->Meta.Matched, true));
      return out;
    }
  }
  Findings more = hookDir(dir, "core.hooksPath ", fence);
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return out;
}

Findings Repo::CheckSetupPy(const std::string& root) {
  static const base::re::Regex python_exec = fixed_regex(
      R"((?i)\bexec\s*\(\s*(base64|zlib|codecs|marshal|bytes\.fromhex|__import__\s*\(\s*['"](base64|zlib|codecs|marshal))|\bexec\s*\([^\n]{0,120}\burlopen\b|\burlopen\s*\([^\n]{0,200}\)\s*\.read\(\)[^\n]{0,80}\bexec\b)");
  if (!I) return {};
  const std::string path = base::filepath::Join({root, "setup.py"});
  auto named = fenceFor(root).Read(path, kSetupPyCap);
  if (named.link) return {std::move(named.link)};
  const auto& text = named.text;
  if (!text || text->empty()) return {};
  std::string found = I->FindDownloadExec(*text);
  if (found.empty() && python_exec.valid()) {
    if (auto m = python_exec.Find(*text)) found = text->substr(m->begin, m->size());
  }
  if (found.empty()) return {};
  const std::string match = shown(found);
  return {findings::Make(
      {.Severity = Severity::kHigh,
       .Category = "install_script",
       .Title = "setup.py downloads or unpacks code and runs it",
       .Path = path,
       .Details = "setup.py runs on pip install; this one executes code it downloads or decodes.",
       .Remediation = "Do not install this package until " + path +
                      " is reviewed; pip install --no-build-isolation does not prevent it.",
       .Meta = {.Evidence = {"runs downloaded or decoded code: " + base::Quote(match)},
                .Matched = match}})};
}

namespace {

// Where the dev-container command that holds the text at `at` runs: the lifecycle key named last
// before it decides; the general sentence when none is.
std::string devcontainer_details(std::string_view text, size_t at) {
  static constexpr std::pair<std::string_view, std::string_view> kWhen[] = {
      {"initializeCommand", "runs on this computer each time the folder is opened in a container"},
      {"onCreateCommand", "runs inside the container when it is created"},
      {"updateContentCommand", "runs inside the container when it is created"},
      {"postCreateCommand", "runs inside the container when it is created"},
      {"postStartCommand", "runs inside the container each time it starts"},
      {"postAttachCommand", "runs inside the container each time the editor attaches to it"},
  };
  const std::string_view before = text.substr(0, std::min(at, text.size()));
  size_t best = std::string_view::npos;
  const std::pair<std::string_view, std::string_view>* key = nullptr;
  for (const auto& k : kWhen) {
    const size_t pos = before.rfind("\"" + std::string(k.first) + "\"");
    if (pos != std::string_view::npos && (best == std::string_view::npos || pos > best)) {
      best = pos;
      key = &k;
    }
  }
  if (key == nullptr) {
    return "Opening the folder in a dev container runs its commands (initializeCommand runs on "
           "this computer); one fetches code to execute.";
  }
  return fmt::format("The dev container's {} {}; it fetches code to execute.", key->first,
                     key->second);
}

}  // namespace

Findings Repo::CheckDevcontainer(const std::string& root) {
  if (!I) return {};
  const helpers::Fence fence = fenceFor(root);
  Findings out;
  for (const auto& path : {base::filepath::Join({root, ".devcontainer", "devcontainer.json"}),
                           base::filepath::Join({root, ".devcontainer.json"})}) {
    auto named = fence.Read(path, kDevcontainerCap);
    if (named.link) out.push_back(std::move(named.link));
    const auto& text = named.text;
    if (!text || text->empty()) continue;
    const std::string found = I->FindDownloadExec(*text);
    if (found.empty()) continue;
    const std::string match = shown(found);
    out.push_back(findings::Make(
        {.Severity = Severity::kHigh,
         .Category = "autorun_task",
         .Title = "Dev container downloads and runs code",
         .Path = path,
         .Details = devcontainer_details(*text, text->find(found)),
         .Remediation = "Review " + path + " before reopening the folder in a container.",
         .Meta = {.Evidence = {"download-and-run: " + base::Quote(match)}, .Matched = match}}));
  }
  return out;
}

std::optional<std::string> Repo::lifecycleFile(const std::string& folder, std::string_view script) {
  static const base::re::Regex node_script =
      fixed_regex(R"(\bnode\s+(?:--[a-z-]+\s+)*["']?([^\s"'&|;]+\.[cm]?js)\b)");
  // Inline code that requires a file by a relative path: require loads any file as a script.
  static const base::re::Regex node_require = fixed_regex(
      R"(\bnode\s+(?:-e|--eval)\s[^\n]*?\brequire\s*\(\s*['"](\.\.?/[^'"\s]+)['"]\s*\))");
  std::string rel(first_group(node_script, script, 1));
  if (rel.empty()) {
    rel = first_group(node_require, script, 1);
    if (rel.empty()) return std::nullopt;
    // require('./postinstall') loads postinstall.js.
    if (base::filepath::Unix().Ext(rel).empty()) rel += ".js";
  }
  const std::string dir = base::filepath::Clean(folder);
  const std::string file = base::filepath::Join({dir, base::filepath::Unix().FromSlash(rel)});
  const std::string prefix = dir.ends_with('/') ? dir : dir + "/";
  if (!file.starts_with(prefix) || file.size() == prefix.size()) return std::nullopt;
  return file;
}

}  // namespace rookhollow::scan
