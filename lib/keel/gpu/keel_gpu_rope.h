#pragma once
// The rotary tail encoder: rotates the last n_rot values of each head of
// [n_tokens][n_head][head_dim] F32 rows in place with YaRN frequencies
// (adjacent pairs), or undoes a rotation with `inverse`. The generic kernel,
// the pair kernel, the shared-angle pair kernel and the pair kernel that
// computes its positions (pos0 + t x pos_step, wrapping in 32 bits) give the
// same bits; which one runs follows the device name and the rotary switches
// (read at each call, by presence).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "keel/gpu/keel_gpu_tensor.h"

namespace gpu {
class CommandBuffer;
struct Buffer;
}  // namespace gpu

// The kernels' record (binding 0) of the generic and the pair kernels.
struct keel_metal_args_dsv4_rope_tail {
    std::int64_t ne00, ne01, ne02, ne03;  // head_dim, n_head, n_tokens, 1
    std::uint64_t nb00, nb01, nb02, nb03;  // source strides in bytes
    std::uint64_t nb0, nb1, nb2, nb3;      // destination strides (the same rows)
    std::int32_t n_dims;                   // n_rot
    std::int32_t mode;                     // 0: adjacent pairs
    std::int32_t n_ctx_orig;
    std::int32_t inverse;
    float freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow;
    std::uint8_t src2;  // a frequency-factor table is bound (never)
};
static_assert(sizeof(keel_metal_args_dsv4_rope_tail) == 144);
static_assert(offsetof(keel_metal_args_dsv4_rope_tail, nb00) == 32 && offsetof(keel_metal_args_dsv4_rope_tail, nb0) == 64);
static_assert(offsetof(keel_metal_args_dsv4_rope_tail, n_dims) == 96 && offsetof(keel_metal_args_dsv4_rope_tail, freq_base) == 112);
static_assert(offsetof(keel_metal_args_dsv4_rope_tail, src2) == 136);

// The record of the pair kernel that computes its positions.
struct keel_metal_args_dsv4_rope_affine_pair {
    std::uint64_t row_bytes;    // 4 x head_dim
    std::uint64_t token_bytes;  // 4 x head_dim x n_head
    std::int32_t head_dim, n_dims, n_ctx_orig, inverse;
    std::uint32_t pos0, pos_step;
    float freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow;
};
static_assert(sizeof(keel_metal_args_dsv4_rope_affine_pair) == 64);
static_assert(offsetof(keel_metal_args_dsv4_rope_affine_pair, pos0) == 32 && offsetof(keel_metal_args_dsv4_rope_affine_pair, freq_base) == 40);

// Rotates x at positions pos0, pos0 + 1, ... (label "RoPE tail"). 1 when
// encoded (and run, outside a batch); n_rot 0 is 1 with nothing encoded. 0
// silently for a null x, zero counts, n_rot odd or above head_dim; after
// "keel: Metal RoPE received undersized activation buffer" for a short x.
int keel_gpu_rope_tail_tensor(keel_gpu_tensor x, std::uint32_t n_tokens, std::uint32_t n_head, std::uint32_t head_dim,
                              std::uint32_t n_rot, std::uint32_t pos0, std::uint32_t n_ctx_orig, int inverse, float freq_base,
                              float freq_scale, float ext_factor, float attn_factor, float beta_fast, float beta_slow);

// Records the rotation of the rows at (buffer, offset) described by
// `record` (its shape and strides filled for n_tokens x n_head x head_dim)
// with positions pos0 + t x pos_step. False with nothing recorded when no
// kernel can run or the position list cannot be made.
bool keel_gpu_encode_rope_tail_inplace(gpu::CommandBuffer* cb, const std::shared_ptr<gpu::Buffer>& buffer, std::uint64_t offset,
                                       const keel_metal_args_dsv4_rope_tail& record, std::uint32_t n_tokens, std::uint32_t n_head,
                                       std::uint32_t head_dim, std::uint32_t pos0, std::uint32_t pos_step);
