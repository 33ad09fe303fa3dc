// Elementwise operations on one array.
#include <algorithm>
#include <cmath>
#include <limits>

#include "dispatch.h"
#include "float_buffer.h"
#include "kernels.h"
#include "simd/simd.h"
#include "strided.h"

namespace mx::detail {
namespace {

constexpr std::int64_t kBlock = 256;

// o[i] = f(x[i]) for i in [begin, end) over 16-bit floats: blocks are
// widened to float32, computed in place by block(xs, len), and rounded back
// with the runtime's vector conversions (the same bits as rounding each
// value).
template <class T, class Block>
void run_half_blocks(const T* x, T* o, std::int64_t begin, std::int64_t end, Block block) {
    constexpr Dtype type = dtype_of<T>::value;
    float xs[kBlock];
    for (std::int64_t i = begin; i < end; i += kBlock) {
        std::int64_t len = std::min(kBlock, end - i);
        floats_from(x + i, type, xs, len);
        block(xs, len);
        floats_to(xs, o + i, type, len);
    }
}

template <class In, class Out, class F>
void run(const array& a, array& out, F f) {
    using C = compute_t<In>;
    const In* x = ptr<In>(a);
    Out* o = ptr<Out>(out);
    auto apply = [&](In u) { return convert<Out>(f(convert<C>(u))); };
    if constexpr (is_half_v<In> && std::is_same_v<In, Out>) {
        if (a.is_row_contiguous()) {
            parallel_for(static_cast<std::int64_t>(out.size()), elementwise_grain / 4, [&](std::int64_t b, std::int64_t e) {
                run_half_blocks(x, o, b, e, [&](float* xs, std::int64_t len) {
                    for (std::int64_t j = 0; j < len; ++j) xs[j] = f(xs[j]);
                });
            });
            return;
        }
    }
    if (a.is_row_contiguous()) {
        parallel_for(static_cast<std::int64_t>(out.size()), elementwise_grain / 4, [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t i = b; i < e; ++i) o[i] = apply(x[i]);
        });
        return;
    }
    Strides os = row_strides(out.shape());
    Rows<2> rows(out.shape(), {&a.strides(), &os});
    std::int64_t n = rows.inner(), s = rows.inner_stride(0);
    rows.parallel([&](const std::array<std::int64_t, 2>& off) {
        for (std::int64_t i = 0; i < n; ++i) o[off[1] + i] = apply(x[off[0] + i * s]);
    });
}

// The SIMD layer's kernel of an operation over float32 values, or null.
using FloatKernel = void (*)(const float* x, float* y, std::int64_t n);
FloatKernel float_kernel(UnaryOp op) {
    const simd::Kernels& k = simd::kernels();
    switch (op) {
        case UnaryOp::exp: return k.exp;
        case UnaryOp::sigmoid: return k.sigmoid;
        case UnaryOp::erf: return k.erf;
        case UnaryOp::silu: return k.silu;
        case UnaryOp::gelu: return k.gelu;
        default: return nullptr;
    }
}

// out = kernel(a) for float32, bfloat16 and float16 (16-bit values widened,
// computed and rounded back), on any layout: a strided input is gathered a
// block at a time, so a value gives the same result wherever it stands.
template <class T>
void run_float_kernel(FloatKernel kernel, const array& a, array& out) {
    const T* x = ptr<T>(a);
    T* o = ptr<T>(out);
    if (a.is_row_contiguous()) {
        parallel_for(static_cast<std::int64_t>(out.size()), elementwise_grain, [&](std::int64_t b, std::int64_t e) {
            if constexpr (std::is_same_v<T, float>) kernel(x + b, o + b, e - b);
            else run_half_blocks(x, o, b, e, [&](float* xs, std::int64_t len) { kernel(xs, xs, len); });
        });
        return;
    }
    Strides os = row_strides(out.shape());
    Rows<2> rows(out.shape(), {&a.strides(), &os});
    const std::int64_t n = rows.inner(), s = rows.inner_stride(0);
    rows.parallel([&](const std::array<std::int64_t, 2>& off) {
        float xs[kBlock];
        for (std::int64_t i = 0; i < n; i += kBlock) {
            const std::int64_t len = std::min(kBlock, n - i);
            for (std::int64_t j = 0; j < len; ++j) xs[j] = static_cast<float>(x[off[0] + (i + j) * s]);
            kernel(xs, xs, len);
            floats_to(xs, o + off[1] + i, dtype_of<T>::value, len);
        }
    });
}

double erfinv_of(double y) {
    if (y <= -1.0) return y == -1.0 ? -std::numeric_limits<double>::infinity() : std::nan("");
    if (y >= 1.0) return y == 1.0 ? std::numeric_limits<double>::infinity() : std::nan("");
    // Initial guess from a logarithmic approximation, then Newton steps on
    // erf(x) - y.
    double w = -std::log((1.0 - y) * (1.0 + y));
    double x;
    if (w < 5.0) {
        w -= 2.5;
        double p = 2.81022636e-08;
        p = 3.43273939e-07 + p * w;
        p = -3.5233877e-06 + p * w;
        p = -4.39150654e-06 + p * w;
        p = 0.00021858087 + p * w;
        p = -0.00125372503 + p * w;
        p = -0.00417768164 + p * w;
        p = 0.246640727 + p * w;
        p = 1.50140941 + p * w;
        x = p * y;
    } else {
        w = std::sqrt(w) - 3.0;
        double p = -0.000200214257;
        p = 0.000100950558 + p * w;
        p = 0.00134934322 + p * w;
        p = -0.00367342844 + p * w;
        p = 0.00573950773 + p * w;
        p = -0.0076224613 + p * w;
        p = 0.00943887047 + p * w;
        p = 1.00167406 + p * w;
        p = 2.83297682 + p * w;
        x = p * y;
    }
    for (int i = 0; i < 2; ++i) {
        double err = std::erf(x) - y;
        x -= err / (2.0 / std::sqrt(M_PI) * std::exp(-x * x));
    }
    return x;
}

template <class In, class Out, class F>
void run_float(const char* name, const array& a, array& out, F f) {
    if constexpr (std::is_floating_point_v<compute_t<In>>) {
        run<In, Out>(a, out, f);
    } else {
        fail(std::string(name) + ": floating-point input required");
    }
}

template <class In, class Out, class F>
void run_real(const char* name, const array& a, array& out, F f) {
    if constexpr (is_complex_v<In>) {
        fail(std::string(name) + ": complex64 is not supported");
    } else {
        run<In, Out>(a, out, f);
    }
}

}  // namespace

