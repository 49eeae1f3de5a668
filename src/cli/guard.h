// The guard command's wiring: the hook record every guard gets a copy of, and the start hook.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/commands.h"
#include "cli/common.h"
#include "guard/guard.h"
#include "service/service.h"
#include "update/update.h"

namespace rookhollow::cli {

// Filled during start-up and copied whole into every guard the `guard` command builds; the
// periodic tasks run in the order they were appended.
extern guard::Hooks GuardHooks;

// Called with the context as the first step of a guard start (not with --once), before the
// guard is built, so that a release that fails anywhere in its start is still judged; true ends
// the command with exit 0.
using GuardStartHookFn = std::function<bool(const Ctx&)>;
extern GuardStartHookFn GuardStartHook;

// The StartRealtime hook: a watcher over the roots; returns its backend name (within 30 s) and
// its stop function.
guard::RealtimeHandle StartRealtimeWatcher(const std::vector<std::string>& roots,
                                           guard::SkipFunc skip, guard::BatchFunc on_events,
                                           guard::LogFunc log);

// "netblock-check": 24 hours when block_c2 is on, else off; logs a block that is not persistent.
std::chrono::milliseconds NetblockCheckInterval(const config::Config& cfg);
void NetblockCheckTask(guard::Guard& g);

// The guard's rows of the status view, given the previous link of the chain.
std::vector<StatusRow> GuardStatusRows(const StatusRowsFn& previous, const Ctx& c,
                                       base::timefmt::Time now = base::timefmt::Now());

int CmdGuard(const Args& args);

// The guard's own update work: an updater for the guard, the heartbeat's version and time (an
// empty version and the zero time without one), the start hook that rolls back an update whose
// program did not start, and the "update-confirm" and "self-update" tasks.
update::Updater GuardUpdater(guard::Guard& g);
std::pair<std::string, base::timefmt::Time> LastHeartbeat(const std::string& data_dir);
bool RollbackIfFailed(const Ctx& c);
void ConfirmUpdate(guard::Guard& g);
void SelfUpdate(guard::Guard& g);
// The old guard's wait, after starting the new program itself, for a heartbeat of the new
// version; without one in time it puts itself back and starts itself again through `m`.
void AwaitHandover(guard::Guard& g, const update::Updater& up, const service::Manager& m);
// After an installed update: starts the guard again on the new program and, when that start
// leaves this guard running (no service manager), stops it and waits for the handover.
void RestartAndAwait(guard::Guard& g, const update::Updater& up, const service::Manager& m,
                     const std::string& tag);
std::chrono::milliseconds UpdateConfirmInterval(const config::Config& cfg);
std::chrono::milliseconds SelfUpdateInterval(const config::Config& cfg);

}  // namespace rookhollow::cli
