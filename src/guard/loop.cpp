// The guard's main loop: start-up, the ticker with its quick and full passes, the periodic
// tasks, the indicator update, the real-time start and the orderly stop.
#include <execinfo.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include "base/exec.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/signals.h"
#include "base/strings.h"
#include "guard/guard.h"

namespace rookhollow::guard {

namespace tf = base::timefmt;
using namespace std::chrono_literals;

namespace {

// After a full pass: the heap pages it freed handed back to the system. The allocator keeps
// them, and the guard would idle at the pass's peak.
void trim_heap() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

// To the nearest multiple of m, halves away from zero.
Duration round_to(Duration d, Duration m) {
  auto r = d % m;
  if (d < Duration::zero()) {
    r = -r;
    if (r + r < m) return d + r;
    return d - m + r;
  }
  if (r + r < m) return d - r;
  return d + m - r;
}

// Seconds of a setting as a duration, kept far from overflow.
Duration seconds_of(int64_t s) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  return std::chrono::seconds(std::clamp<int64_t>(s, -kMax, kMax));
}

// The call stack of the current thread, one frame a line.
std::string stack_trace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += '\n';
    out += names ? std::string(names[i]) : fmt::format("{}", frames[i]);
  }
  std::free(names);
  return out;
}

// Waits for SIGINT, SIGTERM or SIGHUP on a thread of its own. The first one stops the guard in
// order (the step in progress is finished first); a second one ends the program at once, after
// killing the process groups of the children still running. The signals stay blocked in the
// loop thread (and so in every thread it starts) from the waiter's start until the program
// exits, so one that comes after the waiter has ended is held, never handled by its default
// action; one the guard was started with ignored (nohup) is left alone.
class SignalWaiter {
 public:
  explicit SignalWaiter(Guard& g)
      : watch_(
            {SIGINT, SIGTERM, SIGHUP},
            [&g, asked = false](int sig) mutable {
              if (!asked) {
                asked = true;
                g.Stop();
                return;
              }
              base::exec::KillChildren();
              ::_exit(128 + sig);
            },
            /*keep_blocked=*/true) {}

 private:
  base::signals::Watch watch_;
};

std::string fmt_bool(bool b) { return b ? "true" : "false"; }

}  // namespace

void Guard::Stop() {
  {
    std::lock_guard lock(stop_mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  stop_cv_.notify_all();
}

bool Guard::Stopping() const {
  std::lock_guard lock(stop_mu_);
  return stopped_;
}

void Guard::safely(const std::string& name, const std::function<void()>& step) {
  std::string value;
  try {
    step();
    return;
  } catch (const std::exception& e) {
    value = e.what();
  } catch (...) {
    value = "unknown exception";
  }
  try {
    journal::Event e;
    e.Ctx = "guard";
    e.Kind = "error";
    e.Title = name + " panicked";
    e.Note = value;
    journal::Write(J.get(), std::move(e));
    Log(fmt::format("{} error: {}\n{}", name, value, stack_trace()));
  } catch (...) {
    // Reporting must never end the loop either.
  }
}

Time Guard::lastIOCCheck() const {
  auto data = base::fs::ReadFile(base::filepath::Join({DataDir, "ioc-last-check"}), 4096);
  if (!data) return Time{};
  std::string text(base::strings::TrimSpace(*data));
  double secs = 0;
  if (!text.empty()) {
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() + text.size() && errno == 0 && std::isfinite(v)) secs = v;
  }
  constexpr double kMaxSecs = 9.0e9;  // keeps the nanosecond count in range
  secs = std::clamp(secs, -kMaxSecs, kMaxSecs);
  return tf::FromUnix(static_cast<int64_t>(secs));
}

void Guard::maybeUpdateIOCs() {
  if (!Cfg.IOCUpdate || !Hooks.UpdateIOCs) return;
  // A check stamped ahead of the clock (set back since) is due, not put off until then.
  if (auto age = tf::AgeOf(lastIOCCheck(), Now());
      age && *age < seconds_of(Cfg.IOCUpdateInterval)) {
    return;
  }
  const iocs::IOCsPtr cur = Indicators();
  update::IOCUpdate res = Hooks.UpdateIOCs(DataDir, cur ? cur->Version : std::string(), Cfg);
  Log("ioc update: " + res.message);
  journal::Event e;
  e.Ctx = "update";
  e.Kind = "update";
  e.Title = "indicator update: " + res.message;
  e.Data = {{"updated", res.updated}};
  journal::Write(J.get(), std::move(e));
  if (res.updated) {
    if (auto fresh = iocs::Load(DataDir); fresh) SetIndicators(std::move(*fresh));
  }
}

namespace {
// A difference between the clocks smaller than this is drift, not a step.
constexpr auto kClockStep = std::chrono::minutes(1);

std::string clock_move(Duration d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d < Duration::zero() ? -d : d);
  return (d < Duration::zero() ? "back by " : "forward by ") + tf::DurationString(secs);
}
}  // namespace

