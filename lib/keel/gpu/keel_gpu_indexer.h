#pragma once
// The indexer on the GPU: for one token, the score of compressed row c is
// the sum over heads, in head order, of max(q[h] · key[c], 0) · (w[h] ·
// scale). The 64-head, 128-wide indexer has a direct kernel; other shapes
// take the per-head dot products, then the weighted sum. Token batches of
// 128-wide rows take a tiled kernel that hides the rows a token cannot see
// yet. The top-k sorts each token's scores in blocks of one threadgroup and
// merges the blocks' best on the GPU; the mask turns a selection into 0 and
// -inf.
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

struct keel_metal_args_argsort {
    std::int32_t ne00, ne01, ne02, ne03;  // row length, rows, 1, 1
    std::uint64_t nb00, nb01, nb02, nb03;
    std::int32_t ne0, ne1, ne2, ne3;  // output row length, rows, 1, 1
    std::int32_t top_k;               // indices kept per block
};
static_assert(sizeof(keel_metal_args_argsort) == 72);

struct keel_metal_args_argsort_merge {
    std::int64_t ne00, ne01, ne02, ne03;
    std::uint64_t nb00, nb01, nb02, nb03;
    std::int32_t ne0, ne1, ne2, ne3;  // candidate row length, rows, 1, 1
    std::int32_t top_k;               // output row length
    std::int32_t len;                 // length of each sorted input run
};
static_assert(sizeof(keel_metal_args_argsort_merge) == 88);

// n_comp scores of one token (every row visible). Labels "indexer direct
// score" and "indexer score".
int keel_gpu_indexer_score_one_tensor(keel_gpu_tensor scores, keel_gpu_tensor q, keel_gpu_tensor weights, keel_gpu_tensor index_comp,
                                      std::uint32_t n_comp, std::uint32_t n_head, std::uint32_t head_dim, float scale);

// mask (n_comp F32 values a token) = -inf, then 0 at each of the k selected
// rows of each token that lies in 0 .. n_comp - 1. Label "dsv4 top-k mask".
int keel_gpu_dsv4_topk_mask_tensor(keel_gpu_tensor mask, keel_gpu_tensor selected, std::uint32_t n_comp, std::uint32_t n_tokens, std::uint32_t k);

// n_comp scores for each of n_tokens tokens at positions pos0 .. (128-wide
// rows only, with a line otherwise); row c is visible to token t when c <
// min((pos0 + t + 1) / ratio, n_comp), else it scores -inf. Queries and keys
// are staged as F16, or as F32 in quality mode. Label "indexer prefill
// scores". The prefill form is the batch with pos0 0; the decode-batch form
// is the batch itself.
int keel_gpu_indexer_scores_batch_tensor(keel_gpu_tensor scores, keel_gpu_tensor q, keel_gpu_tensor weights, keel_gpu_tensor index_comp,
                                         std::uint32_t n_comp, std::uint32_t n_tokens, std::uint32_t pos0, std::uint32_t n_head, float scale,
                                         std::uint32_t head_dim, std::uint32_t ratio);
int keel_gpu_indexer_scores_prefill_tensor(keel_gpu_tensor scores, keel_gpu_tensor q, keel_gpu_tensor weights, keel_gpu_tensor index_comp,
                                           std::uint32_t n_comp, std::uint32_t n_tokens, std::uint32_t n_head, std::uint32_t head_dim, float scale,
                                           std::uint32_t ratio);
int keel_gpu_indexer_scores_decode_batch_tensor(keel_gpu_tensor scores, keel_gpu_tensor q, keel_gpu_tensor weights, keel_gpu_tensor index_comp,
                                                std::uint32_t n_comp, std::uint32_t n_tokens, std::uint32_t pos0, std::uint32_t n_head,
                                                float scale, std::uint32_t head_dim, std::uint32_t ratio);

// The indices of each token's k largest of n_comp scores (k in 1 ..
// n_comp), in descending score order, as int32 (k a token). Label "indexer
// top-k".
int keel_gpu_indexer_topk_tensor(keel_gpu_tensor selected, keel_gpu_tensor scores, std::uint32_t n_comp, std::uint32_t n_tokens, std::uint32_t k);

// The index of the largest of n floats, as one int32: the top-k of one row
// with k 1 (of several equal maxima, the sorting network picks one).
int keel_gpu_argmax_tensor(keel_gpu_tensor index_out, keel_gpu_tensor values, std::uint32_t n);
