#pragma once
// GLM's routed experts of one decode token under SSD streaming: the
// selected experts come from the streaming expert cache (an early load's
// ids for this layer, else the ids read back from the selected tensor);
// the missing ones are loaded first, or, once the cache is warm and more
// than two of them are missing beside resident ones, loaded while the
// resident ones compute (masked pair kernels); the kernels then read the
// experts through the layer's address tables. Q2_K or Q4_K experts (gate,
// up and down of one type), at most 8 of 384. A token batch's prefill
// makes every selected expert of the layer resident first, then runs the
// grouped-address products or the per-slot address kernels.
#include <cstdint>

#include "keel/gpu/keel_gpu_glm_moe.h"
#include "keel/gpu/keel_gpu_tensor.h"

struct keel_glm_stream_call {
    keel_gpu_tensor out, mid, selected, weights, x;
    keel_metal_glm_routed_moe_args args;
};

// Whether the token's experts are streamed: streaming on, the call's
// no-streaming flag and KEEL_METAL_GLM_DISABLE_STREAMING_EXPERT_CACHE
// clear, the types and counts above with their kernels, the cache's budget
// holding the selection and the expert size accepted.
bool keel_gpu_glm_stream_applies(const keel_glm_expert_blobs& blobs, std::uint32_t n_total_expert, std::uint32_t n_expert_used,
                                 std::uint32_t layer, bool no_streaming);
// 1 when encoded and finished; 0 after the failing step's line (an id
// outside the layer: "... selected expert id %d is outside 0..%u").
int keel_gpu_glm_stream_routed_moe_one(const keel_glm_stream_call& call, const keel_glm_expert_blobs& blobs, std::uint32_t layer);

// The runtime's streaming-load counter: how many streamed decode tokens are
// preparing their experts (from the ids' checks through the address
// tables, the loads and the in-flight stamps) at this moment.
std::uint32_t keel_gpu_stream_load_preparations();

// Whether a batch's experts are streamed: as above for n_tokens > 1, with
// GLM's full-layer streaming prefill off.
bool keel_gpu_glm_stream_batch_applies(const keel_glm_expert_blobs& blobs, std::uint32_t n_total_expert, std::uint32_t n_expert_used,
                                       std::uint32_t layer, std::uint32_t n_tokens, bool full_layer);
// The batch over the resident experts: the grouped-address form when
// `grouped` (mid F16), else the per-slot address kernels (mid F32 at the
// call's token stride). The layer's experts are dropped from the cache
// when the preparation fails.
int keel_gpu_glm_stream_routed_moe_batch(const keel_glm_stream_call& call, const keel_glm_expert_blobs& blobs, std::uint32_t layer, bool grouped);
