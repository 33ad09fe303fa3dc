#pragma once
// Kernels of the quantized and gathered products (kernels/quantized.cpp).
#include <cstdint>
#include <string>

#include "graph.h"
#include "simd/simd.h"

namespace mx::detail {

// Up to this many activation rows (decode steps of up to 32 sequences) the
// matrix-vector kernel runs; it gives each row exactly the sums of its own
// one-row product. Its output rows are cut evenly over the threads, thread
// t of T taking rows [t/T, (t+1)/T) first, which the pool's read-ahead
// relies on (read_ahead.h).
constexpr std::int64_t qmv_max_rows = 32;

enum class QuantMode { affine, mxfp4, mxfp8, nvfp4 };

struct QuantSpec {
    QuantMode mode = QuantMode::affine;
    int bits = 4;
    int group = 64;
};

// Checks the mode name, bits and group size (std::invalid_argument naming op).
QuantSpec quant_spec(const std::string& mode, int group, int bits, const char* op);
// The dtype of the scales a quantized weight of this layout carries, given the
// float type of the weight (affine) .
Dtype scale_dtype(const QuantSpec& layout, Dtype float_type);

// quantize: w [..., K] (row-contiguous, evaluated) into the three outputs
// (biases invalid for the microscaling modes); each output is allocated here.
void quantize_kernel(const array& w, const QuantSpec& layout, array& wq, array& scales, array& biases);
// dequantize: biases may be an empty handle.
void dequantize_kernel(const array& wq, const array& scales, const array& biases, const QuantSpec& layout, array& out);
// quantized_matmul: x [..., K], w 2-D; inputs row-contiguous.
void quantized_matmul_kernel(const array& x, const array& wq, const array& scales, const array& biases,
                             const QuantSpec& layout, bool transpose, array& out);
// A gathered product's extra matrix (ExtraMatrix) as the kernels take it:
// biases invalid without.
struct ExtraArrays {
    array wq, scales, biases;
};
// gather_qmm: x [Bx, M, K], w [E, ...], lhs and rhs uint32 [P]; out [P, M, N];
// with `extra` (not null), rhs E picks it.
void gather_qmm_kernel(const array& x, const array& wq, const array& scales, const array& biases,
                       const array& lhs, const array& rhs, const QuantSpec& layout, bool transpose, array& out,
                       const ExtraArrays* extra = nullptr);
// gather_qmm_pair: gather_qmm against W.T of two stacks of one layout and
// expert count, out [P, M, N1 + N2] (the first stack's columns first); with
// extra1 and extra2 (not null), rhs E picks them.
void gather_qmm_pair_kernel(const array& x, const array& wq1, const array& scales1, const array& biases1,
                            const array& wq2, const array& scales2, const array& biases2, const array& lhs,
                            const array& rhs, const QuantSpec& layout, array& out,
                            const ExtraArrays* extra1 = nullptr, const ExtraArrays* extra2 = nullptr);
// gather_mm: a [Ba, M, K], b [Bb, K, N], lhs and rhs uint32 [P]; out [P, M, N].
void gather_mm_kernel(const array& a, const array& b, const array& lhs, const array& rhs, array& out);

}  // namespace mx::detail
