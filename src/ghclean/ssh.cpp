// Repositories of SSH accounts and local clones, from the remotes of local repositories.
#include "ghclean/ssh.h"

#include <cstdlib>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/re.h"
#include "base/strings.h"

namespace rookhollow::ghclean {

namespace strings = base::strings;

namespace {

constexpr int64_t kMaxGitConfig = 1 << 20;
constexpr int64_t kMaxSSHConfig = 1 << 20;

// Compiled once, on first use. The pattern allows exactly one slash, so "a/b/c" is no full name,
// and an owner cannot begin with "-".
const base::re::Regex& FullNamePattern() {
  static const base::re::Regex re =
      *base::re::Regex::Compile("^[A-Za-z0-9][A-Za-z0-9-]*/[A-Za-z0-9._-]+$");
  return re;
}

// The slashes go first: in "/o/n.git/" the suffix is only at the end once the last slash is gone.
// The result is "o/n".
std::string CleanPath(std::string_view path) {
  path = strings::Trim(path, "/");
  path = strings::TrimSuffix(path, ".git");
  return std::string(path);
}

}  // namespace

bool IsFullName(std::string_view s) { return FullNamePattern().Match(s); }

SSHRemote parse_ssh_remote(std::string_view url) {
  std::string_view s = strings::TrimSpace(url);
  std::string_view host;
  std::string_view path;
  if (s.starts_with("ssh://")) {
    std::string_view rest = s.substr(6);
    if (size_t at = rest.find('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return {};
    host = rest.substr(0, slash);
    path = rest.substr(slash + 1);
    if (size_t colon = host.find(':'); colon != std::string_view::npos)
      host = host.substr(0, colon);
  } else {
    if (s.find("://") != std::string_view::npos) return {};
    std::string_view rest = s;
    if (size_t at = rest.find('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return {};
    host = rest.substr(0, colon);
    path = rest.substr(colon + 1);
  }
  std::string name = CleanPath(path);
  if (host.empty() || !IsFullName(name)) return {};
  return {true, std::string(host), name};
}

// A config that cannot be read gives an empty list, so a folder that is no clone is simply passed
// over.
std::vector<std::string> remote_urls(const std::string& dir) {
  std::vector<std::string> out;
  auto text = base::fs::ReadFile(base::filepath::Join({dir, ".git", "config"}), kMaxGitConfig);
  if (!text) return out;
  for (std::string_view line : strings::Split(*text, "\n")) {
    line = strings::TrimSpace(line);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The whole key has to match, so "pushurl" is not taken. Only the first "=" splits the line;
    // later ones stay in the URL.
    if (!strings::EqualFold(strings::TrimSpace(line.substr(0, eq)), "url")) continue;
    out.emplace_back(strings::TrimSpace(line.substr(eq + 1)));
  }
  return out;
}

// The clone URL names the account's ssh alias, so ssh applies that alias's settings, such as its
// key. Push is set without asking GitHub.
github::Repo SSHRepo(const Account& account, std::string_view full_name) {
  github::Repo r;
  size_t slash = full_name.find('/');
  r.FullName = std::string(full_name);
  r.Owner = std::string(full_name.substr(0, slash));
  r.Name =
      slash == std::string_view::npos ? std::string() : std::string(full_name.substr(slash + 1));
  r.CloneURL = "git@" + account.SSHHost + ":" + std::string(full_name) + ".git";
  r.Push = true;
  return r;
}

std::map<std::string, std::string> LocalClones(const std::vector<std::string>& dirs) {
  std::vector<std::string> hosts;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    std::string text;
    if (auto got =
            base::fs::ReadFile(base::filepath::Join({home, ".ssh", "config"}), kMaxSSHConfig)) {
      text = std::move(*got);
    }
    // Runs even when the ssh config could not be read, since the public host is in the list for an
    // empty text too. Without HOME the list stays empty and only https remotes are recognised.
    for (const auto& h : ssh_github_hosts(text)) hosts.push_back(strings::ToLower(h));
  }
  const std::string https = "https://" + std::string(github::kPublicWebHost) + "/";
  std::map<std::string, std::string> out;
  for (const auto& dir : dirs) {
    for (const auto& url : remote_urls(dir)) {
      std::string name;
      SSHRemote r = parse_ssh_remote(url);
      bool via_alias = false;
      if (r.ok) {
        std::string lower = strings::ToLower(r.host);
        for (const auto& h : hosts) via_alias = via_alias || h == lower;
      }
      if (via_alias) {
        name = r.full_name;
      } else if (url.starts_with(https)) {
        std::string rest = CleanPath(std::string_view(url).substr(https.size()));
        if (IsFullName(rest)) name = rest;
      }
      if (name.empty()) continue;
      // try_emplace keeps an existing entry, so when two folders clone the same repository the one
      // earlier in `dirs` wins. Keys are lower-case, and lookups must be as well.
      out.try_emplace(strings::ToLower(name), dir);
    }
  }
  return out;
}

SSHListing SSHRepos(const remediate::Context& ctx, github::Client& client,
                    const std::vector<std::string>& dirs, const Account& account) {
  SSHListing out;
  // Names are compared without case and the first entry stays. Local clones are added before the
  // public listing, so a repository found in both keeps the origin "local clone". Each entry of
  // Repos has its key in Origin.
  auto add = [&out](github::Repo r, const char* origin) {
    std::string key = strings::ToLower(r.FullName);
    if (out.Origin.count(key) != 0) return;
    out.Origin[key] = origin;
    out.Repos.push_back(std::move(r));
  };
  for (const auto& dir : dirs) {
    for (const auto& url : remote_urls(dir)) {
      SSHRemote r = parse_ssh_remote(url);
      // Only remotes through this account's own alias count; another alias may log in as somebody
      // else.
      if (!r.ok || !strings::EqualFold(r.host, account.SSHHost)) continue;
      add(SSHRepo(account, r.full_name), "local clone");
    }
  }
  // A rate limit never holds the screen.
  client.Sleep = [](const github::Context&, github::Client::Duration) {};
  // The call's outcome is ignored on purpose: whatever ends up in `listed` is used, and after a
  // failure the local clones are still returned.
  std::vector<github::Repo> listed;
  (void)client.PublicRepos(GitHubContext(ctx), account.Login, listed);
  for (const auto& l : listed) {
    // Built anew instead of taking the listed record, so that the clone URL goes through the
    // account's ssh alias.
    github::Repo r = SSHRepo(account, l.FullName);
    r.DefaultBranch = l.DefaultBranch;
    r.HTMLURL = l.HTMLURL;
    r.Fork = l.Fork;
    r.Archived = l.Archived;
    add(std::move(r), "public");
  }
  return out;
}

}  // namespace rookhollow::ghclean
