#pragma once
// DeepSeek-V4 attention of a prompt chunk: n_tokens queries at positions
// q_start… ([n_tokens][n_head][512] F32) over contiguous raw key rows from
// position 0 (F32, 2,048 bytes a row) and, in the mixed form, n_comp
// compressed rows (F16 or F32) by the ratio rule; raw key j is visible to
// query i when j <= q_start + i within `window` (0: no limit). The rows
// are staged as F16 and attended by the single-row flash-attention kernel
// split over 32 work groups for small square chunks (fewer than 20 tokens
// from position 0), by the tiled kernel and its block map otherwise. A
// chunk from position 0 keeps its mask and block map in the zero-prefix
// cache when that is on. 1 on success.
#include <cstdint>

#include "keel/gpu/keel_gpu_tensor.h"

int keel_gpu_attention_prefill_raw_heads_range_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size,
                                                      std::uint64_t sinks_offset, keel_gpu_tensor q, keel_gpu_tensor kv,
                                                      std::uint32_t q_start, std::uint32_t n_tokens, std::uint32_t n_keys,
                                                      std::uint32_t window, std::uint32_t n_head, std::uint32_t head_dim);
int keel_gpu_attention_prefill_raw_heads_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size,
                                                std::uint64_t sinks_offset, keel_gpu_tensor q, keel_gpu_tensor kv, std::uint32_t n_tokens,
                                                std::uint32_t window, std::uint32_t n_head, std::uint32_t head_dim);
int keel_gpu_attention_prefill_static_mixed_heads_range_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size,
                                                               std::uint64_t sinks_offset, keel_gpu_tensor q, keel_gpu_tensor raw_kv,
                                                               keel_gpu_tensor comp_kv, bool comp_is_f16, std::uint32_t q_start,
                                                               std::uint32_t n_tokens, std::uint32_t n_raw, std::uint32_t n_comp,
                                                               std::uint32_t window, std::uint32_t ratio, std::uint32_t n_head,
                                                               std::uint32_t head_dim);
int keel_gpu_attention_prefill_static_mixed_heads_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size,
                                                         std::uint64_t sinks_offset, keel_gpu_tensor q, keel_gpu_tensor raw_kv,
                                                         keel_gpu_tensor comp_kv, bool comp_is_f16, std::uint32_t n_tokens,
                                                         std::uint32_t n_comp, std::uint32_t window, std::uint32_t ratio,
                                                         std::uint32_t n_head, std::uint32_t head_dim);

// Whether a chunk takes the split path.
bool keel_gpu_prefill_attention_split(std::uint32_t q_start, std::uint32_t n_tokens, std::uint32_t n_raw);
