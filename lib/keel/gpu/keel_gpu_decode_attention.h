#pragma once
// DeepSeek-V4 attention of new tokens against the layer's cache: the raw
// sliding-window ring (raw_cap F32 rows of 512; logical row i is physical
// row (raw_start + i) mod raw_cap, oldest first), the compressed rows (F16
// or F32, row c covering positions [c·ratio, (c+1)·ratio)) and one sink
// logit per head (F32, n_head values at sinks_offset of the mapped model).
// The visible rows are staged as F16 (raw first), bound as keys and
// values, and attended by the single-row flash-attention kernel (one
// token) or the tiled one (a batch). Queries and outputs are
// [n_tokens][n_head][512] F32. Every entry returns 1 on success and 0 on
// failure; at most 8,192 keys.
#include <cstdint>

#include "keel/gpu/keel_gpu_tensor.h"

inline constexpr std::uint32_t keel_decode_attention_max_keys = 8192;

// One token over the n_raw visible raw rows and, when n_comp > 0, all
// n_comp compressed rows; comp_mask (when has_comp_mask) holds n_comp F32
// additive values (0 or -inf) for the compressed columns.
int keel_gpu_attention_decode_heads_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size,
                                           std::uint64_t sinks_offset, keel_gpu_tensor q, keel_gpu_tensor raw_kv, std::uint32_t n_raw,
                                           std::uint32_t raw_cap, std::uint32_t raw_start, keel_gpu_tensor comp_kv, bool comp_is_f16,
                                           std::uint32_t n_comp, keel_gpu_tensor comp_mask, bool has_comp_mask, std::uint32_t n_head,
                                           std::uint32_t head_dim);

// n_tokens at positions pos0… over raw rows whose newest belongs to the last
// token (causal within `window`, 0 for none) and all n_comp compressed rows
// by the ratio rule; comp_mask (when has_comp_mask) is [n_tokens][n_comp]
// F32 and replaces the compressed columns. With n_comp 0 it is the raw batch.
int keel_gpu_attention_decode_mixed_batch_heads_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size,
                                                       std::uint64_t sinks_offset, keel_gpu_tensor q, keel_gpu_tensor raw_kv,
                                                       keel_gpu_tensor comp_kv, bool comp_is_f16, keel_gpu_tensor comp_mask,
                                                       bool has_comp_mask, std::uint32_t n_tokens, std::uint32_t pos0,
                                                       std::uint32_t n_raw, std::uint32_t raw_cap, std::uint32_t raw_start,
                                                       std::uint32_t n_comp, std::uint32_t window, std::uint32_t ratio,
                                                       std::uint32_t n_head, std::uint32_t head_dim);
int keel_gpu_attention_decode_raw_batch_heads_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size,
                                                     std::uint64_t sinks_offset, keel_gpu_tensor q, keel_gpu_tensor raw_kv,
                                                     std::uint32_t n_tokens, std::uint32_t pos0, std::uint32_t n_raw,
                                                     std::uint32_t raw_cap, std::uint32_t raw_start, std::uint32_t window,
                                                     std::uint32_t n_head, std::uint32_t head_dim);
// Every token sees all n_raw rows: the raw batch at position 0 with no
// window and an all-zero mask.
int keel_gpu_attention_noncausal_raw_batch_heads_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size,
                                                        std::uint64_t sinks_offset, keel_gpu_tensor q, keel_gpu_tensor raw_kv,
                                                        std::uint32_t n_tokens, std::uint32_t n_raw, std::uint32_t raw_cap,
                                                        std::uint32_t raw_start, std::uint32_t n_head, std::uint32_t head_dim);
