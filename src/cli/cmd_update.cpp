// update and update-iocs.
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "cli/commands.h"
#include "cli/common.h"
#include "cli/flags.h"
#include "cli/guard.h"
#include "guard/guard.h"
#include "iocs/iocs.h"
#include "journal/journal.h"
#include "platform/platform.h"
#include "service/service.h"
#include "ui/ui.h"
#include "update/update.h"

namespace rookhollow::cli {
namespace {

// The update command's log: its console lines say everything the user needs.
void silent_log(const std::string&) {}

// Redraws the download meter of the release being installed.
std::function<void(int64_t, int64_t)> updateProgress(ui::UI& u, const std::string& version) {
  // The returned function holds u by reference and version by value, so it must not be called once
  // u is gone. cmd_update keeps u alive until it returns.
  return [&u, version](int64_t done, int64_t total) {
    constexpr double kMB = 1048576.0;
    // An unknown total (zero or less) leaves the fraction at 0 instead of dividing by it. With
    // done 5242880 and total 20971520 the meter reads "5.0/20.0 MB" at fraction 0.25.
    double fraction = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 0;
    u.Meter(fmt::format("{:.1f}/{:.1f} MB", static_cast<double>(done) / kMB,
                        static_cast<double>(total) / kMB),
            "Rookhollow " + version, fraction);
  };
}

// A build made without a release host: the default under the reserved ".invalid" domain.
bool no_release_host() { return update::ReleaseHost().ends_with(".invalid"); }

// Returns 2 for bad options, 1 when checking or installing is impossible or fails, and 0
// otherwise. With --check, a waiting release also gives 0, so a script must read the text to tell
// it from being up to date.
int cmd_update(const Args& args) {
  FlagSet fs("update", "[--check]");
  bool* check = fs.Bool("check", false, "only report whether a newer release exists");
  if (!ParseNoArgs(fs, args)) return 2;
  Ctx c = MustCtx();
  ui::UI u = ui::New(false, false);

  update::Updater up;
  up.DataDir = c.DataDir;
  up.Current = update::Version();
  up.Exe = platform::Exe();
  up.APIURL = c.Cfg.UpdateAPIURL;
  up.Channel = c.Cfg.UpdateChannel;
  up.Client.Timeout = std::chrono::seconds(600);
  up.Log = silent_log;

  // A configured update_api_url passes this test, so a build without a release host can still
  // update from that feed.
  if (up.APIURL.empty() && no_release_host()) {
    u.Err("This build has no release host (" + update::ReleaseHost() +
          "), so there is nothing to check. Set update_api_url to a release feed that publishes "
          "for it: rookhollow config --set update_api_url=URL");
    return 1;
  }
  // The result has two layers: a missing outer value is a failure with a message, an empty inner
  // one means there is nothing newer. The outer test has to come first, because *found may be read
  // only after it.
  auto found = up.Check();
  if (!found) {
    u.Err("Update check failed: " + found.error().message);
    return 1;
  }
  if (!*found) {
    u.OK("Rookhollow " + ProgramVersion() + " is up to date");
    return 0;
  }
  // rel refers into found, so found must stay alive and unchanged until Apply has returned.
  const update::Release& rel = **found;
  const std::string version = rel.Version();
  // A build that trusts no key can verify nothing: say so before anything is downloaded.
  const bool can_verify = !up.Keys.empty();
  if (*check) {
    if (!can_verify) {
      u.Warn(
          fmt::format("Rookhollow {} is available (you have {}), but this build cannot "
                      "install it: {}",
                      version, ProgramVersion(), update::kNoSigningKey));
      return 0;
    }
    u.Info(fmt::format("Rookhollow {} is available (you have {}). Install:  rookhollow update",
                       version, ProgramVersion()));
    return 0;
  }
  if (!can_verify) {
    u.Err("Update refused: " + std::string(update::kNoSigningKey));
    return 1;
  }

  u.Info("Downloading and verifying Rookhollow " + version + "...");
  // Set after Check, since the meter's label needs the release's version, and before Apply, which
  // does the download.
  up.Progress = updateProgress(u, version);
  if (auto st = up.Apply(rel); !st) {
    u.Err("Update refused: " + st.error().message);
    return 1;
  }
  u.OK("Installed Rookhollow " + version + " at " + up.Exe);

  // Restart only if the service runs the very file just replaced. When this command was started
  // from another copy, the guard's program has not changed and a restart would gain nothing.
  service::Manager m = service::New(c.P, c.DataDir);
  if (m.Exe() == up.Exe) {
    base::Outcome r = m.Restart();
    if (r.ok) {
      u.OK("Background guard restarted on the new version");
    } else {
      // The new program is already in place, so a restart that did not happen is reported as
      // information and the exit code stays 0.
      u.Info("Background guard: " + r.message);
    }
  }
  return 0;
}

int cmd_update_iocs(const Args& args) {
  FlagSet fs("update-iocs", "[--url URL]");
  std::string* url = fs.String("url", "", "download from `URL` instead of the project repository");
  if (!ParseNoArgs(fs, args)) return 2;
  Ctx c = MustCtx();
  ui::UI u = ui::New(false, false);

  // Work on a copy: --url replaces the configured address for this run alone and leaves the
  // context's settings as they were.
  config::Config settings = c.Cfg;
  if (!url->empty()) settings.IOCUpdateURL = *url;
  if (settings.IOCUpdateURL.empty() && no_release_host()) {
    u.Err("This build has no release host (" + update::ReleaseHost() +
          "), so there is no indicator file to fetch. Set ioc_update_url to one "
          "(rookhollow config --set ioc_update_url=URL), or give --url URL");
    return 1;
  }
  // Without loaded indicators c.I is null, and an empty version is passed in place of theirs.
  update::IOCUpdate res = update::UpdateIOCs(c.DataDir, c.I ? c.I->Version : "", &settings);
  if (res.updated) {
    u.OK(res.message);
    u.Info("The downloaded indicators add to the built-in ones (" + iocs::BundledVersion() +
           "), which always apply");
  } else if (res.failed) {
    u.Err("indicators not installed: " + res.message);
  } else if (res.error) {
    u.Err(res.message);
  } else {
    u.Info(res.message);
  }
  return res.error ? 1 : 0;
}

}  // namespace

// The updater that ConfirmUpdate and SelfUpdate share. It takes version, settings and log from the
// guard rather than from a fresh context, and its Cancel function refers to g, so it must not
// outlive the guard.
update::Updater GuardUpdater(guard::Guard& g) {
  update::Updater up;
  up.DataDir = g.DataDir;
  up.Current = g.Version;
  up.Exe = platform::Exe();
  up.APIURL = g.Cfg.UpdateAPIURL;
  up.Channel = g.Cfg.UpdateChannel;
  up.Client.Timeout = std::chrono::seconds(600);
  // Lets a stopping guard break off a long transfer instead of holding up the shutdown for as much
  // as the ten-minute timeout.
  up.Client.Cancel = [&g] { return g.Stopping(); };
  up.Log = g.LogSink();
  return up;
}

// Version and time of the last heartbeat in the data folder. With no heartbeat it gives an empty
// version and a default time, which the callers pass on to the updater unchanged.
std::pair<std::string, base::timefmt::Time> LastHeartbeat(const std::string& data_dir) {
  guard::HeartbeatStatus hs = guard::ReadHeartbeat(data_dir);
  if (!hs.HB) return {"", base::timefmt::Time{}};
  double ts = hs.HB->TS;
  // floor rather than a plain cast keeps the fraction from going negative for times before 1970. A
  // TS of 1700000000.25 becomes 1700000000 seconds and 250000000 nanoseconds.
  int64_t secs = static_cast<int64_t>(std::floor(ts));
  int64_t nanos = static_cast<int64_t>(std::llround((ts - static_cast<double>(secs)) * 1e9));
  return {hs.HB->Version, base::timefmt::FromUnix(secs, nanos)};
}

// Runs at guard start, through GuardStartHook. True means the earlier program has been put back,
// even if restarting it then failed; false means this start may be carried on.
bool RollbackIfFailed(const Ctx& c) {
  // A start beside a running guard is refused once the guard is built: neither counted nor
  // judged.
  if (guard::GuardHolding(c.DataDir)) return false;
  // Nothing of the guard is built yet (its failure may be what is judged): messages go to
  // standard error, which the service manager keeps.
  update::Updater up;
  up.DataDir = c.DataDir;
  up.Current = ProgramVersion();
  up.Exe = platform::Exe();
  up.Log = [](const std::string& line) { ErrOut(line + "\n"); };
  auto [version, when] = LastHeartbeat(c.DataDir);
  update::Updater::StartResult res = up.OnGuardStart(version, when);
  // An error alone does not decide the result: it is printed, and rolled_back below says whether
  // the program was replaced.
  if (res.error) ErrOut("update: rollback failed: " + res.error->message + "\n");
  if (!res.rolled_back) return false;
  // The journal opened here is a temporary that lives until the end of this statement, long enough
  // for Write to use the raw pointer.
  journal::Write(OpenJournal(c).get(), journal::Event{.Ctx = "update",
                                                      .Kind = "error",
                                                      .Title = "program update rolled back: the "
                                                               "new version did not start"});
  service::Manager m = service::New(c.P, c.DataDir);
  if (auto st = m.RestartFromGuard(up.Exe); !st) {
    ErrOut("update: restart after rollback failed: " + st.error().message + "\n");
  }
  return true;
}

// Runs once a minute in the guard. The version in the heartbeat, not the one on disk, is the
// evidence that the new program really runs as the guard.
void ConfirmUpdate(guard::Guard& g) {
  std::string version = LastHeartbeat(g.DataDir).first;
  std::string v = GuardUpdater(g).Confirm(version);
  // An empty answer means there is nothing to confirm, so the log, journal and desktop message
  // below are not repeated every minute.
  if (v.empty()) return;
  g.Log("update: running " + v);
  journal::Write(g.J.get(), journal::Event{.Ctx = "update",
                                           .Kind = "update",
                                           .Title = "program update confirmed: running " + v});
  g.Notifier.Desktop("Rookhollow", "Rookhollow updated to v" + v);
}

// The old guard, still here after starting the new program itself (not through a service
// manager, which would have stopped it), waits for a heartbeat of the new version and puts
// itself back when none comes in time: a release that passes its self-test can still fail to
// run as the guard, and then cannot judge its own start.
void AwaitHandover(guard::Guard& g, const update::Updater& up, const service::Manager& m) {
  using H = update::Updater::Handover;
  // The deadline lies 30 seconds beyond the grace period, so checks still take place after the
  // grace has run out. The steady clock keeps a change of the system time from shortening or
  // stretching the wait.
  const auto deadline =
      std::chrono::steady_clock::now() + update::kHandoverGrace + std::chrono::seconds(30);
  for (;;) {
    auto [version, when] = LastHeartbeat(g.DataDir);
    update::Updater::HandoverResult r = up.CheckHandover(version, when);
    if (r.error) g.Log("update: rollback failed: " + r.error->message);
    // Either the new version has shown itself or no handover is pending; in both cases this guard
    // has nothing left to undo.
    if (r.state == H::kStarted || r.state == H::kNothing) return;
    if (r.state == H::kRolledBack) {
      journal::Write(g.J.get(), journal::Event{.Ctx = "update",
                                               .Kind = "error",
                                               .Title = "program update rolled back: the new "
                                                        "version did not start"});
      if (auto st = m.RestartFromGuard(up.Exe); !st) {
        g.Log("update: restart after rollback failed: " + st.error().message);
      }
      return;
    }
    // Tested after the check, so at least one check is made however late the loop starts. Any
    // state not handled above leads to another try two seconds later.
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
}

// The unattended counterpart of cmd_update: check, apply, record, then hand over to
// RestartAndAwait. Failures go to the log, and the guard keeps running the version it has.
void SelfUpdate(guard::Guard& g) {
  service::Manager m = service::New(g.P, g.DataDir);
  const std::string running = platform::Exe();
  const std::string installed = m.Exe();
  // Apply replaces the running file, while the service starts the installed one. If they differ,
  // an update would change a program the service does not use.
  if (running != installed) {
    g.Log("update: skipped, guard runs from " + running + " rather than the install dir " +
          installed);
    return;
  }
  update::Updater up = GuardUpdater(g);
  auto found = up.Check();
  if (!found) {
    g.Log("update: check failed: " + found.error().message);
    return;
  }
  if (!*found) return;
  const update::Release& rel = **found;
  if (auto st = up.Apply(rel); !st) {
    // A stop makes Cancel return true, which can end the download as a failure. That is no refusal
    // of the release, so it is logged but not journaled as an error.
    if (g.Stopping()) {
      g.Log("update: " + rel.Tag + " not installed: the guard is stopping");
      return;
    }
    g.Log("update: " + rel.Tag + " refused: " + st.error().message);
    journal::Write(g.J.get(), journal::Event{.Ctx = "update",
                                             .Kind = "error",
                                             .Title = "program update " + rel.Tag + " refused",
                                             .Note = st.error().message});
    return;
  }
  // Written before the restart, because a service manager may end this process during it.
  journal::Event e{.Ctx = "update",
                   .Kind = "update",
                   .Title = "program update " + rel.Tag + " installed; restarting"};
  e.Data["from"] = g.Version;
  e.Data["to"] = rel.Version();
  journal::Write(g.J.get(), std::move(e));
  RestartAndAwait(g, up, m, rel.Tag);
}

// Order matters here: release the lock, start the new program, stop this guard, then wait for the
// handover. A failed start leaves this guard running, with the lock taken back.
void RestartAndAwait(guard::Guard& g, const update::Updater& up, const service::Manager& m,
                     const std::string& tag) {
  // The new guard takes the data folder's lock first thing: a start that leaves this guard
  // here (no service manager) must find it free, and so must the old program put back.
  g.Release();
  if (auto st = m.RestartFromGuard(up.Exe); !st) {
    g.Log("update: installed " + tag + " but could not restart: " + st.error().message);
    // Without the lock another guard could start beside this one, which goes on working with the
    // old code in memory.
    if (auto held = g.Hold(); !held) g.Log("update: " + held.error().message);
    return;
  }
  // Stopped by the service manager's restart: the new program judges its own starts.
  if (g.Stopping()) return;
  g.Stop();
  AwaitHandover(g, up, m);
}

std::chrono::milliseconds UpdateConfirmInterval(const config::Config&) {
  return std::chrono::minutes(1);
}

// Gives zero when automatic updates are off or this is a development build. Otherwise
// UpdateInterval is read as seconds: 3600 becomes 3600000 milliseconds.
std::chrono::milliseconds SelfUpdateInterval(const config::Config& cfg) {
  if (!cfg.AutoUpdate || IsDevBuild()) return std::chrono::milliseconds(0);
  return std::chrono::seconds(cfg.UpdateInterval);
}

void RegisterUpdateCommands() {
  // cmd_update compares releases with update::Version(), so the version has to be set before a
  // command can run.
  update::SetVersion(ProgramVersion());
  Register("update", "update Rookhollow to the latest release", cmd_update);
  Register("update-iocs", "download the latest indicator file", cmd_update_iocs);
  GuardHooks.UpdateIOCs = [](const std::string& data_dir, const std::string& ioc_version,
                             const config::Config& cfg) {
    return update::UpdateIOCs(data_dir, ioc_version, &cfg);
  };
  GuardHooks.Periodic.push_back(
      guard::PeriodicTask{"update-confirm", UpdateConfirmInterval, ConfirmUpdate});
  // Off the loop thread: the release host may be slow, and the download is large.
  GuardHooks.Periodic.push_back(guard::PeriodicTask{.Name = "self-update",
                                                    .Interval = SelfUpdateInterval,
                                                    .Run = SelfUpdate,
                                                    .Background = true});
  GuardStartHook = RollbackIfFailed;
}

}  // namespace rookhollow::cli
