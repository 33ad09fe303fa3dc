#pragma once
// The dense products of Q4_K, Q4_0, F16 and F32 weights (Q8_0 goes on to
// keel_gpu_matmul), the paired F16 decode product and the k-slices, which
// multiply a column window of a weight row by an activation window by
// offsetting the bound buffers. Weights are read in place from the mapped
// model; activations and results are F32 rows.
#include <cstdint>

#include "keel/gpu/keel_gpu_tensor.h"

// The quantised entry (types 8, 12 and 2); mode 0.
int keel_gpu_matmul_quant_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size, std::uint64_t weight_offset,
                                 std::uint32_t type, std::uint64_t in, std::uint64_t out_dim, keel_gpu_tensor x, std::uint64_t n_tok);
// The same with mode bit 8 (plain model-view lookup) and bit 0 when
// KEEL_METAL_Q8_DECODE_MPP is present.
int keel_gpu_matmul_quant_decode_mpp_model_view_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size,
                                                       std::uint64_t weight_offset, std::uint32_t type, std::uint64_t in,
                                                       std::uint64_t out_dim, keel_gpu_tensor x, std::uint64_t n_tok);
int keel_gpu_matmul_quant_impl_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size, std::uint64_t weight_offset,
                                      std::uint32_t type, std::uint64_t in, std::uint64_t out_dim, keel_gpu_tensor x, std::uint64_t n_tok,
                                      std::uint32_t mode);
int keel_gpu_matmul_f16_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size, std::uint64_t weight_offset,
                               std::uint64_t in, std::uint64_t out_dim, keel_gpu_tensor x, std::uint64_t n_tok);
int keel_gpu_matmul_f32_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size, std::uint64_t weight_offset,
                               std::uint64_t in, std::uint64_t out_dim, keel_gpu_tensor x, std::uint64_t n_tok);
// Two F16 weights of one shape times one row (n_tok must be 1).
int keel_gpu_matmul_f16_pair_tensor(keel_gpu_tensor out_a, keel_gpu_tensor out_b, const void* model_map, std::uint64_t model_size,
                                    std::uint64_t offset_a, std::uint64_t offset_b, std::uint64_t in, std::uint64_t out_dim,
                                    keel_gpu_tensor x, std::uint64_t n_tok);
// out[o] = sum_{k < k_len} W[o][k_start + k] x[x_start + k] for one row,
// over weight rows `row_width` wide.
int keel_gpu_matmul_q8_0_kslice_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size, std::uint64_t weight_offset,
                                       std::uint64_t row_width, std::uint64_t k_start, std::uint64_t k_len, std::uint64_t out_dim,
                                       keel_gpu_tensor x, std::uint64_t x_start);
int keel_gpu_matmul_quant_kslice_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size, std::uint64_t weight_offset,
                                        std::uint32_t type, std::uint64_t row_width, std::uint64_t k_start, std::uint64_t k_len,
                                        std::uint64_t out_dim, keel_gpu_tensor x, std::uint64_t x_start);
