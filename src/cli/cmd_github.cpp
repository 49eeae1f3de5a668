// The git credential helper: git runs this program as its askpass program during the GitHub
// clean-up, with the token in ROOKHOLLOW_GIT_TOKEN.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/strings.h"
#include "cli/commands.h"

namespace rookhollow::cli {
namespace {

std::string token_env() {
  const char* t = std::getenv("ROOKHOLLOW_GIT_TOKEN");
  return t ? std::string(t) : std::string();
}

}  // namespace

bool IsAskpassCall(const Args& args) {
  if (token_env().empty() || args.size() != 1) return false;
  std::string lower = base::strings::ToLower(args[0]);
  return lower.starts_with("username") || lower.starts_with("password");
}

int Askpass(const Args& args) {
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) joined += ' ';
    joined += args[i];
  }
  std::string text = base::strings::ToLower(joined);
  if (text.find("username") != std::string::npos) {
    std::fputs("x-access-token\n", stdout);
    return 0;
  }
  std::string token = token_env();
  if (token.empty()) return 1;
  token += '\n';
  std::fwrite(token.data(), 1, token.size(), stdout);
  return 0;
}

}  // namespace rookhollow::cli