MonoTime ElapsedNow() {
#ifdef CLOCK_BOOTTIME
  struct timespec ts {};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) == 0) {
    return MonoTime(std::chrono::duration_cast<MonoTime::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
  }
#endif
  return std::chrono::steady_clock::now();
}

void Guard::watch_clock() {
  const Time wall = Now();
  const MonoTime mono = Elapsed();
  std::optional<Duration> stepped;
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (!clockStart_) {
      clockStart_ = {wall, mono};
      clockOffset_ = Duration::zero();
      first = true;
    } else {
      const Duration offset =
          wall -
          (clockStart_->first + std::chrono::duration_cast<Duration>(mono - clockStart_->second));
      if (offset - clockOffset_ >= kClockStep || clockOffset_ - offset >= kClockStep) {
        stepped = offset - clockOffset_;
      }
      clockOffset_ = offset;
    }
  }
  if (stepped) {
    Log("clock: the wall clock moved " + clock_move(*stepped) +
        "; quarantined copies and journal archives are aged by the time that has passed, not by "
        "the clock");
  }
  if (!first) return;
  if (auto files = base::fs::FileSystemNow(DataDir)) {
    const Duration off = wall - *files;
    if (off >= kClockStep || -off >= kClockStep) {
      Log("clock: this clock reads " +
          tf::DurationString(std::chrono::duration_cast<std::chrono::seconds>(
              off < Duration::zero() ? -off : off)) +
          (off < Duration::zero() ? " behind" : " ahead of") + " the time files in " + DataDir +
          " are given; ages of what is kept there are measured from the earlier");
    }
  }
}

Time Guard::AgeNow() const {
  const Time wall = Now();
  std::lock_guard lock(mu_);
  if (!clockStart_) return wall;
  const Time steady =
      clockStart_->first + std::chrono::duration_cast<Duration>(Elapsed() - clockStart_->second);
  return std::min(wall, steady);
}

void Guard::startRealtime() {
  if (!Cfg.Realtime || !Hooks.StartRealtime) return;
  {
    std::lock_guard lock(mu_);
    if (stopWatch_) return;
  }
  // The roots that do not exist yet are watched once they appear.
  std::vector<std::string> rs = root_candidates();
  if (rs.empty()) return;
  RealtimeHandle h = Hooks.StartRealtime(
      rs, [this](std::string_view name) { return SkipDir(name); },
      [this](const std::vector<std::string>& paths) { OnEvents(paths); }, LogSink());
  {
    std::lock_guard lock(mu_);
    backend_ = h.Backend;
    backendNow_ = std::move(h.Current);
    if (h.Generation && h.Covered) {
      watchGeneration_ = std::move(h.Generation);
      watchCovered_ = std::move(h.Covered);
    }
    stopWatch_ = h.Stop ? std::move(h.Stop) : std::function<void()>([] {});
  }
  // What was written before the watcher was ready is looked at by the next quick pass.
  metaLast_.reset();
  // Status tells the watcher from now on, not from the first tick.
  std::map<std::string, int64_t> stats;
  {
    std::lock_guard lock(mu_);
    stats = idleStats_;
  }
  heartbeat("idle", stats);
  journal::Event e;
  e.Ctx = "guard";
  e.Kind = "guard";
  e.Title = "real-time watcher started";
  e.Data = {{"backend", h.Backend}, {"roots", static_cast<int64_t>(rs.size())}};
  journal::Write(J.get(), std::move(e));
}

