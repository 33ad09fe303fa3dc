#pragma once
// Timing helpers of the array-runtime benchmarks.
#include <algorithm>
#include <chrono>
#include <ctime>

namespace bench {

// The shortest of `reps` runs of f, in seconds.
template <class F>
double best_seconds(int reps, F&& f) {
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        auto start = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// Processor seconds the calling thread has run so far (time it waits for
// its core, held by other work, not counted).
inline double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

}  // namespace bench
