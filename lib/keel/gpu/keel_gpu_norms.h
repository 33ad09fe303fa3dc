#pragma once
// RMS norms of F32 rows (widths a multiple of 4): plain, weighted by an F32
// weight read from the mapped model, a residual add fused with the weighted
// norm, DeepSeek-V4's query and key/value rows in one dispatch, the in-place
// per-head norm, and the hyper-connection projection W (norm(x)) of an F16
// matrix, which on M3 devices folds the norm's scale into the tiles.
#include <cstdint>

#include "keel/gpu/keel_gpu_tensor.h"

int keel_gpu_rms_norm_plain_rows_tensor(keel_gpu_tensor out, keel_gpu_tensor in, std::uint32_t n, std::uint32_t rows, float eps);
int keel_gpu_rms_norm_plain_tensor(keel_gpu_tensor out, keel_gpu_tensor in, std::uint32_t n, float eps);
// `out` may be `in`.
int keel_gpu_rms_norm_weight_rows_tensor(keel_gpu_tensor out, keel_gpu_tensor in, const void* model_map, std::uint64_t model_size,
                                         std::uint64_t weight_offset, std::uint32_t n, std::uint32_t rows, float eps);
int keel_gpu_rms_norm_weight_tensor(keel_gpu_tensor out, keel_gpu_tensor in, const void* model_map, std::uint64_t model_size,
                                    std::uint64_t weight_offset, std::uint32_t n, float eps);
// One row: sum_out = a + b, norm_out = the weighted norm of sum_out.
int keel_gpu_add_rms_norm_weight_tensor(keel_gpu_tensor norm_out, keel_gpu_tensor sum_out, keel_gpu_tensor a, keel_gpu_tensor b,
                                        const void* model_map, std::uint64_t model_size, std::uint64_t weight_offset, std::uint32_t n,
                                        float eps);
int keel_gpu_dsv4_qkv_rms_norm_rows_tensor(keel_gpu_tensor q_out, keel_gpu_tensor q_in, const void* model_map, std::uint64_t model_size,
                                           std::uint64_t q_weight_offset, std::uint32_t q_n, keel_gpu_tensor kv_out, keel_gpu_tensor kv_in,
                                           float eps, std::uint64_t kv_weight_offset, std::uint32_t kv_n, std::uint32_t rows);
// In place: each head_dim-wide head of x ([n_tokens][n_head][head_dim]).
int keel_gpu_head_rms_norm_tensor(keel_gpu_tensor x, std::uint32_t n_tokens, std::uint32_t n_head, std::uint32_t head_dim, float eps);
// out = W norm(in) for `rows` rows, W n_out x n_in F16; `aux` holds the
// normalised rows (rows x n_in floats) or, fused, the rows' scales.
int keel_gpu_hc_rms_scale_project_f16_tensor(keel_gpu_tensor out, keel_gpu_tensor aux, const void* model_map, std::uint64_t model_size,
                                             std::uint64_t weight_offset, std::uint32_t n_in, std::uint32_t n_out, keel_gpu_tensor in,
                                             float eps, int rows);
