/*
 * Sizes parallel work from the affinity mask and the address-space limit, falling back to 1 CPU
 * when the mask cannot be read.
 */
#include "base/cpus.h"

#include <sched.h>
#include <sys/resource.h>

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

int UsableThreads() {
  constexpr rlim_t kPerThread = rlim_t{64} << 20;
  const int cpus = UsableCPUs();
  rlimit as{};
  if (::getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur == RLIM_INFINITY) return cpus;
  // A 1 GiB limit gives 16, cut to the CPU count; below 64 MiB the quotient 0 becomes 1.
  return static_cast<int>(std::clamp<rlim_t>(as.rlim_cur / kPerThread, 1, cpus));
}

}  // namespace rookhollow::base
