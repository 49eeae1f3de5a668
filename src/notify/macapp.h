// The macOS helper applets, compiled from generated AppleScript with osacompile, given their
// bundle identity with plutil and signed ad hoc with codesign:
//   - the notifier "Rookhollow Notifier.app" in the install directory shows notifications under
//     the program's name and opens the alert list when clicked or opened;
//   - the launcher "Rookhollow.app" in ~/Applications opens the guided screens in Terminal.
// In both scripts the program's path is quoted for the shell and the resulting command is then
// escaped for an AppleScript string; notification texts reach the notifier as arguments only.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/platform.h"

namespace rookhollow::notify {

inline constexpr std::string_view kNotifierBundleID = "com.rookhollow.notifier";
inline constexpr std::string_view kLauncherBundleID = "com.rookhollow.launcher";

// <install dir>/Rookhollow Notifier.app
std::string MacAppPath(std::string_view install_dir);
// <home>/Applications/Rookhollow.app
std::string MacLauncherPath(std::string_view home);

std::string NotifierScript(std::string_view program);
std::string LauncherScript(std::string_view program);

// Build the applets; a dry run only says what it would build. "macOS only" on other systems.
// The launcher is never built over an application of that name that is not ours.
base::Result<std::string> InstallMacNotifier(const platform::Info& info,
                                             std::string_view install_dir, std::string_view program,
                                             bool dry_run);
base::Result<std::string> InstallMacLauncher(const platform::Info& info, std::string_view home,
                                             std::string_view program, bool dry_run);

// Remove the applets, folder and all; the launcher only when it is ours. Failures are ignored.
void RemoveMacNotifier(std::string_view install_dir);
void RemoveMacLauncher(std::string_view home);

// (subtitle, message) of a notification for the notifier applet: the body trimmed and split at
// its first line feed, both parts trimmed; the message is empty for a one-line body.
std::pair<std::string, std::string> MacArgs(std::string_view body);

}  // namespace rookhollow::notify
