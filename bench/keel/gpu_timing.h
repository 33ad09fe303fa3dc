#pragma once
// The medians of the keel GPU benches' rounds: a GPU operation timed as one
// command batch of `repeats` of it, committed and waited for, a CPU routine
// timed alone, and a figure's median and range over rounds; and the engine
// those benches open.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "../fastest.h"
#include "../median.h"
#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/keel.h"

namespace keelbench {

inline double seconds_since(std::chrono::steady_clock::time_point start) { return benchsupport::secondsSince(start); }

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

struct Spread {
    double median, low, high;
};
inline Spread spread_of(const std::vector<double>& v) {
    return {benchsupport::median(v), *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
}

// The bench file opened on `backend` with `threads` CPU threads and a
// context of `ctx` (0: the engine's own); null when it fails.
inline keel_engine* open_engine(const char* path, std::uint32_t backend, std::int32_t threads, std::uint32_t ctx = 0) {
    keel_engine_options o{};
    o.model_path = path;
    o.backend = backend;
    o.n_threads = threads;
    o.ctx_size = ctx;
    keel_engine* engine = nullptr;
    return keel_engine_open(&engine, &o) == 0 ? engine : nullptr;
}

}  // namespace keelbench
