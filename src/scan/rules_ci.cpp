// GitHub Actions workflows that hand the repository's secrets to an outside command, install a
// self-hosted runner, or run a pull request's own code with the secrets.

#include "scan/rules_ci.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// A secret sent by curl or wget to a host: in a body (-d, --data…, --json, -F, --form,
// --post-data, --body-data), in a header (-H, --header) or in the query of the URL. A secret that
// is the URL itself (a webhook) is not sent to anyone else.
const base::re::Regex& secret_sent() {
  static constexpr std::string_view kSecret =
      R"(\$\{\{\s*secrets(?:\.[A-Za-z_][A-Za-z0-9_-]*|\[[^\]\n]{1,80}\])\s*\}\})";
  static const base::re::Regex re = fixed_regex(
      std::string(
          R"(\b(?i:curl|wget)\b[^\n]{0,300}?(?:\s(?:-d|--data(?:-raw|-binary|-urlencode|-ascii)?|--json|-F|--form(?:-string)?|--post-data|--body-data|-H|--header)(?:\s+|=)?(?:"[^"\n]{0,300}?|'[^'\n]{0,300}?|[^\s"']*))") +
      std::string(kSecret) + R"(|https?://[^\s"'?]*\?[^\s"']{0,300}?)" + std::string(kSecret) +
      ")");
  return re;
}

// The first secret sent out, passing over one in an Authorization header: that is how a step
// presents a token to the service it was issued for (GitHub's API, a deploy host). Such a secret's
// "${{" is spoilt in a copy of the same length, so the offsets hold for the text.
std::optional<base::re::Span> secret_sent_out(std::string_view text) {
  static const base::re::Regex authorization =
      fixed_regex(R"((?i)\s(?:-H|--header)(?:\s+|=)?["']?authorization:[^"'\n]{0,300}?\$\{\{)");
  if (!secret_sent().valid()) return std::nullopt;
  const auto presented =
      authorization.valid() ? authorization.FindAll(text) : std::vector<base::re::Span>{};
  if (presented.empty()) return secret_sent().Find(text);
  std::string spoilt(text);
  for (const auto& m : presented) spoilt[m.end - 1] = '_';
  return secret_sent().Find(spoilt);
}

// One line of a workflow as YAML lays it out: the column of its key (after a "- " that opens a
// list item) and the key, empty for a line that holds no "key:".
struct YamlLine {
  size_t begin = 0, end = 0;
  size_t col = 0;
  std::string_view key;
  size_t value = 0;  // offset of the text after the key's colon
};

YamlLine yaml_line(std::string_view text, size_t begin) {
  YamlLine l;
  l.begin = begin;
  l.end = std::min(text.find('\n', begin), text.size());
  std::string_view line = text.substr(begin, l.end - begin);
  if (line.ends_with('\r')) line.remove_suffix(1);
  size_t i = line.find_first_not_of(' ');
  if (i == std::string_view::npos) i = line.size();
  while (i + 1 < line.size() && line[i] == '-' && line[i + 1] == ' ') {
    i = line.find_first_not_of(' ', i + 1);
    if (i == std::string_view::npos) i = line.size();
  }
  l.col = i;
  size_t k = i;
  while (k < line.size() && (std::isalnum(static_cast<unsigned char>(line[k])) || line[k] == '_' ||
                             line[k] == '-' || line[k] == '.')) {
    ++k;
  }
  if (k > i && k < line.size() && line[k] == ':' && (k + 1 == line.size() || line[k + 1] == ' ')) {
    l.key = line.substr(i, k - i);
    l.value = begin + k + 1;
  }
  return l;
}

// The line of a toJSON(secrets) that a job writes into the environment (the value of a member of
// an env mapping) or into a run script (which may save it to a file or an artifact); none for
// one handed to an action as an input, or in a comment.
std::optional<base::re::Span> secrets_dumped(std::string_view text) {
  static const base::re::Regex all = fixed_regex(R"((?i)tojson\(\s*secrets\s*\))");
  if (!all.valid()) return std::nullopt;
  for (const auto& m : all.FindAll(text, 20)) {
    const size_t nl = m.begin == 0 ? std::string_view::npos : text.rfind('\n', m.begin - 1);
    const YamlLine at = yaml_line(text, nl == std::string_view::npos ? 0 : nl + 1);
    if (at.begin + at.col < at.end && text[at.begin + at.col] == '#') continue;
    // The nearest line above the line at `line_begin` whose key stands left of `col`.
    auto owner_of = [&](size_t line_begin, size_t col) -> std::optional<YamlLine> {
      size_t next = line_begin;
      while (next > 0) {
        const size_t before = next >= 2 ? text.rfind('\n', next - 2) : std::string_view::npos;
        const size_t start = before == std::string_view::npos ? 0 : before + 1;
        const YamlLine l = yaml_line(text, start);
        if (!l.key.empty() && l.col < col) return l;
        next = start;
      }
      return std::nullopt;
    };
    std::optional<YamlLine> owner;
    if (!at.key.empty() && m.begin >= at.value) {
      owner = at;
    } else {
      owner = owner_of(at.begin, at.col);
    }
    if (!owner) continue;
    bool dumped = owner->key == "run" || owner->key == "env";
    if (!dumped) {
      const auto parent = owner_of(owner->begin, owner->col);
      dumped = parent && parent->key == "env";
    }
    if (dumped) return base::re::Span{at.begin, at.end};
  }
  return std::nullopt;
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

  std::optional<base::re::Span> m = secrets.valid() ? secrets.Find(text) : std::nullopt;
  if (!m) m = secret_sent_out(text);
  if (!m) m = secrets_dumped(text);
  if (m) {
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
