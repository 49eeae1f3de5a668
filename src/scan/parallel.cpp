// The worker threads of a parallel tree walk.

#include "scan/parallel.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

namespace rookhollow::scan {

namespace {

// Jobs in flight per worker.
constexpr size_t kJobsPerWorker = 64;
// Descriptors left to everything else: the walk's folder handles (one per level) and the rest
// of the program.
constexpr rlim_t kOtherDescriptors = 256;
// A worker keeps a read buffer of up to this many bytes of its own between files; a larger one
// comes from the pool's budget for one job and goes back to it after, where it waits for the next
// large file. (Making a large buffer for each large file maps and unmaps address space, whose
// lock the other workers' page faults then wait for, and faults in every page again.)
constexpr size_t kKeptBuffer = 128 << 10;
// Bytes of larger buffers the workers hold and keep at once: per worker, and in all (a large
// file is rare, and the buffers kept for them count in the peak memory).
constexpr size_t kLargeBytesPerWorker = size_t{3} << 20;
constexpr size_t kLargeBytesAtMost = size_t{8} << 20;
// Blocks of at least this size are mapped for each use (see FilePool's constructor).
constexpr size_t kMappedBlock = 1 << 20;

// A job holds a folder handle and, while it runs, a file, so the window stays within half the
// descriptors left; 0 when that is less than one job per worker.
size_t window_for(size_t workers) {
  size_t window = workers * kJobsPerWorker;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    const rlim_t spare = lim.rlim_cur > kOtherDescriptors ? lim.rlim_cur - kOtherDescriptors : 0;
    window = std::min(window, static_cast<size_t>(spare / 2));
  }
  return window < workers ? 0 : window;
}

// Makes the descriptor table hold descriptors up to `count`, before the workers share it. The
// kernel grows a table that threads share only after an RCU grace period, and every thread that
// opens a file meanwhile waits: a walk that grew it from 64 to 512 stalled every worker three
// times, for several milliseconds each.
void reserve_descriptors(size_t count) {
  rlimit lim{};
  if (count == 0 || ::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur != RLIM_INFINITY) count = std::min(count, static_cast<size_t>(lim.rlim_cur));
  const int root = ::open("/", O_PATH | O_CLOEXEC);  // host path: a handle to copy, never read
  if (root < 0) return;
  const int high = ::fcntl(root, F_DUPFD_CLOEXEC, static_cast<int>(count - 1));
  if (high >= 0) ::close(high);
  ::close(root);
}

// The threads a pool asked for `workers` starts: ROOKHOLLOW_SCAN_WORKERS, when set to a whole
// number, takes the place of any count above 1 (the tests run the two-CPU path on any machine).
size_t threads_for(int workers) {
  const size_t n = static_cast<size_t>(std::max(workers, 1));
  const char* forced = std::getenv("ROOKHOLLOW_SCAN_WORKERS");
  if (n == 1 || forced == nullptr) return n;
  size_t v = 0;
  const char* end = forced + std::strlen(forced);
  const auto [at, ec] = std::from_chars(forced, end, v);
  return ec == std::errc() && at == end && v >= 1 && v <= 1024 ? v : n;
}

}  // namespace

size_t JobsWithinDescriptors(size_t each) {
  rlimit lim{};
  if (each == 0 || ::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) {
    return SIZE_MAX;
  }
  const rlim_t spare = lim.rlim_cur > kOtherDescriptors ? lim.rlim_cur - kOtherDescriptors : 0;
  return 1 + static_cast<size_t>(spare / each);
}

FilePool::FilePool(int workers)
    : budget_(kKeptBuffer,
              std::min(threads_for(workers) * kLargeBytesPerWorker, kLargeBytesAtMost)) {
  const size_t n = threads_for(workers);
  // Large blocks (a large file's copies made by its rules) are mapped and unmapped each time
  // instead of staying in each thread's heap, so peak memory does not grow with the number of
  // workers. (A fixed threshold also stops the allocator from raising it after such a block is
  // freed.)
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlock));
  size_ = std::max(workers, 1);
  if (const size_t window = window_for(n); window > 0) {
    reserve_descriptors(window + kOtherDescriptors);
  }
  threads_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;  // the threads that started do the work
    }
  }
  window_ = threads_.empty() ? 0 : window_for(threads_.size());
}

