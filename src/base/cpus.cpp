#include "base/cpus.h"

#include <sched.h>

#include <algorithm>

namespace rookhollow::base {

int UsableCPUs() {
  // Sized for hosts with more CPUs than a plain cpu_set_t holds.
  constexpr int kMaxCPUs = 4096;
  cpu_set_t* set = CPU_ALLOC(kMaxCPUs);
  if (set == nullptr) return 1;
  const size_t size = CPU_ALLOC_SIZE(kMaxCPUs);
  int n = 1;
  if (sched_getaffinity(0, size, set) == 0) n = std::max(1, CPU_COUNT_S(size, set));
  CPU_FREE(set);
  return n;
}

}  // namespace rookhollow::base
