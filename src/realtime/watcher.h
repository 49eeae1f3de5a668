// The file-system watcher: turns activity under the project roots into batches of file paths.
//
// Every directory under the roots is watched natively (one watch each, up to `MaxDirs`); when
// native watching cannot start, the whole tree is polled instead. Paths are collected for
// `BatchWindow` and handed to `OnEvents` as one batch, each path once, on the watcher's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "realtime/notifier.h"

namespace rookhollow::realtime {

using Duration = std::chrono::nanoseconds;

// True: neither watch nor enter the directory of this base name.
using SkipFunc = std::function<bool(const std::string& name)>;
using BatchFunc = std::function<void(const std::vector<std::string>& paths)>;
using LogFunc = std::function<void(const std::string& message)>;
using NotifierFactory = std::function<base::Result<std::unique_ptr<Notifier>>()>;

// Name of the native backend ("poll" and "starting" are the others).
inline constexpr const char* kNativeBackend = "inotify";
inline constexpr const char* kPollBackend = "poll";
inline constexpr const char* kStartingBackend = "starting";
// Native watching, with the folders that could not be watched (the watch limit was reached after
// the start) polled every PollInterval.
inline constexpr const char* kPartialBackend = "inotify+poll";
// The error of the directory limit.
inline constexpr const char* kTooMany = "directory count exceeds the watch limit";

class Watcher {
 public:
  Watcher();
  // Stops the watcher. Its own handler may drop the last reference: the thread then ends as the
  // handler returns, touching nothing of the watcher.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Settings: set before Start, never changed afterwards.
  std::vector<std::string> Roots;
  SkipFunc Skip;
  BatchFunc OnEvents;
  LogFunc Log;
  Duration PollInterval = std::chrono::seconds(3);
  Duration BatchWindow = std::chrono::milliseconds(500);
  int MaxDirs = 50000;
  // Creates the native notifier; by default the one of the host's OS.
  NotifierFactory NewNotifier;
  // The mount table in the form of /proc/self/mountinfo (by default that file; empty where
  // there is none). A file system mounted below a root after the start hides what the watches
  // were put on: it is walked and watched anew, as is the folder an unmount uncovers.
  std::function<std::string()> MountTable;

  // Starts the watcher's thread (once): native watching, else polling.
  void Start();
  // The backend chosen, waiting at most `wait` for the choice; "starting" while none is.
  std::string Backend(Duration wait);
  // Stops the watcher and waits until its thread has ended, including a batch being handled.
  // A second call only waits.
  void Stop();

  // What native watching covers, for a caller that would otherwise look at files itself. The
  // generation grows whenever a change may have gone unreported: an event overflow, a read
  // error, a watch that ended, a mount or unmount below a root, a root made anew, a folder that
  // has to be polled, the end of native watching. Any thread.
  uint64_t Generation() const;
  // Per folder: it is watched natively, and so is every folder below it that the watcher
  // enters (none is polled or could not be listed). False for all while not watching natively.
  // Read the generation first: a folder covered then stays covered while it has not grown.
  std::vector<bool> Covered(const std::vector<std::string>& dirs) const;

 private:
  struct Stamp {
    int64_t mod = 0;  // nanoseconds since the epoch
    int64_t size = 0;
  };
  // Called for each directory reached, before it is listed.
  enum class Step { kEnter, kPass, kStop };  // list it / leave it (and its subtree) out / stop
  using Enter = std::function<Step(const std::string& dir)>;
  // Called with each directory entered and its files; false stops the walk.
  using Visit = std::function<bool(const std::string& dir, const std::vector<std::string>& files)>;

  void run();
  void set_backend(const std::string& name);
  void emit(const std::vector<std::string>& paths);
  void flush();
  void walk(const std::string& root, const Enter& enter, const Visit& visit);
  base::Status run_notify();
  std::unordered_map<std::string, Stamp> snapshot();
  void run_poll();
  bool stopping() const { return done_.load(); }
  // Waits until `t` or the stop; true when stopped.
  bool sleep_until(std::chrono::steady_clock::time_point t);

  // Native watch bookkeeping (the watcher's thread only).
  // False when the directory vanished before it could be watched.
  base::Result<bool> add_watch(Notifier& n, const std::string& dir);
  void unwatched(WatchID id);
  // Every PollInterval while watching natively: a root that is gone and back is walked and
  // watched again, and the folders that could not be watched are polled. `rewalk` walks a
  // folder with the watch-adding, file-reporting visit of new folders.
  void recheck(const std::function<void(const std::string& dir)>& rewalk,
               const std::function<void()>& settle);

  // Folders that could not be watched natively, polled instead: the times of their files
  // (none until the first poll takes them as its baseline).
  struct Polled {
    bool baseline = false;
    std::unordered_map<std::string, Stamp> files;
  };
  std::unordered_map<std::string, Polled> polled_;
  // Lists a polled folder: its changed files (none on the baseline), and its folders that are
  // neither watched nor polled. False when it is no folder any more.
  bool poll_dir(const std::string& dir, Polled& p, std::vector<std::string>& changed,
                std::vector<std::string>& fresh_dirs);
  // The device and inode of each root when it was watched; a root not here is not watched. A
  // root that is missing (a drive not mounted yet) is watched once the recheck finds it.
  std::unordered_map<std::string, std::pair<uint64_t, uint64_t>> root_ids_;
  std::unordered_set<std::string> rootsSeen_;  // the roots watched at some time
  // The mount points at or below the roots at the last look.
  std::unordered_set<std::string> mounts_;
  std::unordered_set<std::string> mounts_below_roots();
  // Forgets the watches at and below `dir` (they are on what a mount now hides or an unmount
  // took away), so that walking it watches what is there now.
  void forget_below(const std::string& dir);

  std::mutex mu_;  // guards backend_, ready_ and pending_
  std::condition_variable ready_cv_;
  std::string backend_;
  bool ready_ = false;
  std::unordered_set<std::string> pending_;

  std::unordered_map<std::string, WatchID> watched_;  // directory -> its watch
  std::unordered_map<WatchID, std::string> by_id_;    // watch -> directory
  // Folders entered but not listed: what is below them is not watched.
  std::unordered_set<std::string> unlisted_;
  // Guards the structure of watched_, polled_ and unlisted_ (changed on the watcher's thread
  // only, read by Covered) and native_.
  mutable std::mutex cover_mu_;
  bool native_ = false;  // watching natively
  std::atomic<uint64_t> generation_{0};
  void lost() { generation_.fetch_add(1); }

  std::mutex done_mu_;
  std::condition_variable done_cv_;
  std::atomic<bool> done_{false};
  int wake_fd_ = -1;

  std::mutex join_mu_;
  std::thread thread_;
  bool started_ = false;
};

// A watcher over `roots` with the default settings (poll every 3 s, at most 50000 directories);
// a missing skip test skips nothing, a missing log discards every message.
std::shared_ptr<Watcher> New(std::vector<std::string> roots, SkipFunc skip, BatchFunc on_events,
                             LogFunc log);

}  // namespace rookhollow::realtime
