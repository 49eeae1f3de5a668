// A handler's write that is under way when the pipe closes lands in this pipe, never in a
// descriptor opened afterwards with the same number.
#include "base/signal_pipe.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace rookhollow::base {
namespace {

std::atomic<bool> g_in_notify{false};
std::atomic<bool> g_release{false};

void pause_in_notify() {
  g_in_notify = true;
  while (!g_release) std::this_thread::yield();
}

TEST(SignalPipe, CloseWaitsForAWriteUnderWay) {
  static SignalPipe pipe;
  ASSERT_TRUE(pipe.Open());
  pipe.SetNotifyPauseForTest(pause_in_notify);
  std::thread handler([] { pipe.Notify('x'); });
  while (!g_in_notify) std::this_thread::yield();
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    pipe.Close();
    closed = true;
  });
  // A pipe opened now would take the numbers of a pipe already closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int fresh[2];
  ASSERT_EQ(::pipe2(fresh, O_NONBLOCK | O_CLOEXEC), 0);
  EXPECT_FALSE(closed) << "the pipe closed while a handler was about to write to it";
  g_release = true;
  handler.join();
  closer.join();
  char b;
  EXPECT_EQ(::read(fresh[0], &b, 1), -1) << "the handler wrote into a reused descriptor";
  ::close(fresh[0]);
  ::close(fresh[1]);
  EXPECT_EQ(pipe.ReadEnd(), -1);
  pipe.Notify('y');  // closed: nothing to write to, nothing happens
  pipe.SetNotifyPauseForTest(nullptr);
}

TEST(SignalPipe, NotifiedBytesReachTheReader) {
  static SignalPipe pipe;
  ASSERT_TRUE(pipe.Open());
  pipe.Notify('a');
  EXPECT_TRUE(pipe.Send('b'));
  char buf[4];
  EXPECT_EQ(::read(pipe.ReadEnd(), buf, sizeof buf), 2);
  EXPECT_EQ(buf[0], 'a');
  EXPECT_EQ(buf[1], 'b');
  pipe.Close();
  EXPECT_FALSE(pipe.Send('c'));
}

}  // namespace
}  // namespace rookhollow::base
