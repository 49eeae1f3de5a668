/*
 * Turns inotify events on watched folders into `Message` values for a caller that polls.
 * `NewNotifier` opens the inotify descriptor, `Add` registers a folder and remembers its path by
 * watch descriptor, and `Wait` does one poll and at most one read, which `parse` splits into
 * messages using those paths. A failed read or end of input closes the descriptor for good, and
 * the closed message is given once.
 */
#include "realtime/notifier.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "base/error.h"

#if defined(__linux__)
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include "base/filepath.h"

namespace rookhollow::realtime {
namespace {

#if defined(__linux__)

// IN_CLOSE_WRITE: a file filled through a shared mapping raises no IN_MODIFY, but its close after
// writing does.
constexpr uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_MODIFY | IN_CLOSE_WRITE |
                           IN_ATTRIB | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK |
                           IN_ONLYDIR | IN_DONT_FOLLOW;

// Bytes read per Wait: enough for a few thousand events, small enough that the caller's timer
// is served between reads.
constexpr size_t kReadSize = 64 * 1024;

// Owns `fd_` and closes it on destruction; a copy would close the same descriptor twice.
class Inotify : public Notifier {
 public:
  explicit Inotify(int fd) : fd_(fd), buf_(kReadSize) {}
  ~Inotify() override { Close(); }
  Inotify(const Inotify&) = delete;
  Inotify& operator=(const Inotify&) = delete;

  // The mask makes this fail for a non-folder or a link. Adding a folder already watched yields
  // the same descriptor, so its stored path is replaced.
  base::Result<WatchID> Add(const std::string& dir) override {
    if (fd_ < 0) return base::Fail("inotify: closed");
    int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask);
    if (wd < 0)
      return base::Fail(fmt::format("inotify_add_watch {}: {}", dir, base::ErrnoText(errno)));
    paths_[wd] = dir;
    return wd;
  }

  // Adds nothing on a timeout or when only `wake_fd` is ready; `wake_fd` is not drained here, so
  // that is left to the caller.
  void Wait(std::chrono::nanoseconds timeout, int wake_fd, std::vector<Message>& out) override {
    if (fd_ < 0) {
      if (!closed_reported_) {
        closed_reported_ = true;
        out.push_back(Message::Of(Message::Type::kClosed));
      }
      return;
    }
    struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // Rounds up, so 200 microseconds polls for 1 ms instead of returning at once. The cap below
    // keeps the cast to int in range, so a longer wait can end early.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    if (ms < 0) ms = 0;
    if (ms > 60'000) ms = 60'000;
    int n = ::poll(fds, 2, static_cast<int>(ms));
    if (n <= 0 || !(fds[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL))) return;
    ssize_t got = ::read(fd_, buf_.data(), buf_.size());
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      Message m = Message::Of(Message::Type::kError);
      m.Error = fmt::format("inotify read: {}", base::ErrnoText(errno));
      out.push_back(std::move(m));
      end(out);
      return;
    }
    if (got == 0) {
      end(out);
      return;
    }
    parse(static_cast<size_t>(got), out);
  }

  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    paths_.clear();
  }

 private:
  // Setting the flag here keeps the next `Wait` from reporting the close a second time.
  void end(std::vector<Message>& out) {
    Close();
    closed_reported_ = true;
    out.push_back(Message::Of(Message::Type::kClosed));
  }

  void parse(size_t len, std::vector<Message>& out) {
    size_t off = 0;
    while (off + sizeof(struct inotify_event) <= len) {
      struct inotify_event ev;
      std::memcpy(&ev, buf_.data() + off, sizeof ev);
      const char* name = buf_.data() + off + sizeof ev;
      // Moves on before any `continue`, so skipped events still advance: a 16-byte header with
      // `len` 16 takes `off` from 0 to 32.
      off += sizeof ev + ev.len;
      if (off > len) break;
      // An overflow event carries watch descriptor -1, so the lookup below would drop it.
      if (ev.mask & IN_Q_OVERFLOW) {
        out.push_back(Message::Of(Message::Type::kOverflow));
        continue;
      }
      auto it = paths_.find(ev.wd);
      if (it == paths_.end()) continue;
      // The kernel has ended this watch, so its path goes too.
      if (ev.mask & IN_IGNORED) {
        paths_.erase(it);
        Message m = Message::Of(Message::Type::kUnwatched);
        m.ID = ev.wd;
        out.push_back(std::move(m));
        continue;
      }
      uint32_t ops = 0;
      if (ev.mask & (IN_CREATE | IN_MOVED_TO)) ops |= kCreate;
      if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE)) ops |= kWrite;
      if (ev.mask & (IN_DELETE | IN_DELETE_SELF)) ops |= kRemove;
      if (ev.mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= kRename;
      if (ev.mask & IN_ATTRIB) ops |= kChmod;
      if (ops == 0) continue;
      // The name is padded with NULs, hence `strnlen`; `len` is 0 for an event on the watched
      // folder itself, which is then reported under its own path.
      std::string_view child(name, ev.len ? ::strnlen(name, ev.len) : 0);
      Message m = Message::Of(Message::Type::kEvent);
      m.Ops = ops;
      m.Path = child.empty() ? it->second : base::filepath::Join({it->second, child});
      out.push_back(std::move(m));
    }
  }

  int fd_ = -1;
  bool closed_reported_ = false;
  std::vector<char> buf_;
  std::unordered_map<int, std::string> paths_;  // watch descriptor -> directory
};

#endif

}  // namespace

base::Result<std::unique_ptr<Notifier>> NewNotifier(std::string_view os) {
#if defined(__linux__)
  if (os == "linux") {
    // Non-blocking, so a read with nothing queued gives EAGAIN instead of hanging `Wait`.
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return base::Fail(fmt::format("inotify_init1: {}", base::ErrnoText(errno)));
    return std::unique_ptr<Notifier>(new Inotify(fd));
  }
#endif
  return base::Fail(fmt::format("no native file-change notifier on {}", os));
}

}  // namespace rookhollow::realtime
