// The hardened git invocation: every git call of the program is built here, so that no
// repository it looks at (a hostile checkout, a clone made from a stranger's repository) can
// make git run a command of its choosing, reach out over a transport, or fetch missing objects.
//
// Command-line settings outrank every configuration file, the repository's own includes among
// them: hooks, the file-system monitor, pager, editors, askpass, credential helpers, the SSH
// command and submodule recursion are pinned, and every transport is off ("protocol.allow"
// never, and GIT_ALLOW_PROTOCOL, which also overrides a repository's "protocol.<name>.allow",
// names only the transports a call needs: none unless the caller names one). GIT_NO_LAZY_FETCH
// stops git from fetching objects a partial clone lacks (2.44 and later, and the 2.39.4 and
// later security releases); an older git starts its fetch child, which then finds no transport
// allowed. Replace refs are ignored. The environment
// loses everything that points git elsewhere (GIT_DIR and its kin, inherited -c settings, an
// exec path, commands for ssh, diff and askpass), and PATH keeps only its absolute entries, since
// git finds its helpers there. Settings that run a command and cannot be pinned on the command
// line (diff.external, textconv and filter drivers) are kept off by the callers' options
// (--no-ext-diff, --no-textconv) and by never checking files out of a scanned repository.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/exec.h"

namespace rookhollow::base::git {

// The git program on PATH as an absolute path; empty when there is none.
std::string Program();

// The address space of every git child: a few kilobytes of objects (a tree that names one
// folder ten times, ten levels deep) can make git's diffs and checkouts take gigabytes; past
// this git fails instead. Pack files are then mapped in windows that fit it.
inline constexpr uint64_t kAddressSpace = uint64_t{2} << 30;

struct Call {
  std::vector<std::string> args{};  // the git command and its arguments
  // The repository, passed as "-C" with safe.directory; git never looks for it above this
  // folder. Empty: git runs in `dir`.
  std::string repo{};
  // The working directory when repo is empty; empty: "/" (never the current folder, which may
  // be a hostile repository).
  std::string dir{};
  // Keep GIT_DIR, GIT_WORK_TREE and GIT_INDEX_FILE as git hands them to a hook, and look for the
  // repository above `repo` (check-staged runs as the pre-commit hook).
  bool hook = false;
  // The transports this call may use ("https", "ssh", "file"), ":"-separated; empty: none.
  std::string protocols{};
  std::string hooks_dir = "/dev/null";  // core.hooksPath: a folder holding no hook
  std::vector<std::string> env{};       // more "NAME=value" entries
  // The address space git may take (exec::Command::address_space); zero: no limit.
  uint64_t address_space = kAddressSpace;
};

// The settings put before a call's arguments ("-c", "name=value", ...), the environment entries
// it gets and the names it loses.
std::vector<std::string> Settings(const Call& call);
std::vector<std::string> Env(const Call& call);
std::vector<std::string> UnsetEnv(const Call& call);

// The command for `call` (the program is git on PATH, "git" when there is none; the runner then
// reports that it cannot start).
exec::Command Command(const Call& call);

// The transport a URL uses: "https", "http" to a loopback address only, "ssh" (also
// "user@host:path"), "file" (also a path); empty for anything else (http to another host, git,
// ext::, other remote helpers), which is never allowed.
std::string Transport(std::string_view url);

}  // namespace rookhollow::base::git
