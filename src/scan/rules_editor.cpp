// Editor task rules: .vscode/tasks.json tasks that run when the folder is opened, and
// .vscode/settings.json that turns automatic tasks on. Both files are judged as text, with the
// escapes of their JSON strings decoded.

#include "scan/rules_editor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/re.h"
#include "base/strings.h"
#include "helpers/helpers.h"
#include "scan/rule_text.h"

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
// A VS Code workspace file: its "tasks" run like those of .vscode/tasks.json.
constexpr std::string_view kWorkspaceExt = ".code-workspace";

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

// The editor lower-cases a task's runOn value before it compares it: "FolderOpen" and
// "folderopen" run on opening too. ASCII folding is enough, as "folderopen" holds no letter that
// another character lower-cases to.
bool mentions_folder_open(std::string_view text) {
  constexpr std::string_view kWord = "folderopen";
  if (text.size() < kWord.size()) return false;
  for (size_t i = 0; i + kWord.size() <= text.size(); ++i) {
    if ((text[i] | 0x20) != 'f') continue;
    size_t k = 1;
    while (k < kWord.size()) {
      const char c = text[i + k];
      const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
      if (lower != kWord[k]) break;
      ++k;
    }
    if (k == kWord.size()) return true;
  }
  return false;
}

// The settings companion `"runOn": "folderOpen"`, its value in any letter case.
bool sets_run_on_folder_open(std::string_view text) {
  constexpr std::string_view kKey = R"("runOn": ")";
  for (size_t at = text.find(kKey); at != std::string_view::npos; at = text.find(kKey, at + 1)) {
    const std::string_view value = text.substr(at + kKey.size());
    if (value.size() > 10 && value[10] == '"' && mentions_folder_open(value.substr(0, 10))) {
      return true;
    }
  }
  return false;
}

bool hides_terminal(std::string_view text) {
  return contains(text, R"("reveal": "never")") || contains(text, R"("echo": false)");
}

std::string tasks_remediation(const std::string& tasks) {
  return "Delete " + tasks +
         " unless you wrote it.\n  Run: rookhollow harden   (sets task.allowAutomaticTasks=off).";
}

// The text with the escapes of its JSON strings decoded as an editor reads them
// ("folder\u004Fpen" is "folderOpen"), keys and values alike; layout and comments stay, so the
// searches below read it as they read the file. An escape that would end the string, start
// another escape or break the line ("\u0022", "\\", "\n") stays as it is written.
std::string decoded_strings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (c == '/' && i + 1 < n && (text[i + 1] == '/' || text[i + 1] == '*')) {
      // A comment, copied as it is.
      const size_t end = text[i + 1] == '/' ? text.find('\n', i) : text.find("*/", i + 2);
      const size_t stop = end == std::string_view::npos ? n : end + (text[i + 1] == '/' ? 0 : 2);
      out.append(text.substr(i, stop - i));
      i = stop;
      continue;
    }
    out.push_back(c);
    ++i;
    if (c != '"') continue;
    while (i < n && text[i] != '"') {
      if (text[i] != '\\' || i + 1 >= n) {
        out.push_back(text[i++]);
        continue;
      }
      if (text[i + 1] == '/') {
        out.push_back('/');
        i += 2;
        continue;
      }
      int cp = base::json::EscapeUnit(text, i);
      size_t len = 6;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        const int lo = base::json::EscapeUnit(text, i + 6);
        cp = lo >= 0xDC00 && lo <= 0xDFFF ? 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00) : -1;
        len = 12;
      }
      if (cp < 0x20 || cp == '"' || cp == '\\' || (cp >= 0xD800 && cp <= 0xDFFF)) {
        // Kept escaped: the two bytes of a plain escape, or the \u form as written.
        out.append(text.substr(i, 2));
        i += 2;
        continue;
      }
      base::strings::AppendRune(out, static_cast<char32_t>(cp));
      i += len;
    }
    if (i < n) out.push_back(text[i++]);
  }
  return out;
}

// Task options that legitimate tasks set too ("close": true hides the terminal when the task
// ends): loader keywords only as evidence beside a real one.
bool presentation_keyword(std::string_view keyword) {
  static constexpr std::string_view kOptions[] = {"close",          "hide",  "reveal",
                                                  "revealProblems", "echo",  "focus",
                                                  "panel",          "clear", "showReuseMessage"};
  if (!keyword.starts_with('"')) return false;
  const size_t close = keyword.find('"', 1);
  if (close == std::string_view::npos) return false;
  const std::string_view name = keyword.substr(1, close - 1);
  const std::string_view rest = base::strings::TrimLeft(keyword.substr(close + 1), " \t");
  return rest.starts_with(':') &&
         std::find(std::begin(kOptions), std::end(kOptions), name) != std::end(kOptions);
}

