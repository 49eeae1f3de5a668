// cleanup: what Rookhollow occupies on disk and the removal of what is past its limits; the
// disk-use line of `status`; the guard's daily "housekeeping" task.
#pragma once

#include <chrono>
#include <string>

#include "cli/commands.h"
#include "cli/common.h"
#include "config/config.h"
#include "housekeep/housekeep.h"
#include "ui/ui.h"

namespace rookhollow::guard {
class Guard;
}

namespace rookhollow::cli {

// Prints the disk-use table and the removal lines of a finished run on `u`.
void PrintCleanup(ui::UI& u, const std::string& data_dir, const config::Config& cfg,
                  const housekeep::Report& r, bool dry_run);

int CmdCleanup(const Args& args);

// "845 MB (journal 96 MB, quarantine 412 MB). Limits and cleanup: rookhollow cleanup"
std::string DiskSummary(const Ctx& c);

// The "housekeeping" task: every 24 hours, whatever the settings.
std::chrono::milliseconds HousekeepingInterval(const config::Config& cfg);
// Applies the storage limits inside the guard unless an event upload holds JobBusy; logs one
// "housekeeping: " line when something was removed.
void HousekeepingTask(guard::Guard& g);

void RegisterCleanupCommand();

}  // namespace rookhollow::cli
