#pragma once
// The asynchronous load of a decode layer's selected experts under SSD
// streaming: right after the router is encoded, the layer hands the router's
// id tensor and the value its batch signals to one process-wide worker
// thread; while the inference thread encodes the shared expert, the worker
// waits for the GPU to reach that value, reads the ids and starts the
// streaming cache's early load of the missing experts, so their reads
// overlap the GPU's work. The worker is the cache's registered service
// thread: nothing it does commits or waits for the inference thread's batch.
//
// One request is in flight at a time (a forked child makes its own worker): a start while one is pending or
// done but not collected is refused, and the caller loads synchronously. A
// started request must be collected, also when the caller fails.
#include <cstdint>

#include "keel/gpu/keel_gpu_stream_cache.h"
#include "keel/gpu/keel_gpu_tensor.h"

struct keel_gpu_selected_async_load {
    bool started;    // the caller's request was taken and awaits its collect
    bool ids_valid;  // the worker read the ids and every one is in range
    bool loaded;     // the early load of those ids started
    keel_gpu_tensor selected;
    keel_gpu_stream_expert_layer layer;
    std::uint32_t n_used;
    std::uint64_t event_value;
    std::uint32_t ids[8];
};

// Hands the request to the worker (made on first use; "keel: failed to
// start Metal streaming async selected load worker: <reason>" when it cannot
// be). False, leaving `request` not started, for a missing tensor, an event
// value of 0, a layer of no experts or more than 384, n_used outside 1..8,
// or a busy slot.
bool keel_gpu_selected_async_load_start(keel_gpu_selected_async_load* request, keel_gpu_tensor selected,
                                        const keel_gpu_stream_expert_layer& layer, std::uint32_t n_used,
                                        std::uint64_t event_value);
// Waits (at most 120 s) for a started request's result, copies it into
// `request` and frees the slot; clears `started`. A request that was not
// started is left alone (false). False, after "keel:
// timeout waiting for Metal streaming async selected load", when the
// worker did not answer in time (its late answer is then dropped).
bool keel_gpu_selected_async_load_collect(keel_gpu_selected_async_load* request);
