#pragma once
// GLM's multi-head latent attention over the compact caches on the GPU. A
// head's query non-rotary part goes into latent space through the key
// up-projection (the low-rank query); each cache row scores (qk_low ·
// latent + q_rope · rotated k_rope) / sqrt(qk_nope + qk_rope), the rotary
// key turned at its own position; the softmax-weighted latent row is then
// projected per head through the value up-projection, or handed back as
// the latent result for the batched value projection. Rows come from the
// indexer's selection (ids at or past cache_cap add nothing) or, causally,
// every row up to the token. Weights are Q4_0, Q8_0 or Q4_K rows read in
// place from the mapped model. Every entry returns 1 on success and 0 on
// failure: argument refusals silently, buffer, type and range failures
// after their "keel: Metal GLM ..." line.
#include <cstdint>

#include "keel/gpu/keel_gpu_tensor.h"

struct keel_metal_args_glm_qk_lowrank {
    std::uint32_t n_head, kv_lora_dim, qk_nope, qk_dim, row_bytes, weight_type, pad1, pad2;
};
struct keel_metal_args_glm_qk_lowrank_batch {
    std::uint32_t n_tokens, n_head, kv_lora_dim, qk_nope, qk_dim, row_bytes, weight_type, head_base;
};
struct keel_metal_args_glm_attention_indexed_decode {
    std::uint32_t n_selected, cache_cap, cache_f16, n_head, kv_lora_dim, qk_nope, qk_rope, value_dim, n_ctx_orig, value_row_bytes;
    float scale, freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow;
    std::uint32_t value_type;
};
struct keel_metal_args_glm_attention_indexed_decode_split {
    std::uint32_t n_selected, cache_cap, cache_f16, n_head, kv_lora_dim, qk_nope, qk_rope, value_dim, n_ctx_orig, value_row_bytes,
        block_rows, n_blocks;
    float scale, freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow;
    std::uint32_t value_type;
};
struct keel_metal_args_glm_attention_indexed_batch {
    std::uint32_t n_tokens, n_selected, cache_cap, cache_f16, n_head, kv_lora_dim, qk_nope, qk_rope, value_dim, n_ctx_orig,
        value_row_bytes, value_type, pos0;
    float scale, freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow;
    std::uint32_t head_base;
};
static_assert(sizeof(keel_metal_args_glm_attention_indexed_batch) == 84);

// qk_low[h][j] = Σ_{i < qk_nope} K_b[h][j][i] · q[h][i] for one token (q
// heads of qk_dim values, the non-rotary part first).
int keel_gpu_glm_qk_lowrank_typed_tensor(keel_gpu_tensor qk_low, keel_gpu_tensor q, const void* model_map, std::uint64_t model_size,
                                         std::uint64_t weight_offset, std::uint32_t weight_type, std::uint32_t n_head,
                                         std::uint32_t kv_lora_dim, std::uint32_t qk_nope, std::uint32_t qk_dim);
int keel_gpu_glm_qk_lowrank_typed_batch_tensor(keel_gpu_tensor qk_low, keel_gpu_tensor q, const void* model_map, std::uint64_t model_size,
                                               std::uint64_t weight_offset, std::uint32_t weight_type, std::uint32_t n_tokens,
                                               std::uint32_t n_head, std::uint32_t kv_lora_dim, std::uint32_t qk_nope, std::uint32_t qk_dim);
// heads[t][h][d] = Σ_j V[h][d][j] · lora[t][h][j].
int keel_gpu_glm_value_project_typed_batch_heads_tensor(keel_gpu_tensor heads, keel_gpu_tensor lora, const void* model_map,
                                                        std::uint64_t model_size, std::uint64_t weight_offset, std::uint32_t weight_type,
                                                        std::uint32_t n_tokens, std::uint32_t n_head, std::uint32_t kv_lora_dim,
                                                        std::uint32_t value_dim);
// One token over its n_selected rows, the value projection fused in.
int keel_gpu_glm_attention_indexed_decode_typed_tensor(keel_gpu_tensor heads, keel_gpu_tensor q, keel_gpu_tensor qk_low,
                                                       keel_gpu_tensor kv_lora_cache, keel_gpu_tensor k_rope_cache, const void* model_map,
                                                       std::uint64_t model_size, std::uint64_t value_offset, float freq_base,
                                                       float freq_scale, float ext_factor, float attn_factor, float beta_fast,
                                                       float beta_slow, std::uint32_t value_type, keel_gpu_tensor selected,
                                                       std::uint32_t n_selected, std::uint32_t cache_cap, int cache_f16, std::uint32_t n_head,
                                                       std::uint32_t kv_lora_dim, std::uint32_t qk_nope, std::uint32_t qk_rope,
                                                       std::uint32_t value_dim, std::uint32_t n_ctx_orig);
