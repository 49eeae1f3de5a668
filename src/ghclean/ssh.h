// Repositories of an SSH account and the local clones of GitHub repositories, found from the
// remotes in each local repository's .git/config (no git process is started).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ghclean/ghclean.h"
#include "github/github.h"
#include "remediate/remediate.h"

namespace rookhollow::ghclean {

struct SSHListing {
  std::vector<github::Repo> Repos;
  // Lower-case full name to "local clone" or "public".
  std::map<std::string, std::string> Origin;
};

// The repositories reachable over the account's alias: the local clones whose remotes use it,
// then the public repositories of the account's login. The client (one without a token, for
// this use alone) gets a wait function that returns at once; a failed public listing only
// shortens the answer.
SSHListing SSHRepos(const remediate::Context& ctx, github::Client& client,
                    const std::vector<std::string>& dirs, const Account& account);

// The repository `full_name` ("owner/name") cloned over the account's alias.
github::Repo SSHRepo(const Account& account, std::string_view full_name);

// Lower-case full name to the first of the directories holding a clone of it.
std::map<std::string, std::string> LocalClones(const std::vector<std::string>& dirs);

// --- internals, public for the package's tests ---

struct SSHRemote {
  bool ok = false;
  std::string host;
  std::string full_name;
};
// An SSH remote ("ssh://[user@]host[:port]/owner/name[.git]" or "[user@]host:owner/name[.git]").
SSHRemote parse_ssh_remote(std::string_view url);
// The url values of every section of <dir>/.git/config, in file order.
std::vector<std::string> remote_urls(const std::string& dir);
// Whether a text is "owner/name" as GitHub allows them.
bool IsFullName(std::string_view s);

}  // namespace rookhollow::ghclean
