/*
 * Handled signals are blocked and then read as data, so ordinary code acts on them outside any
 * handler. Blocked sets the mask and opens the descriptor, and Watch runs a thread that polls it
 * beside an eventfd used to end the thread. Crash and termination signals go through real handlers
 * instead, installed with SA_RESETHAND so that a repeat meets the default action.
 */
#include "base/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <system_error>

namespace rookhollow::base::signals {
namespace {

bool ignored(int sig) {
  struct sigaction old {};
  return ::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

// OnCrash saves the earlier actions in old_ by index in this list, so old_ needs a slot for each
// entry.
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
std::atomic<void (*)() noexcept> g_crash_restore{nullptr};

// The signal stays blocked while its handler runs, so the raised one is delivered with the default
// action once this returns.
void on_crash(int sig) {
  if (auto restore = g_crash_restore.load()) restore();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

Blocked::Blocked(std::initializer_list<int> sigs) {
  sigemptyset(&set_);
  sigemptyset(&unblock_);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, nullptr, &before);
  for (int sig : sigs) {
    if (ignored(sig)) continue;
    sigaddset(&set_, sig);
    // Only signals that were not blocked before are unblocked at the end, so an enclosing Blocked
    // keeps its own.
    if (!sigismember(&before, sig)) sigaddset(&unblock_, sig);
  }
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  fd_.reset(::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK));
}

Blocked::~Blocked() {
  fd_.reset();
  if (!keep_) pthread_sigmask(SIG_UNBLOCK, &unblock_, nullptr);
}

int Blocked::Next(std::chrono::milliseconds wait) {
  if (!fd_.is_open()) {
    // Splits milliseconds into seconds and nanoseconds: 1500 gives 1 s and 500,000,000 ns.
    timespec ts{static_cast<time_t>(wait.count() / 1000),
                static_cast<long>(wait.count() % 1000) * 1'000'000};
    int s = ::sigtimedwait(&set_, nullptr, &ts);
    return s > 0 ? s : 0;
  }
  signalfd_siginfo info{};
  for (;;) {
    ssize_t n = ::read(fd_.get(), &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

Watch::Watch(std::initializer_list<int> sigs, std::function<void(int)> on, bool keep_blocked)
    : on_(std::move(on)) {
  // The signals are blocked before the thread starts, because a new thread inherits its creator's
  // mask.
  blocked_.emplace(sigs);
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread reads them: the signals get their own actions back for the run.
    blocked_.reset();
    return;
  }
  if (keep_blocked) blocked_->KeepBlocked();
}

Watch::~Watch() {
  // Set before the wake-up write, so the woken thread finds it true and leaves its loop.
  done_.store(true);
  if (wake_.is_open()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }
  // The thread uses blocked_, so it must end before that is destroyed.
  if (thread_.joinable()) thread_.join();
  blocked_.reset();
}

void Watch::run() {
  while (!done_.load()) {
    int s = 0;
    if (blocked_->Fd() >= 0 && wake_.is_open()) {
      pollfd fds[2] = {{blocked_->Fd(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      // A wake-up alone leaves the signal entry empty and goes back to the test of done_.
      if (::poll(fds, 2, -1) <= 0 || !(fds[0].revents & POLLIN)) continue;
      s = blocked_->Next();
    } else {
      // Without descriptors it looks for a signal five times a second.
      s = blocked_->Next(std::chrono::milliseconds(200));
    }
    if (s > 0 && !done_.load()) on_(s);
  }
}

OnCrash::OnCrash(void (*restore)() noexcept) {
  // Stored before the handlers go in and cleared after they come out, so an installed handler
  // finds it set.
  g_crash_restore.store(restore);
  struct sigaction sa {};
  sa.sa_handler = on_crash;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  for (size_t i = 0; i < std::size(kCrashSignals); ++i) {
    ::sigaction(kCrashSignals[i], &sa, &old_[i]);
  }
}

OnCrash::~OnCrash() {
  for (size_t i = 0; i < std::size(kCrashSignals); ++i) {
    ::sigaction(kCrashSignals[i], &old_[i], nullptr);
  }
  g_crash_restore.store(nullptr);
}

void OnTerminate(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    // A signal the caller ignores (nohup, a background job) stays ignored.
    if (ignored(sig)) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace rookhollow::base::signals
