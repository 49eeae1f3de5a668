// Signals caught by blocking and a signal descriptor, and given back as they were.
#include "base/signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace rookhollow::base::signals {
namespace {

// With a null set the call only reads the mask. Masks belong to threads, so the answer is about
// the calling thread.
bool blocked_here(int sig) {
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, sig) == 1;
}

// A signal reaches its callback some time after kill returns, so the condition is polled. On
// timeout the result is false, which fails the test instead of hanging it.
template <typename F>
bool within_10s(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(Signals, AWatchHandsEachSignalToItsCallbackAndGivesTheSignalsBack) {
  // Declared outside the block because the callback refers to them for as long as the watch lives,
  // and atomic because it runs while this thread is polling.
  std::atomic<int> got{0}, count{0};
  {
    Watch w({SIGHUP, SIGUSR1}, [&](int sig) {
      got = sig;
      ++count;
    });
    ASSERT_TRUE(w.Started());
    EXPECT_TRUE(blocked_here(SIGHUP));
    ::kill(::getpid(), SIGUSR1);
    // The callback stores got before raising count, so a count of 1 means got is set. Waiting here
    // also keeps SIGHUP from overwriting it early.
    EXPECT_TRUE(within_10s([&] { return count == 1; }));
    EXPECT_EQ(got, SIGUSR1);
    ::kill(::getpid(), SIGHUP);
    EXPECT_TRUE(within_10s([&] { return count == 2; }));
    EXPECT_EQ(got, SIGHUP);
  }
  EXPECT_FALSE(blocked_here(SIGHUP));
  EXPECT_FALSE(blocked_here(SIGUSR1));
}

TEST(Signals, KeptBlockedSignalsAreHeldAfterTheWatch) {
  {
    Watch w(
        {SIGUSR2}, [](int) {}, /*keep_blocked=*/true);
  }
  EXPECT_TRUE(blocked_here(SIGUSR2));
  ::kill(::getpid(), SIGUSR2);  // held, not acted on: the test goes on
  {
    Blocked b({SIGUSR2});
    EXPECT_EQ(b.Next(), SIGUSR2);
    // Zero means nothing is pending. The signal must be consumed before the unblocking below, or
    // its default action would end the process.
    EXPECT_EQ(b.Next(), 0);
  }
  // Kept blocked by the watch, not by this test: the tests after it start unblocked.
  sigset_t usr2;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  pthread_sigmask(SIG_UNBLOCK, &usr2, nullptr);
}

TEST(Signals, AnIgnoredSignalStaysIgnored) {
  ::signal(SIGHUP, SIG_IGN);
  std::atomic<int> count{0};
  {
    Watch w({SIGHUP}, [&](int) { ++count; });
    EXPECT_FALSE(blocked_here(SIGHUP));
    ::kill(::getpid(), SIGHUP);
    // Absence can't be waited for, so the callback gets a fixed time in which to run wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(count, 0);
  struct sigaction now {};
  ::sigaction(SIGHUP, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  ::signal(SIGHUP, SIG_DFL);
}

TEST(Signals, ASignalBlockedBeforeStaysBlocked) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &one, nullptr);
  { Blocked b({SIGUSR1, SIGUSR2}); }
  // Only what the guard itself blocked is undone: SIGUSR1 was in the mask before it, SIGUSR2 was
  // not.
  EXPECT_TRUE(blocked_here(SIGUSR1));
  EXPECT_FALSE(blocked_here(SIGUSR2));
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
}

int g_crash_pipe = -1;
void note_crash() noexcept {
  // This runs in a signal handler, where only async-signal-safe calls such as write are allowed.
  const char c = 'r';
  [[maybe_unused]] auto n = ::write(g_crash_pipe, &c, 1);
}

TEST(Signals, ACrashRunsTheRestoreThenItsDefaultAction) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The crash has to kill a child, not the test runner. If raise returned, the child would exit
  // normally and WIFSIGNALED would fail.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    g_crash_pipe = fds[1];
    OnCrash crash(note_crash);
    ::raise(SIGABRT);
    ::_exit(0);
  }
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  char c = 0;
  // The parent has closed its own write end, so a child that wrote nothing gives 0 here instead of
  // blocking.
  EXPECT_EQ(::read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'r');
  ::close(fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
}

}  // namespace
}  // namespace rookhollow::base::signals
