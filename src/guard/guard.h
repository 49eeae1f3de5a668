// The background guard: one long-lived object that sweeps the project roots (a full pass on a
// long timer, a quick pass on every tick), handles what real-time watching reports, responds to
// findings through the protector, alerts with a 6-hour memory, asks the user after automatic
// quarantines, runs the periodic tasks that the front end plugs in, and leaves three traces in
// the data directory: guard.log, guard/heartbeat.json and guard/seen.json.
//
// Threads of a running guard: the loop thread (Run: first sweep, passes, indicator updates,
// real-time start and periodic tasks, one after another), the signal waiter, the sweep-heartbeat
// thread during a full pass, the watcher's thread (OnEvents), the dialog worker, and any thread a
// task starts. The guard's mutex guards only short field and map updates and the save of
// seen.json; no scan, dialog, network call or hook runs under it. Every thread entry point
// catches every exception: a failing step, batch, dialog or task is journalled and logged, and
// the guard goes on.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/cpus.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "findings/finding.h"
#include "iocs/iocs.h"
#include "journal/journal.h"
#include "notify/notify.h"
#include "platform/platform.h"
#include "prompt/prompt.h"
#include "protect/protect.h"
#include "scan/repo.h"
#include "scan/system.h"
#include "ui/ui.h"
#include "update/update.h"

namespace rookhollow::guard {

using Time = base::timefmt::Time;
using MonoTime = std::chrono::steady_clock::time_point;
using Duration = base::timefmt::Duration;

// guard.log is archived before the next line once it has reached this size.
inline constexpr int64_t kLogRotateSize = 5ll << 20;
// A heartbeat younger than this means the guard is alive.
inline constexpr auto kAliveAge = std::chrono::seconds(600);
// The lock a guard holds on its data directory for its whole life.
inline constexpr std::string_view kLockName = "guard.lock";
// Alert memory: quiet time of a finding nothing was done about, and how long entries are kept.
inline constexpr int64_t kRealertSeconds = 21600;
inline constexpr int64_t kSeenKeepSeconds = 604800;
// Room of the post-quarantine dialog queue (findings waiting, the one on screen not counted).
inline constexpr size_t kDialogQueueSize = 64;
// Room the data directory's file system must gain over what it had when a response failed before
// the quick pass tries that file again.
inline constexpr int64_t kRetryRoom = 1ll << 20;
// How often the quick pass looks for files below the targets whose status changed (ctime) where
// no watcher saw it: a write through a hard link kept outside the roots, for example.
inline constexpr auto kMetadataEvery = std::chrono::seconds(30);
// Where the watcher covers a folder, that look reads the status of its files on one look in
// this many (the folders' turns spread over the looks), of those with more than one link on
// every look.
inline constexpr uint32_t kCoveredReadWalks = 4;
// A saved report younger than this replaces the first full pass by a light start.
inline constexpr auto kRecentReportAge = std::chrono::seconds(900);

class Guard;
namespace testing {
class GuardInternals;  // the guard tests' view of its steps and state
}  // namespace testing

// The tracked files of the targets, grouped so that a pass opens each target folder once, looks
// names up below it, and skips the names of a folder that does not exist. Targets with the same
// tracked names share one layout of them.
struct TrackedFiles {
  // The names below a target folder, by their position among its paths.
  struct Layout {
    struct Group {
      std::string Dir;              // a folder below the target
      uint32_t Top = 0;             // its first folder, in TopNames
      std::vector<uint32_t> Names;  // the names in it
    };
    std::vector<std::string> Rels;  // the part below the target ("" the target itself), or the
                                    // whole path where it is not below the target
    std::vector<bool> Whole;        // per position: Rels holds the whole path
    std::vector<uint32_t> Direct;   // names directly in the target, the target itself included
    std::vector<uint32_t> Self;     // names of the target itself
    std::vector<std::pair<uint32_t, uint32_t>> ByTop;  // (TopNames id, position) of Direct, by id
    std::vector<Group> Groups;
    std::vector<uint32_t> Loose;  // positions looked up as whole paths
    // Positions whose changes the watcher does not hand on (a name the real-time scan leaves
    // out, a folder it does not enter, a whole path): looked at even where a watcher covers
    // the target.
    std::vector<uint32_t> Unwatched;
  };
  struct Target {
    std::string Path;
    uint32_t Layout = 0;
    uint32_t First = 0;  // index of its first path
    // The folder that holds it, in Parents (kNoParent: opened by its whole path), and its name
    // there: consecutive targets in one folder are opened below it.
    uint32_t Parent = kNoParent;
    std::string Name;
  };
  static constexpr uint32_t kNoParent = UINT32_MAX;

