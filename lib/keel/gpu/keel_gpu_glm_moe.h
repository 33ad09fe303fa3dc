#pragma once
// GLM's routed experts: for each token, out = Σ over its n_expert_used
// slots of W_down[e] · mid[slot], mid[slot][r] = silu(W_gate[e][r] · x) ·
// (W_up[e][r] · x) · weight[slot] (no clamp), over gate, up and down blobs
// of n_total_expert experts each in the mapped model. Gate and up share a
// type (Q2_K, Q4_K or Q5_K), down is Q2_K, Q4_K, Q5_K or Q6_K; in_dim and
// mid_dim are multiples of 256. A slot whose id is outside
// 0..n_total_expert - 1 gives zero mid rows and adds nothing. mid holds
// n_expert_used rows of mid_dim a token, tokens mid_token_stride values
// apart. 1 when encoded and finished; 0 silently for shapes and types
// outside these, else after one "keel: Metal GLM routed ..." line.
#include <cstdint>
#include <functional>

#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_grouped_mm.h"
#include "keel/gpu/keel_gpu_tensor.h"

struct keel_metal_glm_routed_moe_args {
    std::uint32_t in_dim, mid_dim, out_dim, n_total_expert, n_expert_used, n_tokens, mid_token_stride, down_type;
    std::int32_t tp_rank, tp_world, tp_expert_base;
    std::uint64_t gate_expert_bytes, gate_row_bytes, up_expert_bytes, up_row_bytes, down_expert_bytes, down_row_bytes;
};
static_assert(sizeof(keel_metal_glm_routed_moe_args) == 96);

// The blobs and their strides (the expert bytes must be rows · row bytes).
struct keel_glm_expert_blobs {
    const void* model_map;
    std::uint64_t model_size;
    std::uint64_t gate_offset, up_offset, down_offset;
    std::uint32_t gate_type, up_type, down_type;
    std::uint64_t gate_expert_bytes, gate_row_bytes, up_expert_bytes, up_row_bytes, down_expert_bytes, down_row_bytes;
};

// One decode token (mid_token_stride n_expert_used · mid_dim); at layer 3
// the streaming decode-token counter advances. Under SSD streaming, unless
// `no_streaming`, the experts come from the streaming cache
// (keel_gpu_glm_moe_stream.h).
int keel_gpu_glm_routed_moe_one_tensor(keel_gpu_tensor out, keel_gpu_tensor mid, const keel_glm_expert_blobs& blobs, std::uint32_t in_dim,
                                       std::uint32_t mid_dim, std::uint32_t out_dim, keel_gpu_tensor selected, keel_gpu_tensor weights,
                                       std::uint32_t n_total_expert, std::uint32_t n_expert_used, std::uint32_t layer, keel_gpu_tensor x,
                                       bool no_streaming = false);
// A batch of n_tokens tokens: the grouped matrix products when they are
// available and the experts are not streamed (or GLM's full-layer
// streaming prefill is on, by mode or KEEL_METAL_GLM_STREAMING_PREFILL_FULL_LAYER),
// mid then F16 rows of n_expert_used · mid_dim a token (every id must be an
// expert there); else the per-slot kernels.
int keel_gpu_glm_routed_moe_batch_tensor(keel_gpu_tensor out, keel_gpu_tensor mid, const keel_glm_expert_blobs& blobs, std::uint32_t in_dim,
                                         std::uint32_t mid_dim, std::uint32_t out_dim, keel_gpu_tensor selected, keel_gpu_tensor weights,
                                         std::uint32_t n_total_expert, std::uint32_t n_expert_used, std::uint32_t layer, keel_gpu_tensor x,
                                         std::uint32_t n_tokens, std::uint32_t mid_token_stride);
// Whether the grouped path may run: gate = up type (Q2_K, Q4_K, Q5_K), down
// Q2_K..Q6_K, n_expert_used one the routing map takes (1, 2, 4, 5, 6, 8,
// 10, 16, 22), at least 96 tokens, quality mode off, and the pipelines there.
bool keel_gpu_glm_routed_moe_batch_grouped_available(std::uint32_t gate_type, std::uint32_t up_type, std::uint32_t down_type,
                                                     std::uint32_t n_expert_used, std::uint32_t n_tokens);
// The same batch with the per-slot kernels only.
int keel_gpu_glm_routed_moe_batch_direct_scalar_q4_tensor(keel_gpu_tensor out, keel_gpu_tensor mid, const keel_glm_expert_blobs& blobs,
                                                          std::uint32_t in_dim, std::uint32_t mid_dim, std::uint32_t out_dim,
                                                          keel_gpu_tensor selected, keel_gpu_tensor weights, std::uint32_t n_total_expert,
                                                          std::uint32_t n_expert_used, std::uint32_t layer, keel_gpu_tensor x,
                                                          std::uint32_t n_tokens, std::uint32_t mid_token_stride);

// The grouped form's sequence for a batch (every id an expert): the routing
// map over `selected`, the gate and up products of x into F32 rows
// ("keel_glm_moe_gate_up_scratch"), mid = half(silu(g) u w), the down
// product of the F16 mid into "keel_glm_moe_down_scratch" (one expert:
// into out), then each token's sum. `tile` encodes product `matrix` (0
// gate, 1 up, 2 down) with its record, right-hand side and destination;
// the records' tp_world is `tp_world`.
// One token's pair dispatch, then its down dispatch, finished under "GLM
// routed MoE". With the stage profile on for `layer` inside a command batch
// (KEEL_METAL_GLM_MOE_ONE_STAGE_PROFILE and its _LAYER list), the batch is
// ended and begun before the pair and after each stage, and each stage
// ("pair", "down") prints "keel: Metal GLM routed MoE one stage ..." with
// its milliseconds unless KEEL_METAL_GLM_MOE_STAGE_PROFILE_FILTER is set,
// non-empty and not part of the stage's name; the paths name the kernels.
using keel_glm_stage_encoder = std::function<bool(gpu::CommandBuffer&)>;
struct keel_glm_one_token_paths {
    const char* pair;
    const char* down;
};
int keel_gpu_glm_encode_one_token(std::uint32_t layer, std::uint32_t n_expert_used, const keel_glm_expert_blobs& blobs,
                                  keel_glm_one_token_paths paths, const keel_glm_stage_encoder& pair, const keel_glm_stage_encoder& down);

using keel_glm_tile_encoder = std::function<bool(gpu::CommandBuffer&, int matrix, const keel_gpu_args_mul_mm_id&, const keel_gpu_window& rhs,
                                                 const keel_gpu_window& dst)>;
struct keel_glm_grouped_operands {
    keel_gpu_tensor out, mid, selected, weights, x;
};
bool keel_gpu_glm_encode_grouped(gpu::CommandBuffer& cb, const keel_metal_glm_routed_moe_args& args, const keel_glm_expert_blobs& blobs,
                                 const keel_glm_grouped_operands& operands, std::int32_t tp_world, const keel_glm_tile_encoder& tile);
