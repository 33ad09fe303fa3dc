#pragma once
// The process-wide worker pool, sized to the cores. Kernels split their work
// with parallel_for. OpenBLAS is set to one thread: matrix products split
// their output over the pool and make one single-threaded BLAS call per
// block, so BLAS threads never compete with the pool for the cores.
#include <cstdint>
#include <functional>

namespace mx::detail {

// Threads taking part in parallel_for (workers plus the caller).
int thread_count();
// Limits the threads used from now on (tests use it to show results do not
// depend on it); 0 restores the default (the number of cores).
void set_thread_count(int n);

// Calls fn(begin, end) over disjoint chunks covering [0, n), each at least
// `grain` long (except the last), on the pool and the calling thread. Runs
// inline when the work is small or when called from inside the pool.
void parallel_for(std::int64_t n, std::int64_t grain, const std::function<void(std::int64_t, std::int64_t)>& fn);

// Jobs handed to the workers since the process started (a parallel_for run
// inline posts none).
std::uint64_t posted_jobs();

}  // namespace mx::detail
