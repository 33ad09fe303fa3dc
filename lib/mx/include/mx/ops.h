#pragma once
// Array operations. Every function records a node and returns at once; the
// work happens at eval(). Axes may be negative (counted from the end).
// Binary operations broadcast their operands and promote their types
// (promote_types, with weak scalars taking the other operand's type).
// Floating-point math on float16/bfloat16 computes in float32 and rounds to
// nearest even on store.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mx/array.h"

namespace mx {

// ---- construction ----
array zeros(const Shape& shape, Dtype dtype = float32);
array ones(const Shape& shape, Dtype dtype = float32);
array full(const Shape& shape, const array& value, Dtype dtype);
array full(const Shape& shape, const array& value);  // the value's dtype
array zeros_like(const array& a);
// A buffer of the shape whose values are left as the allocator gives them:
// for storage written part by part whose readers stay within the parts
// written (a cache read up to its length).
array empty(const Shape& shape, Dtype dtype = float32);
array ones_like(const array& a);
// int32 when all three are whole numbers given as integers, else float32.
array arange(double start, double stop, double step, Dtype dtype);
array arange(double start, double stop, Dtype dtype);
array arange(double stop, Dtype dtype);
array arange(int start, int stop, int step = 1);
array arange(int stop);
// num evenly spaced values from start to stop, both included.
array linspace(double start, double stop, int num = 50, Dtype dtype = float32);
array eye(int n, int m, int k = 0, Dtype dtype = float32);
array eye(int n, Dtype dtype = float32);
array identity(int n, Dtype dtype = float32);
// Ones on and below diagonal k of an n×m matrix.
array tri(int n, int m, int k = 0, Dtype dtype = float32);
array tril(const array& a, int k = 0);
array triu(const array& a, int k = 0);

// ---- type and layout ----
array astype(const array& a, Dtype dtype);
// A row-contiguous copy (or the array itself when it already is one).
array contiguous(const array& a);
array copy(const array& a);
// The same values, seen by gradient transforms as a constant.
array stop_gradient(const array& a);

// ---- shape (views where the layout allows) ----
array reshape(const array& a, Shape shape);  // one -1 entry is inferred
array flatten(const array& a, int start_axis = 0, int end_axis = -1);
array transpose(const array& a, const std::vector<int>& axes);
array transpose(const array& a);  // reverses the axes
array swapaxes(const array& a, int axis1, int axis2);
array moveaxis(const array& a, int source, int destination);
array squeeze(const array& a);
array squeeze(const array& a, const std::vector<int>& axes);
array squeeze(const array& a, int axis);
array expand_dims(const array& a, int axis);
array expand_dims(const array& a, const std::vector<int>& axes);
array broadcast_to(const array& a, const Shape& shape);
std::vector<array> broadcast_arrays(const std::vector<array>& arrays);
Shape broadcast_shapes(const Shape& a, const Shape& b);

// ---- slicing and joining ----
// start/stop/strides per axis; stop is clamped to the dimension; negative
// start/stop count from the end.
array slice(const array& a, Shape start, Shape stop, Shape strides);
array slice(const array& a, Shape start, Shape stop);
// `src` with `update` written into the slice [start, stop) (stride `strides`).
// When src's buffer has no other owner it is updated in place.
array slice_update(const array& src, const array& update, Shape start, Shape stop, Shape strides);
array slice_update(const array& src, const array& update, Shape start, Shape stop);
// `src` with `update` (of src's rank) written from position start[i] of axis
// axes[i] and from 0 on the other axes; start is an integer array of one
// value per axis, read when the node runs (a position that only the graph
// knows). A write that does not fit fails then.
array slice_update_at(const array& src, const array& update, const array& start, std::vector<int> axes);
array concatenate(const std::vector<array>& arrays, int axis);
array concatenate(const std::vector<array>& arrays);  // of the flattened arrays
array stack(const std::vector<array>& arrays, int axis = 0);
std::vector<array> split(const array& a, int num_splits, int axis = 0);
std::vector<array> split(const array& a, const Shape& indices, int axis = 0);
array repeat(const array& a, int repeats, int axis);
array repeat(const array& a, int repeats);  // of the flattened array
array tile(const array& a, std::vector<int> reps);
// pad_width: (before, after) per axis; one pair applies to every axis.
// mode: "constant" (value), "edge" or "reflect".
array pad(const array& a, const std::vector<std::pair<int, int>>& pad_width, const array& value = array(0),
          const std::string& mode = "constant");
array pad(const array& a, const std::vector<int>& axes, const Shape& low, const Shape& high,
          const array& value = array(0), const std::string& mode = "constant");

// ---- indexing ----
// Elements of `a` at `indices` along axis: the result's shape is
// a.shape[:axis] + indices.shape + a.shape[axis+1:]. Negative indices count
// from the end; indices out of range throw at eval.
array take(const array& a, const array& indices, int axis);
array take(const array& a, const array& indices);  // of the flattened array
array take(const array& a, int index, int axis);
array take_along_axis(const array& a, const array& indices, int axis);
// `a` with values written at indices along axis (shapes as take_along_axis).
array put_along_axis(const array& a, const array& indices, const array& values, int axis);
// `a` with the rows a[..., indices[i], ...] (along axis) replaced by / added to
// the matching rows of `updates`, whose shape is a.shape with the axis
// dimension replaced by indices.size(). Repeated indices add up in scatter_add;
// in scatter the last write wins.
array scatter(const array& a, const array& indices, const array& updates, int axis);
array scatter_add(const array& a, const array& indices, const array& updates, int axis);

// ---- elementwise, binary ----
array add(const array& a, const array& b);
array subtract(const array& a, const array& b);
array multiply(const array& a, const array& b);
array divide(const array& a, const array& b);  // integers give float32
array floor_divide(const array& a, const array& b);
array remainder(const array& a, const array& b);  // sign of the divisor
array power(const array& a, const array& b);
array maximum(const array& a, const array& b);  // NaN propagates
array minimum(const array& a, const array& b);
array logaddexp(const array& a, const array& b);
array arctan2(const array& a, const array& b);
array equal(const array& a, const array& b);
array not_equal(const array& a, const array& b);
array less(const array& a, const array& b);
array less_equal(const array& a, const array& b);
array greater(const array& a, const array& b);
array greater_equal(const array& a, const array& b);
array logical_and(const array& a, const array& b);
array logical_or(const array& a, const array& b);
array bitwise_and(const array& a, const array& b);
array bitwise_or(const array& a, const array& b);
array bitwise_xor(const array& a, const array& b);
array left_shift(const array& a, const array& b);
array right_shift(const array& a, const array& b);

// ---- elementwise, unary ----
array negative(const array& a);
array abs(const array& a);
array sign(const array& a);
array square(const array& a);
array reciprocal(const array& a);
array exp(const array& a);
array expm1(const array& a);
array log(const array& a);
array log1p(const array& a);
array log2(const array& a);
array sqrt(const array& a);
array rsqrt(const array& a);
array sin(const array& a);
array cos(const array& a);
array tanh(const array& a);
array sigmoid(const array& a);
array erf(const array& a);
array erfinv(const array& a);
array round(const array& a, int decimals = 0);  // halves to even
array floor(const array& a);
array ceil(const array& a);
array logical_not(const array& a);
array isnan(const array& a);
array isinf(const array& a);
array isfinite(const array& a);

// The real and imaginary parts of complex64 values, as float32 (of a real
// array: the values as float32, and zeros).
array real(const array& a);
array imag(const array& a);

array clip(const array& a, const std::optional<array>& a_min, const std::optional<array>& a_max);
array where(const array& condition, const array& x, const array& y);

// ---- reductions ----
// `axes` empty in the vector forms means no axis; the forms without axes
// reduce over all axes. sum/prod of bool and small integers give int32
// (uint32 for unsigned); mean/var of integers give float32.
array sum(const array& a, const std::vector<int>& axes, bool keepdims = false);
array sum(const array& a, int axis, bool keepdims = false);
array sum(const array& a, bool keepdims = false);
array mean(const array& a, const std::vector<int>& axes, bool keepdims = false);
array mean(const array& a, int axis, bool keepdims = false);
array mean(const array& a, bool keepdims = false);
array max(const array& a, const std::vector<int>& axes, bool keepdims = false);
array max(const array& a, int axis, bool keepdims = false);
array max(const array& a, bool keepdims = false);
array min(const array& a, const std::vector<int>& axes, bool keepdims = false);
array min(const array& a, int axis, bool keepdims = false);
array min(const array& a, bool keepdims = false);
array prod(const array& a, const std::vector<int>& axes, bool keepdims = false);
array prod(const array& a, int axis, bool keepdims = false);
array prod(const array& a, bool keepdims = false);
array all(const array& a, const std::vector<int>& axes, bool keepdims = false);
array all(const array& a, bool keepdims = false);
array any(const array& a, const std::vector<int>& axes, bool keepdims = false);
array any(const array& a, bool keepdims = false);
array var(const array& a, const std::vector<int>& axes, bool keepdims = false, int ddof = 0);
array var(const array& a, int axis, bool keepdims = false, int ddof = 0);
array var(const array& a, bool keepdims = false, int ddof = 0);
array std(const array& a, const std::vector<int>& axes, bool keepdims = false, int ddof = 0);
array logsumexp(const array& a, const std::vector<int>& axes, bool keepdims = false);
array logsumexp(const array& a, int axis, bool keepdims = false);
array logsumexp(const array& a, bool keepdims = false);
// The index (uint32) of the first maximum / minimum.
array argmax(const array& a, int axis, bool keepdims = false);
array argmax(const array& a, bool keepdims = false);
array argmin(const array& a, int axis, bool keepdims = false);
array argmin(const array& a, bool keepdims = false);
// Softmax accumulates in float32 whatever `precise` says; the result has
// a's dtype.
array softmax(const array& a, const std::vector<int>& axes, bool precise = false);
array softmax(const array& a, int axis, bool precise = false);
array softmax(const array& a, bool precise = false);

// ---- scans ----
array cumsum(const array& a, int axis, bool reverse = false, bool inclusive = true);
array cumprod(const array& a, int axis, bool reverse = false, bool inclusive = true);
array cummax(const array& a, int axis, bool reverse = false, bool inclusive = true);
array cummin(const array& a, int axis, bool reverse = false, bool inclusive = true);

// ---- sorting; ties keep the lower index first ----
array sort(const array& a, int axis = -1);
array argsort(const array& a, int axis = -1);  // uint32
// The kth element in sorted position, smaller ones before it, larger after.
array partition(const array& a, int kth, int axis = -1);
array argpartition(const array& a, int kth, int axis = -1);  // uint32
// The k largest values along axis (in no particular order).
array topk(const array& a, int k, int axis = -1);

// ---- linear algebra ----
// Batched over leading axes with broadcasting; 1-D operands are promoted to
// matrices as usual. float inputs only (integers are cast to float32).
array matmul(const array& a, const array& b);
// alpha * (a @ b) + beta * c.
array addmm(const array& c, const array& a, const array& b, float alpha = 1.0f, float beta = 1.0f);

// ---- comparison helpers ----
array allclose(const array& a, const array& b, double rtol = 1e-5, double atol = 1e-8, bool equal_nan = false);
array array_equal(const array& a, const array& b, bool equal_nan = false);

// ---- operators (a C++ scalar on either side converts to a weak scalar) ----
array operator-(const array& a);
array operator+(const array& a, const array& b);
array operator-(const array& a, const array& b);
array operator*(const array& a, const array& b);
array operator/(const array& a, const array& b);

}  // namespace mx
