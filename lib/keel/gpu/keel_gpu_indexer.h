#pragma once
// The indexer's scores on the GPU: for one token, the score of compressed
// row c is the sum over heads, in head order, of max(q[h] · key[c], 0) ·
// (w[h] · scale). The 64-head, 128-wide indexer has a direct kernel; other
// shapes take the per-head dot products, then the weighted sum.
#include <cstdint>

#include "keel/gpu/keel_gpu_tensor.h"

struct keel_metal_args_dsv4_indexer_scores_fused {
    std::uint32_t n_comp, n_tokens, n_head, head_dim, pos0, ratio;
    std::uint64_t q_token_stride, q_head_stride, weights_token_stride, index_row_stride, score_token_stride;  // bytes
    float scale;
};
static_assert(sizeof(keel_metal_args_dsv4_indexer_scores_fused) == 72);

struct keel_metal_args_dsv4_indexer_weighted_sum {
    std::int64_t ne00, ne01, ne02;  // rows, tokens, heads of the per-head scores
    std::uint64_t nb00, nb01, nb02;
    std::int64_t ne10, ne11;  // weights: heads, tokens
    std::uint64_t nb10, nb11;
    std::int64_t ne0, ne1;  // output: rows, tokens
    std::uint64_t nb0, nb1;
    float scale;
};
static_assert(sizeof(keel_metal_args_dsv4_indexer_weighted_sum) == 120);

struct keel_metal_args_dsv4_topk_mask {
    std::int64_t ne00, ne01;  // k, tokens
    std::uint64_t nb00, nb01;
    std::int64_t ne0, ne1;  // n_comp, tokens
    std::uint64_t nb0, nb1;
};
static_assert(sizeof(keel_metal_args_dsv4_topk_mask) == 64);

// n_comp scores of one token (every row visible). Labels "indexer direct
// score" and "indexer score".
int keel_gpu_indexer_score_one_tensor(keel_gpu_tensor scores, keel_gpu_tensor q, keel_gpu_tensor weights, keel_gpu_tensor index_comp,
                                      std::uint32_t n_comp, std::uint32_t n_head, std::uint32_t head_dim, float scale);

// mask (n_comp F32 values a token) = -inf, then 0 at each of the k selected
// rows of each token that lies in 0 .. n_comp - 1. Label "dsv4 top-k mask".
int keel_gpu_dsv4_topk_mask_tensor(keel_gpu_tensor mask, keel_gpu_tensor selected, std::uint32_t n_comp, std::uint32_t n_tokens, std::uint32_t k);
