// GitHub Actions workflows that hand the repository's secrets to an outside command, install a
// self-hosted runner, or run a pull request's own code with the secrets.

#include "scan/rules_ci.h"

#include <string>
#include <string_view>
#include <utility>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/re.h"
#include "base/strings.h"
#include "helpers/helpers.h"
#include "scan/rule_text.h"

namespace rookhollow::scan {

namespace {

using findings::Findings;
using findings::Severity;

constexpr int64_t kWorkflowCap = kMiB;
// Bytes of a match shown in the details and kept in the meta fields.
constexpr size_t kShownDetails = 140;
constexpr size_t kShownMatch = 80;

bool is_yaml_ext(std::string_view name) {
  const std::string ext = base::strings::AsciiLower(base::filepath::Ext(name));
  return ext == ".yml" || ext == ".yaml";
}

// Every run of white space (line breaks included) as one blank.
std::string collapse_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (!in_space) out.push_back(' ');
      in_space = true;
    } else {
      out.push_back(c);
      in_space = false;
    }
  }
  return out;
}

}  // namespace

bool IsWorkflow(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  return p.find("/.github/workflows/") != std::string::npos && is_yaml_ext(base::filepath::Base(p));
}

Findings CheckWorkflows(const RuleContext& repo, const std::string& root) {
  const std::string dir = base::filepath::Join({root, ".github", "workflows"});
  const helpers::Fence fence = repo.FenceFor(root);
  helpers::Fence::Spot folder = fence.Locate(dir);
  if (folder.link) return {std::move(folder.link)};
  if (folder.kind != helpers::Fence::Spot::Kind::kFolder) return {};
  auto entries = helpers::Fence::List(folder);
  if (!entries) return {};
  Findings out;
  for (const auto& e : *entries) {
    if (e.kind == base::fs::Kind::kDirectory || !is_yaml_ext(e.name)) continue;
    // An entry the listing could not tell is judged by the fence's read: a folder reads as
    // nothing.
    const std::string path = base::filepath::Join({dir, e.name});
    Findings more = CheckWorkflow(path, fence);
    out.insert(out.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
  }
  return out;
}

Findings CheckWorkflow(const RuleContext& repo, const std::string& path) {
  return CheckWorkflow(path, repo.FenceFor(base::filepath::Dir(path)));
}

Findings CheckWorkflow(const std::string& path, const helpers::Fence& fence) {
  static const base::re::Regex secrets = fixed_regex(
      R"((?i)\b(curl|wget|nc|ncat|invoke-webrequest|iwr)\b[^\n]{0,200}toJSON\(\s*secrets\s*\)|toJSON\(\s*secrets\s*\)[^\n]{0,200}\b(curl|wget|nc|ncat|base64)\b|(?:^|[\s;&|(`"'])(printenv|env)(?:[ \t][^\n]{0,39})?\|\s*(curl|wget|nc|base64)\b)");
  static const base::re::Regex runner = fixed_regex(
      R"((?i)\bconfig\.(sh|cmd)\b[^\n]{0,120}--(url|token)\b|actions-runner-(linux|osx|win)-[a-z0-9]+-[0-9.]+\.(tar\.gz|zip))");
  static const base::re::Regex pr_head =
      fixed_regex(R"(github\.event\.pull_request\.head\.(sha|ref)|github\.head_ref)");
  // The trigger as a word, not part of a longer name.
  static const base::re::Regex pr_target = fixed_regex(R"(\bpull_request_target\b)");

  auto named = fence.Read(path, kWorkflowCap);
  if (named.link) return {std::move(named.link)};
  const auto& content = named.text;
  if (!content || content->empty()) return {};
  const std::string_view text = *content;
  const std::string base = base::filepath::Base(path);
  Findings out;

  if (auto m = secrets.valid() ? secrets.Find(text) : std::nullopt) {
    // The env branch takes the character before the command with it.
    const std::string_view match =
        base::strings::TrimLeft(text.substr(m->begin, m->size()), " \t\r\n;&|(`\"'");
    const std::string raw = cut(match, kShownMatch);
    out.push_back(findings::Make(
        {.Severity = Severity::kHigh,
         .Category = "ci_workflow",
         .Title = base + " sends secrets to an outside command",
         .Path = path,
         .Details = cut(collapse_space(match), kShownDetails),
         .Remediation = "If you did not write this step, delete it, then rotate every secret this "
                        "repository can use.",
         .Meta = {.Evidence = {"secrets passed to a network command: " + raw}, .Matched = raw}}));
  }
  if (auto m = runner.valid() ? runner.Find(text) : std::nullopt) {
    const std::string_view match = text.substr(m->begin, m->size());
    out.push_back(findings::Make(
        {.Severity = Severity::kHigh,
         .Category = "ci_workflow",
         .Title = base + " installs a self-hosted runner",
         .Path = path,
         .Details = cut(match, kShownDetails),
         .Remediation = "A runner that someone else registered can run their commands on your "
                        "machine. Remove it in the repository's Actions settings and delete this "
                        "step.",
         .Meta = {.Matched = cut(match, kShownMatch)}}));
  }
  if (pr_target.valid() && pr_target.Match(text) && pr_head.valid() && pr_head.Match(text)) {
    out.push_back(findings::Make(
        {.Severity = Severity::kWarning,
         .Category = "ci_workflow",
         .Title = base + " runs a pull request's own code with your secrets",
         .Path = path,
         .Details = "pull_request_target gives the job secrets, and it checks out the code from "
                    "the pull request. A stranger's pull request can then run commands with "
                    "those secrets.",
         .Remediation =
             "Check out the base branch instead, or move the untrusted steps to a pull_request "
             "trigger.",
         .Meta = {.Matched = "pull_request_target"}}));
  }
  return out;
}

}  // namespace rookhollow::scan
