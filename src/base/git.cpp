#include "base/git.h"

#include <cstdlib>

#include "base/filepath.h"
#include "base/http.h"
#include "base/strings.h"

namespace rookhollow::base::git {

std::string Program() {
  auto p = exec::LookPath("git");
  if (!p || !filepath::IsAbs(*p)) return "";
  return *p;
}

std::vector<std::string> Settings(const Call& call) {
  std::vector<std::string> set = {
      "core.fsmonitor=false",
      "core.hooksPath=" + call.hooks_dir,
      "core.pager=cat",
      "core.editor=:",
      "sequence.editor=:",
      "core.askPass=",
      "core.sshCommand=ssh",
      "credential.helper=",
      "protocol.allow=never",
      "submodule.recurse=false",
      "diff.submodule=short",
      "diff.ignoreSubmodules=dirty",
      "status.submoduleSummary=false",
      "fetch.recurseSubmodules=false",
      "push.recurseSubmodules=no",
      "gc.auto=0",
      "maintenance.auto=false",
      "core.quotePath=false",
      "log.showSignature=false",
  };
  if (call.address_space > 0) {
    // git's own sizes on 32-bit hosts, well within the limit.
    set.emplace_back("core.packedGitWindowSize=32m");
    set.emplace_back("core.packedGitLimit=256m");
  }
  if (!call.protocols.empty()) {
    // A transport call talks to the remote's own programs, never to a command of the config.
    set.emplace_back("remote.origin.uploadpack=git-upload-pack");
    set.emplace_back("remote.origin.receivepack=git-receive-pack");
  }
  if (!call.repo.empty()) set.push_back("safe.directory=" + call.repo);
  std::vector<std::string> out = {"--no-pager"};
  for (auto& s : set) {
    out.emplace_back("-c");
    out.push_back(std::move(s));
  }
  if (!call.repo.empty()) out.insert(out.end(), {"-C", call.repo});
  return out;
}

std::vector<std::string> Env(const Call& call) {
  std::vector<std::string> env = {
      "GIT_ALLOW_PROTOCOL=" + call.protocols,
      "GIT_NO_LAZY_FETCH=1",
      // Replace refs and a graft file would let the repository show git another history.
      "GIT_NO_REPLACE_OBJECTS=1",
      "GIT_GRAFT_FILE=/dev/null",
      "GIT_TERMINAL_PROMPT=0",
      "GIT_PAGER=cat",
      "GIT_EDITOR=:",
      "GIT_SEQUENCE_EDITOR=:",
  };
  // Plain http is allowed only to this machine (Transport): never through a proxy, which would
  // read the token the askpass helper hands git.
  for (auto p : strings::Split(call.protocols, ":")) {
    if (p == "http") {
      env.emplace_back("NO_PROXY=*");
      env.emplace_back("no_proxy=*");
      break;
    }
  }
  if (!call.repo.empty() && !call.hook) {
    const std::string parent = filepath::Dir(filepath::Abs(call.repo));
    if (parent != call.repo) env.push_back("GIT_CEILING_DIRECTORIES=" + parent);
  }
#ifndef _WIN32
  // git runs its helpers and its own subcommands through PATH.
  const char* path = std::getenv("PATH");
  std::vector<std::string_view> kept;
  for (auto dir : strings::Split(path ? path : "", ":")) {
    if (!dir.empty() && dir[0] == '/') kept.push_back(dir);
  }
  env.push_back("PATH=" + strings::Join(kept, ":"));
#endif
  env.insert(env.end(), call.env.begin(), call.env.end());
  return env;
}

std::vector<std::string> UnsetEnv(const Call& call) {
  std::vector<std::string> names = {
      "GIT_OBJECT_DIRECTORY",
      "GIT_ALTERNATE_OBJECT_DIRECTORIES",
      "GIT_COMMON_DIR",
      "GIT_NAMESPACE",
      "GIT_CONFIG_PARAMETERS",
      "GIT_CONFIG_COUNT",
      "GIT_CONFIG",
      "GIT_EXEC_PATH",
      "GIT_TEMPLATE_DIR",
      "GIT_EXTERNAL_DIFF",
      "GIT_SSH",
      "GIT_SSH_COMMAND",
      "GIT_SSH_VARIANT",
      "GIT_PROXY_COMMAND",
      "GIT_ASKPASS",
      "SSH_ASKPASS",
      "GIT_REPLACE_REF_BASE",
      "GIT_SHALLOW_FILE",
      "GIT_QUARANTINE_PATH",
      "GIT_CEILING_DIRECTORIES",
      "GIT_DISCOVERY_ACROSS_FILESYSTEM",
  };
  if (!call.hook) {
    for (const char* n : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"}) names.emplace_back(n);
  }
  return names;
}

exec::Command Command(const Call& call) {
  exec::Command cmd;
  cmd.name = Program();
  if (cmd.name.empty()) cmd.name = "git";
  cmd.args = Settings(call);
  cmd.args.insert(cmd.args.end(), call.args.begin(), call.args.end());
  cmd.env = Env(call);
  cmd.unset_env = UnsetEnv(call);
  // A transport call may start the askpass helper (this program), which would be bound too; it
  // moves packs and never expands a tree, so it runs without the limit.
  cmd.address_space = call.protocols.empty() ? call.address_space : 0;
  if (call.repo.empty()) cmd.dir = call.dir.empty() ? "/" : call.dir;
  return cmd;
}

std::string Transport(std::string_view url) {
  const std::string lower = strings::AsciiLower(url.substr(0, 12));
  if (lower.starts_with("https://")) return "https";
  // Plain http only to this machine (a test's server), as for every other request.
  if (lower.starts_with("http://")) return http::CheckSecure(url) ? "http" : "";
  if (lower.starts_with("ssh://") || lower.starts_with("git+ssh://") ||
      lower.starts_with("ssh+git://")) {
    return "ssh";
  }
  if (lower.starts_with("file://") || url.starts_with("/")) return "file";
  if (url.find("://") != std::string_view::npos || url.find("::") != std::string_view::npos) {
    return "";
  }
  // git's scp-like form: a colon before any slash.
  const size_t colon = url.find(':');
  const size_t slash = url.find('/');
  if (colon != std::string_view::npos && colon > 0 &&
      (slash == std::string_view::npos || colon < slash)) {
    return "ssh";
  }
  return "";
}

}  // namespace rookhollow::base::git
