// Reading and matching files on several threads while their results come back in the order the
// files were handed out.
//
// `FilePool` is a set of worker threads, each with its own TextReader, taking jobs from one
// queue; the readers' large buffers share one budget of a few MiB per worker. `InOrder` hands jobs
// to a pool and gives their results to a sink on the thread that added them, in the order they were
// added. At most `window` jobs are queued or running at once, which bounds the descriptors and
// the memory in flight; finished results wait for their turn in a ring several times larger, so
// that one slow file holds up the hand-over but not the other workers. A job must touch no shared
// mutable state: it reads its file through the worker's reader and returns what it found.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "scan/content.h"

namespace rookhollow::scan {

class FilePool {
 public:
  using Job = std::move_only_function<void(TextReader&)>;

  explicit FilePool(int workers);
  // Runs the jobs still queued, then joins the workers.
  ~FilePool();
  FilePool(const FilePool&) = delete;
  FilePool& operator=(const FilePool&) = delete;

  // The workers asked for (fewer run when the system refuses threads).
  int Size() const { return size_; }
  // Jobs in flight an InOrder over this pool keeps at most: several per worker, so that a
  // slow file does not leave the others idle, within the descriptors the process may open
  // (measured when the pool is made). 0: too few descriptors, or no thread, to use the pool.
  size_t Window() const { return window_; }
  // The large read buffers the workers share.
  ReadBudget& Budget() { return budget_; }
  void Run(Job job);
  // Queues a job ahead of those waiting (a short one the walk waits for).
  void RunFirst(Job job);
  // Test seam: the next `n` calls of Run throw std::bad_alloc before queueing, as a queue that
  // cannot grow does.
  // `after` calls succeed first.
  void FailRunsForTest(int n, int after = 0) {
    pass_runs_ = after;
    fail_runs_ = n;
  }
  // Runs body(i, reader) for each i below n on the calling worker, handing the items it has not
  // started to idle workers whenever the queue runs dry (a large folder's batch near the end of a
  // walk); returns once every item is done. An item's exception is rethrown here, after the rest.
  // `eager` offers them at once, ahead of the jobs queued (for a few long items, or the files of
  // a large folder that a walk takes in order: a worker that falls idle takes the next).
  // `per_helper`: the items each helper asked should find at least.
  void ShareOut(size_t n, TextReader& reader, std::function<void(size_t, TextReader&)> body,
                bool eager = false, size_t per_helper = 1);

 private:
  struct Shared;
  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::atomic<size_t> queued_{0};  // queue_.size(), read without the lock
  bool stop_ = false;
  std::atomic<int> fail_runs_{0};
  std::atomic<int> pass_runs_{0};
  int size_ = 0;
  size_t window_ = 0;
  ReadBudget budget_;
  std::vector<std::thread> threads_;
};

// Jobs that may run at once when each holds up to `each` descriptors: one within the
// descriptors a pool leaves to everything else (as a walk on one thread uses them), the others
// within the rest of the process's limit.
size_t JobsWithinDescriptors(size_t each);

template <class R>
class InOrder {
 public:
  using Sink = std::function<void(R&&)>;
  using Job = std::move_only_function<R(TextReader&)>;

  // Finished results kept per job in flight while an older one still runs.
  static constexpr size_t kFinishedPerInFlight = 8;

  // `window`, when above 0, keeps fewer jobs in flight than the pool's window.
  InOrder(FilePool& pool, Sink sink, size_t window = 0)
      : pool_(pool),
        sink_(std::move(sink)),
        in_flight_max_(static_cast<int64_t>(std::max<size_t>(
            window > 0 ? std::min(window, pool.Window()) : pool.Window(), 1))),
        ring_(static_cast<size_t>(in_flight_max_) * kFinishedPerInFlight) {}
  // Waits for the jobs still queued or running, and for their closures' end; their results are
  // dropped.
  ~InOrder() {
    std::unique_lock lock(mu_);
    closing_ = true;
    cv_.wait(lock, [&] { return running_ == 0; });
  }
  InOrder(const InOrder&) = delete;
  InOrder& operator=(const InOrder&) = delete;

  // Hands the results that are ready over, waits while the ring is full or the window of jobs
  // in flight is, then queues the job.
  void Add(Job job) {
    hand_over(ring_.size() - 1);
    const uint64_t seq = next_++;
    {
      std::unique_lock lock(mu_);
      if (running_ >= in_flight_max_) {
        // The jobs in flight end: a worker's waits (ShareOut, the read budget) end by
        // themselves, and this thread is not a worker.
        waiting_for_room_ = true;
        cv_.wait(lock, [&] { return running_ < in_flight_max_; });
        waiting_for_room_ = false;
      }
      ++running_;
    }
    auto wrapped = [this, seq, job = std::move(job)](TextReader& reader) mutable {
      std::optional<R> result;
      std::exception_ptr error;
      try {
        // The job, and what its closure holds (a folder handle, the caller's references), ends
        // here, before it counts as done: nothing of it outlives Flush or ~InOrder.
        Job run = std::move(job);
        result.emplace(run(reader));
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard lock(mu_);
      Slot& s = ring_[seq % ring_.size()];
      s.result = std::move(result);
      s.error = error;
      s.done = true;
      --running_;
      // Only the adding thread waits, for one job at a time.
      if (seq == wanted_ || waiting_for_room_ || (closing_ && running_ == 0)) cv_.notify_one();
    };
    try {
      pool_.Run(std::move(wrapped));
    } catch (...) {
      // Not queued (no memory): it never runs, so it is not counted, and its number is free.
      std::lock_guard lock(mu_);
      --running_;
      --next_;
      throw;
    }
  }

  // Waits for every job added so far and hands all results over; each job's closure has been
  // destroyed by then.
  void Flush() { hand_over(0); }
  // The number of jobs added so far.
  uint64_t Added() const { return next_; }
  // Waits for the first `n` jobs added and hands their results over (and those of any later
  // job that is done).
  void FlushTo(uint64_t n) {
    if (n <= next_) hand_over(next_ - n);
  }

 private:
  struct Slot {
    std::optional<R> result;
    std::exception_ptr error;
    bool done = false;
  };

  // Hands over finished results in order, waiting for the oldest until at most `keep` jobs
  // remain in the window. A job's exception is rethrown here, on the adding thread.
  void hand_over(size_t keep) {
    while (head_ < next_) {
      Slot taken;
      {
        std::unique_lock lock(mu_);
        Slot& s = ring_[head_ % ring_.size()];
        if (!s.done) {
          if (next_ - head_ <= keep) return;
          wanted_ = head_;
          // The job is queued or running; a worker's waits end by themselves (see Add).
          cv_.wait(lock, [&] { return s.done; });
          wanted_ = kNobody;
        }
        taken = std::exchange(s, Slot{});
      }
      ++head_;
      if (taken.error) std::rethrow_exception(taken.error);
      sink_(std::move(*taken.result));
    }
  }

  FilePool& pool_;
  Sink sink_;
  const int64_t in_flight_max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Slot> ring_;
  static constexpr uint64_t kNobody = UINT64_MAX;
  // Under mu_: jobs queued or running, the job the adding thread waits for, whether it waits for
  // room in the window, and whether the destructor waits for the rest.
  int64_t running_ = 0;
  uint64_t wanted_ = kNobody;
  bool waiting_for_room_ = false;
  bool closing_ = false;
  uint64_t head_ = 0;  // the oldest job not handed over (adding thread only)
  uint64_t next_ = 0;  // the next job's number (adding thread only)
};

}  // namespace rookhollow::scan
