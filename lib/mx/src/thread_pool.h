#pragma once
// The process-wide worker pool, sized to the cores. Kernels split their work
// with parallel_for. OpenBLAS is set to one thread: matrix products split
// their output over the pool and make one single-threaded BLAS call per
// block, so BLAS threads never compete with the pool for the cores.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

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

// Memory a coming job will read with its rows cut evenly over the threads,
// as a few-row quantized product cuts its output rows: thread t of T reads
// [bytes * t / T, bytes * (t + 1) / T) of each span.
struct ReadAhead {
    const void* data;
    std::size_t bytes;
};
constexpr std::size_t max_read_ahead_spans = 4;
// From now until the next call, a worker with no job to run fetches the
// start of its share of each span (up to max_read_ahead_spans of them)
// into its cache, in all at most half its core's second-level cache; an
// empty list stops them. Only a hint: the caller (thread 0) fetches
// nothing, a prefetch never faults, and results never depend on it.
void read_ahead(std::span<const ReadAhead> spans);

// Jobs handed to the workers since the process started (a parallel_for run
// inline posts none).
std::uint64_t posted_jobs();

}  // namespace mx::detail
