// Runs a step as if the disk were full: in a child process whose files cannot grow past a size
// (RLIMIT_FSIZE with SIGXFSZ ignored), so writes past it are cut short or fail with EFBIG.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace rookhollow::testing {

// Runs `step` in a child whose files may grow to `limit` bytes at most: 0 when the step gave
// true, 1 when it gave false, -1 when the child did not end normally.
inline int WithSizeLimit(off_t limit, const std::function<bool()>& step) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    lim.rlim_cur = static_cast<rlim_t>(limit);
    ::setrlimit(RLIMIT_FSIZE, &lim);
    ::_exit(step() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace rookhollow::testing
