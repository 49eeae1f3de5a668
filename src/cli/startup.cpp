// Process-wide set-up at start: the data and install folders made absolute, and children that
// end with the program on a termination signal.
#include <signal.h>

#include <cstdlib>

#include "base/exec.h"
#include "base/filepath.h"
#include "cli/commands.h"
#include "cli/common.h"

namespace rookhollow::cli {

void AbsoluteEnvFolders() {
  for (const char* name : {"ROOKHOLLOW_HOME", "ROOKHOLLOW_INSTALL_DIR"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0' || base::filepath::IsAbs(v)) continue;
    ::setenv(name, base::filepath::Abs(v).c_str(), 1);
  }
}

namespace {

extern "C" void kill_children_then_die(int sig) {
  base::exec::KillChildren();
  // The handler was reset to the default on entry: the signal ends the program once it returns.
  ::raise(sig);
}

}  // namespace

void KillChildrenOnSignals() {
  struct sigaction sa {};
  sa.sa_handler = kill_children_then_die;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    struct sigaction old {};
    // A signal the caller ignores (nohup, a background job) stays ignored.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace rookhollow::cli
