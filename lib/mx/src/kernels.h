#pragma once
// The CPU kernels, one family per file in kernels/. Each takes evaluated
// inputs and places its result in `out` (dtype and shape already set).
#include <vector>

#include "graph.h"

namespace mx::detail {

// copy.cpp: `in` converted to out's dtype, written row-contiguous into a new
// (or donated) buffer.
void copy_kernel(const array& in, array& out);
// Copies `in` element by element into the strided destination at dst
// (elements of out's dtype).
void copy_into(const array& in, char* dst, const Strides& dst_strides, Dtype dst_dtype);
// A row-contiguous copy of an evaluated array, as a new leaf.
array materialize(const array& in);
// Fills out (allocated here) with a scalar value converted to out's dtype.
void fill_kernel(const array& scalar, array& out);

// binary.cpp
enum class BinaryOp {
    add, subtract, multiply, divide, floor_divide, remainder, power, maximum, minimum, logaddexp, arctan2,
    equal, not_equal, less, less_equal, greater, greater_equal, logical_and, logical_or,
    bitwise_and, bitwise_or, bitwise_xor, left_shift, right_shift,
};
// a and b have out's shape (broadcast views) and the compute dtype.
void binary_kernel(BinaryOp op, const array& a, const array& b, array& out);
void where_kernel(const array& cond, const array& x, const array& y, array& out);

// unary.cpp
enum class UnaryOp {
    negative, abs, sign, square, reciprocal, exp, expm1, log, log1p, log2, sqrt, rsqrt, sin, cos, tanh, sigmoid,
    erf, erfinv, silu, gelu, round, floor, ceil, logical_not, isnan, isinf, isfinite,
};
// a has out's shape; the input dtype is a's, the result dtype out's.
void unary_kernel(UnaryOp op, const array& a, array& out);

// reduce.cpp: reduces the trailing `reduced` elements of each row of a
// row-contiguous view (the caller moves the reduced axes last).
enum class ReduceOp { sum, prod, max, min, all, any, argmax, argmin, logsumexp };
void reduce_kernel(ReduceOp op, const array& in, int reduced_axes, array& out);
// Softmax along the last axis; float32 accumulation.
void softmax_kernel(const array& in, array& out);

// scan.cpp
enum class ScanOp { sum, prod, max, min };
void scan_kernel(ScanOp op, const array& in, int axis, bool reverse, bool inclusive, array& out);

// sort.cpp
enum class SortOp { sort, argsort, partition, argpartition };
void sort_kernel(SortOp op, const array& in, int axis, int kth, array& out);

// indexing.cpp
void take_kernel(const array& a, const array& indices, int axis, array& out);
void take_along_kernel(const array& a, const array& indices, int axis, array& out);
// Writes values into a copy of (or donated) a at indices along axis; `rows`
// selects scatter of whole rows (indices 1-D) rather than put_along_axis.
void put_kernel(const array& a, const array& indices, const array& values, int axis, bool rows, bool accumulate,
                array& out);
void slice_update_kernel(const array& src, const array& update, const Shape& start, const Shape& strides,
                         array& out);

// matmul.cpp: out = alpha * a @ b (+ beta * c when c is valid); a is
// [..., M, K], b [..., K, N] with equal batch shapes (broadcast views).
void matmul_kernel(const array& a, const array& b, const array& c, float alpha, float beta, array& out);

// fft.cpp: transforms of each row of a row-contiguous array along its last
// axis, of n points (rfft: n real values in, n / 2 + 1 complex out; irfft:
// n / 2 + 1 complex in, n real out), and the imaginary parts of complex values.
void rfft_kernel(const array& in, int n, array& out);
void irfft_kernel(const array& in, int n, array& out);
void imag_kernel(const array& in, array& out);

}  // namespace mx::detail
