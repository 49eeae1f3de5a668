// guard: the background protection loop, its hook record, the netblock check and its status rows.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/timefmt.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "cli/flags.h"
#include "cli/guard.h"
#include "netblock/netblock.h"
#include "realtime/watcher.h"

namespace rookhollow::cli {

// Filled by RegisterGuardWiring and assigned to the guard in CmdGuard just before it runs, so a
// hook has to be registered before that.
guard::Hooks GuardHooks;
// May be left empty. When set and it returns true, CmdGuard ends with 0 without building a guard;
// `--once` bypasses it.
GuardStartHookFn GuardStartHook;

// Adapts the watcher to the handle the guard uses. Each closure holds a shared pointer to the
// watcher, so it lives as long as the handle or a copy of one of its functions.
guard::RealtimeHandle StartRealtimeWatcher(const std::vector<std::string>& roots,
                                           guard::SkipFunc skip, guard::BatchFunc on_events,
                                           guard::LogFunc log) {
  realtime::SkipFunc rt_skip;
  // An empty `skip` is left empty: wrapped in a lambda it would look set, and calling it would
  // throw.
  if (skip) rt_skip = [skip](const std::string& name) { return skip(name); };
  std::shared_ptr<realtime::Watcher> w =
      realtime::New(roots, std::move(rt_skip), std::move(on_events), std::move(log));
  w->Start();
  guard::RealtimeHandle h;
  // A value taken once at the start, while `Current` asks the watcher again at each call; the two
  // can differ later.
  h.Backend = w->Backend(std::chrono::seconds(30));
  h.Stop = [w] { w->Stop(); };
  h.Current = [w] { return w->Backend(realtime::Duration::zero()); };
  h.Generation = [w] { return w->Generation(); };
  h.Covered = [w](const std::vector<std::string>& dirs) { return w->Covered(dirs); };
  return h;
}

// Zero when blocking is switched off in the configuration, otherwise 24 hours, which converts to
// 86,400,000 ms.
std::chrono::milliseconds NetblockCheckInterval(const config::Config& cfg) {
  if (!cfg.BlockC2) return std::chrono::milliseconds(0);
  return std::chrono::hours(24);
}

// Only reports, and stays quiet in the expected state. It depends on the wording of Describe: if
// that prefix changes, every check writes a log line.
void NetblockCheckTask(guard::Guard& g) {
  netblock::NetBlocker nb;
  nb.P = g.P;
  std::string state = nb.Describe();
  if (!state.starts_with("active (persistent")) g.Log("network blocking: " + state);
}

// Puts three guard rows in front of the rows of `previous`, which may be empty.
std::vector<StatusRow> GuardStatusRows(const StatusRowsFn& previous, const Ctx& c,
                                       base::timefmt::Time now) {
  std::vector<StatusRow> prev = previous ? previous(c) : std::vector<StatusRow>{};
  guard::HeartbeatStatus hs = guard::ReadHeartbeat(c.DataDir, now);

  std::string guard_value = hs.Stale.empty() ? "not running" : "state unknown (" + hs.Stale + ")";
  if (hs.HB && hs.Alive) {
    const guard::Heartbeat& hb = *hs.HB;
    std::string phase = hb.Phase;
    // With Done 12, Total 40 and Current "app" this gives "scanning 12/40 repositories (app)". A
    // total of zero keeps the plain phase name.
    if (hb.Phase == "full" && hb.Total > 0) {
      phase = fmt::format("scanning {}/{} repositories", hb.Done, hb.Total);
      if (!hb.Current.empty()) phase += " (" + hb.Current + ")";
    }
    auto age = std::chrono::duration_cast<std::chrono::seconds>(hs.Age).count();
    guard_value =
        fmt::format("alive, {}, {}s ago, v{}, real-time: {}", phase, age, hb.Version, hb.Realtime);
  }
  // Without a heartbeat the guard has never run here: nothing is tracked.
  const std::string no_guard = "none (the guard has not run here)";
  std::string last_full = hs.HB ? "not yet (the guard has not finished one)" : no_guard;
  // Zero means that no full sweep has finished yet, so it must not be formatted as a date in 1970.
  if (hs.HB && hs.HB->LastFull != 0) {
    last_full = base::timefmt::Format(base::timefmt::FromUnix(hs.HB->LastFull), "2006-01-02 15:04");
  }
  std::string repos = hs.HB ? std::to_string(hs.HB->Repos) : no_guard;

  std::vector<StatusRow> rows = {
      {"Guard", guard_value}, {"Last full sweep", last_full}, {"Repos tracked", repos}};
  // Starts at 1 because the Guard row above replaces the first earlier row. Four earlier rows give
  // six in all; an empty list adds none.
  for (size_t i = 1; i < prev.size(); ++i) rows.push_back(prev[i]);
  return rows;
}

// Returns 2 for bad usage or a guard that cannot be built, 1 when the data directory is already
// held, and otherwise what Run returns.
int CmdGuard(const Args& args) {
  FlagSet fs("guard", "[--once] [--dry-run] [--verbose]");
  bool* once = fs.Bool("once", false, "one full pass, then exit");
  bool* dry_run = fs.Bool("dry-run", false, "detect and alert but never kill or quarantine");
  bool* verbose = fs.Bool("verbose", false, "print the log to the terminal");
  if (!ParseNoArgs(fs, args)) return 2;
  Ctx c = MustCtx();
  if (!*once && GuardStartHook && GuardStartHook(c)) return 0;

  auto built = guard::New(c.P, c.DataDir, ProgramVersion(), *once, *dry_run, *verbose);
  if (!built) {
    ErrOut("rookhollow: " + built.error().message + "\n");
    return 2;
  }
  guard::Guard& g = **built;
  // One guard per data directory: a second would double every alert and journal event.
  if (auto held = g.Hold(); !held) {
    ErrOut("rookhollow: " + held.error().message + "\n");
    return 1;
  }
  g.Hooks = GuardHooks;
  int code = g.Run();
  // An event upload runs on a thread of its own and logs through the guard: give it a moment
  // to finish, and never free the guard under a thread that is still running.
  for (int i = 0; i < 100 && JobBusy.load() != 0; ++i) {
    // At most 100 waits of 100 ms, so about ten seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Gives up ownership without deleting, so `g` stays valid for the upload thread until the
  // process ends.
  if (JobBusy.load() != 0) (void)built->release();
  return code;
}

// Wraps whatever StatusRows holds at this moment. Call it once: a second call would wrap the first
// and show "Last full sweep" and "Repos tracked" twice.
void RegisterGuardCommand() {
  Register("guard", "run the background protection loop in this terminal", CmdGuard);
  StatusRowsFn previous = StatusRows;
  StatusRows = [previous](const Ctx& c) { return GuardStatusRows(previous, c); };
}

// Must run before CmdGuard, and once, since the task is appended and a second call would schedule
// the check twice.
void RegisterGuardWiring() {
  GuardHooks.Periodic.push_back(
      guard::PeriodicTask{"netblock-check", NetblockCheckInterval, NetblockCheckTask});
  GuardHooks.StartRealtime = StartRealtimeWatcher;
}

}  // namespace rookhollow::cli
