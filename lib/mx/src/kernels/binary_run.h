// How the elementwise operations on two arrays walk their operands: the
// contiguous, broadcast and strided cases, 16-bit floats in float32 blocks,
// and the type checks of the operations that take only some types. Shared by
// binary.cpp (arithmetic), binary_compare.cpp and binary_bitwise.cpp, which
// are apart so that no one of them takes long to compile.
#pragma once

#include <algorithm>
#include <string>

#include "dispatch.h"
#include "float_buffer.h"
#include "kernels.h"
#include "strided.h"

namespace mx::detail::binary {

// A single element (a scalar operand, not broadcast by a view) or a view
// that repeats one element.
inline bool is_scalar_view(const array& a) {
    if (a.size() == 1) return true;
    for (auto s : a.strides())
        if (s != 0) return false;
    return true;
}

// The operand's strides over out's shape (a single element repeats).
inline Strides strides_over(const array& a, const array& out) {
    return a.size() == 1 && a.shape() != out.shape() ? Strides(out.ndim(), 0) : a.strides();
}

// o[i] = f(x[i], y[i]) for i in [begin, end) over 16-bit floats (x or y a
// single value when not contiguous): blocks are widened to float32, computed
// in a loop the compiler vectorises, and rounded back with the runtime's
// vector conversions (the same bits as rounding each value).
template <class T, class F>
void run_half_blocks(const T* x, bool x_all, const T* y, bool y_all, T* o, std::int64_t begin, std::int64_t end, F f) {
    constexpr std::int64_t kBlock = 256;
    constexpr Dtype type = dtype_of<T>::value;
    float xs[kBlock], ys[kBlock], os[kBlock];
    if (!x_all) std::fill(xs, xs + kBlock, static_cast<float>(x[0]));
    if (!y_all) std::fill(ys, ys + kBlock, static_cast<float>(y[0]));
    for (std::int64_t i = begin; i < end; i += kBlock) {
        std::int64_t len = std::min(kBlock, end - i);
        if (x_all) floats_from(x + i, type, xs, len);
        if (y_all) floats_from(y + i, type, ys, len);
        for (std::int64_t j = 0; j < len; ++j) os[j] = f(xs[j], ys[j]);
        floats_to(os, o + i, type, len);
    }
}

// o[i] = apply(x[i * sx], y[i * sy]) for i in [0, len): an operand that
// moves by one or stands still (a row against a row, a broadcast value or a
// per-row scale) in loops of their own, which the compiler vectorizes.
template <class In, class Out, class Apply>
void apply_row(const In* x, std::int64_t sx, const In* y, std::int64_t sy, Out* o, std::int64_t len, Apply apply) {
    if (sx == 1 && sy == 1) {
        for (std::int64_t i = 0; i < len; ++i) o[i] = apply(x[i], y[i]);
    } else if (sx == 0 && sy == 1) {
        const In u = x[0];
        for (std::int64_t i = 0; i < len; ++i) o[i] = apply(u, y[i]);
    } else if (sx == 1 && sy == 0) {
        const In v = y[0];
        for (std::int64_t i = 0; i < len; ++i) o[i] = apply(x[i], v);
    } else if (sx == 0 && sy == 0) {
        std::fill(o, o + len, apply(x[0], y[0]));
    } else {
        for (std::int64_t i = 0; i < len; ++i) o[i] = apply(x[i * sx], y[i * sy]);
    }
}

// out[i] = f(a[i], b[i]) with the fast paths for contiguous operands and a
// broadcast scalar.
template <class In, class Out, class F>
void run(const array& a, const array& b, array& out, F f) {
    using C = compute_t<In>;
    const In* x = ptr<In>(a);
    const In* y = ptr<In>(b);
    Out* o = ptr<Out>(out);
    auto apply = [&](In u, In v) { return convert<Out>(f(convert<C>(u), convert<C>(v))); };
    std::int64_t n = static_cast<std::int64_t>(out.size());
    bool ca = a.is_row_contiguous() && a.size() == out.size(), cb = b.is_row_contiguous() && b.size() == out.size();
    if constexpr (is_half_v<In> && std::is_same_v<In, Out>) {
        if ((ca || is_scalar_view(a)) && (cb || is_scalar_view(b))) {
            parallel_for(n, elementwise_grain, [&](std::int64_t begin, std::int64_t end) {
                run_half_blocks(x, ca, y, cb, o, begin, end, f);
            });
            return;
        }
    }
    if ((ca || is_scalar_view(a)) && (cb || is_scalar_view(b))) {
        parallel_for(n, elementwise_grain, [&](std::int64_t begin, std::int64_t end) {
            apply_row(x + (ca ? begin : 0), ca ? 1 : 0, y + (cb ? begin : 0), cb ? 1 : 0, o + begin, end - begin, apply);
        });
        return;
    }
    Strides os = row_strides(out.shape()), as = strides_over(a, out), bs = strides_over(b, out);
    Rows<3> rows(out.shape(), {&as, &bs, &os});
    std::int64_t len = rows.inner(), sa = rows.inner_stride(0), sb = rows.inner_stride(1);
    rows.parallel([&](const std::array<std::int64_t, 3>& off) {
        const In* xa = x + off[0];
        const In* yb = y + off[1];
        apply_row(xa, sa, yb, sb, o + off[2], len, apply);
    });
}

template <class In, class Out, class F>
void run_real(const char* name, const array& a, const array& b, array& out, F f) {
    if constexpr (is_complex_v<In>) {
        fail(std::string(name) + ": complex64 is not supported");
    } else {
        run<In, Out>(a, b, out, f);
    }
}

template <class In, class Out, class F>
void run_int(const char* name, const array& a, const array& b, array& out, F f) {
    if constexpr (std::is_integral_v<In>) {
        run<In, Out>(a, b, out, f);
    } else {
        fail(std::string(name) + ": integer inputs required");
    }
}

template <class In, class Out, class F>
void run_float(const char* name, const array& a, const array& b, array& out, F f) {
    if constexpr (std::is_floating_point_v<compute_t<In>>) {
        run<In, Out>(a, b, out, f);
    } else {
        fail(std::string(name) + ": floating-point inputs required");
    }
}

// The comparisons and logical operations (bool results), and the bitwise
// operations and shifts (integer inputs): out allocated by the caller.
void compare_kernel(BinaryOp op, const array& a, const array& b, array& out);
void bitwise_kernel(BinaryOp op, const array& a, const array& b, array& out);

}  // namespace mx::detail::binary
