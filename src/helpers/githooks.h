// Where git runs a repository's hooks from: the folder core.hooksPath names, as git reads its
// configuration (the last value wins, comments and quotes as git takes them, included files
// followed), else the hooks folder of the repository's git folder. Files are read only through
// the caller's readers, so a scan reads them through its fence; no git process is started.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"

namespace rookhollow::helpers {

// One setting as git reads it: key "section.subsection.name" (section and name lower-cased,
// subsection as written) and its value with quotes, escapes and comments resolved.
struct GitSetting {
  std::string key;
  std::string value;
  bool operator==(const GitSetting&) const = default;
};

// The settings of one configuration file in file order, read as git reads them; a line git
// would reject ends the file, as git stops there too.
std::vector<GitSetting> ParseGitSettings(std::string_view text);

struct GitHooks {
  std::string GitDir;     // the repository's git folder ("" when `repo` is no repository)
  std::string CommonDir;  // the folder shared by its worktrees (the git folder itself mostly)
  std::string Folder;     // where git runs the hooks from, absolute and clean
  std::string Setting;    // core.hooksPath as git reads it; "" when it is not set
  std::string Origin;     // the configuration file that set it
  // Every folder a core.hooksPath setting of the files read names, in the order read (the last
  // one is Folder, when set).
  std::vector<std::string> Named;
};

// Reads a configuration file: its text, or none when it is absent or cannot be read.
using ConfigReader = std::function<std::optional<std::string>(const std::string& path)>;

// How the git folder is found and looked at: what is at a path (following a link at its end or
// not), the text of a small file there (a ".git" file, HEAD, commondir; none when it cannot be
// read or holds more than `cap` bytes) and the path resolved. A scan looks through its fence.
struct GitFiles {
  std::function<base::fs::Kind(const std::string& path, bool follow)> kind;
  std::function<std::optional<std::string>(const std::string& path, int64_t cap)> read;
  std::function<std::string(const std::string& path)> resolve;
};
// The host's files, links followed: for a repository the user names, outside any scan.
const GitFiles& HostGitFiles();

// The hooks of the repository whose working tree (or bare git folder) is `repo`. `outer` are
// configuration files git reads before the repository's own (the system's and the user's), in
// that order; `home` expands "~" in paths; `files` are how the git folder is looked at.
GitHooks ResolveGitHooks(const std::string& repo, const ConfigReader& read,
                         const std::vector<std::string>& outer = {}, const std::string& home = {},
                         const GitFiles& files = HostGitFiles());

// The system's and the user's configuration files git reads for the environment it gets
// (GIT_CONFIG_SYSTEM, GIT_CONFIG_NOSYSTEM, GIT_CONFIG_GLOBAL, XDG_CONFIG_HOME), for `home`.
std::vector<std::string> UserGitConfigs(const std::string& home);

}  // namespace rookhollow::helpers