  // Every tracked path, duplicates kept, is known by its index: the paths are not kept, only
  // the targets and the layouts of names below them that the targets share.
  size_t Count() const { return count_; }
  std::string Path(uint32_t n) const;
  // Per path: it occurs more than once; and those paths by index. Left empty, a pass takes
  // every path through the table of times.
  std::vector<bool> Repeated;
  std::vector<uint32_t> RepeatedAt;
  std::vector<Target> Targets;
  std::vector<std::string> Parents;
  std::vector<Layout> Layouts;
  // The names a target's listing is checked against: its tracked names directly in it and the
  // first folders of the others. TopOrder sorts them.
  std::vector<std::string> TopNames;
  std::vector<uint32_t> TopOrder;
  char Separator = '/';  // of the paths, as AddTarget was given it

  // Takes `paths` as the next paths, those of the target folder `target`.
  void AddTarget(const std::string& target, const std::vector<std::string>& paths, char separator);
  // Marks the paths that occur more than once (Repeated, RepeatedAt).
  void FindRepeated();
  // What a look found besides the times: per target, whether one of its tracked paths found
  // is a symbolic link; and the folders below the targets that hold tracked names and exist.
  struct Found {
    std::vector<bool> Linked;
    std::vector<std::pair<uint32_t, std::string>> Dirs;  // (target, folder)
  };
  // The modification time (links followed, as Stat gives it) of every path whose status can be
  // read, by index. With `covered`, a target it marks has only its Unwatched positions
  // looked at.
  std::vector<std::pair<uint32_t, Time>> ModTimes(const std::vector<bool>* covered = nullptr,
                                                  Found* found = nullptr) const;

 private:
  size_t count_ = 0;
  uint32_t top(std::string_view name);
  std::optional<uint32_t> find_top(std::string_view name) const;
};

// A message sink (Guard::Log handed out).
using LogFunc = std::function<void(const std::string& message)>;
// The watcher's directory test: true means the watcher does not enter the directory.
using SkipFunc = std::function<bool(std::string_view name)>;
// The watcher's batch handler: the changed paths of one batch.
using BatchFunc = std::function<void(const std::vector<std::string>& paths)>;

// What StartRealtime returns: the backend's name and the function that stops the watcher and
// waits for its thread (including a batch being handled).
struct RealtimeHandle {
  std::string Backend;
  std::function<void()> Stop;
  // The backend's name now (it changes when some folders have to be polled); empty: Backend.
  std::function<std::string()> Current{};
  // What native watching covers (realtime::Watcher's Generation and Covered); empty: nothing,
  // and the quick pass looks at every tracked file.
  std::function<uint64_t()> Generation{};
  std::function<std::vector<bool>(const std::vector<std::string>& dirs)> Covered{};
};

// A task run after each tick. An Interval of zero or less switches it off; it is asked again on
// every tick, so a changed setting takes effect at once.
struct PeriodicTask {
  std::string Name;  // used in log lines and journal titles
  std::function<std::chrono::milliseconds(const config::Config&)> Interval;
  std::function<void(Guard&)> Run;
  // Runs on a thread of its own, so that a slow network call never holds up the loop or its
  // heartbeat; a turn that comes while the last run lasts is skipped. It should end soon once
  // Stopping() is true: the loop waits for it before Run returns.
  bool Background = false;
};

// What the front end plugs in after New; an empty hook switches its feature off.
struct Hooks {
  // Starts a file-system watcher over the roots; may block while the backend is chosen.
  std::function<RealtimeHandle(const std::vector<std::string>& roots, SkipFunc skip,
                               BatchFunc on_events, LogFunc log)>
      StartRealtime;
  // Checks for and installs a newer indicator file (update::UpdateIOCs); stamps ioc-last-check.
  std::function<update::IOCUpdate(const std::string& data_dir, const std::string& ioc_version,
                                  const config::Config& cfg)>
      UpdateIOCs;
  // Run after each tick, in list order.
  std::vector<PeriodicTask> Periodic;
};

// The record of guard/heartbeat.json, keys in field order.
struct Heartbeat {
  double TS = 0;         // "ts": Unix seconds with fraction
  int64_t PID = 0;       // "pid"
  std::string Phase;     // "phase": "quick", "full" or "idle"
  std::string Version;   // "version": program version
  std::string IOCs;      // "iocs": indicator version in use
  int64_t LastFull = 0;  // "last_full": whole Unix seconds, 0 before any full pass
  int64_t Repos = 0;     // "repos": current targets
  std::string Realtime;  // "realtime": backend name, or "off"
  std::string Action;    // "action": the setting as configured
  std::map<std::string, int64_t> LastFullStats;  // "last_full_stats": left out when empty
  int64_t Done = 0;                              // "done": left out when 0
  int64_t Total = 0;                             // "total": left out when 0
  std::string Current;                           // "current": left out when empty

