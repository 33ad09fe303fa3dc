#pragma once
// Test access to expert streaming: the span installs seen and refused,
// allocation failures on demand, what the read-ahead adviser gave, and
// whether loads may read past the page cache.
#include <cstdint>
#include <thread>

struct model_map_span_vec;

// Every streaming install is handed to `observer` (its label, null for
// none, and the spans) before it maps them; null stops observing.
using keel_gpu_stream_install_observer = void (*)(const char* label, const model_map_span_vec& spans);
void keel_gpu_stream_observe_installs_for_testing(keel_gpu_stream_install_observer observer);
// The next `count` streaming installs labelled `label`, once `after` of
// them have gone through, are refused as a runtime that cannot map them
// would refuse them (count 0: none).
void keel_gpu_stream_refuse_installs_for_testing(const char* label, std::uint32_t count, std::uint32_t after = 0);

// The next `count` streaming buffer allocations labelled `label` fail.
void keel_gpu_stream_fail_allocations_for_testing(const char* label, std::uint32_t count);

// What the read-ahead adviser has given since the process began: ranges,
// bytes and the thread that gave the last.
struct keel_gpu_stream_readahead_totals {
    std::uint64_t ranges, bytes;
    std::uint64_t calls;  // posix_fadvise calls: touching ranges share one
    std::thread::id thread;
};
// The totals once every queued range is advised (waiting at most `ms`).
keel_gpu_stream_readahead_totals keel_gpu_stream_readahead_settled_for_testing(std::uint32_t ms);

// Whether loads read the model file with O_DIRECT where the file system
// allows it (on at start; off: read-ahead advice and page-cache reads).
void keel_gpu_stream_direct_reads_for_testing(bool on);
