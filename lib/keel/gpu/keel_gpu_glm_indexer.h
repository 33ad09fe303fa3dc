#pragma once
// GLM's rotary spans and indexer scores on the GPU. The rotary embedding
// rotates adjacent pairs of a span of each head in place (GGML's YaRN): the
// last rot_dim values for attention heads, the first for indexer heads. The
// indexer's score of cache row r is Σ_h max((q_h · k_r) · scale, 0) · w_h
// (the scale inside the ReLU), heads added in order; in a batch, token t
// sees rows r < min(pos0 + t + 1, n_rows) and the rest score -inf. Every
// entry returns 1 on success and 0 on failure: shape refusals silently,
// undersized buffers after their "keel: Metal GLM ..." line.
#include <cstdint>

#include "keel/gpu/keel_gpu_tensor.h"

struct keel_metal_args_glm_indexer_rope_tail {
    std::uint32_t n_tokens, n_head, head_dim, rot_dim, rot_offset, pos0, n_ctx_orig;
    float freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow;
};
struct keel_metal_args_glm_indexer_score_one {
    std::uint32_t n_rows, n_head, head_dim, cache_f16;
    float scale;
};
struct keel_metal_args_glm_indexer_scores_batch {
    std::uint32_t n_rows, n_tokens, n_head, head_dim, pos0, cache_f16;
    std::uint64_t q_token_stride, q_head_stride, weights_token_stride, score_token_stride;  // bytes
    float scale;
};
static_assert(sizeof(keel_metal_args_glm_indexer_scores_batch) == 64);

// Rotates values rot_offset .. rot_offset + rot_dim - 1 of each of the
// n_tok x n_head heads of head_dim F32 values in x at pos0 + t; `label`
// names the dispatch and the undersized line.
int keel_gpu_glm_rope_tail_offset_tensor(keel_gpu_tensor x, std::uint32_t n_tok, std::uint32_t n_head, std::uint32_t head_dim,
                                         std::uint32_t rot_dim, std::uint32_t rot_offset, std::uint32_t pos0, std::uint32_t n_ctx_orig,
                                         float freq_base, float freq_scale, float ext_factor, float attn_factor, float beta_fast,
                                         float beta_slow, const char* label);
// The last rot_dim values of each head ("GLM RoPE").
int keel_gpu_glm_rope_tail_tensor(keel_gpu_tensor x, std::uint32_t n_tok, std::uint32_t n_head, std::uint32_t head_dim,
                                  std::uint32_t rot_dim, std::uint32_t pos0, std::uint32_t n_ctx_orig, float freq_base, float freq_scale,
                                  float ext_factor, float attn_factor, float beta_fast, float beta_slow);
// The first rot_dim values of each head ("GLM indexer RoPE").
int keel_gpu_glm_indexer_rope_tail_tensor(keel_gpu_tensor x, std::uint32_t n_tok, std::uint32_t n_head, std::uint32_t head_dim,
                                          std::uint32_t rot_dim, std::uint32_t pos0, std::uint32_t n_ctx_orig, float freq_base,
                                          float freq_scale, float ext_factor, float attn_factor, float beta_fast, float beta_slow);
// scores[r] for rows 0 .. n_rows - 1 of one token's n_head queries of head_dim.
int keel_gpu_glm_indexer_score_one_tensor(keel_gpu_tensor scores, keel_gpu_tensor q, keel_gpu_tensor weights,
                                          keel_gpu_tensor indexer_cache, std::uint32_t n_rows, std::uint32_t n_head,
                                          std::uint32_t head_dim, int cache_f16, float scale);
// scores[t][r] for n_tok tokens at pos0 .. over 128-wide rows.
int keel_gpu_glm_indexer_scores_batch_tensor(keel_gpu_tensor scores, keel_gpu_tensor q, keel_gpu_tensor weights,
                                             keel_gpu_tensor indexer_cache, std::uint32_t n_rows, std::uint32_t n_tok, std::uint32_t pos0,
                                             std::uint32_t n_head, float scale, std::uint32_t head_dim, int cache_f16);
