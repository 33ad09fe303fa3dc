#pragma once
// The expert locality profiler's view of a DeepSeek-V4 decode layer: with
// the profiler on, the layer's router picks are read back after the router
// and recorded, one record per layer and token. The readback ends the open
// command batch (waiting for it) and opens a new one, so profiled decodes
// take one batch per layer; they are meant for diagnostic runs.
#include <cstdint>

#include "keel/gpu/keel_gpu_tensor.h"

struct keel_gpu_graph;
struct keel_layer_weights;

// 1 when done or the profiler is off; 0 after the failed step's line.
int keel_gpu_graph_profile_router(const keel_gpu_graph* graph, const keel_layer_weights* layer, std::uint32_t il, std::uint32_t pos);

// What a failed readback prints: ending the open batch, opening the next,
// reading the router's tensors.
struct keel_gpu_profile_readback_lines {
    const char* end;
    const char* resume;
    const char* read;
};
// Ends the open command batch (when one is), reads `count` router ids and
// weights into the host buffers and begins a new batch. 1 when done; 0
// after the failed step's line.
int keel_gpu_profile_read_router(keel_gpu_tensor ids, keel_gpu_tensor weights, std::uint64_t count, std::int32_t* ids_out,
                                 float* weights_out, const keel_gpu_profile_readback_lines& lines);
// With the profiler on, reads one token's `ids` and `weights` back (as
// above) and records them for layer il at position pos. 1 when done or the
// profiler is off; 0 after the failed step's line.
int keel_gpu_profile_token(keel_gpu_tensor ids, keel_gpu_tensor weights, const keel_layer_weights* layer, std::uint32_t il,
                           std::uint32_t pos, const keel_gpu_profile_readback_lines& lines);
