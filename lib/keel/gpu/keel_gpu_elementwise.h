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
