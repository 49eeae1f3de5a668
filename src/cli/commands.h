// The command table, the dispatcher and the usage listing.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace rookhollow::cli {

using Args = std::vector<std::string>;
using RunFn = std::function<int(const Args&)>;

struct Command {
  std::string name;
  std::string help;
  RunFn run;
};

// The program version fixed at build time.
const std::string& ProgramVersion();
// True when the version ends in "-dev".
bool IsDevBuild();

// Appends a command to the table (start-up only).
void Register(std::string name, std::string help, RunFn run);
const std::vector<Command>& CommandTable();

// Fills the command table and the hooks in their fixed start-up order.
void Startup();

// Makes a relative ROOKHOLLOW_HOME or ROOKHOLLOW_INSTALL_DIR absolute against the current
// folder, once at start-up, so every later reader (service definitions, command links, child
// processes) gets the same folder whatever its own working folder.
void AbsoluteEnvFolders();

// The dispatcher: the arguments after the program name in, the exit code out.
int Run(const Args& args);

// Process-wide limits on what running out of memory costs, set once at start-up: malloc arenas
// no more than the CPUs this process may use (one under an address-space limit, where each
// arena's reserve would use it up), and an ending by std::terminate (an exception no one
// caught, on any thread) that says why, ends the children and exits with 2 instead of a bare
// abort.
void GuardProcess();
// Runs a command: an allocation failure that reaches it ends the children and the command with
// kOutOfMemory on standard error and exit code 2.
int RunGuarded(const std::function<int()>& body);
inline constexpr std::string_view kOutOfMemory =
    "rookhollow: out of memory: stopped before the work was done; nothing was reported clean "
    "that was not checked\n";
// The usage listing, on standard output unless `to` says otherwise.
void Usage(std::FILE* to = stdout);

// Commands the dispatcher reaches directly.
int CmdScan(const Args& args);
int CmdHelp(const Args& args);
bool IsAskpassCall(const Args& args);
int Askpass(const Args& args);

// Registration of each command file, called by Startup in order.
void RegisterAlertsCommand();
void RegisterCleanupCommand();
void RegisterFeedbackCommand();
void RegisterGithubCleanCommand();
void RegisterGuardCommand();
void RegisterHelpCommand();
void RegisterInstallCommands();
void RegisterStatusCommand();
void RegisterHistoryCommands();
void RegisterHardenCommand();
void RegisterProtectCommand();
void RegisterConfigCommand();
void RegisterScanCommands();
void RegisterUICommand();
void RegisterUpdateCommands();
void RegisterGuardWiring();

}  // namespace rookhollow::cli
