#include "harden/harden.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/re.h"
#include "base/strings.h"
#include "harden/jsonc.h"
#include "helpers/folder.h"
#include "helpers/githooks.h"
#include "helpers/helpers.h"

namespace rookhollow::harden {

namespace {

namespace fs = base::fs;
using base::json::Json;

constexpr int64_t kReadCap = 16ll << 20;

constexpr std::string_view kAllowTasks = "task.allowAutomaticTasks";

constexpr std::string_view kOutsideHome = "leads outside the home folder";
constexpr std::string_view kOutsideRepo = "leads outside the repository and the home folder";

// The folders a write may land in: the home folder, when known.
std::vector<std::string> home_roots(const std::string& home) {
  if (home.empty()) return {};
  return {home};
}

struct Setting {
  std::string_view key;
  Json value;
};

const std::vector<Setting>& hardening_table() {
  static const std::vector<Setting> table = {
      {kAllowTasks, "off"},
      {"security.workspace.trust.enabled", true},
      {"security.workspace.trust.startupPrompt", "always"},
      {"security.workspace.trust.untrustedFiles", "prompt"},
      {"security.workspace.trust.emptyWindow", false},
      {"git.openRepositoryInParentFolders", "prompt"},
  };
  return table;
}

// The hook's first lines, by which a hook of ours is known.
constexpr std::string_view kHookMark =
    "#!/bin/sh\n"
    "# Rookhollow pre-commit hook: refuse to commit files with PolinRider indicators.\n";

// The check, by the program's absolute path: a program that is not there blocks the commit
// (fails closed) and says so, unless the user asks to skip the check.
std::string hook_head(const std::string& program) {
  return std::string(kHookMark) +
         "# Commit without the check: ROOKHOLLOW_SKIP_PRECOMMIT=1 git commit ...\n"
         "rookhollow=" +
         base::ShellQuote(program, {.bare = base::ShellBare::kNever}) +
         "\n"
         "if [ \"${ROOKHOLLOW_SKIP_PRECOMMIT:-}\" = 1 ]; then\n"
         "  echo \"rookhollow: pre-commit check skipped (ROOKHOLLOW_SKIP_PRECOMMIT=1)\" >&2\n"
         "elif [ -x \"$rookhollow\" ]; then\n"
         "  \"$rookhollow\" check-staged || exit 1\n"
         "else\n"
         "  echo \"rookhollow: commit blocked: the pre-commit check cannot run because $rookhollow "
         "is missing or not executable.\" >&2\n"
         "  echo \"rookhollow: install it again and run: rookhollow harden --pre-commit . ; or "
         "commit without the check: ROOKHOLLOW_SKIP_PRECOMMIT=1 git commit ...\" >&2\n"
         "  exit 1\n"
         "fi\n";
}
constexpr std::string_view kHookFreshEnd = "exit 0\n";

// What an interrupted write of our hook leaves: a start of it.
bool our_hook_part(std::string_view text) {
  return text.starts_with(kHookMark) || kHookMark.starts_with(text);
}

// A hook of the user's that runs the check itself (a line added by hand, as husky users do): a
// command line, not a comment, that calls this program's check-staged.
bool runs_check(std::string_view text) {
  for (std::string_view line : base::strings::Split(text, "\n")) {
    line = base::strings::TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    const size_t program = line.find("rookhollow");
    if (program != std::string_view::npos &&
        line.find("check-staged", program) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}
constexpr std::string_view kHookChainEnd =
    "exec \"$(dirname \"$0\")/pre-commit.pre-rookhollow\" \"$@\"\n";

// The plain form of a double: shortest digits, exponent form below 1e-4 and from 1e+06 on.
std::string go_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  std::string e;
  for (int p = 0; p <= 17; p++) {
    e = fmt::format("{:.{}e}", d, p);
    if (std::strtod(e.c_str(), nullptr) == d) break;
  }
  std::string sign;
  if (e[0] == '-') {
    sign = "-";
    e.erase(0, 1);
  }
  size_t epos = e.find('e');
  int exp = std::atoi(e.c_str() + epos + 1);
  std::string digits;
  for (char c : std::string_view(e).substr(0, epos)) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int nd = static_cast<int>(digits.size());
  if (exp < -4 || exp >= 6) {
    std::string out = sign + digits[0];
    if (nd > 1) out += "." + digits.substr(1);
    int a = std::abs(exp);
    return out + fmt::format("e{}{}{}", exp < 0 ? '-' : '+', a < 10 ? "0" : "", a);
  }
  const int dp = exp + 1;
  if (dp <= 0) return sign + "0." + std::string(static_cast<size_t>(-dp), '0') + digits;
  if (dp >= nd) return sign + digits + std::string(static_cast<size_t>(dp - nd), '0');
  return sign + digits.substr(0, static_cast<size_t>(dp)) + "." +
         digits.substr(static_cast<size_t>(dp));
}

// A decoded JSON value in plain form: a string without quotes, true or false, a number,
// "<nil>", "[a b]", "map[k:v]" (keys sorted).
std::string plain(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return go_float(v.get<double>());
    case Json::value_t::array: {
      std::vector<std::string> parts;
      for (const Json& e : v) parts.push_back(plain(e));
      return "[" + base::strings::Join(parts, " ") + "]";
    }
    case Json::value_t::object: {
      std::vector<std::pair<std::string, std::string>> items;
      for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(it.key(), plain(*it));
      std::sort(items.begin(), items.end());
      std::vector<std::string> parts;
      for (auto& [k, s] : items) parts.push_back(k + ":" + s);
      return "map[" + base::strings::Join(parts, " ") + "]";
    }
    default:
      return "<nil>";
  }
}

// A file's content, or nullopt when it does not exist; any other failure is an error.
base::Result<std::optional<std::string>> read_optional(const std::string& path) {
  auto data = fs::ReadFile(path, kReadCap);
  if (data) return std::optional<std::string>(std::move(*data));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::string>();
  return std::unexpected(data.error());
}

// The file a path names once symbolic links are followed (the target need not exist).
base::Result<std::string> resolve_links(std::string path) {
  for (int hops = 0; hops < 40; hops++) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    auto target = fs::ReadLink(path);
    if (!target) return std::unexpected(target.error());
    path = base::filepath::IsAbs(*target)
               ? *target
               : base::filepath::Join({base::filepath::Dir(path), *target});
  }
  return base::Fail("resolve " + path + ": too many levels of symbolic links");
}

// The target of `path` once links are followed, which must lie below the roots (when any).
base::Result<std::string> target_below(const std::string& path,
                                       const std::vector<std::string>& roots,
                                       std::string_view outside) {
  auto target = resolve_links(path);
  if (!target) return std::unexpected(target.error());
  if (!roots.empty() && !helpers::IsUnder(*target, roots)) {
    return base::Fail(path + " " + std::string(outside));
  }
  return target;
}

// Replaces a file through "<file>.tmp" and a rename, at the target of a symbolic link, through
// a handle on its folder opened below the roots; an existing file keeps its mode, a new one
// gets new_mode.
base::Status replace_file(const std::string& path, std::string_view data, mode_t new_mode,
                          const std::vector<std::string>& roots, std::string_view outside) {
  auto target = target_below(path, roots, outside);
  if (!target) return std::unexpected(target.error());
  std::string name;
  auto dir = helpers::OpenParent(*target, roots, name, {.outside = outside});
  if (!dir) return std::unexpected(dir.error());
  mode_t mode = new_mode;
  struct stat st {};
  if (::fstatat(dir->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
  }
  return fs::WriteAtomicAt(dir->fd(), name, data, mode, *target);
}

// The patterns are fixed and known to compile.
base::re::Regex compile(const char* pattern) {
  auto re = base::re::Regex::Compile(pattern);
  return re ? std::move(*re) : base::re::Regex();
}

const base::re::Regex& npm_set_re() {
  static const base::re::Regex re = compile(R"((?m)^\s*ignore-scripts\s*=\s*true\s*$)");
  return re;
}
const base::re::Regex& npm_any_re() {
  static const base::re::Regex re = compile(R"((?m)^\s*ignore-scripts\s*=.*\n?)");
  return re;
}
const base::re::Regex& npm_undo_re() {
  static const base::re::Regex re = compile(R"((?m)^\s*ignore-scripts\s*=\s*true\s*\n?)");
  return re;
}

// Keeps the newest two backups of the settings file `name` in an open folder; failures are
// ignored.
void prune_backups(const helpers::Folder& dir, const std::string& name) {
  const std::string prefix = name + ".rookhollow-";
  auto entries = fs::ReadDirAt(dir.fd(), dir.path());
  if (!entries) return;
  std::vector<std::string> backups;
  for (const fs::DirEntry& e : *entries) {
    if (e.kind != fs::Kind::kRegular) continue;
    if (e.name.size() >= prefix.size() + 4 && e.name.starts_with(prefix) &&
        e.name.ends_with(".bak")) {
      backups.push_back(e.name);
    }
  }
  if (backups.size() <= 2) return;
  std::stable_sort(backups.begin(), backups.end(), [](const std::string& a, const std::string& b) {
    return bak_time(a) < bak_time(b);
  });
  for (size_t i = 0; i + 2 < backups.size(); i++) {
    (void)::unlinkat(dir.fd(), backups[i].c_str(), 0);
  }
}

bool exists_at(const helpers::Folder& dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Moves a file of an open folder to a name that must not exist yet; never replaces what is
// there.
base::Status move_no_replace(const helpers::Folder& dir, const std::string& from,
                             const std::string& to) {
  if (fs::RenameNoReplaceAt(dir.fd(), from, dir.fd(), to) == 0) return {};
  return base::Fail("rename " + dir.Join(from) + " " + dir.Join(to) + ": " + std::strerror(errno));
}

}  // namespace

std::string json_pointer(std::string_view key) {
  std::string out = "/";
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

int64_t bak_time(std::string_view name) {
  name = base::strings::TrimSuffix(name, ".bak");
  size_t dash = name.rfind('-');
  std::string_view digits = dash == std::string_view::npos ? name : name.substr(dash + 1);
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return 0;
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    if (v > (INT64_MAX - (c - '0')) / 10) return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

base::Result<EditorChange> Editor(const std::string& path, bool dry_run, const Clock& clock,
                                  const std::string& home) {
  const auto roots = home_roots(home);
  if (auto target = target_below(path, roots, kOutsideHome); !target) {
    return std::unexpected(target.error());
  }
  auto read = read_optional(path);
  if (!read) return std::unexpected(read.error());
  const std::string content = read->value_or("");
  const bool blank = base::strings::TrimSpace(content).empty();

  auto doc = jsonc::Parse(blank ? std::string_view("{}") : std::string_view(content));
  if (!doc) {
    return base::Failf("could not parse {} ({}); set task.allowAutomaticTasks=off by hand", path,
                       doc.error().message);
  }
  auto current = base::json::Parse(doc->Standard());
  if (!current || !current->is_object()) return base::Failf("{} is not a JSON object", path);

  EditorChange change;
  std::vector<std::string> ops;
  std::set<std::string> added;
  for (const Setting& s : hardening_table()) {
    const std::string key(s.key);
    auto it = current->find(key);
    const bool present = it != current->end();
    const std::string want = plain(s.value);
    if (present && plain(*it) == want) continue;
    ops.push_back(fmt::format(R"({{"op":{},"path":{},"value":{}}})",
                              base::Quote(present ? "replace" : "add"),
                              base::Quote(json_pointer(key)), base::json::Marshal(s.value)));
    if (!present) added.insert(key);
    change.lines.push_back(fmt::format(
        "{}: {} -> {}", key, present ? base::EscapeControls(plain(*it)) : "<unset>", want));
  }
  if (ops.empty()) return EditorChange{};

  if (auto s = doc->ApplyPatch("[" + base::strings::Join(ops, ",") + "]"); !s) {
    return std::unexpected(s.error());
  }
  indent_added(*doc, added);

  if (!dry_run) {
    std::string name;
    auto dir = helpers::OpenParent(path, roots, name,
                                   {.create = true, .mode = 0755, .outside = kOutsideHome});
    if (!dir) return std::unexpected(dir.error());
    if (!blank && content.size() > 2) {
      const int64_t now = base::timefmt::Unix(clock ? clock() : base::timefmt::Now());
      const std::string backup = fmt::format("{}.rookhollow-{}.bak", name, now);
      if (fs::WriteAtomicAt(dir->fd(), backup, content, 0600, dir->Join(backup))) {
        prune_backups(*dir, name);
      }
    }
    if (auto s = replace_file(path, doc->Text(), 0644, roots, kOutsideHome); !s) {
      return std::unexpected(s.error());
    }
  }
  change.changed = true;
  return change;
}

std::string EditorStatus(const std::string& path) {
  auto text = fs::ReadFile(path, kReadCap);
  if (!text) return "<no settings.json>";
  auto doc = jsonc::Parse(*text);
  if (!doc) return "<parse error>";
  auto v = base::json::Parse(doc->Standard());
  if (!v || !v->is_object()) return "<parse error>";
  auto it = v->find(std::string(kAllowTasks));
  if (it == v->end()) return "<unset>";
  return base::EscapeControls(plain(*it));
}

Change NPM(const std::string& home, bool dry_run) {
  const std::string path = base::filepath::Join({home, ".npmrc"});
  auto read = read_optional(path);
  // Never replace content that was not read: the file may hold registry tokens.
  if (!read) return {false, read.error().message};
  const std::string content = read->value_or("");
  if (npm_set_re().Match(content)) return {false, "already set"};

  std::string out = npm_any_re().ReplaceAll(content, "");
  if (!base::strings::TrimSpace(out).empty()) {
    while (!out.empty() && out.back() == '\n') out.pop_back();
    out += '\n';
  }
  out += "ignore-scripts=true\n";
  constexpr std::string_view kAdvice =
      " (run `npm install --ignore-scripts=false` for packages that need it)";
  if (dry_run) return {true, "would write ignore-scripts=true" + std::string(kAdvice)};
  if (auto s = replace_file(path, out, 0600, home_roots(home), kOutsideHome); !s) {
    return {false, s.error().message};
  }
  return {true, "ignore-scripts=true written" + std::string(kAdvice)};
}

bool UndoNPM(const std::string& home) {
  const std::string path = base::filepath::Join({home, ".npmrc"});
  auto read = read_optional(path);
  if (!read || !read->has_value()) return false;
  const std::string& content = **read;
  std::string out = npm_undo_re().ReplaceAll(content, "");
  if (out == content) return false;
  return replace_file(path, out, 0600, home_roots(home), kOutsideHome).has_value();
}

namespace {

// Configuration files read whole up to 1 MiB, as the scan reads them.
constexpr int64_t kGitConfigCap = 1 << 20;

helpers::GitHooks hooks_of(const std::string& repo, const std::string& home) {
  return helpers::ResolveGitHooks(
      repo,
      [](const std::string& path) -> std::optional<std::string> {
        auto text = fs::ReadCapped(path, kGitConfigCap);
        if (!text || text->truncated) return std::nullopt;
        return std::move(text->data);
      },
      helpers::UserGitConfigs(home), home);
}

// A folder that husky generates and rewrites on each install (".husky/_"): a hook written there
// would not last.
bool husky_managed(const std::string& folder) {
  return base::filepath::Base(folder) == "_" &&
         base::filepath::Base(base::filepath::Dir(folder)) == ".husky";
}

}  // namespace

bool IsRepository(const std::string& repo) {
  const helpers::GitHooks git = hooks_of(repo, "");
  if (git.GitDir.empty()) return false;
  return !git.Setting.empty() || fs::IsDir(git.Folder);
}

Change PreCommit(const std::string& repo, bool dry_run, const std::string& home,
                 const std::string& program) {
  const auto failed = [](std::string why) { return Change{false, std::move(why), true}; };
  if (!base::filepath::IsAbs(program)) {
    return failed("cannot locate this program, so the hook would have nothing to run");
  }
  // The folder git runs the hooks from: core.hooksPath when it is set.
  const helpers::GitHooks git = hooks_of(repo, home);
  if (git.GitDir.empty() || (git.Setting.empty() && !fs::IsDir(git.Folder))) {
    return failed(repo + " is not a git repository");
  }
  const std::string hooks = git.Folder;
  const std::string check_line =
      base::ShellQuote(program, {.bare = base::ShellBare::kNever}) + " check-staged || exit 1";
  if (husky_managed(hooks)) {
    return failed("git runs the hooks in " + hooks + " (core.hooksPath = " + git.Setting +
                  "), which husky generates and rewrites; add this line to .husky/pre-commit "
                  "instead: " +
                  check_line);
  }
  std::vector<std::string> roots = {repo};
  if (!home.empty()) roots.push_back(home);
  if (!git.Setting.empty() && !helpers::LiesBelow(hooks, roots, true)) {
    return failed("git runs the hooks in " + hooks + " (core.hooksPath = " + git.Setting +
                  "), outside the repository and the home folder; add this line to its "
                  "pre-commit hook instead: " +
                  check_line);
  }
  // Every change goes through this handle: a linked .git or hooks folder that leads elsewhere is
  // refused here, and one swapped for a link later is never followed. A hooks folder that
  // core.hooksPath names and that does not exist yet is made.
  const bool make = !git.Setting.empty() && !fs::Exists(hooks);
  if (make && dry_run)
    return {true, "would create " + hooks + " and install " +
                      base::filepath::Join({hooks, "pre-commit"})};
  auto dir =
      helpers::OpenFolder(hooks, roots, {.create = make, .mode = 0755, .outside = kOutsideRepo});
  if (!dir) return failed(dir.error().message);
  const std::string kHook = "pre-commit";
  const std::string kAside = "pre-commit.pre-rookhollow";
  const std::string hook = base::filepath::Join({hooks, kHook});
  const std::string aside = base::filepath::Join({hooks, kAside});
  // A temp file of an earlier run that was stopped before its rename.
  if (!dry_run) {
    const std::string temp = fs::TempName(kHook, 0);
    struct stat st {};
    if (::fstatat(dir->fd(), temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      // Only a part of our own hook: a file of that name that the user keeps stays.
      auto part = fs::ReadCappedAt(dir->fd(), temp, kReadCap, base::filepath::Join({hooks, temp}),
                                   false);
      if (part && !part->truncated && our_hook_part(part->data)) {
        (void)::unlinkat(dir->fd(), temp.c_str(), 0);
      }
    }
  }
  // The earlier hook moved aside by a run of ours, to be run after the check (git runs only an
  // executable hook).
  const auto aside_runs = [&] {
    return exists_at(*dir, kAside) && ::faccessat(dir->fd(), kAside.c_str(), X_OK, 0) == 0;
  };

  const bool earlier = exists_at(*dir, kHook);
  bool chain = false;
  if (earlier) {
    auto target = target_below(hook, roots, kOutsideRepo);
    if (!target) return failed("cannot read the existing hook: " + target.error().message);
    auto text = fs::ReadCappedAt(dir->fd(), kHook, kReadCap, hook, false);
    if (!text || text->truncated) {
      return failed("cannot read the existing hook: " +
                    (text ? hook + ": file too large" : text.error().message));
    }
    if (text->data.starts_with(kHookMark)) {
      // Ours: rewritten when it runs another path or is of an older form, chained as before.
      const bool chained = text->data.find(kHookChainEnd) != std::string::npos || aside_runs();
      const std::string want =
          hook_head(program) + std::string(chained ? kHookChainEnd : kHookFreshEnd);
      if (text->data == want) return {false, "already installed"};
      if (dry_run) return {true, "would update " + hook};
      if (auto s = fs::WriteAtomicAt(dir->fd(), kHook, want, 0755, hook); !s) {
        return failed(s.error().message);
      }
      return {true, "updated " + hook};
    }
    if (runs_check(text->data)) return {false, "already installed"};
    if (exists_at(*dir, kAside)) {
      return failed(aside + " already exists; the existing hook was left in place");
    }
    // git runs only an executable hook; one it ignored is kept aside but not run.
    chain = ::faccessat(dir->fd(), kHook.c_str(), X_OK, 0) == 0;
    if (!dry_run) {
      if (testing::OnHookStep) testing::OnHookStep("move aside");
      if (auto s = move_no_replace(*dir, kHook, kAside); !s) {
        return failed("cannot move the existing hook aside: " + s.error().message);
      }
    }
  }
  // No hook in place but one moved aside: an install was stopped between the two steps, and
  // the earlier hook is chained as it would have been.
  const bool resumed = !earlier && exists_at(*dir, kAside);
  if (resumed) chain = aside_runs();
  std::string text = hook_head(program);
  text += chain ? kHookChainEnd : kHookFreshEnd;
  if (dry_run) {
    if (earlier) return {true, "would move the existing hook to " + aside + " and install " + hook};
    return {true, "would install " + hook};
  }
  if (testing::OnHookStep) testing::OnHookStep("write");
  if (auto s = fs::WriteAtomicAt(dir->fd(), kHook, text, 0755, hook); !s) {
    if (earlier) (void)move_no_replace(*dir, kAside, kHook);
    return failed(s.error().message);
  }
  if (resumed && chain) return {true, "installed " + hook + " (chained to " + aside + ")"};
  return {true, "installed " + hook};
}

}  // namespace rookhollow::harden
