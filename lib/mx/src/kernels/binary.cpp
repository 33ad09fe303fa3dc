// Elementwise arithmetic on two arrays (the comparisons and bitwise
// operations in binary_compare.cpp and binary_bitwise.cpp), and where().
#include <cmath>
#include <limits>

#include "binary_run.h"

namespace mx::detail {
namespace {

// Computes the elementwise arithmetic of binary_kernel and the selection of where_kernel.
// binary_kernel places the output first, then dispatches on a's dtype and passes a per-element
// function to binary::run or one of its type-checked forms, which do the walking and threading.
// The templates at the top settle the integer, bool and NaN cases those functions need.
// where_kernel has three operands, so it walks them itself with Rows and calls pick_run on each
// piece.
template <class C>
C floor_div(C a, C b) {
    if constexpr (std::is_floating_point_v<C>) {
        return std::floor(a / b);
    } else if constexpr (std::is_same_v<C, bool>) {
        return a && b;
    } else {
        // Integer division by zero is undefined in C++, so the result is fixed at 0; the bool case
        // above agrees, giving false for a false divisor.
        if (b == 0) return 0;
        if constexpr (std::is_signed_v<C>) {
            if (b == -1) return static_cast<C>(-a);  // avoids the overflow trap on the minimum
            C q = a / b;
            // C++ division truncates toward zero, so an inexact quotient of operands with
            // different signs is one too high: -7 / 2 gives -3 and becomes -4.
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
        // fmod takes the sign of a, while the result here takes the sign of b: for -7 and 3, r =
        // -1 becomes 2. This pairs with floor_div, whose quotient rounds down.
        if (r != 0 && ((r < 0) != (b < 0))) r += b;
        return r;
    } else if constexpr (std::is_same_v<C, bool>) {
        return false;
    } else {
        if (b == 0) return 0;
        if constexpr (std::is_signed_v<C>) {
            // The remainder by -1 is 0 anyway, and the minimum value % -1 would overflow.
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
        // Matches the integers, where x to the power 0 is 1: only false to the power true is
        // false.
        return a || !b;
    } else {
        if constexpr (std::is_signed_v<C>) {
            // Only 1 and -1 have a non-zero integer result for a negative exponent; the parity of
            // b picks the sign for -1. Returning here also keeps the loop below finite, as
            // shifting a negative b right never reaches 0.
            if (b < 0) return (a == 1) ? 1 : (a == -1 ? ((b & 1) ? -1 : 1) : 0);
        }
        C result = 1;
        // Square and multiply, one step per bit of b. For 3 to the power 5: result 3 and a = 9,
        // then a = 81, then result 3 * 81 = 243.
        while (b) {
            if (b & 1) result = static_cast<C>(result * a);
            a = static_cast<C>(a * a);
            b >>= 1;
        }
        return result;
    }
}

// log(exp(a) + exp(b)) with the larger value taken out, so exp never sees a positive argument: for
// 1000 and 1000 it is 1000 + log1p(1), where exp(1000) would overflow.
template <class C>
C logaddexp_of(C a, C b) {
    C m = std::max(a, b);
    // With both operands -inf, a - b would be NaN; the sum of two zeros has logarithm -inf.
    if (std::isinf(m) && m < 0) return m;
    if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<C>::quiet_NaN();
    return m + std::log1p(std::exp(-std::abs(a - b)));
}

}  // namespace

void binary_kernel(BinaryOp op, const array& a, const array& b, array& out) {
    // An operand's buffer can be reused only if its elements are as wide as the result's: a bool
    // result from float32 inputs needs a buffer of its own.
    if (size_of(out.dtype()) == size_of(a.dtype()))
        allocate_or_donate({&a, &b}, out);
    else
        allocate(out);
    if (out.size() == 0) return;
    dispatch(a.dtype(), [&]<class T>() {
        using C = compute_t<T>;
        switch (op) {
            case BinaryOp::add: return binary::run<T, T>(a, b, out, [](C x, C y) { return x + y; });
            case BinaryOp::subtract: return binary::run<T, T>(a, b, out, [](C x, C y) { return x - y; });
            case BinaryOp::multiply: return binary::run<T, T>(a, b, out, [](C x, C y) { return x * y; });
            case BinaryOp::divide: return binary::run<T, T>(a, b, out, [](C x, C y) {
                // Truncates toward zero, unlike floor_divide: -7 / 2 is -3 here. A zero divisor
                // gives 0.
                if constexpr (std::is_integral_v<C>) return y == 0 ? C(0) : C(x / y);
                else return x / y;
            });
            // Functions given to run_real and run_float take auto parameters, so their bodies are
            // compiled only for the types those let through; with C they would also have to
            // compile for complex values, which have no order.
            case BinaryOp::floor_divide: return binary::run_real<T, T>("floor_divide", a, b, out, [](auto x, auto y) { return floor_div(x, y); });
            case BinaryOp::remainder: return binary::run_real<T, T>("remainder", a, b, out, [](auto x, auto y) { return remainder_of(x, y); });
            case BinaryOp::power: return binary::run<T, T>(a, b, out, [](C x, C y) { return power_of(x, y); });
            case BinaryOp::maximum: return binary::run_real<T, T>("maximum", a, b, out, [](auto x, auto y) {
                // A comparison with NaN is false, so without this test a NaN in x would be lost
                // and y returned.
                if constexpr (std::is_floating_point_v<decltype(x)>)
                    if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<decltype(x)>::quiet_NaN();
                return x > y ? x : y;
            });
            case BinaryOp::minimum: return binary::run_real<T, T>("minimum", a, b, out, [](auto x, auto y) {
                if constexpr (std::is_floating_point_v<decltype(x)>)
                    if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<decltype(x)>::quiet_NaN();
                return x < y ? x : y;
            });
            case BinaryOp::logaddexp: return binary::run_float<T, T>("logaddexp", a, b, out, [](auto x, auto y) { return logaddexp_of(x, y); });
            case BinaryOp::arctan2: return binary::run_float<T, T>("arctan2", a, b, out, [](auto x, auto y) { return std::atan2(x, y); });
            case BinaryOp::equal:
            case BinaryOp::not_equal:
            case BinaryOp::less:
            case BinaryOp::less_equal:
            case BinaryOp::greater:
            case BinaryOp::greater_equal:
            case BinaryOp::logical_and:
            case BinaryOp::logical_or: return binary::compare_kernel(op, a, b, out);
            case BinaryOp::bitwise_and:
            case BinaryOp::bitwise_or:
            case BinaryOp::bitwise_xor:
            case BinaryOp::left_shift:
            case BinaryOp::right_shift: return binary::bitwise_kernel(op, a, b, out);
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
        // Copied to a local so that writes through o cannot change it and it need not be loaded
        // again in the loop.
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

// Strides are used as they come, so cond, x and y must already have out's shape (broadcast views),
// cond must hold bool, and x and y must have out's dtype.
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
            // A piece is the part [from, to) of one inner row. Scaling from by each stride leaves
            // a repeated operand (stride 0) on its single value, while out, being row-contiguous,
            // moves by from itself.
            pick_run(c + off[0] + from * sc, sc, xs + off[1] + from * sx, sx, ys + off[2] + from * sy, sy,
                     o + off[3] + from, to - from);
        });
    });
}

}  // namespace mx::detail
