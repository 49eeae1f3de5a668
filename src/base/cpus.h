// The CPUs this process may run on.
#pragma once

namespace rookhollow::base {

// The number of CPUs in this process's affinity mask (taskset, cgroup cpusets), at least 1;
// std::thread::hardware_concurrency counts every CPU of the machine instead.
int UsableCPUs();

// The threads worth running at once: UsableCPUs, and under an address-space limit (ulimit -v,
// prlimit --as) at most one for each 64 MiB of it, at least 1. Each thread's stack, malloc
// arena and buffers take address space, and threads that use the limit up fail every
// allocation of the work they were started for.
int UsableThreads();

}  // namespace rookhollow::base