FilePool::~FilePool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void FilePool::Run(Job job) {
  if (pass_runs_.load() > 0 && pass_runs_.fetch_sub(1) > 0) {
  } else if (fail_runs_.load() > 0 && fail_runs_.fetch_sub(1) > 0) {
    throw std::bad_alloc();
  }
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
    queued_.store(queue_.size(), std::memory_order_relaxed);
  }
  cv_.notify_one();
}

void FilePool::RunFirst(Job job) {
  {
    std::lock_guard lock(mu_);
    queue_.push_front(std::move(job));
    queued_.store(queue_.size(), std::memory_order_relaxed);
  }
  cv_.notify_one();
}

struct FilePool::Shared {
  Shared(size_t items, std::function<void(size_t, TextReader&)> f) : n(items), body(std::move(f)) {}
  // Item i; an exception is kept for the caller.
  void run(size_t i, TextReader& reader) {
    std::exception_ptr failed;
    try {
      body(i, reader);
    } catch (...) {
      failed = std::current_exception();
    }
    std::lock_guard lock(mu);
    if (failed && !error) error = failed;
    if (++done == n) cv.notify_all();
  }
  // A helper: takes items until none is left. The caller of ShareOut waits for the items a
  // helper runs, and may hold a large read buffer meanwhile, so a helper's reads never wait for
  // room in the budget.
  void help(TextReader& reader) {
    const bool waited = reader.SetWaitForBudget(false);
    for (size_t i = next++; i < n; i = next++) run(i, reader);
    reader.SetWaitForBudget(waited);
  }

  const size_t n;
  const std::function<void(size_t, TextReader&)> body;
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::condition_variable cv;
  size_t done = 0;  // under mu
  std::exception_ptr error;
};

void FilePool::ShareOut(size_t n, TextReader& reader, std::function<void(size_t, TextReader&)> body,
                        bool eager, size_t per_helper) {
  auto shared = std::make_shared<Shared>(n, std::move(body));
  bool offered = false;
  // A helper that could not be queued (the queue cannot grow) leaves its items to this thread;
  // the failure is rethrown once every item is done, since the body runs in the caller's frame.
  std::exception_ptr refused;
  for (size_t i = shared->next++; i < n; i = shared->next++) {
    const size_t left = n - i - 1;
    if (!offered && left > 0 && threads_.size() > 1 &&
        (eager || queued_.load(std::memory_order_relaxed) == 0)) {
      offered = true;
      // A helper that starts after every item is taken finds nothing to do; it holds the
      // shared state, never the caller's.
      try {
        const size_t helpers = (left + per_helper - 1) / std::max<size_t>(per_helper, 1);
        for (size_t h = 0; h < std::min(helpers, threads_.size() - 1); ++h) {
          auto help = [shared](TextReader& r) { shared->help(r); };
          eager ? RunFirst(help) : Run(help);
        }
      } catch (...) {
        refused = std::current_exception();
      }
    }
    shared->run(i, reader);
  }
  // Every item is taken: those left are running on helpers, which never wait in the read
  // budget (help), so each ends once its own body does. A body's waits are a nested ShareOut of
  // the same kind, or none.
  std::unique_lock lock(shared->mu);
  shared->cv.wait(lock, [&] { return shared->done == n; });
  if (shared->error) std::rethrow_exception(shared->error);
  if (refused) std::rethrow_exception(refused);
}

void FilePool::work() {
  TextReader reader(&budget_);
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      // Idle: holds no large buffer (Shrink below), so no reader waits for this one.
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_relaxed);
    }
    job(reader);
    reader.Shrink(kKeptBuffer);
  }
}

}  // namespace rookhollow::scan
