#pragma once
// The medians of the keel GPU benches' rounds: a GPU operation timed as one
// command batch of `repeats` of it, committed and waited for, and a CPU
// routine timed alone.
#include <chrono>
#include <functional>
#include <vector>

#include "../median.h"
#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu_commands.h"

namespace keelbench {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds per operation; -1 when an encode or the batch fails.
inline double gpu_seconds(int rounds, int repeats, const std::function<bool(gpu::CommandBuffer&)>& encode) {
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        keel_gpu_begin_commands();
        int must_commit = 0;
        gpu::CommandBuffer* cb = keel_gpu_command_buffer(&must_commit);
        const auto start = std::chrono::steady_clock::now();
        for (int k = 0; k < repeats; ++k) {
            if (!encode(*cb)) return -1;
        }
        if (keel_gpu_end_commands() == 0) return -1;
        times.push_back(seconds_since(start) / repeats);
    }
    return benchsupport::median(times);
}

inline double cpu_seconds(int rounds, const std::function<void()>& run) {
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        run();
        times.push_back(seconds_since(start));
    }
    return benchsupport::median(times);
}

}  // namespace keelbench
