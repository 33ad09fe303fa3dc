// Elementwise operations on two arrays (and where()).
#include <algorithm>
#include <cmath>
#include <limits>

#include "dispatch.h"
#include "float_buffer.h"
#include "kernels.h"
#include "strided.h"

namespace mx::detail {
namespace {

// A single element (a scalar operand, not broadcast by a view) or a view
// that repeats one element.
bool is_scalar_view(const array& a) {
    if (a.size() == 1) return true;
    for (auto s : a.strides())
        if (s != 0) return false;
    return true;
}

// The operand's strides over out's shape (a single element repeats).
Strides strides_over(const array& a, const array& out) {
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

template <class C>
C floor_div(C a, C b) {
    if constexpr (std::is_floating_point_v<C>) {
        return std::floor(a / b);
    } else if constexpr (std::is_same_v<C, bool>) {
        return a && b;
    } else {
        if (b == 0) return 0;
        if constexpr (std::is_signed_v<C>) {
            if (b == -1) return static_cast<C>(-a);  // avoids the overflow trap on the minimum
            C q = a / b;
            if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
            return q;
        } else {
            return a / b;
        }
    }
}

template <class C>
C remainder_of(C a, C b) {
    if constexpr (std::is_floating_point_v<C>) {
        C r = std::fmod(a, b);
        if (r != 0 && ((r < 0) != (b < 0))) r += b;
        return r;
    } else if constexpr (std::is_same_v<C, bool>) {
        return false;
    } else {
        if (b == 0) return 0;
        if constexpr (std::is_signed_v<C>) {
            if (b == -1) return 0;
            C r = a % b;
            if (r != 0 && ((r < 0) != (b < 0))) r += b;
            return r;
        } else {
            return a % b;
        }
    }
}

template <class C>
C power_of(C a, C b) {
    if constexpr (std::is_floating_point_v<C> || is_complex_v<C>) {
        return std::pow(a, b);
    } else if constexpr (std::is_same_v<C, bool>) {
        return a || !b;
    } else {
        if constexpr (std::is_signed_v<C>) {
            if (b < 0) return (a == 1) ? 1 : (a == -1 ? ((b & 1) ? -1 : 1) : 0);
        }
        C result = 1;
        while (b) {
            if (b & 1) result = static_cast<C>(result * a);
            a = static_cast<C>(a * a);
            b >>= 1;
        }
        return result;
    }
}

template <class C>
C logaddexp_of(C a, C b) {
    C m = std::max(a, b);
    if (std::isinf(m) && m < 0) return m;
    if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<C>::quiet_NaN();
    return m + std::log1p(std::exp(-std::abs(a - b)));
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

}  // namespace

void binary_kernel(BinaryOp op, const array& a, const array& b, array& out) {
    if (size_of(out.dtype()) == size_of(a.dtype()))
        allocate_or_donate({&a, &b}, out);
    else
        allocate(out);
    if (out.size() == 0) return;
    dispatch(a.dtype(), [&]<class T>() {
        using C = compute_t<T>;
        switch (op) {
            case BinaryOp::add: return run<T, T>(a, b, out, [](C x, C y) { return x + y; });
            case BinaryOp::subtract: return run<T, T>(a, b, out, [](C x, C y) { return x - y; });
            case BinaryOp::multiply: return run<T, T>(a, b, out, [](C x, C y) { return x * y; });
            case BinaryOp::divide: return run<T, T>(a, b, out, [](C x, C y) {
                if constexpr (std::is_integral_v<C>) return y == 0 ? C(0) : C(x / y);
                else return x / y;
            });
            case BinaryOp::floor_divide: return run_real<T, T>("floor_divide", a, b, out, [](auto x, auto y) { return floor_div(x, y); });
            case BinaryOp::remainder: return run_real<T, T>("remainder", a, b, out, [](auto x, auto y) { return remainder_of(x, y); });
            case BinaryOp::power: return run<T, T>(a, b, out, [](C x, C y) { return power_of(x, y); });
            case BinaryOp::maximum: return run_real<T, T>("maximum", a, b, out, [](auto x, auto y) {
                if constexpr (std::is_floating_point_v<decltype(x)>)
                    if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<decltype(x)>::quiet_NaN();
                return x > y ? x : y;
            });
            case BinaryOp::minimum: return run_real<T, T>("minimum", a, b, out, [](auto x, auto y) {
                if constexpr (std::is_floating_point_v<decltype(x)>)
                    if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<decltype(x)>::quiet_NaN();
                return x < y ? x : y;
            });
            case BinaryOp::logaddexp: return run_float<T, T>("logaddexp", a, b, out, [](auto x, auto y) { return logaddexp_of(x, y); });
            case BinaryOp::arctan2: return run_float<T, T>("arctan2", a, b, out, [](auto x, auto y) { return std::atan2(x, y); });
            case BinaryOp::equal: return run<T, bool>(a, b, out, [](C x, C y) { return x == y; });
            case BinaryOp::not_equal: return run<T, bool>(a, b, out, [](C x, C y) { return x != y; });
            case BinaryOp::less: return run_real<T, bool>("less", a, b, out, [](auto x, auto y) { return x < y; });
            case BinaryOp::less_equal: return run_real<T, bool>("less_equal", a, b, out, [](auto x, auto y) { return x <= y; });
            case BinaryOp::greater: return run_real<T, bool>("greater", a, b, out, [](auto x, auto y) { return x > y; });
            case BinaryOp::greater_equal: return run_real<T, bool>("greater_equal", a, b, out, [](auto x, auto y) { return x >= y; });
            case BinaryOp::logical_and: return run<T, bool>(a, b, out, [](C x, C y) { return x != C(0) && y != C(0); });
            case BinaryOp::logical_or: return run<T, bool>(a, b, out, [](C x, C y) { return x != C(0) || y != C(0); });
            case BinaryOp::bitwise_and: return run_int<T, T>("bitwise_and", a, b, out, [](auto x, auto y) { return x & y; });
            case BinaryOp::bitwise_or: return run_int<T, T>("bitwise_or", a, b, out, [](auto x, auto y) { return x | y; });
            case BinaryOp::bitwise_xor: return run_int<T, T>("bitwise_xor", a, b, out, [](auto x, auto y) { return x ^ y; });
            case BinaryOp::left_shift: return run_int<T, T>("left_shift", a, b, out, [](auto x, auto y) {
                using I = decltype(x);
                return (y < 0 || y >= I(sizeof(I) * 8)) ? I(0) : I(x << y);
            });
            case BinaryOp::right_shift: return run_int<T, T>("right_shift", a, b, out, [](auto x, auto y) {
                using I = decltype(x);
                if (y < 0 || y >= I(sizeof(I) * 8)) return I(x < 0 ? -1 : 0);
                return I(x >> y);
            });
        }
    });
}

// o[i] = c[i * sc] ? x[i * sx] : y[i * sy] for i < n; a mask over runs of
// values, each run or a single value repeated (stride 1 or 0), gets a loop
// the compiler vectorises.
template <class T>
void pick_run(const bool* c, std::int64_t sc, const T* x, std::int64_t sx, const T* y, std::int64_t sy, T* o,
              std::int64_t n) {
    if (sc == 1 && sx == 0 && sy == 1) {
        const T v = x[0];
        for (std::int64_t i = 0; i < n; ++i) o[i] = c[i] ? v : y[i];
    } else if (sc == 1 && sx == 1 && sy == 0) {
        const T v = y[0];
        for (std::int64_t i = 0; i < n; ++i) o[i] = c[i] ? x[i] : v;
    } else if (sc == 1 && sx == 1 && sy == 1) {
        for (std::int64_t i = 0; i < n; ++i) o[i] = c[i] ? x[i] : y[i];
    } else {
        for (std::int64_t i = 0; i < n; ++i) o[i] = c[i * sc] ? x[i * sx] : y[i * sy];
    }
}

void where_kernel(const array& cond, const array& x, const array& y, array& out) {
    allocate_or_donate({&x, &y}, out);
    if (out.size() == 0) return;
    Strides os = row_strides(out.shape());
    Rows<4> rows(out.shape(), {&cond.strides(), &x.strides(), &y.strides(), &os});
    const bool* c = ptr<bool>(cond);
    dispatch(out.dtype(), [&]<class T>() {
        const T* xs = ptr<T>(x);
        const T* ys = ptr<T>(y);
        T* o = ptr<T>(out);
        std::int64_t sc = rows.inner_stride(0), sx = rows.inner_stride(1), sy = rows.inner_stride(2);
        rows.parallel_pieces([&](const std::array<std::int64_t, 4>& off, std::int64_t from, std::int64_t to) {
            pick_run(c + off[0] + from * sc, sc, xs + off[1] + from * sx, sx, ys + off[2] + from * sy, sy,
                     o + off[3] + from, to - from);
        });
    });
}

}  // namespace mx::detail
