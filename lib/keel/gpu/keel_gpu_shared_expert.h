#pragma once
// Decode fusions around Q8_0 projections: the shared expert's gate and up
// projections with the clamped SwiGLU in one dispatch (one row, or a few
// rows through the small-batch kernels), and a Q8_0 projection of one
// token fused with the four-stream hyper-connection expand (the shared
// expert's down projection with the routed row added, or a plain
// projection). Each keeps the Q8_0 kernels' traversal and reduction, so
// its projections have the unfused products' bits.
#include <cstdint>

#include "keel/gpu/keel_gpu_tensor.h"

int keel_gpu_shared_gate_up_swiglu_q8_0_tensor(keel_gpu_tensor gate, keel_gpu_tensor up, keel_gpu_tensor mid, const void* model_map,
                                               std::uint64_t model_size, std::uint64_t gate_offset, std::uint64_t up_offset,
                                               std::uint64_t in, float limit, std::uint64_t out_dim, keel_gpu_tensor x);
int keel_gpu_shared_gate_up_swiglu_q8_0_model_view_tensor(keel_gpu_tensor gate, keel_gpu_tensor up, keel_gpu_tensor mid,
                                                          const void* model_map, std::uint64_t model_size, std::uint64_t gate_offset,
                                                          std::uint64_t up_offset, std::uint64_t in, float limit, std::uint64_t out_dim,
                                                          keel_gpu_tensor x);
int keel_gpu_shared_mid_swiglu_q8_0_tensor(keel_gpu_tensor mid, const void* model_map, std::uint64_t model_size, std::uint64_t gate_offset,
                                           std::uint64_t up_offset, std::uint64_t in, std::uint64_t out_dim, keel_gpu_tensor x, float limit);
// `mode` & 0xffff == 1: store gate and up; bit 32: ordinary model views only.
int keel_gpu_shared_gate_up_swiglu_q8_0_impl(keel_gpu_tensor gate, keel_gpu_tensor up, keel_gpu_tensor mid, const void* model_map,
                                             std::uint64_t model_size, std::uint64_t gate_offset, std::uint64_t up_offset, std::uint64_t in,
                                             float limit, std::uint64_t out_dim, keel_gpu_tensor x, std::uint64_t mode);
int keel_gpu_shared_gate_up_swiglu_q8_0_rows_tensor(keel_gpu_tensor gate, keel_gpu_tensor up, keel_gpu_tensor mid, const void* model_map,
                                                    std::uint64_t model_size, std::uint64_t gate_offset, std::uint64_t up_offset,
                                                    std::uint64_t in, float limit, std::uint64_t out_dim, keel_gpu_tensor x,
                                                    std::uint64_t n_tok);
int keel_gpu_shared_down_hc_expand_q8_0_tensor(keel_gpu_tensor dst, keel_gpu_tensor shared_out, const void* model_map,
                                               std::uint64_t model_size, std::uint64_t weight_offset, std::uint64_t in,
                                               std::uint64_t out_dim, keel_gpu_tensor shared_mid, keel_gpu_tensor routed_out,
                                               keel_gpu_tensor residual, keel_gpu_tensor hc_split, std::uint32_t n_embd, std::uint32_t n_hc);
int keel_gpu_matmul_q8_0_hc_expand_tensor(keel_gpu_tensor dst, keel_gpu_tensor block_out, const void* model_map, std::uint64_t model_size,
                                          std::uint64_t weight_offset, std::uint64_t in, std::uint64_t out_dim, keel_gpu_tensor x,
                                          keel_gpu_tensor residual, keel_gpu_tensor hc_split, std::uint32_t n_embd, std::uint32_t n_hc);