  bool operator==(const Heartbeat&) const = default;
};

base::json::Json ToJson(const Heartbeat& h);
// Keys match exactly or without regard to case, unknown keys are ignored; a value of the wrong
// type is an error.
base::Result<Heartbeat> HeartbeatFromJson(const base::json::Json& v);

// What ReadHeartbeat found.
struct HeartbeatStatus {
  std::optional<Heartbeat> HB;  // none when the file is missing, unreadable or not a heartbeat
  // now minus ts (a ts up to a minute ahead reads as 0); 0 without a usable heartbeat time.
  Duration Age{};
  // Written less than 600 seconds ago, not dated ahead of this clock, by a process that still
  // exists.
  bool Alive = false;
  // Why a heartbeat that reads tells nothing of the guard's state: its time is out of range or
  // ahead of the clock, or its process is gone. Empty when alive, absent or simply old.
  std::string Stale;
};

// Reads guard/heartbeat.json of the data directory.
// Bytes free to an unprivileged writer on the file system of `dir`; -1 when unknown.
int64_t FreeBytes(const std::string& dir);
// The time since boot, sleep included (CLOCK_BOOTTIME), on the Mono clock's scale: a machine
// that was suspended has not had its wall clock stepped.
MonoTime ElapsedNow();

// A heartbeat that is not alive while a guard holds the data directory (GuardHolding) reads as
// state unknown (Stale), not as a stopped guard.
HeartbeatStatus ReadHeartbeat(const std::string& data_dir, Time now = base::timefmt::Now());

// Whether a guard holds the lock of the data directory (without taking it).
bool GuardHolding(const std::string& data_dir);

// Encodes the value compactly and replaces the file atomically (path.tmp, mode 0600, rename).
// A failed write leaves the old file.
base::Status saveJSON(const std::string& path, const base::json::Json& value);

// The minimum journal severity of a journal_min_severity setting: INFO, WARNING, HIGH or
// CRITICAL without regard to case, HIGH for anything else.
findings::Severity journal_min_severity(std::string_view name);

// The text of the end-of-sweep notification.
std::string sweepSummary(int64_t scanned, const findings::Stats& counts, Duration took);

// The bounded queue of post-quarantine questions. Push never waits.
class DialogQueue {
 public:
  explicit DialogQueue(size_t capacity) : capacity_(capacity) {}
  // False when the queue is full or closed.
  bool TryPush(findings::FindingPtr f);
  // The next finding; none once the queue is closed and empty.
  std::optional<findings::FindingPtr> Pop();
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<findings::FindingPtr> items_;
  size_t capacity_;
  bool closed_ = false;
};

class Guard {
 public:
  // --- read-only after New (Hooks and the test seams are set before Run) ---
  platform::Info P;     // host facts
  std::string DataDir;  // the data directory
  config::Config Cfg;   // settings, loaded once by New
  std::string Version;  // program version
  bool Once = false;    // one full pass, then Run returns
  bool DryRun = false;  // detect and alert, never act
  guard::Hooks Hooks;   // what the front end plugs in
  ui::UI UI;            // CI mode, quiet unless verbose
  notify::Notifier Notifier;
  protect::ProtectorPtr Prot;
  journal::JournalPtr J;

  // --- test seams ---
  // The clock of the alert memory, report ages and stored times.
  std::function<Time()> Now = [] { return base::timefmt::Now(); };
  // The clock of the intervals (full passes, periodic tasks): monotonic, so a wall clock set
  // back or forward neither holds them up nor hurries them.
  std::function<MonoTime()> Mono = [] { return std::chrono::steady_clock::now(); };
  // The clock the wall clock is held against to see a step and to age stored things: like Mono,
  // but it counts the time the machine slept.
  std::function<MonoTime()> Elapsed = ElapsedNow;
  // Bytes free to an unprivileged writer on the file system of a folder; -1 when unknown.
  std::function<int64_t(const std::string& dir)> FreeSpace = FreeBytes;
  // Replaces the tick floor (2 s, 15 s on Windows) when set.
  std::optional<std::chrono::milliseconds> TickFloor;
  // The dialogs: before acting (the "ask" policy) and after an automatic quarantine.
  std::function<prompt::Verdict(const findings::Finding&, std::string_view label,
                                prompt::Duration timeout)>
      Ask;
  std::function<prompt::Verdict(const findings::Finding&, prompt::Duration timeout)> AskQuarantined;
  // Whether Run listens for SIGINT, SIGTERM and SIGHUP (tests switch it off).
  bool HandleSignals = true;
  // The threads a full pass scans with, as the scan command does: the CPUs this process may
  // use (the service runs at a low priority, so it yields them to the user's work).
  int ScanWorkers = base::UsableThreads();

