#pragma once
// DeepSeek-V4 attention of new tokens over their window's raw rows and the
// compressed rows their indexer selected: queries and outputs
// [n_tokens][n_head][512] F32; the raw ring as for the decode batches
// (raw_cap F32 rows of 512, logical row i at physical (raw_start + i) mod
// raw_cap, the newest belonging to the last token, at pos0 + n_tokens - 1);
// compressed rows F16 or F32; top-k ids [n_tokens][top_k] int32, negative
// for an empty slot; one sink logit per head at sinks_offset of the mapped
// model. A token at position p attends the raw rows of positions within
// `window` of p (0: no limit) and the selected rows c < (p + 1) / ratio.
// Eight heads share each staged row. 1 on success, 0 on failure.
#include <cstdint>

#include "keel/gpu/keel_gpu_tensor.h"

// The kernel's argument record.
struct keel_metal_args_dsv4_indexed_attention {
    std::uint32_t n_tokens, n_head, n_raw, raw_cap, raw_start, n_comp, top_k, pos0, window, ratio, comp_kv_f16, pad0;
    std::uint64_t q_token_stride, q_head_stride, raw_row_stride, comp_row_stride, topk_token_stride, dst_token_stride, dst_head_stride;
    float scale;
};
static_assert(sizeof(keel_metal_args_dsv4_indexed_attention) == 112);

// top_k is a power of two no larger than n_comp. One token with quality
// mode off scans its ids in the order given; otherwise each token's ids are
// sorted ascending first.
int keel_gpu_attention_indexed_mixed_batch_heads_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size,
                                                        std::uint64_t sinks_offset, keel_gpu_tensor q, keel_gpu_tensor raw_kv,
                                                        keel_gpu_tensor comp_kv, bool comp_is_f16, keel_gpu_tensor topk,
                                                        std::uint32_t n_tokens, std::uint32_t pos0, std::uint32_t n_raw,
                                                        std::uint32_t raw_cap, std::uint32_t raw_start, std::uint32_t n_comp,
                                                        std::uint32_t top_k, std::uint32_t window, std::uint32_t ratio,
                                                        std::uint32_t n_head, std::uint32_t head_dim);
