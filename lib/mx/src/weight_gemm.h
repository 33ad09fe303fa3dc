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
//
// A product of bfloat16 operands (bf16 true: x holds bfloat16 values and the
// weight may be rounded to them) takes the bfloat16 dot-product instructions
// where the processor has them (simd::Isa::avx512_bf16): the weight rows are
// rounded to bfloat16 (to nearest even) and each output element is the
// chain over the pairs of k in increasing order
//   s = (s + x[i, 2t+1] w[j, 2t+1]) + x[i, 2t] w[j, 2t]
// with exact products, float32 sums and subnormals flushed to zero (an odd
// k ends with a zero pair member); again the same bits on any thread count.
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
                 const WeightRowLoader& load, void* y, Dtype y_type, std::int64_t ldy, bool bf16 = false);

// Whether weight_gemm(..., bf16 = true) takes the bfloat16 instructions.
bool weight_gemm_bf16_dot();

}  // namespace mx::detail
