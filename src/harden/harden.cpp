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

namespace rookhollow::harden {

namespace {

namespace fs = base::fs;
using base::json::Json;

constexpr int64_t kReadCap = 16ll << 20;

constexpr std::string_view kAllowTasks = "task.allowAutomaticTasks";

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

constexpr std::string_view kHookHead =
    "#!/bin/sh\n"
    "# Rookhollow pre-commit hook: refuse to commit files with PolinRider indicators.\n"
    "if command -v rookhollow >/dev/null 2>&1; then\n"
    "  rookhollow check-staged || exit 1\n"
    "fi\n";
constexpr std::string_view kHookFreshEnd = "exit 0\n";
constexpr std::string_view kHookChainEnd =
    "exec \"$(dirname \"$0\")/pre-commit.pre-rookhollow\" \"$@\"\n";

// Go's %v of a float64: shortest digits, exponent form below 1e-4 and from 1e+06 on.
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

// A decoded JSON value in Go's %v form: a string without quotes, true or false, a number,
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

// Replaces a file through "<file>.tmp" and a rename, at the target of a symbolic link; an
// existing file keeps its mode, a new one gets new_mode.
base::Status replace_file(const std::string& path, std::string_view data, mode_t new_mode) {
  auto target = resolve_links(path);
  if (!target) return std::unexpected(target.error());
  mode_t mode = new_mode;
  struct stat st {};
  if (::stat(target->c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  return fs::WriteAtomic(*target, data, mode);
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

// Keeps the newest two backups of a settings file; failures are ignored.
void prune_backups(const std::string& path) {
  const std::string dir = base::filepath::Dir(path);
  const std::string prefix = base::filepath::Base(path) + ".rookhollow-";
  auto entries = fs::ReadDir(dir);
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
    return bakTime(a) < bakTime(b);
  });
  for (size_t i = 0; i + 2 < backups.size(); i++) {
    (void)fs::Remove(base::filepath::Join({dir, backups[i]}));
  }
}

// Moves a file to a name that must not exist yet; never replaces what is there.
base::Status move_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err != EINVAL && err != ENOSYS) {
    return base::Fail("rename " + from + " " + to + ": " + std::strerror(err));
  }
  // The file system cannot refuse a replacement itself.
  if (fs::Exists(to)) return base::Fail("rename " + from + " " + to + ": " + std::strerror(EEXIST));
  return fs::Rename(from, to);
}

}  // namespace

std::string jsonPointer(std::string_view key) {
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

int64_t bakTime(std::string_view name) {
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

base::Result<EditorChange> Editor(const std::string& path, bool dry_run, const Clock& clock) {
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
                              base::Quote(jsonPointer(key)), base::json::Marshal(s.value)));
    if (!present) added.insert(key);
    change.lines.push_back(fmt::format(
        "{}: {} -> {}", key, present ? base::EscapeControls(plain(*it)) : "<unset>", want));
  }
  if (ops.empty()) return EditorChange{};

  if (auto s = doc->ApplyPatch("[" + base::strings::Join(ops, ",") + "]"); !s) {
    return std::unexpected(s.error());
  }
  indentAdded(*doc, added);

  if (!dry_run) {
    (void)fs::MkdirAll(base::filepath::Dir(path), 0755);
    if (!blank && content.size() > 2) {
      const int64_t now = base::timefmt::Unix(clock ? clock() : base::timefmt::Now());
      const std::string backup = fmt::format("{}.rookhollow-{}.bak", path, now);
      if (fs::WriteAtomic(backup, content, 0600)) prune_backups(path);
    }
    if (auto s = replace_file(path, doc->Text(), 0644); !s) return std::unexpected(s.error());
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
  if (!dry_run) {
    if (auto s = replace_file(path, out, 0600); !s) return {false, s.error().message};
  }
  return {true,
          "ignore-scripts=true written (run `npm install --ignore-scripts=false` for packages "
          "that need it)"};
}

bool UndoNPM(const std::string& home) {
  const std::string path = base::filepath::Join({home, ".npmrc"});
  auto read = read_optional(path);
  if (!read || !read->has_value()) return false;
  const std::string& content = **read;
  std::string out = npm_undo_re().ReplaceAll(content, "");
  if (out == content) return false;
  return replace_file(path, out, 0600).has_value();
}

Change PreCommit(const std::string& repo, bool dry_run) {
  const std::string hooks = base::filepath::Join({repo, ".git", "hooks"});
  if (!fs::IsDir(hooks)) return {false, repo + " is not a git repository"};
  const std::string hook = base::filepath::Join({hooks, "pre-commit"});
  const std::string aside = base::filepath::Join({hooks, "pre-commit.pre-rookhollow"});

  const bool earlier = fs::Exists(hook);
  bool chain = false;
  if (earlier) {
    auto text = fs::ReadFile(hook, kReadCap);
    if (!text) return {false, "cannot read the existing hook: " + text.error().message};
    if (text->find("rookhollow") != std::string::npos) return {false, "already installed"};
    if (fs::Exists(aside)) {
      return {false, aside + " already exists; the existing hook was left in place"};
    }
    // git runs only an executable hook; one it ignored is kept aside but not run.
    chain = ::access(hook.c_str(), X_OK) == 0;
    if (!dry_run) {
      if (auto s = move_no_replace(hook, aside); !s) {
        return {false, "cannot move the existing hook aside: " + s.error().message};
      }
    }
  }
  std::string text(kHookHead);
  text += chain ? kHookChainEnd : kHookFreshEnd;
  if (!dry_run) {
    if (auto s = fs::WriteAtomic(hook, text, 0755); !s) {
      if (earlier) (void)move_no_replace(aside, hook);
      return {false, s.error().message};
    }
  }
  return {true, "installed " + hook};
}

}  // namespace rookhollow::harden
