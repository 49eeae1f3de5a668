// The environment of a git run in a test that no configuration of the machine reaches: no global
// or system settings, and a fixed identity for commits.
#pragma once

#include <string>
#include <vector>

namespace rookhollow::testing {

// `env` followed by the settings that keep git to the test's own repository and identity.
inline std::vector<std::string> IsolatedGitEnv(std::vector<std::string> env) {
  for (const char* e : {"GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1", "GIT_AUTHOR_NAME=t",
                        "GIT_AUTHOR_EMAIL=t@example.invalid", "GIT_COMMITTER_NAME=t",
                        "GIT_COMMITTER_EMAIL=t@example.invalid"}) {
    env.emplace_back(e);
  }
  return env;
}

}  // namespace rookhollow::testing
