// Process-wide set-up at start: the data and install folders made absolute, children that end
// with the program on a termination signal, and an end that says why when memory runs out.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string_view>

#include "base/cpus.h"
#include "base/exec.h"
#include "base/filepath.h"
#include "base/signals.h"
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

void say(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

[[noreturn]] void terminate_with_message() {
  base::exec::KillChildren();
  std::fflush(stdout);
  std::string_view what = "rookhollow: internal error: the program had to stop\n";
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      what = kOutOfMemory;
    } catch (const std::exception& x) {
      say("rookhollow: internal error: ");
      say(x.what());
      what = "\n";
    } catch (...) {
    }
  }
  say(what);
  ::_exit(2);
}

}  // namespace

void GuardProcess() {
  rlimit as{};
  const bool limited = ::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY;
  ::mallopt(M_ARENA_MAX, limited ? 1 : base::UsableThreads());
  std::set_terminate(terminate_with_message);
  base::exec::RaiseOpenFileLimit();
}

void KillChildrenOnSignals() { base::signals::OnTerminate(kill_children_then_die); }

}  // namespace rookhollow::cli
