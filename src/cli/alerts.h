// alerts: the recent alerts of alerts.log in the terminal, as JSON, or in a native dialog.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "notify/notify.h"

namespace rookhollow::cli {

inline constexpr std::string_view kAlertsLockName = "alerts-dialog.lock";

struct AlertsOptions {
  int64_t last = 10;
  bool gui = false;
  bool json = false;
};

// The terminal text; with `styled` off no colour and no icons.
std::string FormatAlerts(const std::vector<notify::Alert>& alerts, bool styled);
// The dialog text: the newest four alerts, newest first.
std::string FormatAlertsGUI(const std::vector<notify::Alert>& alerts);

// White space runs collapsed to one blank and trimmed; beyond n code points, the first n - 1 and
// "…".
std::string Clip(std::string_view text, size_t n);
// Beyond 96 code points: the first 39, "…" and the last 56.
std::string ClipMiddle(std::string_view path);

// The dialog lock, a flock of the lock file in the data folder that ends with the process:
// `held` false when another alerts dialog holds it; `release` lets it go (it does nothing when
// none was taken).
struct DialogLock {
  bool held = false;
  std::function<void()> release = [] {};
};
DialogLock AlertsDialogLock(const std::string& data_dir);

// The command after option parsing, on a built context.
int RunAlerts(const Ctx& c, const AlertsOptions& o);
int CmdAlerts(const Args& args);

}  // namespace rookhollow::cli
