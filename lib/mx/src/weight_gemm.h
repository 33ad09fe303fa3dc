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
// A product of bfloat16 operands (weight_gemm_bf16: x holds bfloat16 values
// and the weight is rounded to them) takes the bfloat16 dot-product
// instructions (simd::Isa::avx512_bf16): each output element is the chain
// over the pairs of k in increasing order
//   s = (s + x[i, 2t+1] w[j, 2t+1]) + x[i, 2t] w[j, 2t]
// with exact products, float32 sums and subnormals flushed to zero (an odd
// k ends with a zero pair member); again the same bits on any thread count.
// Where the processor has bfloat16 matrix tiles (AMX) they take it instead:
// each output element is then the chain over k in steps of 32 values (k
// padded with zeros), each step one tile product adding its 32 products to
// the float32 sum as the tiles do. Each element depends only on its row of x
// and its row of W, never on the row count, the blocks or the threads.
#include <cstdint>
#include <functional>

#include "graph.h"

namespace mx::detail {

// Writes rows [j0, j1) of W, columns [k0, k0 + kc), as float32: row j at
// out + (j - j0) * ld.
using WeightRowLoader =
    std::function<void(std::int64_t j0, std::int64_t j1, std::int64_t k0, std::int64_t kc, float* out, std::int64_t ld)>;

// Writes rows [j0, j1) of W, columns [k0, k0 + kc), as bfloat16 pairs: word
// t of row j, at out + (j - j0) * ld + t, holds column k0 + 2 t (low half)
// and k0 + 2 t + 1, each rounded to nearest even (the dot products take
// subnormal values as zero, so they may be kept or flushed); an odd kc ends
// with a zero half.
using WeightPairLoader = std::function<void(std::int64_t j0, std::int64_t j1, std::int64_t k0, std::int64_t kc,
                                            std::uint32_t* out, std::int64_t ld)>;

// The stretches of k handed to the loaders start at multiples of this many
// values and are this long (the last one shorter): a multiple of every
// quantization group size.
constexpr std::int64_t weight_gemm_kc = 256;

// y [m, n] (row stride ldy) = x [m, k] · Wᵀ, x row-major with row stride k.
// x and y are float32, float16 or bfloat16 (x_type, y_type): x is read as
// float32 and each sum rounded once when y is a 16-bit type.
void weight_gemm(const void* x, Dtype x_type, std::int64_t m, std::int64_t k, std::int64_t n,
                 const WeightRowLoader& load, void* y, Dtype y_type, std::int64_t ldy);

// Whether the processor has the bfloat16 dot products weight_gemm_bf16 takes.
bool weight_gemm_bf16_dot();

// The same product of bfloat16 operands on the dot products (only where
// weight_gemm_bf16_dot()): x holds bfloat16 values (x_type bfloat16, or
// float32 values that are bfloat16 values) and W comes as pairs.
void weight_gemm_bf16(const void* x, Dtype x_type, std::int64_t m, std::int64_t k, std::int64_t n,
                      const WeightPairLoader& load, void* y, Dtype y_type, std::int64_t ldy);

// W's rows already as bfloat16 pairs: word t of row j (values 2 t and 2 t +
// 1, the first in the low half) at rows[j * ld + t], for an even k.
struct WeightPairRows {
    const std::uint32_t* rows = nullptr;
    std::int64_t ld = 0;  // in words
};

// The same product reading those rows where they are (the weight tiles of a
// block's last, partial tile of rows copied): the same sums.
void weight_gemm_bf16(const void* x, Dtype x_type, std::int64_t m, std::int64_t k, std::int64_t n,
                      const WeightPairRows& w, void* y, Dtype y_type, std::int64_t ldy);

// Whether the bfloat16 products take the processor's matrix tiles: it has
// them, the kernel lets the process use them and nothing turned them off.
bool amx_tiles();

// Whether the bfloat16 products may take the matrix tiles (on by default
// unless MX_AMX is "0"); returns whether the processor has them.
bool use_amx_tiles(bool on);

// Pairs from a float32 loader's rows, rounded.
WeightPairLoader rounded_pairs(WeightRowLoader load);

}  // namespace mx::detail
