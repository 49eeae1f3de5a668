/*
 * Works out which folder git runs a repository's hooks from, and which folders its configs name
 * through core.hooksPath. ResolveGitHooks finds the git folder and the common folder, then sends
 * one ConfigWalk through the outer configs and the repository's own. The walk parses each text
 * with ParseGitSettings, follows includes and gathers the settings in reading order, so the order
 * of the files decides which one wins. Configs are read through the caller's ConfigReader and the
 * rest through GitFiles, which HostGitFiles implements for the host.
 */
#include "helpers/githooks.h"

#include <cctype>
#include <cstdlib>
#include <set>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/strings.h"

namespace rookhollow::helpers {

namespace {

namespace fp = base::filepath;

// git stops following includes this deep.
constexpr int kMaxIncludeDepth = 10;
// Bytes of a ".git" or "commondir" file read.
constexpr int64_t kLinkFileCap = 64 * 1024;

std::string lower(std::string_view s) { return base::strings::AsciiLower(s); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// git's wildmatch with WM_PATHNAME for the patterns of includeIf: "**" spans folders, "*" and
// "?" stay within one; other bytes match themselves.
bool wild_match(std::string_view p, std::string_view t, bool icase, int depth = 0) {
  // Each star adds a level of recursion; a match that needs more than 64 is given up as no match.
  if (depth > 64) return false;
  while (!p.empty()) {
    if (p.starts_with("**")) {
      std::string_view rest = p.substr(2);
      if (rest.starts_with('/')) {
        // "**/" also matches no folder at all.
        if (wild_match(rest.substr(1), t, icase, depth + 1)) return true;
      }
      for (size_t i = 0; i <= t.size(); ++i) {
        if (wild_match(rest, t.substr(i), icase, depth + 1)) return true;
      }
      return false;
    }
    if (p[0] == '*') {
      for (size_t i = 0; i <= t.size(); ++i) {
        if (wild_match(p.substr(1), t.substr(i), icase, depth + 1)) return true;
        if (i < t.size() && t[i] == '/') break;
      }
      return false;
    }
    if (t.empty()) return false;
    if (p[0] == '?') {
      if (t[0] == '/') return false;
    } else {
      const char a =
          icase ? static_cast<char>(std::tolower(static_cast<unsigned char>(p[0]))) : p[0];
      const char b =
          icase ? static_cast<char>(std::tolower(static_cast<unsigned char>(t[0]))) : t[0];
      if (a != b) return false;
    }
    p.remove_prefix(1);
    t.remove_prefix(1);
  }
  return t.empty();
}

// With home "/home/u", "~/x" becomes "/home/u/x", as substr(1) keeps the slash. "~name" stays as
// it is, and so does "~/x" when there is no home.
std::string expand_home(const std::string& path, const std::string& home) {
  if (path == "~") return home;
  if (path.starts_with("~/") && !home.empty()) return home + path.substr(1);
  return path;
}

// The folder a ".git" file ("gitdir: <path>") or a "commondir" file names, against `base`.
std::string linked_folder(const GitFiles& files, const std::string& file, const std::string& base,
                          bool gitfile) {
  auto text = files.read(file, kLinkFileCap);
  if (!text) return "";
  std::string_view v = base::strings::TrimSpace(*text);
  if (gitfile) {
    if (!v.starts_with("gitdir:")) return "";
    v = base::strings::TrimSpace(v.substr(7));
  }
  // After trimming, a newline left inside means more than one line. That is taken as no folder,
  // like an empty or unreadable file.
  if (v.empty() || v.find('\n') != std::string_view::npos) return "";
  const std::string p(v);
  return fp::Clean(fp::IsAbs(p) ? p : fp::Join({base, p}));
}

// Collects the core.hooksPath settings of several config files. `hooks` and the count of files
// carry on across calls of File, so the caller must start with the config of lowest precedence.
// The reader and the file access are held by reference and must outlive the walk.
class ConfigWalk {
 public:
  ConfigWalk(const ConfigReader& read, const GitFiles& files, std::string gitdir, std::string home)
      : read_(read), files_of_(files), gitdir_(std::move(gitdir)), home_(std::move(home)) {
    auto head = files_of_.read(fp::Join({gitdir_, "HEAD"}), kLinkFileCap);
    if (head) {
      std::string_view h = base::strings::TrimSpace(*head);
      // The branch stays empty on a detached HEAD, which makes every onbranch condition false. 16
      // is the length of the prefix, so "ref: refs/heads/topic/x" gives "topic/x".
      if (h.starts_with("ref: refs/heads/")) branch_ = std::string(h.substr(16));
    }
  }

  // Reads `path` and the files it includes; each core.hooksPath setting is noted.
  void File(const std::string& path, int depth) {
    // A file that includes itself ends at the depth limit; the count bounds the whole walk when
    // files include many others.
    if (depth > kMaxIncludeDepth || files_ > 100) return;
    ++files_;
    auto text = read_(path);
    if (!text) return;
    for (const auto& s : ParseGitSettings(*text)) {
      if (s.key == "core.hookspath") {
        // An empty value is noted as well, since as the last one it cancels the earlier ones in
        // ResolveGitHooks.
        hooks.push_back({s.value, path});
        continue;
      }
      const bool plain = s.key == "include.path";
      const bool conditional = s.key.starts_with("includeif.") && s.key.ends_with(".path");
      if ((!plain && !conditional) || s.value.empty()) continue;
      if (conditional) {
        // Cuts "includeif." (10) and ".path" (5) off the key: "includeif.gitdir:~/w/.path" leaves
        // "gitdir:~/w/".
        const std::string cond = s.key.substr(10, s.key.size() - 10 - 5);
        if (!applies(cond, path)) continue;
      }
      std::string target = expand_home(s.value, home_);
      if (!fp::IsAbs(target)) target = fp::Join({fp::Dir(path), target});
      // Read on the spot, before the settings that follow, so `hooks` keeps the order of
      // precedence and a later line of the including file wins.
      File(fp::Clean(target), depth + 1);
    }
  }

  struct Hooks {
    std::string value;
    std::string origin;
  };
  std::vector<Hooks> hooks;

 private:
  bool applies(const std::string& cond, const std::string& from) const {
    auto pattern = [&](std::string p, bool dir_rules) {
      if (dir_rules) {
        if (p.starts_with("~/"))
          p = expand_home(p, home_);
        else if (p.starts_with("./"))
          p = fp::Join({fp::Dir(from), p.substr(2)});
        else if (!fp::IsAbs(p) && !p.starts_with("**/"))
          p = "**/" + p;
      }
      if (p.ends_with('/')) p += "**";
      return p;
    };
    for (const auto& [prefix, icase] :
         {std::pair<std::string_view, bool>{"gitdir:", false}, {"gitdir/i:", true}}) {
      if (!cond.starts_with(prefix)) continue;
      const std::string p = pattern(cond.substr(prefix.size()), true);
      const std::string real = files_of_.resolve(gitdir_);
      return wild_match(p, real, icase) || wild_match(p, gitdir_, icase);
    }
    if (cond.starts_with("onbranch:")) {
      return !branch_.empty() && wild_match(pattern(cond.substr(9), false), branch_, false);
    }
    return false;  // hasconfig and conditions this git reader does not know
  }

  const ConfigReader& read_;
  const GitFiles& files_of_;
  std::string gitdir_, home_, branch_;
  int files_ = 0;
};

}  // namespace

// Reads the text in one pass. Section and key names are lowered, but a quoted subsection keeps its
// case: `path` under `[includeIf "gitdir:/W/"]` becomes "includeif.gitdir:/W/.path". At a
// malformed line the settings gathered before it are returned.
std::vector<GitSetting> ParseGitSettings(std::string_view text) {
  std::vector<GitSetting> out;
  std::string section;  // "section." or "section.subsection."
  size_t i = 0;
  const size_t n = text.size();
  auto peek = [&]() -> int { return i < n ? static_cast<unsigned char>(text[i]) : -1; };
  // A line git rejects ends the reading (git fails on it).
  while (i < n) {
    const char c = text[i];
    if (c == '\n' || is_space(c)) {
      ++i;
      continue;
    }
    if (c == '#' || c == ';') {
      while (i < n && text[i] != '\n') ++i;
      continue;
    }
    if (c == '[') {
      ++i;
      std::string name;
      while (i < n && text[i] != ']' && !is_space(text[i])) {
        const char d = text[i];
        if (!std::isalnum(static_cast<unsigned char>(d)) && d != '-' && d != '.') return out;
        name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(d))));
        ++i;
      }
      if (name.empty()) return out;
      if (i < n && is_space(text[i])) {
        while (i < n && is_space(text[i])) ++i;
        if (peek() != '"') return out;
        ++i;
        std::string sub;
        while (i < n && text[i] != '"') {
          if (text[i] == '\n') return out;
          if (text[i] == '\\') {
            ++i;
            if (i >= n || text[i] == '\n') return out;
          }
          sub.push_back(text[i++]);
        }
        if (i >= n) return out;
        ++i;  // the closing quote
        if (peek() != ']') return out;
        name += "." + sub;
      }
      if (peek() != ']') return out;
      ++i;
      section = name + ".";
      continue;
    }
    if (!std::isalpha(static_cast<unsigned char>(c)) || section.empty()) return out;
    std::string key;
    while (i < n && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '-')) {
      key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))));
      ++i;
    }
    while (i < n && is_space(text[i])) ++i;
    GitSetting s{section + key, ""};
    if (i >= n || text[i] == '\n') {
      out.push_back(std::move(s));  // a name alone: true
      continue;
    }
    if (text[i] == '#' || text[i] == ';') {
      out.push_back(std::move(s));
      continue;
    }
    if (text[i] != '=') return out;
    ++i;
    bool quote = false, comment = false;
    // Unquoted blanks are held back until more text follows, which drops those at the end: "a  b
    // # c" gives "a  b". A tab is written as one space.
    size_t spaces = 0;
    for (;;) {
      if (i >= n) break;
      char d = text[i++];
      if (d == '\r' && i < n && text[i] == '\n') d = text[i++];
      if (d == '\n') {
        if (quote) return out;
        break;
      }
      // Tested before the backslash, so a comment is not continued on the next line.
      if (comment) continue;
      if (is_space(d) && !quote) {
        if (!s.value.empty()) ++spaces;
        continue;
      }
      if (!quote && (d == ';' || d == '#')) {
        comment = true;
        continue;
      }
      s.value.append(spaces, ' ');
      spaces = 0;
      if (d == '\\') {
        if (i >= n) return out;
        d = text[i++];
        if (d == '\r' && i < n && text[i] == '\n') d = text[i++];
        switch (d) {
          case '\n':
            continue;  // the value goes on on the next line
          case 't':
            d = '\t';
            break;
          case 'b':
            d = '\b';
            break;
          case 'n':
            d = '\n';
            break;
          case '\\':
          case '"':
            break;
          default:
            return out;
        }
        s.value.push_back(d);
        continue;
      }
      if (d == '"') {
        quote = !quote;
        continue;
      }
      s.value.push_back(d);
    }
    out.push_back(std::move(s));
  }
  return out;
}