  Guard(platform::Info p, std::string data_dir, std::string version, bool once, bool dry_run,
        ui::UI console, iocs::IOCsPtr i, config::Config cfg);
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard();

  // Appends "YYYY-MM-DD HH:MM:SS message" to guard.log (archived first at 5 MiB) and prints it
  // behind the shield mark unless the console is quiet. Any thread; errors ignored.
  void Log(const std::string& message);
  // Log as a message sink.
  LogFunc LogSink();
  // Takes the lock of the data directory (guard.lock) for the guard's life: an error naming
  // the guard that holds it already. A lock file that cannot be opened is logged, not an error,
  // so that a data directory that cannot be written still lets the guard run.
  base::Status Hold();
  // Lets go of that lock, for a successor that this guard starts while it is still here.
  void Release();

  // The indicator database in use; replaced together with the protector's by SetIndicators.
  iocs::IOCsPtr Indicators() const;

  // The time by which the ages of stored things (quarantined copies, journal archives) are
  // judged: the wall clock, or, where it has stepped forward since the guard started, the time
  // that has passed since then (Elapsed).
  Time AgeNow() const;

  // The main loop; returns 0 after an orderly stop or after the single pass of Once.
  int Run();
  // Ends the loop at its next wait. Any thread, any number of times.
  void Stop();
  bool Stopping() const;

 private:
  friend class testing::GuardInternals;

  // --- state, log and heartbeat ---

  // guard/ in the data directory, and guard.log.
  const std::string& StateDir() const { return stateDir_; }
  const std::string& LogPath() const { return logPath_; }
  // Writes guard/heartbeat.json. Progress is written only with phase "full".
  void heartbeat(std::string_view phase, const std::map<std::string, int64_t>& stats = {});
  // Stores full-pass progress (base name of the path) and writes a "full" heartbeat.
  void progress(int64_t done, int64_t total, const std::string& path);
  // The project roots: scan_roots ("~" expanded) or the common project folders, existing only.
  std::vector<std::string> roots() const;
  // The same list with the folders named that do not exist yet (a drive mounted later).
  std::vector<std::string> root_candidates() const;
  void SetIndicators(iocs::IOCsPtr i);

  // Snapshots of the state the mutex guards.
  std::vector<std::string> Repos() const;
  std::vector<std::string> Tracked() const;
  Time LastFull() const;
  std::string Backend() const;
  std::string SweepID() const;
  std::map<std::string, double> Seen() const;

  // --- loop ---

  // Runs the step; an exception escaping it is journalled ("<name> panicked") and logged with
  // a stack trace, and safely returns normally.
  void safely(const std::string& name, const std::function<void()>& step);
  void maybeUpdateIOCs();
  // When the indicator file was last looked for: ioc-last-check, whole seconds; zero time when
  // missing or unreadable.
  Time lastIOCCheck() const;
  void startRealtime();
  // Notes the wall clock against the steady one (the first call sets the reference) and logs a
  // step of the wall clock since the last look; the first call also logs a clock that reads far
  // from the time the data folder's files are given.
  void watch_clock();

  // --- sweeps ---

