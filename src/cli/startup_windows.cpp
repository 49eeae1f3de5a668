// Process-wide set-up at start, on Windows: the data and install folders made absolute by the
// system's path rules, and children that end with the program on a console control event.
#include <windows.h>

#include <cstdlib>
#include <memory>

#include "base/exec.h"
#include "base/filepath.h"
#include "cli/commands.h"
#include "cli/common.h"

namespace rookhollow::cli {

void AbsoluteEnvFolders() {
  for (const char* name : {"ROOKHOLLOW_HOME", "ROOKHOLLOW_INSTALL_DIR"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0' || base::filepath::Windows().IsAbs(v)) continue;
    // GetFullPathName's rules: "C:x" and "\x" take the folder and drive
    // of the current folder.
    std::unique_ptr<char, decltype(&std::free)> abs(_fullpath(nullptr, v, 0), &std::free);
    if (abs) _putenv_s(name, abs.get());
  }
}

namespace {

// Runs on a thread that the system starts for the event. FALSE hands the event on, in the end to
// the default handler, which ends the program as it would have without this one.
BOOL WINAPI kill_children_then_pass_on(DWORD) {
  base::exec::KillChildren();
  return FALSE;
}

}  // namespace

// Ctrl+C, Ctrl+Break, the console closed, log-off and shut-down. A Ctrl+C that the caller
// ignores (the flag a child inherits) never reaches a handler, so it stays ignored.
void GuardProcess() {}

void KillChildrenOnSignals() { SetConsoleCtrlHandler(kill_children_then_pass_on, TRUE); }

}  // namespace rookhollow::cli
