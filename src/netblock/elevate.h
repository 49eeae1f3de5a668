// Running this program again with administrator rights.
//
// `Elevate` builds the ways of asking for rights that the host offers (osascript on macOS,
// PowerShell's RunAs on Windows, pkexec and sudo elsewhere), tries them in order and reports
// which one worked or why none did. Every candidate but the interactive sudo runs through the
// host facts' runner; the interactive sudo is attached to this program's own terminal so that
// the user can type a password.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"

namespace rookhollow::netblock {

// The prompt of the macOS password dialog.
inline constexpr std::string_view kMacElevatePrompt =
    "Rookhollow needs administrator rights to block the PolinRider command servers at the "
    "firewall.";
// The password prompt handed to sudo ("%u" is sudo's own placeholder for the user name).
inline constexpr std::string_view kSudoPrompt =
    "[rookhollow] password for %u (to block the C2 servers): ";

// Exit codes of Elevate besides 0 (success) and 1 (every candidate failed).
inline constexpr int kElevationDisabled = 125;
inline constexpr int kNoElevation = 127;

// Result of Elevate: the exit code and either the means used (code 0) or the reason.
struct Elevation {
  int Code = 0;
  std::string Text;
};

// A name to its path on the search path, or an error (as base::exec::LookPath).
using LookPathFunc = std::function<base::Result<std::string>(std::string_view)>;
// An environment variable's value, "" when unset.
using GetenvFunc = std::function<std::string(std::string_view)>;

// True when ROOKHOLLOW_NO_BLOCK or CI holds a non-empty value.
bool ElevationDisabled();

// Runs `path` with `args` elevated. Codes: 125 disabled, 127 no way to ask, 0 success (text:
// "powershell", "osascript", "pkexec" or "sudo"), 1 all failed (text: the last failure).
Elevation Elevate(const platform::Info& info, const std::string& path,
                  const std::vector<std::string>& args, bool prefer_gui);

// The candidate command lines (program name first) in the order they are tried.
std::vector<std::vector<std::string>> ElevateCommand(const platform::Info& info,
                                                     const std::string& path,
                                                     const std::vector<std::string>& args,
                                                     bool prefer_gui, const LookPathFunc& look,
                                                     const GetenvFunc& env, bool tty);

// Tries the candidates in order, as Elevate does after building them. The interactive sudo
// candidate runs through the info's runner when one is installed (tests), else attached to
// this process's standard input, output and error with no time limit.
Elevation run_candidates(const platform::Info& info,
                         const std::vector<std::vector<std::string>>& candidates);

// True when /dev/tty can be opened for reading and writing.
bool have_tty();
// The last line of the text, white space trimmed at both ends first.
std::string last_line(std::string_view text);

}  // namespace rookhollow::netblock