// The same split over n_blocks blocks of block_rows rows (eight heads a
// group, an F16 cache, latent 512, rotary 64): partial (o, M, S) a block and
// head, then one reduce with the value projection.
int keel_gpu_glm_attention_indexed_decode_split_group8_typed_tensor(
    keel_gpu_tensor heads, keel_gpu_tensor partial_lora, keel_gpu_tensor partial_ms, keel_gpu_tensor q, keel_gpu_tensor qk_low,
    keel_gpu_tensor kv_lora_cache, keel_gpu_tensor k_rope_cache, const void* model_map, float freq_base, float freq_scale,
    float ext_factor, float attn_factor, float beta_fast, float beta_slow, std::uint64_t model_size, std::uint64_t value_offset,
    std::uint32_t value_type, keel_gpu_tensor selected, std::uint32_t n_selected, int rows_valid, std::uint32_t cache_cap, int cache_f16,
    std::uint32_t n_head, std::uint32_t kv_lora_dim, std::uint32_t qk_nope, std::uint32_t qk_rope, std::uint32_t value_dim,
    std::uint32_t n_ctx_orig, std::uint32_t block_rows, std::uint32_t n_blocks);
// n_tokens tokens, each over its own n_selected rows, the value projection fused in.
int keel_gpu_glm_attention_indexed_batch_typed_tensor(keel_gpu_tensor heads, keel_gpu_tensor q, keel_gpu_tensor qk_low,
                                                      keel_gpu_tensor kv_lora_cache, keel_gpu_tensor k_rope_cache, const void* model_map,
                                                      std::uint64_t model_size, std::uint64_t value_offset, float freq_base,
                                                      float freq_scale, float ext_factor, float attn_factor, float beta_fast,
                                                      float beta_slow, std::uint32_t value_type, keel_gpu_tensor selected,
                                                      std::uint32_t n_tokens, std::uint32_t n_selected, std::uint32_t cache_cap, int cache_f16,
                                                      std::uint32_t n_head, std::uint32_t kv_lora_dim, std::uint32_t qk_nope,
                                                      std::uint32_t qk_rope, std::uint32_t value_dim, std::uint32_t n_ctx_orig);
// The latent result of token t (at pos0 + t) over rows 0 .. min(n_keys,
// pos0 + t + 1) - 1 (an F16 cache, latent 512, rotary 64).
int keel_gpu_glm_attention_indexed_batch_lora_causal_tensor(keel_gpu_tensor lora_out, keel_gpu_tensor q, keel_gpu_tensor qk_low,
                                                            keel_gpu_tensor kv_lora_cache, keel_gpu_tensor k_rope_cache,
                                                            std::uint32_t n_tokens, std::uint32_t pos0, std::uint32_t n_keys, float freq_base,
                                                            float freq_scale, float ext_factor, float attn_factor, float beta_fast,
                                                            float beta_slow, std::uint32_t cache_cap, int cache_f16, std::uint32_t n_head,
                                                            std::uint32_t kv_lora_dim, std::uint32_t qk_nope, std::uint32_t qk_rope,
                                                            std::uint32_t n_ctx_orig);
// The latent result over each token's selection; `rows_valid` promises
// every id is below cache_cap.
int keel_gpu_glm_attention_indexed_batch_lora_layout_tensor(keel_gpu_tensor lora_out, keel_gpu_tensor q, keel_gpu_tensor qk_low,
                                                            keel_gpu_tensor kv_lora_cache, keel_gpu_tensor k_rope_cache,
                                                            keel_gpu_tensor selected, std::uint32_t n_tokens, std::uint32_t n_selected,
                                                            float freq_base, float freq_scale, float ext_factor, float attn_factor,
                                                            float beta_fast, float beta_slow, std::uint32_t cache_cap, int cache_f16,
                                                            std::uint32_t n_head, std::uint32_t kv_lora_dim, std::uint32_t qk_nope,
                                                            std::uint32_t qk_rope, std::uint32_t n_ctx_orig, int rows_valid);
int keel_gpu_glm_attention_indexed_batch_lora_valid_tensor(keel_gpu_tensor lora_out, keel_gpu_tensor q, keel_gpu_tensor qk_low,
                                                           keel_gpu_tensor kv_lora_cache, keel_gpu_tensor k_rope_cache,
                                                           keel_gpu_tensor selected, std::uint32_t n_tokens, std::uint32_t n_selected,
                                                           float freq_base, float freq_scale, float ext_factor, float attn_factor,
                                                           float beta_fast, float beta_slow, std::uint32_t cache_cap, int cache_f16,
                                                           std::uint32_t n_head, std::uint32_t kv_lora_dim, std::uint32_t qk_nope,
                                                           std::uint32_t qk_rope, std::uint32_t n_ctx_orig);
