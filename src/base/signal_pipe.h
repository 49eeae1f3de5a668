// A pipe that signal handlers write to and a loop reads, closed only once no handler can still
// be writing to it.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace rookhollow::base {

// Lives in static storage so that a handler reaches it. Notify is async-signal-safe; a handler
// that runs on another thread while Close runs finishes its write into this pipe before either
// end is closed, so it never writes into a descriptor that has since been reused.
class SignalPipe {
 public:
  // Opens the pipe (both ends close-on-exec and non-blocking); false when it cannot.
  bool Open() noexcept {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    read_.store(fds[0]);
    write_.store(fds[1]);
    return true;
  }
  // The end to poll; -1 when not open.
  int ReadEnd() const noexcept { return read_.load(); }
  // From a handler: writes one byte when the pipe is open.
  void Notify(char byte) noexcept {
    writers_.fetch_add(1);
    const int fd = write_.load();
    if (testing_pause_) testing_pause_();
    if (fd >= 0) {
      const int saved = errno;
      [[maybe_unused]] auto n = ::write(fd, &byte, 1);
      errno = saved;
    }
    writers_.fetch_sub(1);
  }
  // Writes one byte from ordinary code, waiting while the pipe is full; false when not open.
  bool Send(char byte) noexcept {
    const int fd = write_.load();
    if (fd < 0) return false;
    while (::write(fd, &byte, 1) < 0) {
      if (errno != EINTR && errno != EAGAIN) return false;
      sched_yield();
    }
    return true;
  }
  // Stops new writes, waits for those in flight, then closes both ends.
  void Close() noexcept {
    const int w = write_.exchange(-1);
    while (writers_.load() > 0) sched_yield();
    if (w >= 0) ::close(w);
    const int r = read_.exchange(-1);
    if (r >= 0) ::close(r);
  }
  // Test seam: called inside Notify between taking the descriptor and writing to it.
  void SetNotifyPauseForTest(void (*pause)()) noexcept { testing_pause_ = pause; }

 private:
  std::atomic<int> read_{-1};
  std::atomic<int> write_{-1};
  std::atomic<int> writers_{0};
  void (*testing_pause_)() = nullptr;
};

}  // namespace rookhollow::base
