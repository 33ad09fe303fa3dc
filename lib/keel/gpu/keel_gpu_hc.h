#pragma once
// Hyper-connection operations on the GPU. A token's state is n_hc streams of
// n_embd F32 values (stream-major); a mixing row of n_hc x (n_hc + 2) values
// splits into pre weights, post gates and the Sinkhorn-normalised n_hc x n_hc
// combination matrix C (row r, column c at 2 n_hc + r n_hc + c). The pre
// weights reduce the streams to a block's input (a weighted sum, fused with
// the split and with an RMS norm for four streams); the expand spreads a
// block's output back: out[j] = y post[j] + sum over r of C[r][j] res[r].
// The per-layer scales (3 floats) and base rows (n_hc (n_hc + 2) floats)
// and the norm weights are read in place from the mapped model.
//
// No entry takes a row count: the rows are the output's length over one
// output row, which must be a whole positive number of rows. Every entry
// returns 1 when encoded (and run, outside a batch) and 0 on failure: silent
// for a null tensor, a zero size or a stream count outside the entry's
// range, after one "keel: Metal ..." line for sizes and model ranges.
#include <cstddef>
#include <cstdint>

#include "keel/gpu/keel_gpu_tensor.h"

struct keel_metal_args_dsv4_hc_split_sinkhorn {
    std::int32_t n_hc, sinkhorn_iters;
    std::int64_t n_rows, mix_hc;  // mix_hc: values per mixing row
    std::uint64_t nb01, nb1;      // mixing and split row strides in bytes
    float eps;
};
static_assert(sizeof(keel_metal_args_dsv4_hc_split_sinkhorn) == 48 && offsetof(keel_metal_args_dsv4_hc_split_sinkhorn, eps) == 40);

struct keel_metal_args_dsv4_hc_weighted_sum {
    std::int64_t n_embd, n_hc, n_tokens;
    std::uint64_t nb_x0, nb_x1, nb_x2, nb_w0, nb_w1, nb0, nb1;
};
static_assert(sizeof(keel_metal_args_dsv4_hc_weighted_sum) == 80);

struct keel_metal_args_dsv4_hc_weighted_sum_norm {
    std::int64_t n_embd, n_hc, n_tokens;
    std::uint64_t nb_x0, nb_x1, nb_x2, nb_w0, nb_w1, nb0, nb1, nb_norm1;
    float norm_eps;
};
static_assert(sizeof(keel_metal_args_dsv4_hc_weighted_sum_norm) == 96 && offsetof(keel_metal_args_dsv4_hc_weighted_sum_norm, norm_eps) == 88);

struct keel_metal_args_dsv4_output_hc_weights4 {
    float post_scale, eps;
};
static_assert(sizeof(keel_metal_args_dsv4_output_hc_weights4) == 8);

struct keel_metal_args_dsv4_hc_split_weighted_sum {
    std::int64_t n_embd;
    std::int32_t n_hc, sinkhorn_iters;
    std::int64_t n_rows, mix_hc;
    std::uint64_t nb_mix1, nb_split1, nb_x0, nb_x1, nb_x2, nb0, nb1;
    float eps;
};
static_assert(sizeof(keel_metal_args_dsv4_hc_split_weighted_sum) == 96 && offsetof(keel_metal_args_dsv4_hc_split_weighted_sum, eps) == 88);

struct keel_metal_args_dsv4_hc_split_weighted_sum_norm {
    std::int64_t n_embd;
    std::int32_t n_hc, sinkhorn_iters;
    std::int64_t n_rows, mix_hc;
    std::uint64_t nb_mix1, nb_split1, nb_x0, nb_x1, nb_x2, nb0, nb1, nb_norm1;
    float eps, norm_eps;
};
static_assert(sizeof(keel_metal_args_dsv4_hc_split_weighted_sum_norm) == 104 &&
              offsetof(keel_metal_args_dsv4_hc_split_weighted_sum_norm, eps) == 96);

struct keel_metal_args_dsv4_hc_expand {
    std::int64_t n_embd, n_hc, n_tokens;
    std::uint64_t nb_block0, nb_block1, nb_add0, nb_add1, nb_res0, nb_res1, nb_res2, nb_post0, nb_post1, nb_comb0, nb_comb1, nb_comb2,
        nb0, nb1, nb2;
    std::int32_t has_add;
};
static_assert(sizeof(keel_metal_args_dsv4_hc_expand) == 152 && offsetof(keel_metal_args_dsv4_hc_expand, has_add) == 144);

// The split of each mixing row (n_hc 1..16) into `split` with `iterations`
// Sinkhorn rounds; rows: the smaller of the two tensors' row capacities.
// Sigmoids through tanh when the library is built with KEEL_METAL_HC_STABLE.
// Label "HC split/sinkhorn".
int keel_gpu_hc_split_sinkhorn_tensor(keel_gpu_tensor split, keel_gpu_tensor mixes, const void* model_map, std::uint64_t model_size,
                                      std::uint64_t scale_offset, std::uint64_t base_offset, std::uint32_t n_hc, std::uint32_t iterations,
                                      float eps);
