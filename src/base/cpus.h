// The CPUs this process may run on.
#pragma once

namespace rookhollow::base {

// The number of CPUs in this process's affinity mask (taskset, cgroup cpusets), at least 1;
// std::thread::hardware_concurrency counts every CPU of the machine instead.
int UsableCPUs();

}  // namespace rookhollow::base
