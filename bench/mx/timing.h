#pragma once
// Timing helper of the array-runtime benchmarks.
#include <algorithm>
#include <chrono>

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

}  // namespace bench
