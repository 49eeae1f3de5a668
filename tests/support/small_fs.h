// Runs a step on a small file system: in a child process with a mount namespace of its own, in
// which a tmpfs of the given options is mounted at a folder. The host's mounts are not touched.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace rookhollow::testing {

// Runs `step` in a child in whose own mount namespace a tmpfs mounted with `options` (as
// "size=1m,nr_inodes=16") covers the existing folder `dir`: 0 when the step gave true, 1 when it
// gave false, 2 when the file system could not be set up (no privilege), -1 when the child did
// not end normally. What the step writes outside `dir` stays.
inline int WithTmpfs(const std::string& dir, const std::string& options,
                     const std::function<bool()>& step) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      ::_exit(2);
    }
    ::_exit(step() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace rookhollow::testing
