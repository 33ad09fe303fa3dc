#pragma once
// The KV compressor over a prefill batch: every complete window of the
// batch (taken to start at a window boundary) is pooled in one pass into
// comp_out, normalised and rotated (row i to pos0 + i·ratio), optionally
// FP8-rounded, and the state is left as the decode path would leave it after
// the batch's last token. Ratio 4 builds its eight-row planes with a direct
// kernel, a packing kernel or generic fills and copies, all with the same
// arithmetic. Each entry adds to the open command batch, or opens one and
// ends it (1 only when the end succeeded too).
#include <cstdint>

#include "keel/gpu/keel_gpu_tensor.h"

struct keel_metal_args_dsv4_softmax_pool_ratio4_direct {
    std::int64_t n_rows;  // 8
    std::uint32_t head_dim, n_comp, replay, pad;
};
static_assert(sizeof(keel_metal_args_dsv4_softmax_pool_ratio4_direct) == 24);

struct keel_metal_args_dsv4_compressor_pack_ratio4 {
    std::uint32_t head_dim, n_comp, replay, n_threads;
};

// A prefill from an empty state (any ratio).
int keel_gpu_compressor_prefill_tensor(keel_gpu_tensor comp_out, keel_gpu_tensor state_kv, keel_gpu_tensor state_score, keel_gpu_tensor kv,
                                       keel_gpu_tensor score, const void* model_map, std::uint64_t model_size, std::uint64_t ape_offset,
                                       float freq_base, float freq_scale, float ext_factor, float attn_factor, float beta_fast,
                                       float beta_slow, float norm_eps, std::uint32_t ape_type, std::uint64_t norm_offset,
                                       std::uint32_t norm_type, std::uint32_t head_dim, std::uint32_t ratio, std::uint32_t pos0,
                                       std::uint32_t n_tokens, std::uint32_t n_rot, std::uint32_t n_ctx_orig, int quantize_fp8);
// Ratio 4, continuing from a state whose rows 0-3 hold the four tokens
// before pos0; pos0 and n_tokens multiples of 4.
int keel_gpu_compressor_prefill_ratio4_replay_tensor(keel_gpu_tensor comp_out, keel_gpu_tensor state_kv, keel_gpu_tensor state_score,
                                                     keel_gpu_tensor kv, keel_gpu_tensor score, const void* model_map, std::uint64_t model_size,
                                                     std::uint64_t ape_offset, float freq_base, float freq_scale, float ext_factor,
                                                     float attn_factor, float beta_fast, float beta_slow, float norm_eps, std::uint32_t ape_type,
                                                     std::uint64_t norm_offset, std::uint32_t norm_type, std::uint32_t head_dim, std::uint32_t pos0,
                                                     std::uint32_t n_tokens, std::uint32_t n_rot, std::uint32_t n_ctx_orig, int quantize_fp8);
// Resets the ratio-4 state and stores the four rows of kv/score (positions
// pos ...) into rows 0-3.
int keel_gpu_compressor_prefill_state_ratio4_tensor(keel_gpu_tensor state_kv, keel_gpu_tensor state_score, keel_gpu_tensor kv, keel_gpu_tensor score,
                                                    const void* model_map, std::uint64_t model_size, std::uint64_t ape_offset,
                                                    std::uint32_t ape_type, std::uint32_t head_dim, std::uint32_t pos);
// 1 use the fused kernel, 0 do not, -1 forced but its pipeline is missing.
int keel_gpu_compressor_ratio4_direct_pool_mode(std::uint32_t head_dim, std::uint32_t n_comp);
int keel_gpu_compressor_pack_ratio4_fusion_mode(std::uint32_t head_dim);