const GitFiles& HostGitFiles() {
  static const GitFiles host{
      .kind =
          [](const std::string& path, bool follow) {
            // host path: a repository named outside any scan, looked at as the user names it
            auto info = follow ? base::fs::Stat(path) : base::fs::Lstat(path);
            return info ? info->kind : base::fs::Kind::kNone;
          },
      .read = [](const std::string& path, int64_t cap) -> std::optional<std::string> {
        auto text = base::fs::ReadCapped(path, cap);  // host path: as above
        // A cut-off text is refused, because part of a path could name another folder.
        if (!text || text->truncated) return std::nullopt;
        return std::move(text->data);
      },
      .resolve =
          [](const std::string& path) {
            auto real = base::fs::RealPath(path);  // host path: as above
            return real ? *real : path;
          },
  };
  return host;
}

// Finds the git folder, then the common folder, then reads the configs. An empty GitDir in the
// result means that no repository was found at `repo`.
GitHooks ResolveGitHooks(const std::string& repo, const ConfigReader& read,
                         const std::vector<std::string>& outer, const std::string& home,
                         const GitFiles& files) {
  using Kind = base::fs::Kind;
  GitHooks out;
  const std::string root = fp::Clean(repo);
  const std::string dotgit = fp::Join({root, ".git"});
  bool bare = false;
  // Looked at without following a link: a regular file names a git folder elsewhere, whereas a
  // link is kept as it is and judged by its target further down.
  if (const Kind kind = files.kind(dotgit, false); kind != Kind::kNone) {
    if (kind == Kind::kRegular) {
      out.GitDir = linked_folder(files, dotgit, root, true);
    } else {
      out.GitDir = dotgit;
    }
  } else if (files.kind(fp::Join({root, "HEAD"}), true) == Kind::kRegular &&
             files.kind(fp::Join({root, "objects"}), true) == Kind::kDirectory) {
    out.GitDir = root;
    bare = true;
  }
  if (out.GitDir.empty() || files.kind(out.GitDir, true) != Kind::kDirectory) {
    out.GitDir.clear();
    return out;
  }
  out.CommonDir = out.GitDir;
  // A linked worktree shares data with its main repository: "../.." in
  // "/r/.git/worktrees/w/commondir" leads to "/r/.git". Without a usable file both folders stay
  // the same.
  if (const std::string file = fp::Join({out.GitDir, "commondir"});
      files.kind(file, true) == Kind::kRegular) {
    if (std::string common = linked_folder(files, file, out.GitDir, false); !common.empty()) {
      out.CommonDir = common;
    }
  }

  ConfigWalk walk(read, files, out.GitDir, home);
  // Lowest precedence first: the last core.hooksPath noted decides, so the repository's files
  // override `outer`, and config.worktree overrides the shared config.
  for (const auto& f : outer) walk.File(f, 0);
  walk.File(fp::Join({out.CommonDir, "config"}), 0);
  walk.File(fp::Join({out.GitDir, "config.worktree"}), 0);

  // A relative folder is taken from where the hooks run: the top of the working tree, or the
  // git folder of a bare repository.
  const std::string base = bare ? out.GitDir : root;
  for (const auto& h : walk.hooks) {
    if (h.value.empty()) continue;
    std::string dir = expand_home(h.value, home);
    dir = fp::Clean(fp::IsAbs(dir) ? dir : fp::Join({base, dir}));
    out.Named.push_back(dir);
  }
  // An empty last value falls back to the default folder, even when earlier settings named one.
  // When it is not empty, the loop above pushed its folder last, so Named.back() belongs to this
  // setting.
  if (!walk.hooks.empty() && !walk.hooks.back().value.empty()) {
    out.Setting = walk.hooks.back().value;
    out.Origin = walk.hooks.back().origin;
    out.Folder = out.Named.back();
  } else {
    // Taken from the common folder, so linked worktrees share one set of hooks.
    out.Folder = fp::Join({out.CommonDir, "hooks"});
  }
  return out;
}

// Lists the configs from lowest to highest precedence, the order ResolveGitHooks needs for
// `outer`. Whether the files exist is not checked here; ConfigWalk skips a config its reader
// cannot supply. A variable set to "" counts as unset.
std::vector<std::string> UserGitConfigs(const std::string& home) {
  std::vector<std::string> out;
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  // A value outside this list, such as "1", leaves the system config out.
  if (const std::string no = lower(env("GIT_CONFIG_NOSYSTEM"));
      no.empty() || no == "0" || no == "false" || no == "no" || no == "off") {
    const std::string sys = env("GIT_CONFIG_SYSTEM");
    out.push_back(sys.empty() ? "/etc/gitconfig" : sys);
  }
  if (const std::string global = env("GIT_CONFIG_GLOBAL"); !global.empty()) {
    out.push_back(global);
    return out;
  }
  const std::string xdg = env("XDG_CONFIG_HOME");
  if (!xdg.empty()) {
    out.push_back(fp::Join({xdg, "git", "config"}));
  } else if (!home.empty()) {
    out.push_back(fp::Join({home, ".config", "git", "config"}));
  }
  if (!home.empty()) out.push_back(fp::Join({home, ".gitconfig"}));
  return out;
}

}  // namespace rookhollow::helpers
