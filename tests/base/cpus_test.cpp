#include "base/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

namespace rookhollow::base {
namespace {

// What `f` gives in a child process after `setup` (a limit or a mask of its own); -1 when the
// setup failed.
int in_child(const std::function<bool()>& setup, const std::function<int()>& f) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(setup() ? f() : 255);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) != 255 ? WEXITSTATUS(status) : -1;
}

// The threads worth running are the CPUs of the affinity mask, and under an address-space limit
// one for each 64 MiB of it (at least 1).
TEST(UsableThreads, AffinityMaskAndAddressSpace) {
  const int cpus = UsableCPUs();
  ASSERT_GE(cpus, 1);
  EXPECT_EQ(UsableThreads(), cpus);  // the tests run without a limit
  const auto one_cpu = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<int>(::sched_getcpu()), &set);
    return ::sched_setaffinity(0, sizeof set, &set) == 0;
  };
  EXPECT_EQ(in_child(one_cpu, UsableCPUs), 1);
  EXPECT_EQ(in_child(one_cpu, UsableThreads), 1);
  struct Case {
    rlim_t limit;
    int want;
  };
  for (const Case& c : {Case{rlim_t{32} << 20, 1}, Case{rlim_t{64} << 20, 1},
                        Case{rlim_t{128} << 20, std::min(2, cpus)},
                        Case{rlim_t{256} << 20, std::min(4, cpus)}}) {
    SCOPED_TRACE(c.limit >> 20);
    const auto limited = [&] {
      const rlimit as = {c.limit, c.limit};
      return ::setrlimit(RLIMIT_AS, &as) == 0;
    };
    EXPECT_EQ(in_child(limited, UsableThreads), c.want);
  }
}

}  // namespace
}  // namespace rookhollow::base