// out[t] = sum over h of state[t][h] x w[t][h], with n_hc weights a token
// (label "HC weighted sum") or the pre part of split rows (label "HC
// weighted sum split").
int keel_gpu_hc_weighted_sum_tensor(keel_gpu_tensor out, keel_gpu_tensor state, keel_gpu_tensor weights, std::uint32_t n_embd,
                                    std::uint32_t n_hc);
int keel_gpu_hc_weighted_sum_split_tensor(keel_gpu_tensor out, keel_gpu_tensor state, keel_gpu_tensor split, std::uint32_t n_embd,
                                          std::uint32_t n_hc);
// The output head's one-row weighted sum and its RMS norm in one dispatch:
// four streams, n_embd 4,096 or 7,168, quality mode off, and
// KEEL_METAL_ENABLE_OUTPUT_HC_SUM_NORM_FUSION or an "M3" device for 4,096
// (KEEL_METAL_DISABLE_M3_OUTPUT_HC_SUM_NORM_FUSION: never). Otherwise 0
// without a line (the caller runs the two steps), unless
// KEEL_METAL_REQUIRE_OUTPUT_HC_SUM_NORM_FUSION asks for it. Label "output HC
// sum/RMSNorm fused".
int keel_gpu_hc_weighted_sum_norm_tensor(keel_gpu_tensor out, keel_gpu_tensor norm_out, keel_gpu_tensor state, keel_gpu_tensor weights,
                                         const void* model_map, std::uint64_t model_size, std::uint64_t norm_offset, std::uint32_t n_embd,
                                         float norm_eps, std::uint32_t n_hc);
// Four streams, one dispatch per call: the split of each row (exponential
// sigmoids) and the weighted sum with its pre weights (label "HC split/sum
// fused"), and with the RMS norm of the sum times the norm weights too
// (n_embd a multiple of 4, at most 7,168; label "HC split/sum/norm fused").
int keel_gpu_hc_split_weighted_sum_tensor(keel_gpu_tensor out, keel_gpu_tensor split, keel_gpu_tensor mixes, keel_gpu_tensor state,
                                          const void* model_map, std::uint64_t model_size, std::uint64_t scale_offset,
                                          std::uint64_t base_offset, float eps, std::uint32_t n_embd, std::uint32_t n_hc,
                                          std::uint32_t iterations);
int keel_gpu_hc_split_weighted_sum_norm_tensor(keel_gpu_tensor out, keel_gpu_tensor norm_out, keel_gpu_tensor split, keel_gpu_tensor mixes,
                                               keel_gpu_tensor state, const void* model_map, std::uint64_t model_size,
                                               std::uint64_t scale_offset, float eps, float norm_eps, std::uint64_t base_offset,
                                               std::uint64_t norm_offset, std::uint32_t n_embd, std::uint32_t n_hc, std::uint32_t iterations);
// The output head's weights: w[i] = sigmoid(pre[i] x scale + base[i]) + eps
// for rows of n_hc (a multiple of 4) values, the scale one float of the
// model and the base n_hc. One row of four streams takes one dispatch
// ("output HC weights4") when KEEL_METAL_ENABLE_OUTPUT_HC_WEIGHTS4 or an
// "M3" device asks for it (quality mode off,
// KEEL_METAL_DISABLE_M3_OUTPUT_HC_WEIGHTS4 absent); otherwise four
// elementwise dispatches ("output HC weights") stage the same values in
// the output, so both give the same bits. With
// KEEL_METAL_REQUIRE_OUTPUT_HC_WEIGHTS4 a one-row four-stream call that
// does not take the one dispatch fails with a line.
int keel_gpu_output_hc_weights_tensor(keel_gpu_tensor out, keel_gpu_tensor pre, const void* model_map, std::uint64_t model_size,
                                      std::uint64_t scale_offset, std::uint64_t base_offset, std::uint32_t n_hc, float eps);
// The expand from separate post (n_hc a token) and C (n_hc^2 a token)
// tensors (label "HC expand"; with an added second block output, four
// streams only: "HC expand add"), or from split rows ("HC expand split",
// "HC expand add split"). Four streams run the one-thread-per-column
// kernel, which gives the general kernel's bits.
int keel_gpu_hc_expand_tensor(keel_gpu_tensor out, keel_gpu_tensor block, keel_gpu_tensor residual, keel_gpu_tensor post,
                              keel_gpu_tensor comb, std::uint32_t n_embd, std::uint32_t n_hc);
int keel_gpu_hc_expand_add_tensor(keel_gpu_tensor out, keel_gpu_tensor block, keel_gpu_tensor add, keel_gpu_tensor residual,
                                  keel_gpu_tensor post, keel_gpu_tensor comb, std::uint32_t n_embd, std::uint32_t n_hc);
int keel_gpu_hc_expand_split_tensor(keel_gpu_tensor out, keel_gpu_tensor block, keel_gpu_tensor residual, keel_gpu_tensor split,
                                    std::uint32_t n_embd, std::uint32_t n_hc);
int keel_gpu_hc_expand_add_split_tensor(keel_gpu_tensor out, keel_gpu_tensor block, keel_gpu_tensor add, keel_gpu_tensor residual,
                                        keel_gpu_tensor split, std::uint32_t n_embd, std::uint32_t n_hc);
