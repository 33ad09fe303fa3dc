#pragma once
// DeepSeek-V4's attention output: a grouped low-rank projection. Each of a
// token's n_groups groups of group_in head values is projected by its own
// block of Wo_a (rank rows, group g owning rows g*rank..) to rank values,
// and the concatenated low row (rank * n_groups) by Wo_b to out_dim:
//   low[t][g][r] = sum_i Wo_a[g*rank + r][i] heads[t][g][i]
//   out[t][o] = sum_j Wo_b[o][j] low[t][j].
// The low projection takes the grouped matrix-vector kernel for fewer than
// 32 tokens, else the id products (the id matrix-vector kernel when no
// routing-map kernel fits n_groups, else the id tiles); the second stage
// is the dense Q8_0 product. With KEEL_METAL_ATTN_OUT_STAGE_PROFILE set the
// Q8_0 batch runs and times each stage in a batch of its own.
#include <cstdint>

#include "keel/gpu/keel_gpu_tensor.h"

int keel_gpu_attention_output_q8_batch_tensor(keel_gpu_tensor out, keel_gpu_tensor low, keel_gpu_tensor spare_a, keel_gpu_tensor spare_b,
                                              const void* model_map, std::uint64_t model_size, std::uint64_t wo_a_offset,
                                              std::uint64_t wo_b_offset, std::uint64_t group_in, std::uint64_t rank,
                                              std::uint32_t n_groups, std::uint64_t out_dim, keel_gpu_tensor heads, std::uint32_t n_tok);
// Q4_K Wo_a (group_in and rank * n_groups multiples of 256) for 32 or more
// tokens through the map and the Q4_K id tiles; Wo_b of type 2, 8 or 12.
int keel_gpu_attention_output_q4_K_batch_tensor(keel_gpu_tensor out, keel_gpu_tensor low, keel_gpu_tensor spare_a, keel_gpu_tensor spare_b,
                                                const void* model_map, std::uint64_t model_size, std::uint64_t wo_a_offset,
                                                std::uint64_t wo_b_offset, std::uint32_t wo_b_type, std::uint64_t group_in, std::uint64_t rank,
                                                std::uint32_t n_groups, std::uint64_t out_dim, keel_gpu_tensor heads, std::uint32_t n_tok);
// Not provided: always 0 (callers take the F32 path).
int keel_gpu_attention_output_q8_batch_f16_tensor(keel_gpu_tensor out, keel_gpu_tensor low, keel_gpu_tensor spare_a, keel_gpu_tensor spare_b,
                                                  const void* model_map, std::uint64_t model_size, std::uint64_t wo_a_offset,
                                                  std::uint64_t wo_b_offset, std::uint64_t group_in, std::uint64_t rank,
                                                  std::uint32_t n_groups, std::uint64_t out_dim, keel_gpu_tensor heads, std::uint32_t n_tok);
// The low projection of one token.
int keel_gpu_attention_output_low_q8_tensor(keel_gpu_tensor low, const void* model_map, std::uint64_t model_size, std::uint64_t wo_a_offset,
                                            std::uint64_t group_in, std::uint64_t rank, std::uint32_t n_groups, keel_gpu_tensor heads);
// The low projection of one token for groups group_start .. group_start +
// n_slice - 1 of a Q4_K Wo_a (group_in a multiple of 256): `heads` and
// `low` hold the slice's groups only.
int keel_gpu_attention_output_low_q4_K_slice_tensor(keel_gpu_tensor low, const void* model_map, std::uint64_t model_size, std::uint64_t wo_a_offset,
                                                    std::uint64_t group_in, std::uint64_t rank, std::uint64_t group_start, std::uint64_t n_slice,
                                                    keel_gpu_tensor heads);
