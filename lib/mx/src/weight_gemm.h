#pragma once
// The many-row product with a weight stored row by row in some compact form
// (quantized, 16-bit): y [m, n] = x [m, k] · Wᵀ with W [n, k]. The weight is
// never materialised: each block of work asks a loader for a few rows of it
// over a stretch of k, as float32, and multiplies them straight away.
//
// Every output element is the float32 multiply-add chain
//   y[i, j] = fma(x[i, k-1], w[j, k-1], ... fma(x[i, 0], w[j, 0], 0))
// in increasing k, whatever the instruction set, the thread count or the
// block sizes, so results are reproducible bit for bit.
#include <cstdint>
#include <functional>

#include "graph.h"

namespace mx::detail {

// Writes rows [j0, j1) of W, columns [k0, k0 + kc), as float32: row j at
// out + (j - j0) * ld.
using WeightRowLoader =
    std::function<void(std::int64_t j0, std::int64_t j1, std::int64_t k0, std::int64_t kc, float* out, std::int64_t ld)>;

// The stretches of k handed to the loader start at multiples of this many
// values and are this long (the last one shorter): a multiple of every
// quantization group size.
constexpr std::int64_t weight_gemm_kc = 256;

// y [m, n] (row stride ldy) = x [m, k] · Wᵀ, x row-major with row stride k.
// x and y are float32, float16 or bfloat16 (x_type, y_type): x is read as
// float32 and each sum rounded once when y is a 16-bit type.
void weight_gemm(const void* x, Dtype x_type, std::int64_t m, std::int64_t k, std::int64_t n,
                 const WeightRowLoader& load, void* y, Dtype y_type, std::int64_t ldy);

}  // namespace mx::detail
