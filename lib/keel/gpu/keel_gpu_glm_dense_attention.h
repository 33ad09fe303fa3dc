#pragma once
// GLM's dense attention operations: building the expanded KV cache (the
// token's non-rotary keys and values copied per head, its shared rotary key
// rotated with YaRN and written into every head), exact causal attention
// over that cache, and the selection lists that name every visible
// position. Caches are position-major [cache_cap][n_head][width], F32 or
// F16 (`cache_f16`). Each returns 1 when the work was encoded on the
// current command buffer and that was finished, else 0: silently for an
// argument outside the limits, after one "keel: Metal GLM ..." line for an
// undersized buffer.
#include <cstdint>

#include "keel/gpu/keel_gpu_tensor.h"

struct keel_metal_args_glm_build_kv_cache {
    std::uint32_t pos0, n_tokens, cache_cap, n_head, kv_raw_dim, kv_lora_dim, qk_nope, qk_rope, value_dim, n_ctx_orig, cache_f16, pad0;
    float freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow;
};
static_assert(sizeof(keel_metal_args_glm_build_kv_cache) == 72);

struct keel_metal_args_glm_attention_full {
    std::uint32_t pos0, n_tokens, cache_len, cache_cap, n_head, qk_dim, value_dim, pad0, cache_f16, pad1, pad2;
    float scale;
};
static_assert(sizeof(keel_metal_args_glm_attention_full) == 48);

struct keel_metal_args_glm_fill_selected_range {
    std::uint32_t n_selected;
};
struct keel_metal_args_glm_fill_selected_range_batch {
    std::uint32_t n_tokens, pos0, n_selected, pad_row;
};

// The staged half-precision K/V the flash builder writes: K rows
// [head][token][qk_dim], then V rows [head][token][value_dim].
inline constexpr const char* keel_glm_flash_kv_scratch = "keel_glm_flash_attn_kv_f16";

// The YaRN parameters of the rotary part.
struct keel_glm_yarn {
    float freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow;
};

// Writes positions pos0 .. pos0 + n_tokens - 1. kv_raw is [n_tokens][kv_raw_dim]
// with the rotary part at kv_lora_dim; k_nope [n_tokens][n_head][qk_nope],
// value [n_tokens][n_head][value_dim] (F32). One decode token over 4 or
// more heads takes the group-of-4 builder unless
// KEEL_METAL_DISABLE_GLM_DECODE_KV_GROUP4 is true.
int keel_gpu_glm_build_kv_cache_tensor(keel_gpu_tensor key_cache, keel_gpu_tensor value_cache, keel_gpu_tensor kv_raw, keel_gpu_tensor k_nope,
                                       keel_gpu_tensor value, std::uint32_t pos0, std::uint32_t n_tokens, std::uint32_t cache_cap,
                                       float freq_base, float freq_scale, float ext_factor, float attn_factor, float beta_fast, float beta_slow,
                                       std::uint32_t n_head, std::uint32_t kv_raw_dim, std::uint32_t kv_lora_dim, std::uint32_t qk_nope,
                                       std::uint32_t qk_rope, std::uint32_t value_dim, std::uint32_t n_ctx_orig, bool cache_f16);
// The same from position 0 (pos0 must be 0), also writing the batch's
// half-precision K/V into the staging scratch.
int keel_gpu_glm_build_kv_cache_flash_tensor(keel_gpu_tensor key_cache, keel_gpu_tensor value_cache, keel_gpu_tensor kv_raw,
                                             keel_gpu_tensor k_nope, keel_gpu_tensor value, std::uint32_t pos0, std::uint32_t n_tokens,
                                             std::uint32_t cache_cap, float freq_base, float freq_scale, float ext_factor, float attn_factor,
                                             float beta_fast, float beta_slow, std::uint32_t n_head, std::uint32_t kv_raw_dim,
                                             std::uint32_t kv_lora_dim, std::uint32_t qk_nope, std::uint32_t qk_rope, std::uint32_t value_dim,
                                             std::uint32_t n_ctx_orig, bool cache_f16);
// heads[t][h] = softmax(q[t][h] · K[s][h] / sqrt(qk_dim)) · V[s][h] over
// s < min(cache_len, pos0 + t + 1), for cache_len up to 7,680 (every score
// of a (token, head) stays in shared memory).
int keel_gpu_glm_attention_full_tensor(keel_gpu_tensor heads, keel_gpu_tensor q, keel_gpu_tensor key_cache, keel_gpu_tensor value_cache,
                                       std::uint32_t pos0, std::uint32_t n_tokens, std::uint32_t cache_len, std::uint32_t cache_cap,
                                       std::uint32_t n_head, std::uint32_t qk_dim, std::uint32_t value_dim, bool cache_f16);
// The same attention with the tiled FlashAttention kernel at head width 256
// (qk_dim = value_dim = 256) for cache_len up to 8,192, after copying the
// cache's first cache_len positions into the half-precision staging
// scratch; queries are rounded to F16, scores and sums are F32.
int keel_gpu_glm_attention_flash_tensor(keel_gpu_tensor heads, keel_gpu_tensor q, keel_gpu_tensor key_cache, keel_gpu_tensor value_cache,
                                        std::uint32_t pos0, std::uint32_t n_tokens, std::uint32_t cache_len, std::uint32_t cache_cap,
                                        std::uint32_t n_head, std::uint32_t qk_dim, std::uint32_t value_dim, bool cache_f16);
// The same straight from the staging the flash builder wrote for this
// batch: 0 unless pos0 = 0 and n_tokens = cache_len.
int keel_gpu_glm_attention_flash_staged_tensor(keel_gpu_tensor heads, keel_gpu_tensor q, keel_gpu_tensor key_cache,
                                               keel_gpu_tensor value_cache, std::uint32_t pos0, std::uint32_t n_tokens, std::uint32_t cache_len,
                                               std::uint32_t cache_cap, std::uint32_t n_head, std::uint32_t qk_dim, std::uint32_t value_dim,
                                               bool cache_f16);
// selected[i] = i for i < n_selected (uint32).
int keel_gpu_glm_fill_selected_range_tensor(keel_gpu_tensor selected, std::uint32_t n_selected);
// selected[t·n_selected + s] = s when s <= pos0 + t, else pad_row.
int keel_gpu_glm_fill_selected_range_batch_tensor(keel_gpu_tensor selected, std::uint32_t n_tokens, std::uint32_t pos0,
                                                  std::uint32_t n_selected, std::uint32_t pad_row);