  void FullPass();
  void QuickPass();
  // The addresses of the hosts this machine needs (update::NeededAddresses), looked up again
  // when the last answer is older than ten minutes on the Mono clock.
  std::vector<iocs::Resolved> needed_addresses();
  void lightStart();
  // Responds to the CRITICAL findings of the latest saved report that nothing was done about
  // and whose file is still what was scanned (the protector checks that against what the report
  // says was read); findings that do not say what was read are left to the next sweep.
  void respond_to_report();
  // Age of the latest saved report and whether it is recent (0 <= age < 900 s, at least one
  // repository scanned).
  std::pair<Duration, bool> recentReport() const;
  // The tracked files of the targets.
  std::vector<std::string> trackedFor(const std::vector<std::string>& targets) const;
  TrackedFiles tracked_files_for(const std::vector<std::string>& targets) const;
  void setTargets(const std::vector<std::string>& targets);
  // setTargets with the targets' tracked files made already.
  void set_targets(const std::vector<std::string>& targets, TrackedFiles files);
  // The interesting files below the targets whose status changed since the last look (ctime,
  // on the clock that stamps the files) and whose content moved since it was last scanned: the
  // writes no watcher sees. At most once per kMetadataEvery; loop thread only. With
  // `every_change`: at once, and each file changed since the mark, scanned before or not.
  std::vector<std::string> changed_by_metadata(bool every_change = false);

  // --- triage, response and dialogs ---

  // Responds to one batch by the action policy, journals, logs and alerts it, and queues
  // post-quarantine questions. Context: "realtime", "guard-quick" or "guard-full".
  void Handle(const findings::Findings& list, std::string_view context);
  // Remembers the files of `list` whose response failed, with the room the data directory had
  // then, so that the quick pass tries them again once the room has grown (a disk that was full).
  void note_failed_responses(const findings::Findings& list);
  // The remembered files due for another try, forgotten as they are handed out.
  std::vector<std::string> due_retries();
  // One batch from the watcher (its thread).
  void OnEvents(const std::vector<std::string>& paths);
  bool SkipDir(std::string_view name) const;
  bool interesting(const std::string& path) const;
  // The part of interesting that looks at the names only (the file's and its folder's).
  bool interesting_name(const std::string& path) const;
  // Looks at the tracked files: all of them, or where the watcher covers a target since the
  // last full look only at what it does not report. Stores the times (under mu_) and returns
  // the paths whose time is new or moved.
  std::vector<std::string> look_at_tracked(const std::shared_ptr<const TrackedFiles>& files);
  prompt::Verdict decide(const findings::Finding& f, std::string_view label);
  void afterQuarantine(const findings::FindingPtr& f);
  void startDialogWorker();
  // Closes the dialog queue and waits until the worker has finished every queued dialog.
  void finish_dialogs();
  // Queues a post-quarantine question; false (and a log line) when the queue is full.
  bool queue_dialog(const findings::FindingPtr& f);

  std::string stateDir_;
  std::string logPath_;
  std::mutex log_mu_;       // one Log call's rotation check and append
  std::string logFailing_;  // why the last append to guard.log failed; empty after a success
  std::mutex hb_mu_;        // serialises heartbeat writes
  bool hbFailing_ = false;  // the last heartbeat write failed (under hb_mu_)
  std::optional<base::fs::Fd> lock_;  // the lock of the data directory, while held

