/*
 * Shares the indexes below n among the calling thread and up to threads - 1 helpers, each taking
 * the next from one atomic counter until none is left or a call throws.
 */
#include "base/threads.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace rookhollow::base {

void OnThreads(size_t n, size_t threads, const std::function<void(size_t)>& f) {
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::exception_ptr failed;
  auto work = [&] {
    try {
      for (size_t k = next++; k < n; k = next++) f(k);
    } catch (...) {
      // Moves the counter to the end, so the other threads finish their current call and take no
      // more.
      next = n;
      std::lock_guard lock(mu);
      if (!failed) failed = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> helpers;
    const size_t want = std::min(threads, n);
    for (size_t t = 1; t < want; ++t) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // this thread does the rest
      } catch (const std::bad_alloc&) {
        break;
      }
    }
    work();
  }
  if (failed) std::rethrow_exception(failed);
}

}  // namespace rookhollow::base
