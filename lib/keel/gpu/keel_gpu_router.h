#pragma once
// The DeepSeek-V4 router on the GPU: from a layer's router logits it writes
// each token's expert probabilities p = sqrt(softplus(logit)), the ids of
// its `n_expert_used` experts and one routing weight per chosen expert.
// Experts are the top scores p (+ the layer's bias when it has one) in the
// order of a bitonic network whose compare-exchange moves only on a strict
// inequality, or, in hash layers, the token's row of the token-to-expert
// table (the bias never applies there). Weights are the chosen experts'
// unbiased p, divided by their sum floored at 2^-14, times the expert
// weight scale. The common shape (256 experts, 6 used, scale 1.5, one
// token) takes three dispatches (two with the SIMD weight kernel); every
// other shape the generic chain. Grouped gating is refused.
#include <cstdint>

#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_tensor.h"

// The fused finalize kernels' record.
struct keel_metal_args_dsv4_router_select_one {
    std::uint32_t has_bias, hash_mode, use_token_buffer, token, hash_rows;
};
static_assert(sizeof(keel_metal_args_dsv4_router_select_one) == 20);

// One decode token. The bias (n_expert F32) and the table (hash_rows rows of
// n_expert_used int32) are windows of the mapped model. 1 success, 0
// failure (silent for null or zero arguments and a hash token past the
// table; one "keel: Metal ..." line for grouped gating and short buffers).
int keel_gpu_router_select_tensor(keel_gpu_tensor selected, keel_gpu_tensor weights, keel_gpu_tensor probs, const void* model_map,
                                  std::uint64_t model_size, std::uint64_t bias_offset, std::uint64_t hash_offset, std::uint32_t hash_rows,
                                  float expert_weight_scale, std::uint32_t token, std::uint32_t n_expert, std::uint32_t n_expert_used,
                                  std::uint32_t n_expert_groups, std::uint32_t n_group_used, bool has_bias, bool hash_mode,
                                  keel_gpu_tensor logits);
// A prefill chunk of n_tokens rows; `tokens` holds the token ids (not
// checked against the table: callers pass ids below hash_rows).
int keel_gpu_router_select_batch_tensor(keel_gpu_tensor selected, keel_gpu_tensor weights, keel_gpu_tensor probs, const void* model_map,
                                        std::uint64_t model_size, std::uint64_t bias_offset, std::uint64_t hash_offset,
                                        std::uint32_t hash_rows, float expert_weight_scale, std::uint32_t n_expert_groups,
                                        std::uint32_t n_group_used, bool has_bias, bool hash_mode, keel_gpu_tensor logits,
                                        keel_gpu_tensor tokens, std::uint32_t n_expert, std::uint32_t n_expert_used,
                                        std::uint32_t n_tokens);

// The shared encoder over resolved windows: a window without a buffer
// means none (bias, table, token ids); the token then comes by value
// through `token_value`. False when a step fails (steps already recorded
// stay in the command buffer).
bool keel_gpu_encode_router_select(gpu::CommandBuffer& cb, keel_gpu_tensor selected, keel_gpu_tensor weights, keel_gpu_tensor probs,
                                   const keel_gpu_window& logits, const keel_gpu_window& bias, float expert_weight_scale,
                                   const keel_gpu_window& hash, const keel_gpu_window& tokens, const std::uint32_t* token_value,
                                   std::uint32_t hash_rows, std::uint32_t n_tokens, std::uint32_t n_expert, std::uint32_t n_expert_used,
                                   bool has_bias, bool hash_mode);

// The selection the next one-token routed MoE takes instead of reading the
// router's ids (process-wide, up to 8 ids). 0 for a count past 8 or a null
// list with a count (nothing changes); else 1, and a count of 0 clears it.
int keel_gpu_routed_moe_set_selected_override(const std::int32_t* ids, std::uint32_t count);
// Takes the override: its count (0 when none) with the ids in `ids`, and clears it.
std::uint32_t keel_gpu_routed_moe_take_selected_override(std::int32_t ids[8]);