// The text without its comments and with no comma before a closing bracket, as the editor reads
// a tasks file (JSON with comments); strings are kept as written.
std::string strict_json(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const char c = text[i];
    if (c == '"') {
      const size_t start = i++;
      while (i < n && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      i = std::min(i + 1, n);
      out.append(text.substr(start, i - start));
      continue;
    }
    if (c == '/' && i + 1 < n && (text[i + 1] == '/' || text[i + 1] == '*')) {
      const size_t end = text[i + 1] == '/' ? text.find('\n', i) : text.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + (text[i + 1] == '/' ? 0 : 2);
      out.push_back(' ');
      continue;
    }
    if (c == ']' || c == '}') {
      size_t k = out.size();
      while (k > 0 && std::isspace(static_cast<unsigned char>(out[k - 1]))) --k;
      if (k > 0 && out[k - 1] == ',') out[k - 1] = ' ';
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// Each command of the tasks with its arguments joined by blanks, one per line, as the editor
// hands them to the shell or starts them: `"command": "node", "args": ["x.woff2"]` runs
// "node x.woff2". Empty when the text does not decode.
std::string task_command_lines(std::string_view text) {
  auto doc = base::json::ParseProjectFile(strict_json(text));
  if (!doc) return {};
  constexpr int kMaxDepth = 64;
  std::string out;
  // A command or an argument: a string, a list of strings the editor joins with blanks, or
  // either as the "value" of a quoted string.
  auto arg_text = [](const base::json::Json& a) -> std::string {
    const base::json::Json* v = &a;
    if (a.is_object() && a.contains("value")) v = &a["value"];
    if (v->is_string()) return v->get<std::string>();
    std::string joined;
    if (v->is_array()) {
      for (const auto& part : *v) {
        if (!part.is_string()) continue;
        if (!joined.empty()) joined += " ";
        joined += part.get<std::string>();
      }
    }
    return joined;
  };
  auto line_of = [&](const base::json::Json* cmd, const base::json::Json* args) {
    std::string line = arg_text(*cmd);
    if (args != nullptr && args->is_array()) {
      for (const auto& a : *args) line += " " + arg_text(a);
    }
    return line;
  };
  auto member = [](const base::json::Json& j, const char* key) -> const base::json::Json* {
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  };
  auto walk = [&](auto& self, const base::json::Json& j, int depth) -> void {
    if (depth > kMaxDepth) return;
    if (j.is_object()) {
      const base::json::Json* cmd = member(j, "command");
      const base::json::Json* args = member(j, "args");
      if (cmd != nullptr) out += line_of(cmd, args) + "\n";
      // A platform's properties replace the task's own on that platform: its command with the
      // task's args, or the task's command with its args.
      for (const char* os : {"windows", "linux", "osx"}) {
        const base::json::Json* o = member(j, os);
        if (o == nullptr || !o->is_object()) continue;
        const base::json::Json* ocmd = member(*o, "command");
        const base::json::Json* oargs = member(*o, "args");
        if (ocmd == nullptr && oargs == nullptr) continue;
        out += line_of(ocmd != nullptr  ? ocmd
                       : cmd != nullptr ? cmd
                                        : o,
                       oargs != nullptr ? oargs : args) +
               "\n";
      }
      for (const auto& [key, value] : j.items()) self(self, value, depth + 1);
    } else if (j.is_array()) {
      for (const auto& v : j) self(self, v, depth + 1);
    }
  };
  walk(walk, *doc, 0);
  return out;
}

// node started on a file that is no script (an image, a style sheet, a source map, a font):
// node runs any file it does not know as CommonJS. The first such command, or nothing.
std::optional<base::re::Span> node_runs_non_script(std::string_view text) {
  static const base::re::Regex node_file = fixed_regex(
      R"re((?i)\bnode(?:\.exe)?["']?\s+(?:-[a-z-]+(?:=[^\s"']*)?\s+)*["']?[^\s"'&|;<>()]*\.([a-z0-9]{1,10})(?:["'\s&|;<>)]|$))re");
  static constexpr std::string_view kScripts[] = {"js",  "cjs", "mjs",  "ts",   "mts", "cts",
                                                  "tsx", "jsx", "json", "node", "wasm"};
  if (!node_file.valid()) return std::nullopt;
  size_t from = 0;
  for (int tries = 0; tries < 1000 && from < text.size(); ++tries) {
    auto m = node_file.FindSubmatch(text.substr(from));
    if (!m || !(*m)[0] || !(*m)[1]) return std::nullopt;
    const base::re::Span whole = *(*m)[0], ext_at = *(*m)[1];
    const std::string ext =
        base::strings::AsciiLower(text.substr(from + ext_at.begin, ext_at.size()));
    const std::string_view opts = text.substr(from + whole.begin, ext_at.begin - whole.begin);
    const bool inline_code = opts.find(" -e") != std::string_view::npos ||
                             opts.find(" -p") != std::string_view::npos ||
                             opts.find("--eval") != std::string_view::npos ||
                             opts.find("--print") != std::string_view::npos;
    if (!inline_code &&
        std::find(std::begin(kScripts), std::end(kScripts), ext) == std::end(kScripts)) {
      size_t end = ext_at.end;
      return base::re::Span{from + whole.begin, from + end};
    }
    from += std::max<size_t>(whole.end, 1);
  }
  return std::nullopt;
}

}  // namespace