  mutable std::mutex mu_;
  std::map<std::string, double> seen_;
  std::unordered_map<std::string, Time> mtimes_;
  uint64_t realtimeTimes_ = 0;            // times stored by real-time scans, counted
  std::map<std::string, int64_t> retry_;  // file whose response failed -> room then
  // A response that keeps failing the same way (a process it may not kill) is alerted again
  // only when its outcome changes or kRealertSeconds have passed: by finding key, the outcome
  // last alerted, when, and the attempts since that failed alike.
  struct FailedResponse {
    std::string outcome;
    int64_t alerted = 0;
    int64_t repeats = 0;
  };
  std::map<std::string, FailedResponse> failing_;
  std::vector<std::string> repos_;
  std::shared_ptr<const TrackedFiles> tracked_;
  // The last look at the tracked files: the times found, and realtimeTimes_ then. While no
  // real-time time was stored since, a file missing then and now has no time to forget.
  std::shared_ptr<const TrackedFiles> lookedAt_;
  std::vector<std::pair<uint32_t, Time>> lookedAtFound_;
  uint64_t lookedAtTimes_ = 0;
  // The quick pass's process answers and the indicators they hold for (loop thread only).
  scan::ProcessMemo procMemo_;
  iocs::IOCsPtr procMemoFor_;
  // needed_addresses' last answer and when it was looked up.
  std::mutex neededMu_;
  std::vector<iocs::Resolved> needed_;
  std::optional<MonoTime> neededAt_;
  // The wall and steady clocks when the guard started, and the wall clock's offset from the
  // steady one at the last look.
  std::optional<std::pair<Time, MonoTime>> clockStart_;
  Duration clockOffset_{};
  // The file system's time at the last look for changed status, and when that look was (loop
  // thread only).
  std::optional<Time> metaMark_;
  std::optional<MonoTime> metaLast_;
  Time lastFull_{};
  std::optional<MonoTime> lastFullMono_;  // lastFull_ on the Mono clock; none before any pass
  std::string backend_;
  std::map<std::string, int64_t> idleStats_;   // the stats of the last "idle" heartbeat
  std::function<std::string()> backendNow_;    // the watcher's backend name now, when it tells
  std::function<uint64_t()> watchGeneration_;  // what the watcher covers, when it tells
  std::function<std::vector<bool>(const std::vector<std::string>&)> watchCovered_;
  // The targets of coverFor_ the watcher covered at its last full look, and the watcher's
  // generation then (none: the next look is full). Loop thread only.
  std::shared_ptr<const TrackedFiles> coverFor_;
  std::vector<bool> covered_;
  std::optional<uint64_t> coverGen_;
  // The changed-status walk's listings of the folders the watcher covers: the folders entered
  // and the regular files below each, every name ended by '\0'. One is kept while the
  // watcher's generation holds and it hands on nothing at, below or just in the folder. Its
  // files' status is read on one walk in kCoveredReadWalks (a hard link made outside raises no
  // event here, but changes the file's status), that of its files with more than one link on
  // every walk. Loop thread only.
  struct Listing {
    std::string Dirs, Files;
    std::string Linked;  // the files with more than one link at their last read
    Time Since{};        // the file system's time before the walk that last read Files
    uint32_t Wait = 0;   // walks until Files are read again
    bool Stale = false;  // the watcher handed on a change here: listed again, from Since
    uint64_t Walk = 0;   // the last walk that reached it
  };
  std::map<std::string, Listing, std::less<>> listings_;
  std::optional<uint64_t> listingsGen_;
  uint64_t walks_ = 0;
  // The oldest Since of listings dropped before their files were read again: the next walk
  // judges the folders it lists by it.
  std::optional<Time> unreadSince_;
  // Files whose status the last walk read (for the tests).
  size_t walkReads_ = 0;
  // The paths the watcher handed on since the last walk (under mu_); past a bound, all of the
  // listings are dropped instead.
  std::vector<std::string> listingsStale_;
  bool listingsAllStale_ = false;
  // A real-time scan met a symbolic link: the next look is full (a link's target may change
  // where no watch sees it).
  std::atomic<bool> linkSeen_{false};
  std::function<void()> stopWatch_;
  iocs::IOCsPtr I_;
  std::string sweepID_;
  int64_t progDone_ = 0;
  int64_t progTotal_ = 0;
  std::string progCurrent_;

  // Held shared around every protector response and exclusively while the indicator record of
  // the guard and its protector is replaced, so no response reads a half-replaced record.
  std::shared_mutex prot_mu_;

  DialogQueue dialogs_{kDialogQueueSize};
  std::unique_ptr<std::thread> dialogWorker_;

  mutable std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopped_ = false;

  // The targets discovered below one project root during a full pass.
  struct target {
    scan::Repo r;                 // the scanner made for that root
    std::vector<std::string> rp;  // the git repositories found under it
    std::vector<std::string> pj;  // the other projects found under it
    // Folders discovery could not enter, outside every repository and project.
    std::vector<scan::UnenteredFolder> unentered{};
  };
  // Finds the targets below one root (the scanner kept for the sweep).
  target discover(const std::string& root, iocs::IOCsPtr i);
  // Under mu_: stores the times of one look at the tracked files (forgets those of missing
  // files); the paths whose time is new or moved.
  std::vector<std::string> store_times(const std::shared_ptr<const TrackedFiles>& files,
                                       const std::vector<std::pair<uint32_t, Time>>& times);
  // Under mu_: stores the times of a look at the positions `looked` only (in order); the paths
  // whose time is new or moved.
  std::vector<std::string> store_some(const std::shared_ptr<const TrackedFiles>& files,
                                      const std::vector<std::pair<uint32_t, Time>>& times,
                                      const std::vector<uint32_t>& looked);
  // A scanner on the home folder for single files (real-time and quick-pass rescans).
  scan::Repo file_scanner(iocs::IOCsPtr i);
};

// Builds a guard: indicators (the only error), settings, console, notifier, protector, state
// folder, journal (with the protection history imported and attached with context "guard") and
// the alert memory of guard/seen.json.
base::Result<std::unique_ptr<Guard>> New(const platform::Info& p, const std::string& data_dir,
                                         const std::string& version, bool once, bool dry_run,
                                         bool verbose);

}  // namespace rookhollow::guard
