#pragma once
// The asynchronous load of a decode step's selected experts: one worker
// thread for the process, started by the first request, takes one request
// at a time. The inference thread signals the selected-readback event after
// the router (keel_gpu_signal_selected_readback_ready), starts a request and
// flushes the batch; the worker waits for the event, reads the ids from the
// selection tensor and starts the streaming cache's early load of them
// (registered as the cache's service thread, so it flushes no batch) while
// the GPU runs the router and the host encodes the shared expert. The
// inference thread then collects the request; a started request must always
// be collected, which frees the slot for the next.
#include <cstdint>

#include "keel/gpu/keel_gpu_stream_cache.h"
#include "keel/gpu/keel_gpu_tensor.h"

struct keel_gpu_selected_async_load {
    bool started;    // handed to the worker, not yet collected
    bool loaded;     // the worker's load call succeeded
    bool ids_valid;  // the worker read the ids
    keel_gpu_tensor selected;
    keel_gpu_stream_expert_layer layer;
    std::uint64_t event_value;
    std::uint32_t count;
    std::uint32_t ids[8];
};

// Hands `count` (1..8) ids of `selected` for `layer` to the worker, to be
// read once the event reaches `event_value`. False without the tensor or
// with value 0, when the worker cannot start ("keel: failed to start Metal
// streaming async selected load worker: ..."), or while another request is
// pending or uncollected (busy).
bool keel_gpu_selected_async_load_start(keel_gpu_selected_async_load* request, keel_gpu_tensor selected,
                                        const keel_gpu_stream_expert_layer& layer, std::uint32_t count, std::uint64_t event_value);
// Waits for a started request to finish and copies its outcome back; a
// request that was not started is left alone.
void keel_gpu_selected_async_load_collect(keel_gpu_selected_async_load* request);
