// The git credential helper: git runs this program as its askpass program during the GitHub
// clean-up, with the token in ROOKHOLLOW_GIT_TOKEN and the host it belongs to in
// ROOKHOLLOW_GIT_HOST. Only a prompt for that host is answered.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/strings.h"
#include "cli/commands.h"
#include "ghclean/ghclean.h"
#include "remediate/remediate.h"

namespace rookhollow::cli {
namespace {

std::string env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

}  // namespace

bool IsAskpassCall(const Args& args) {
  if (env(remediate::kTokenEnv).empty() || args.size() != 1) return false;
  std::string lower = base::strings::ToLower(args[0]);
  return lower.starts_with("username") || lower.starts_with("password");
}

int Askpass(const Args& args) {
  ghclean::KeepTokenOutOfDumps();
  auto answer = remediate::AskpassAnswer(args, env(remediate::kTokenEnv), env(remediate::kHostEnv));
  if (!answer) return 1;
  *answer += '\n';
  // git takes a short answer as the secret: a write that fails is a failed call.
  const bool written = std::fwrite(answer->data(), 1, answer->size(), stdout) == answer->size();
  return written && std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace rookhollow::cli
