#pragma once
// The fastest of a bench's timed runs, in seconds, after an untimed run
// when the first would pay for loading or compiling.
#include <algorithm>
#include <chrono>
#include <functional>

namespace benchsupport {

using BenchClock = std::chrono::steady_clock;

inline double secondsSince(BenchClock::time_point start) {
    return std::chrono::duration<double>(BenchClock::now() - start).count();
}

enum class WarmUp { no, once };

inline double fastest(int rounds, const std::function<void()>& run, WarmUp warmUp) {
    if (warmUp == WarmUp::once) run();
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
        const auto start = BenchClock::now();
        run();
        best = std::min(best, secondsSince(start));
    }
    return best;
}

}  // namespace benchsupport
