// Running out of memory ends a command with a message and exit code 2, on the command's thread
// or on any other, never with a bare abort.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "cli/commands.h"

namespace rookhollow::cli {
namespace {

constexpr const char* kSaid = "rookhollow: out of memory: stopped before the work was done";

// The command's own code when it finishes; exit code 2 and the message when an allocation
// fails. (The failure ends the program's children, so it runs in a child of its own.)
TEST(MemoryDeathTest, AllocationFailureEndsTheCommandWithExit2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(RunGuarded([] { return 1; }), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // What `new` throws when the allocator has nothing left.
  EXPECT_EXIT(std::exit(RunGuarded([]() -> int { throw std::bad_alloc(); })),
              ::testing::ExitedWithCode(2), kSaid);
}

// An exception that leaves a thread ends the program through std::terminate: with the guard in
// place it says why and exits with 2.
TEST(MemoryDeathTest, EscapedExceptionsSayWhyAndExit2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto escape = [](auto thrown) {
    GuardProcess();
    std::thread([thrown] { throw thrown; }).join();
  };
  EXPECT_EXIT(escape(std::bad_alloc()), ::testing::ExitedWithCode(2), kSaid);
  EXPECT_EXIT(escape(std::runtime_error("boom")), ::testing::ExitedWithCode(2),
              "rookhollow: internal error: boom");
}

}  // namespace
}  // namespace rookhollow::cli
