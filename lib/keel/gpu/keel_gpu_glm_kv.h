#pragma once
// GLM's latent KV steps on the GPU: the RMS norm of a raw KV row's latent
// part (the first kv_lora_dim values; the qk_rope rotary values follow),
// the per-head k_b expansion of the normalised latent into qk_nope key
// values, the stores into the compact latent and rotary caches (plain, or
// fused with the q and kv norms), and the indexer key store (LayerNorm,
// the rotary embedding of its first rot_dim values, the cache row).
// Caches are cache_cap rows, F16 when `cache_f16`, else F32; rows are
// addressed by absolute position. Every entry returns 1 on success and 0 on
// failure: shape refusals silently, buffer and range failures after their
// "keel: Metal GLM ..." line.
#include <cstdint>

#include "keel/gpu/keel_gpu_tensor.h"

struct keel_metal_args_glm_kv_lora_rms_norm {
    std::uint32_t n_tokens, kv_raw_dim, kv_lora_dim;
    float eps;
};
struct keel_metal_args_glm_k_b_project {
    std::uint32_t n_tokens, kv_lora_dim, qk_nope, n_head, row_bytes, weight_type, pad1, pad2;
};
struct keel_metal_args_glm_store_compact_kv {
    std::uint32_t pos0, n_tokens, cache_cap, kv_raw_dim, kv_lora_dim, qk_rope, cache_f16, pad1;
};
struct keel_metal_args_glm_qkv_norm_store_compact_kv {
    std::uint32_t pos0, n_tokens, cache_cap, q_n, q_n4, kv_raw_dim, kv_lora_dim, kv_lora_n4, qk_rope, cache_f16;
    float eps;
    std::uint32_t pad0;
};
struct keel_metal_args_glm_store_indexer_k {
    std::uint32_t pos0, n_tokens, cache_cap, head_dim, rot_dim, n_ctx_orig, cache_f16, pad0;
    float eps, freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow, pad1;
};
static_assert(sizeof(keel_metal_args_glm_qkv_norm_store_compact_kv) == 48 && sizeof(keel_metal_args_glm_store_indexer_k) == 64);

// out[t] = latent(kv_raw[t]) · rsqrt(mean square + eps) · weight (kv_lora_dim
// F32 values at weight_offset; an exact view for one token).
int keel_gpu_glm_kv_lora_rms_norm_tensor(keel_gpu_tensor out, keel_gpu_tensor kv_raw, const void* model_map, std::uint64_t model_size,
                                         std::uint64_t weight_offset, std::uint32_t n_tok, std::uint32_t kv_raw_dim,
                                         std::uint32_t kv_lora_dim, float eps);
// out[t][h][q] = Σ_j W[h·kv_lora_dim + j][q] · kv_norm[t][j] over n_head ×
// kv_lora_dim weight rows of qk_nope values (Q4_0, Q8_0, or Q4_K when
// qk_nope is a multiple of 256); qk_nope is at most 256.
int keel_gpu_glm_k_b_project_typed_tensor(keel_gpu_tensor out, keel_gpu_tensor kv_norm, const void* model_map, std::uint64_t model_size,
                                          std::uint64_t weight_offset, std::uint32_t weight_type, std::uint32_t n_tok,
                                          std::uint32_t kv_lora_dim, std::uint32_t qk_nope, std::uint32_t n_head);
// Latent cache row pos0 + t = kv_norm[t]; rotary cache row pos0 + t = the
// rotary part of kv_raw[t].
int keel_gpu_glm_store_compact_kv_tensor(keel_gpu_tensor latent_cache, keel_gpu_tensor rope_cache, keel_gpu_tensor kv_norm,
                                         keel_gpu_tensor kv_raw, std::uint32_t pos0, std::uint32_t n_tok, std::uint32_t cache_cap,
                                         std::uint32_t kv_raw_dim, std::uint32_t kv_lora_dim, std::uint32_t qk_rope, int cache_f16);
// q_out = RMS norm of q_in (q_n wide) with the q weight; the latent part of
// kv_raw normed with the kv weight into the latent cache and the rotary
// part into the rotary cache, in one dispatch.
int keel_gpu_glm_qkv_norm_store_compact_kv_tensor(keel_gpu_tensor q_out, keel_gpu_tensor q_in, const void* model_map,
                                                  std::uint64_t model_size, std::uint64_t q_weight_offset, std::uint32_t q_n,
                                                  keel_gpu_tensor latent_cache, keel_gpu_tensor rope_cache, float eps,
                                                  keel_gpu_tensor kv_raw, std::uint64_t kv_weight_offset, std::uint32_t pos0,
                                                  std::uint32_t n_tok, std::uint32_t cache_cap, std::uint32_t kv_raw_dim,
                                                  std::uint32_t kv_lora_dim, std::uint32_t qk_rope, int cache_f16);
// Indexer cache row pos0 + t = LayerNorm(raw_k[t]) · weight + bias with the
// first rot_dim values rotated at pos0 + t.
int keel_gpu_glm_store_indexer_k_tensor(keel_gpu_tensor indexer_cache, keel_gpu_tensor raw_k, const void* model_map,
                                        std::uint64_t model_size, std::uint64_t norm_weight_offset, std::uint64_t norm_bias_offset,
                                        std::uint32_t pos0, std::uint32_t n_tok, float eps, float freq_base, float freq_scale,
                                        float ext_factor, float attn_factor, float beta_fast, float beta_slow, std::uint32_t cache_cap,
                                        std::uint32_t head_dim, std::uint32_t rot_dim, std::uint32_t n_ctx_orig, int cache_f16);
