// Signals, caught one way: blocked and read from a signal descriptor by a loop or a thread of
// their own, and given back as they were when the catching ends; crash signals run one restore
// function before their default action.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <thread>

#include "base/fs.h"

namespace rookhollow::base::signals {

// While it lives, the given signals (but those the process ignores, as under nohup) are blocked
// in the calling thread, and so in every thread started from it, and wait on a signal
// descriptor: none of them is handled by its default action or an earlier handler. When it
// ends the signals it blocked are unblocked, unless KeepBlocked was called.
class Blocked {
 public:
  explicit Blocked(std::initializer_list<int> sigs);
  ~Blocked();
  Blocked(const Blocked&) = delete;
  Blocked& operator=(const Blocked&) = delete;

  // The descriptor to poll for POLLIN; -1 when none could be opened (Next then waits).
  int Fd() const { return fd_.get(); }
  // The next signal caught, 0 when none came: without waiting when there is a descriptor, else
  // waiting up to `wait` for one.
  int Next(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  // Leaves the signals blocked at the end: one that comes later is held, never acted on.
  void KeepBlocked() { keep_ = true; }

 private:
  sigset_t set_{};
  sigset_t unblock_{};
  base::fs::Fd fd_;
  bool keep_ = false;
};

// A thread that calls `on` with each signal of the set caught while the watch lives (see
// Blocked). When no thread can start, the signals are given back at once and Started is false.
class Watch {
 public:
  Watch(std::initializer_list<int> sigs, std::function<void(int)> on, bool keep_blocked = false);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  bool Started() const { return thread_.joinable(); }

 private:
  void run();

  std::optional<Blocked> blocked_;
  std::function<void(int)> on_;
  base::fs::Fd wake_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// While it lives, a crash signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) first runs
// `restore`, which must be async-signal-safe, and then its default action. The earlier actions
// come back when it ends.
class OnCrash {
 public:
  explicit OnCrash(void (*restore)() noexcept);
  ~OnCrash();
  OnCrash(const OnCrash&) = delete;
  OnCrash& operator=(const OnCrash&) = delete;

 private:
  struct sigaction old_[5]{};
};

// For the life of the process: each of SIGTERM, SIGHUP and SIGINT that the process does not
// ignore runs `handler` once (async-signal-safe; it must end the process or re-raise).
void OnTerminate(void (*handler)(int));

}  // namespace rookhollow::base::signals
