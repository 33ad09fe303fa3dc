#pragma once
// Elementwise arithmetic on the GPU: sums of two or three F32 vectors,
// SwiGLU with its optional clamp, the generic unary row operation
// (sigmoid, SiLU, softplus, square root, clamp, scale, fill), the binary
// row operation with broadcasting, and the directional-steering projection.
// Public entries follow the operation frame (keel_gpu_encode.h); encode
// functions append to a command buffer the caller holds and never print.
#include <cstddef>
#include <cstdint>

#include "keel/gpu/keel_gpu_copy.h"

namespace gpu {
struct Pipeline;
}

// The unary kernel's record (also the fills').
struct keel_gpu_unary_args {
    std::int32_t ne00, ne01, ne02, ne03;
    std::uint64_t nb00, nb01, nb02, nb03;
    std::int32_t ne0, ne1, ne2, ne3;
    std::uint64_t nb0, nb1, nb2, nb3;
    float slope, scale, bias, val, min, max;
};
static_assert(sizeof(keel_gpu_unary_args) == 120 && offsetof(keel_gpu_unary_args, ne0) == 48 && offsetof(keel_gpu_unary_args, slope) == 96);

// The binary kernel's record: extents and byte strides of the first
// source, the second and the destination, a byte offset added to the first
// source's and the destination's rows, and the second source operands'
// byte offsets.
struct keel_gpu_bin_args {
    std::int32_t ne00, ne01, ne02, ne03;
    std::uint64_t nb00, nb01, nb02, nb03;
    std::int32_t ne10, ne11, ne12, ne13;
    std::uint64_t nb10, nb11, nb12, nb13;
    std::int32_t ne0, ne1, ne2, ne3;
    std::uint64_t nb0, nb1, nb2, nb3;
    std::uint64_t offs;
    std::uint64_t o1[8];
};
static_assert(sizeof(keel_gpu_bin_args) == 216 && offsetof(keel_gpu_bin_args, ne10) == 48 && offsetof(keel_gpu_bin_args, ne0) == 96 &&
              offsetof(keel_gpu_bin_args, offs) == 144);

// out[i] = a[i] + b[i] for i < n. Label "tensor add".
int keel_gpu_add_tensor(keel_gpu_tensor out, keel_gpu_tensor a, keel_gpu_tensor b, std::uint32_t n);
// out[i] = (a[i] + b[i]) + c[i]. Label "tensor add3".
int keel_gpu_add3_tensor(keel_gpu_tensor out, keel_gpu_tensor a, keel_gpu_tensor b, keel_gpu_tensor c, std::uint32_t n);
// out[i] = silu(g)·u·alpha, g = min(gate[i], limit) and u = clamp(up[i],
// -limit, limit) when limit > 1e-6; limit finite and >= 0, alpha finite.
// Label "SwiGLU".
int keel_gpu_swiglu_tensor(keel_gpu_tensor out, keel_gpu_tensor gate, keel_gpu_tensor up, std::uint32_t n, float limit, float alpha);
// x <- x - scale·(x·d)·d for each of `rows` rows of `width`, d the row
// `layer` of `directions`; scale non-zero. Label "directional steering".
int keel_gpu_directional_steering_project_tensor(keel_gpu_tensor x, keel_gpu_tensor directions, std::uint32_t layer, std::uint32_t width,
                                                 std::uint32_t rows, float scale);

// out[i] = a[i] + b[i], b and out at offset 0 (scratch buffers).
bool keel_gpu_encode_add_f32_1d(gpu::CommandBuffer* cb, const keel_gpu_buffer& a, std::uint64_t a_offset, const keel_gpu_buffer& b,
                                const keel_gpu_buffer& out, std::uint32_t n);
// SwiGLU with alpha 1 and no clamp.
bool keel_gpu_encode_swiglu_flat(gpu::CommandBuffer* cb, const keel_gpu_buffer& gate, std::uint64_t gate_offset, const keel_gpu_buffer& up,
                                 std::uint64_t up_offset, const keel_gpu_buffer& out, std::uint64_t out_offset, std::uint32_t n);
// One unary pipeline (keel_gpu_static_pipeline("kernel_unary_...", op))
// over `rows` contiguous rows of `width` floats; `min` and `max` feed the
// clamp. `vec4` for the 4-wide pipelines (width then a multiple of 4).
bool keel_gpu_encode_unary_f32_rows(gpu::CommandBuffer* cb, const gpu::Pipeline* pipeline, const keel_gpu_buffer& src, std::uint64_t src_offset,
                                    const keel_gpu_buffer& dst, std::uint64_t dst_offset, std::uint32_t width, std::uint32_t rows, float min,
                                    float max, bool vec4);
// One binary pipeline (keel_gpu_static_pipeline("kernel_bin_fuse_f32_f32_f32",
// "add" / "mul" / "mul-scalar" / "div-row")) with a caller-filled record.
bool keel_gpu_encode_bin_f32_rows(gpu::CommandBuffer* cb, const gpu::Pipeline* pipeline, const keel_gpu_bin_args& args, const keel_gpu_buffer& src0,
                                  std::uint64_t src0_offset, const keel_gpu_buffer& src1, std::uint64_t src1_offset, const keel_gpu_buffer& dst,
                                  std::uint64_t dst_offset);