void unary_kernel(UnaryOp op, const array& a, array& out) {
    if (size_of(out.dtype()) == size_of(a.dtype()))
        allocate_or_donate({&a}, out);
    else
        allocate(out);
    if (out.size() == 0) return;
    if (const FloatKernel kernel = float_kernel(op)) {
        switch (a.dtype()) {
            case float32: return run_float_kernel<float>(kernel, a, out);
            case bfloat16: return run_float_kernel<bfloat16_t>(kernel, a, out);
            case float16: return run_float_kernel<float16_t>(kernel, a, out);
            default: break;
        }
    }
    dispatch(a.dtype(), [&]<class T>() {
        using C = compute_t<T>;
        switch (op) {
            case UnaryOp::negative: return run<T, T>(a, out, [](C x) { return C(-x); });
            case UnaryOp::abs:
                // A complex value's magnitude is real: the output is float32.
                if constexpr (is_complex_v<C>) {
                    return run<T, float>(a, out, [](C x) { return std::abs(x); });
                } else {
                    return run<T, T>(a, out, [](C x) {
                        if constexpr (std::is_unsigned_v<C>) return x;
                        else return C(x < 0 ? -x : x);
                    });
                }
            case UnaryOp::sign: return run_real<T, T>("sign", a, out, [](auto x) {
                using R = decltype(x);
                if constexpr (std::is_floating_point_v<R>)
                    if (std::isnan(x)) return x;
                return R((x > R(0)) - (x < R(0)));
            });
            case UnaryOp::square: return run<T, T>(a, out, [](C x) { return C(x * x); });
            case UnaryOp::reciprocal: return run_float<T, T>("reciprocal", a, out, [](auto x) { return 1 / x; });
            case UnaryOp::exp: return run_float<T, T>("exp", a, out, [](auto x) { return std::exp(x); });
            case UnaryOp::expm1: return run_float<T, T>("expm1", a, out, [](auto x) { return std::expm1(x); });
            case UnaryOp::log: return run_float<T, T>("log", a, out, [](auto x) { return std::log(x); });
            case UnaryOp::log1p: return run_float<T, T>("log1p", a, out, [](auto x) { return std::log1p(x); });
            case UnaryOp::log2: return run_float<T, T>("log2", a, out, [](auto x) { return std::log2(x); });
            case UnaryOp::sqrt: return run_float<T, T>("sqrt", a, out, [](auto x) { return std::sqrt(x); });
            case UnaryOp::rsqrt: return run_float<T, T>("rsqrt", a, out, [](auto x) { return 1 / std::sqrt(x); });
            case UnaryOp::sin: return run_float<T, T>("sin", a, out, [](auto x) { return std::sin(x); });
            case UnaryOp::cos: return run_float<T, T>("cos", a, out, [](auto x) { return std::cos(x); });
            case UnaryOp::tanh: return run_float<T, T>("tanh", a, out, [](auto x) { return std::tanh(x); });
            case UnaryOp::sigmoid: return run_float<T, T>("sigmoid", a, out, [](auto x) {
                using R = decltype(x);
                return R(1) / (R(1) + std::exp(-x));
            });
            case UnaryOp::erf: return run_float<T, T>("erf", a, out, [](auto x) { return std::erf(x); });
            case UnaryOp::silu: return run_float<T, T>("silu", a, out, [](auto x) {
                using R = decltype(x);
                return x / (R(1) + std::exp(-x));
            });
            case UnaryOp::gelu: return run_float<T, T>("gelu", a, out, [](auto x) {
                using R = decltype(x);
                return R(0.5) * x * std::erfc(-x / std::sqrt(R(2)));
            });
            case UnaryOp::erfinv: return run_float<T, T>("erfinv", a, out, [](auto x) {
                return static_cast<decltype(x)>(erfinv_of(x));
            });
            case UnaryOp::round: return run_real<T, T>("round", a, out, [](auto x) {
                if constexpr (std::is_floating_point_v<decltype(x)>) return std::nearbyint(x);
                else return x;
            });
            case UnaryOp::floor: return run_real<T, T>("floor", a, out, [](auto x) {
                if constexpr (std::is_floating_point_v<decltype(x)>) return std::floor(x);
                else return x;
            });
            case UnaryOp::ceil: return run_real<T, T>("ceil", a, out, [](auto x) {
                if constexpr (std::is_floating_point_v<decltype(x)>) return std::ceil(x);
                else return x;
            });
            case UnaryOp::logical_not: return run<T, bool>(a, out, [](C x) { return x == C(0); });
            case UnaryOp::isnan: return run<T, bool>(a, out, [](C x) {
                if constexpr (std::is_floating_point_v<C>) return std::isnan(x);
                else if constexpr (is_complex_v<C>) return std::isnan(x.real()) || std::isnan(x.imag());
                else return false;
            });
            case UnaryOp::isinf: return run<T, bool>(a, out, [](C x) {
                if constexpr (std::is_floating_point_v<C>) return std::isinf(x);
                else if constexpr (is_complex_v<C>) return std::isinf(x.real()) || std::isinf(x.imag());
                else return false;
            });
            case UnaryOp::isfinite: return run<T, bool>(a, out, [](C x) {
                if constexpr (std::is_floating_point_v<C>) return std::isfinite(x);
                else if constexpr (is_complex_v<C>) return std::isfinite(x.real()) && std::isfinite(x.imag());
                else return true;
            });
        }
    });
}

}  // namespace mx::detail