int Guard::Run() {
  std::optional<SignalWaiter> signals;
  if (HandleSignals) signals.emplace(*this);

  watch_clock();
  const iocs::IOCsPtr i = Indicators();
  Log(fmt::format(
      "guard v{} starting (iocs {}, action={}, auto_kill={}, prompt={}, deep={}, dry_run={})",
      Version, i ? i->Version : std::string(), Cfg.Action, fmt_bool(Cfg.AutoKill),
      fmt_bool(Cfg.Prompt), fmt_bool(Cfg.Deep), fmt_bool(DryRun)));
  {
    journal::Event e;
    e.Ctx = "guard";
    e.Kind = "guard";
    e.Title = "guard started";
    e.Data = {{"action", Cfg.Action}, {"auto_kill", Cfg.AutoKill},
              {"prompt", Cfg.Prompt}, {"deep", Cfg.Deep},
              {"dry_run", DryRun},    {"once", Once},
              {"os", P.OS},           {"roots", static_cast<int64_t>(roots().size())}};
    journal::Write(J.get(), std::move(e));
  }

  startDialogWorker();
  safely("ioc update", [this] { maybeUpdateIOCs(); });

  const auto full_pass = [this] {
    FullPass();
    trim_heap();
  };
  auto [age, recent] = recentReport();
  if (!recent || Once) {
    safely("full pass", full_pass);
  } else {
    Log(fmt::format("full scan report from {} ago found; next sweep in {}",
                    tf::DurationString(round_to(age, 1s)),
                    tf::DurationString(round_to(seconds_of(Cfg.FullInterval) - age, 1min))));
    safely("discovery", [this] { lightStart(); });
    safely("report response", [this] { respond_to_report(); });
  }

  if (Once) {
    finish_dialogs();
    return 0;
  }

  safely("realtime start", [this] { startRealtime(); });

  const std::chrono::milliseconds floor =
      TickFloor ? *TickFloor : (P.IsWindows() ? std::chrono::milliseconds(15s) : 2s);
  std::chrono::milliseconds every = std::chrono::duration_cast<std::chrono::milliseconds>(
      seconds_of(std::clamp<int64_t>(Cfg.QuickInterval, 0, 1'000'000'000)));
  every = std::max(every, floor);
  if (every <= std::chrono::milliseconds::zero()) every = std::chrono::milliseconds(1);

  std::vector<std::optional<MonoTime>> last_start(Hooks.Periodic.size());
  // The thread of each background task's last run, and whether that run still lasts.
  struct BackgroundRun {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
  };
  std::vector<BackgroundRun> background(Hooks.Periodic.size());
  auto next = std::chrono::steady_clock::now() + every;
  while (true) {
    {
      std::unique_lock lock(stop_mu_);
      if (stop_cv_.wait_until(lock, next, [this] { return stopped_; })) break;
    }

    watch_clock();
    std::optional<MonoTime> last_full;
    {
      std::lock_guard lock(mu_);
      last_full = lastFullMono_;
    }
    if (last_full && Mono() - *last_full < seconds_of(Cfg.FullInterval)) {
      safely("quick pass", [this] { QuickPass(); });
    } else {
      safely("ioc update", [this] { maybeUpdateIOCs(); });
      safely("full pass", full_pass);
    }

    for (size_t n = 0; n < Hooks.Periodic.size(); ++n) {
      const PeriodicTask& task = Hooks.Periodic[n];
      std::chrono::milliseconds interval{0};
      safely(task.Name, [&] {
        if (task.Interval) interval = task.Interval(Cfg);
      });
      if (interval <= std::chrono::milliseconds::zero()) continue;
      const MonoTime now = Mono();
      if (last_start[n] && now - *last_start[n] < interval) continue;
      if (task.Background) {
        BackgroundRun& run = background[n];
        if (run.busy->load()) continue;
        last_start[n] = now;
        if (run.thread.joinable()) run.thread.join();
        run.busy->store(true);
        safely(task.Name, [&] {
          run.thread = std::thread([this, &task, busy = run.busy] {
            safely(task.Name, [&] {
              if (task.Run) task.Run(*this);
            });
            busy->store(false);
          });
        });
        if (!run.thread.joinable()) run.busy->store(false);  // the thread could not start
        continue;
      }
      last_start[n] = now;
      safely(task.Name, [&] {
        if (task.Run) task.Run(*this);
      });
    }

    // At most one tick waits behind a long step; the others are dropped.
    const auto now = std::chrono::steady_clock::now();
    next += every;
    if (next <= now) next += ((now - next) / every) * every;
  }

  for (BackgroundRun& run : background) {
    if (run.thread.joinable()) run.thread.join();
  }
  std::function<void()> stop_watch;
  {
    std::lock_guard lock(mu_);
    stop_watch = stopWatch_;
  }
  if (stop_watch) safely("realtime stop", stop_watch);
  Log("guard stopped");
  {
    journal::Event e;
    e.Ctx = "guard";
    e.Kind = "guard";
    e.Title = "guard stopped";
    journal::Write(J.get(), std::move(e));
  }
  finish_dialogs();
  return 0;
}

}  // namespace rookhollow::guard
