// Running out of memory ends a command with a message and exit code 2, on the command's thread
// or on any other, never with a bare abort.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands.h"

namespace rookhollow::cli {
namespace {

using ::testing::HasSubstr;

constexpr const char* kSaid = "rookhollow: out of memory: stopped before the work was done";

TEST(Memory, AllocationFailureEndsTheCommandWithExit2) {
  struct Case {
    std::string name;
    std::function<int()> body;
    int code;
    std::string said;  // on standard error
  };
  const std::vector<Case> cases = {
      {"a command that finishes", [] { return 1; }, 1, ""},
      {"an allocation that fails",
       []() -> int {
         // What `new` throws when the allocator has nothing left.
         throw std::bad_alloc();
       },
       2, kSaid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    const int code = RunGuarded(c.body);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, c.code);
    if (c.said.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_THAT(err, HasSubstr(c.said));
    }
  }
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
