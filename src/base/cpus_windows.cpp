/*
 * Counts the CPUs in the process's affinity mask; threads get the same number.
 */
#include <windows.h>

#include "base/cpus.h"

namespace rookhollow::base {

int UsableCPUs() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
  int n = 0;
  // Clears the lowest set bit each round: 1011, 1010, 1000, 0 counts 3.
  for (; process != 0; process &= process - 1) ++n;
  return n;
}

int UsableThreads() { return UsableCPUs(); }

}  // namespace rookhollow::base
