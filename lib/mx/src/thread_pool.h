#pragma once
// The process-wide worker pool, sized to the cores. Kernels split their work
// with parallel_for. OpenBLAS is set to one thread: matrix products split
// their output over the pool and make one single-threaded BLAS call per
// block, so BLAS threads never compete with the pool for the cores.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "mx/chunk_fn.h"

namespace mx::detail {

// Threads taking part in parallel_for (workers plus the caller).
int thread_count();
// Limits the threads used from now on (tests use it to show results do not
// depend on it); 0 restores the default (the number of cores).
void set_thread_count(int n);

// Calls fn(begin, end) over disjoint chunks covering [0, n), each at least
// `grain` long (except the last), on the pool and the calling thread. Runs
// inline when the work is small or when called from inside the pool.
void parallel_for(std::int64_t n, std::int64_t grain, ChunkFn fn);

// Shares tasks [0, tasks) among at most `threads` of the pool's threads and
// the caller: each thread calls work(take) once, and take() gives it its
// next task, -1 when none is left. A thread's first task is that of its own
// chunk of the job (thread c's is task c, claimed on that thread's own line,
// so threads starting together do not queue on one counter); the tasks
// beyond those go in order to whichever thread asks first. For short tasks
// of unequal lengths (a decode step's): a thread resting after it lost its
// core leaves its first task to the end of the job, which long tasks (a
// prefill's) would feel.
template <class Work>
void share_tasks(std::int64_t tasks, std::int64_t threads, const Work& work) {
    const std::int64_t runners = std::min(tasks, threads);
    std::atomic<std::int64_t> next{runners};
    parallel_for(runners, 1, [&](std::int64_t own, std::int64_t own_end) {
        bool looked = false;
        work([&]() -> std::int64_t {
            if (own < own_end) return own++;
            // A look first: with no task beyond the first ones, no thread
            // writes the counter's line.
            if (!looked) {
                looked = true;
                if (next.load(std::memory_order_relaxed) >= tasks) return -1;
            }
            const std::int64_t t = next++;
            return t < tasks ? t : -1;
        });
    });
}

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
