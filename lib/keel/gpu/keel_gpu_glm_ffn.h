#pragma once
// The feed-forward half of one GLM token of one layer, encoded into the
// open command batch of a resident graph: the SwiGLU FFN of a leading dense
// layer (the fused Q8_0 gate + up + SwiGLU kernel when both weights are
// Q8_0, otherwise the two products and the SwiGLU apart), or the router,
// the routed experts and the shared expert of a sparse layer. Every
// quantised product takes the model-view decode product, or the generic
// quantised product when the graph streams from SSD.
//
// Under SSD streaming a sparse layer among the resident prefix
// (keel_gpu_glm_stream_maps.h) reads its mapped experts and never the
// streaming cache; an IQ2_XXS layer, or one whose experts are all Q2_K or
// all Q4_K, has its selection loaded into the cache
// before the shared expert is encoded, then its routed experts read from
// there (a layer whose expert size the cache does not hold reads mapped
// ones); the totals of keel_gpu_glm_stream_profile.h grow. The load is
// synchronous, or for IQ2_XXS experts with
// KEEL_METAL_ENABLE_GLM_STREAMING_SELECTED_ASYNC_LOAD (and neither
// KEEL_METAL_DISABLE_STREAMING_SELECTED_ASYNC_LOAD nor
// KEEL_METAL_DISABLE_GLM_STREAMING_SELECTED_ASYNC_LOAD) asynchronous
// (keel_gpu_graph_async_load.h): the router's batch is flushed behind the
// readback event, the worker loads while the shared expert is encoded, the
// batch is flushed again and the worker's ids go to the routed experts; a
// refused start falls back to the synchronous load after the event.
//
// With a stage clock the layer's FFN stages end the batch at each stage's
// end and print "keel: metal layer stage part=glm_decode_ffn layer=... pos=...
// tokens=1 <stage>=<ms> ms": dense_gate_up_swiglu (fused) or dense_gate_up
// and dense_swiglu, dense_down; router, shared_gate_up_swiglu (fused) or
// shared_gate_up and shared_swiglu, routed_moe, shared_down; residual.
//
// KEEL_GLM_DECODE_ABLATE's "routed" skips the routed experts' dispatch and
// "shared" the shared expert; the sum then reads R or S as they were
// (keel_gpu_glm_ablate.h).
#include <cstdint>

#include "keel/gpu/keel_gpu_glm_moe.h"
#include "keel/gpu/keel_gpu_graph_ops.h"
#include "keel/gpu/keel_gpu_tensor.h"

struct keel_gpu_glm_graph;
struct keel_layer_weights;
struct keel_tensor;

// A layer's stage clock: off does nothing; on ends the batch at each mark,
// prints the stage line (with `tokens` rows) and begins the next batch.
// False when a batch call fails.
struct keel_gpu_glm_stages {
    bool on;
    const char* part;
    std::uint32_t layer, pos;
    double clock;
    std::uint32_t tokens = 1;
    bool mark(const char* stage);
};
// The clock of `layer` at `pos` for `part` ("glm_decode_attn" or
// "glm_decode_ffn"): on when the decode profile switches select the layer.
keel_gpu_glm_stages keel_gpu_glm_decode_stages(const char* part, std::uint32_t layer, std::uint32_t pos);

// The scratch rows of one token's FFN: G and U (gate and up rows), A (the
// SwiGLU activation, also the routed experts' activation scratch), R (the
// routed or dense down output) and S (the shared expert's down output).
struct keel_gpu_glm_ffn_rows {
    keel_gpu_tensor gate, up, mid, routed, shared;
};

// A routed expert tensor's strides: the bytes of one expert and of one of
// its rows. A tensor that is not 3-D or holds no expert ends the process.
struct keel_gpu_glm_expert_strides {
    std::uint64_t expert_bytes, row_bytes;
};
keel_gpu_glm_expert_strides keel_gpu_glm_expert_sizes(const keel_tensor* t);
// The layer's three routed-expert tensors as the GLM routed operations read them.
keel_glm_expert_blobs keel_gpu_glm_layer_expert_blobs(keel_gpu_model model, const keel_layer_weights* l);

// One matrix-vector product of a quantised weight (its type from the
// tensor), by the generic product when `generic`, by the model-view decode
// product otherwise.
bool keel_gpu_glm_matvec(keel_gpu_tensor out, keel_gpu_model model, const keel_tensor* weight, std::uint64_t in_dim,
                         std::uint64_t out_dim, keel_gpu_tensor x, bool generic);

// out = residual + FFN(normed) for layer `il` (a leading dense layer or a
// sparse one). False at the first failing step (the batch then holds
// partial work); routed expert tensors that are not 3-D, hold no expert or
// have a type without a block layout end the process.
bool keel_gpu_glm_encode_ffn_one(const keel_gpu_glm_graph* graph, keel_gpu_model model, const keel_layer_weights* layer, std::uint32_t il,
                                 keel_gpu_tensor normed, keel_gpu_tensor residual, keel_gpu_tensor out, const keel_gpu_glm_ffn_rows& rows,
                                 keel_gpu_glm_stages& stages);
// The shared expert's gate, up and SwiGLU into rows.mid: the fused Q8_0
// kernel when both weights are Q8_0, otherwise the products and the SwiGLU.
bool keel_gpu_glm_encode_shared_swiglu_one(keel_gpu_model model, const keel_layer_weights* layer, keel_gpu_tensor normed,
                                           const keel_gpu_glm_ffn_rows& rows, bool generic, keel_gpu_glm_stages& stages);
