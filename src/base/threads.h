// Bounded fan-out of independent items over a few threads.
#pragma once

#include <cstddef>
#include <functional>

namespace rookhollow::base {

// Runs f(k) for each k below n on up to `threads` threads, this one included. A thread that
// cannot start leaves its share to the others (this one at least). The first exception of any
// f (an allocation failure) is rethrown here once every thread has ended; the items not yet
// started are then left out.
void OnThreads(size_t n, size_t threads, const std::function<void(size_t)>& f);

}  // namespace rookhollow::base