Findings CheckVSCodeTasks(const RuleContext& repo, const std::string& root) {
  const helpers::Fence fence = repo.FenceFor(root);
  Findings out = CheckTasksFile(repo, base::filepath::Join({root, ".vscode", "tasks.json"}), fence);
  // A workspace file's tasks run when the workspace is opened, as the folder's do. The folder is
  // listed on the fence's handle of it: one swapped for a link out of the root is not listed.
  if (auto entries = helpers::Fence::List(fence.Locate(root))) {
    for (const auto& e : *entries) {
      if (e.kind == base::fs::Kind::kDirectory || !e.name.ends_with(kWorkspaceExt)) continue;
      Findings more = CheckTasksFile(repo, base::filepath::Join({root, e.name}), fence);
      out.insert(out.end(), more.begin(), more.end());
    }
  }
  return out;
}

Findings CheckTasksFile(const RuleContext& repo, const std::string& tasks,
                        const helpers::Fence& fence) {
  // A larger file is read in parts with its runs of blanks and line breaks cut to one (the
  // editor reads it whatever its size): judged whole when that fits the cap.
  std::string compact;
  int64_t taken = 0;  // bytes of the file compacted so far
  auto over = read_in_parts(fence, tasks, kEditorCap, [&](std::string_view part, int64_t offset) {
    for (size_t i = static_cast<size_t>(std::max<int64_t>(0, taken - offset)); i < part.size();
         ++i) {
      const char c = part[i];
      const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
      if (blank && !compact.empty()) {
        char& last = compact.back();
        if (last == '\n') continue;
        if (last == ' ' || last == '\t' || last == '\r') {
          if (c == '\n') last = '\n';
          continue;
        }
      }
      compact.push_back(c);
    }
    taken = offset + static_cast<int64_t>(part.size());
    return static_cast<int64_t>(compact.size()) <= kEditorCap;
  });
  if (over && *over) return {std::move(*over)};
  if (over && static_cast<int64_t>(compact.size()) > kEditorCap) {
    return {UnreadAutorun(tasks, kEditorCap)};
  }
  auto named = over ? helpers::Fence::Named{} : fence.Read(tasks, kEditorCap);
  if (named.link) return {std::move(named.link)};
  const std::string raw = over ? std::move(compact) : named.text.value_or(std::string());
  if (raw.empty()) return {};
  std::string text = decoded_strings(raw);
  if (const std::string commands = task_command_lines(raw); !commands.empty()) {
    text += "\n" + commands;
  }

  std::vector<std::string> hosts;
  for (const auto& host : repo.I.MaliciousHosts) {
    if (!host.empty() && contains(text, host)) hosts.push_back(host);
  }

  if (!mentions_folder_open(text)) {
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
  if (repo.I.LoaderExt.valid()) loader = repo.I.LoaderExt.Find(text);
  if (!loader) loader = node_runs_non_script(text);
  std::vector<std::string> keywords;
  bool real_keyword = false;
  for (const auto& k : repo.I.TasksJSONLoaderKeywords) {
    if (!k.empty() && contains(text, k)) {
      keywords.push_back(k);
      real_keyword = real_keyword || !presentation_keyword(k);
    }
  }

  if (loader || !hosts.empty() || real_keyword) {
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

  if (FindingPtr f = AutorunDownload(repo, tasks, text)) return {f};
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

FindingPtr AutorunDownload(const RuleContext& repo, const std::string& path,
                           std::string_view text) {
  const std::string match = repo.I.FindDownloadExec(text);
  if (match.empty()) return nullptr;
  const std::string shown(base::strings::CutBytes(match, kShownDownload));
  std::vector<std::string> evidence = {std::string(kRunOnLine),
                                       "download-and-run: " + base::Quote(shown)};
  size_t listed = 0;
  for (const auto& k : repo.I.TasksJSONLoaderKeywords) {
    if (listed < kShownKeywords && !k.empty() && contains(text, k)) {
      evidence.push_back(fmt::format("loader keyword {}", base::Quote(k)));
      ++listed;
    }
  }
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

Findings CheckVSCodeSettings(const RuleContext& repo, const std::string& root) {
  const std::string settings = base::filepath::Join({root, ".vscode", "settings.json"});
  auto named = repo.FenceFor(root).Read(settings, kEditorCap);
  if (named.link) return {std::move(named.link)};
  const std::string raw = named.text.value_or(std::string());
  if (raw.empty()) return {};
  const std::string text = decoded_strings(raw);
  static const base::re::Regex forced =
      fixed_regex(R"("task\.allowAutomaticTasks"\s*:\s*(true|"on"))");
  if (!forced.valid() || !forced.Match(text)) return {};

  std::vector<std::string_view> present;
  for (std::string_view c : kCompanions) {
    const bool run_on = c == kCompanions[1];
    if (run_on ? sets_run_on_folder_open(text) : contains(text, c)) present.push_back(c);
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
