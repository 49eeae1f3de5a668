// Two writers of one state file at once, interleaved at a seam rather than by timing.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/fs.h"

namespace rookhollow::testing {

// Runs `first` on this thread. The first time it is about to replace `path` (fs::OnReplace),
// `second` starts on a thread of its own, and `first` goes on only once `second` has finished or
// waits for a lock (fs::OnLockBusy). Returns whether `second` ran.
inline bool RaceAtReplace(const std::string& path, const std::function<void()>& first,
                          const std::function<void()>& second) {
  const auto first_id = std::this_thread::get_id();
  std::mutex mu;
  std::condition_variable cv;
  bool go_on = false, fired = false;
  std::thread other;
  auto release = [&] {
    std::lock_guard lock(mu);
    go_on = true;
    cv.notify_all();
  };
  base::fs::OnLockBusy = [&](const std::string&) {
    if (std::this_thread::get_id() != first_id) release();
  };
  base::fs::OnReplace = [&](const std::string& p) {
    if (p != path || std::this_thread::get_id() != first_id || fired) return;
    fired = true;
    other = std::thread([&] {
      second();
      release();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return go_on; });
  };
  first();
  if (other.joinable()) other.join();
  base::fs::OnReplace = nullptr;
  base::fs::OnLockBusy = nullptr;
  return fired;
}

}  // namespace rookhollow::testing
