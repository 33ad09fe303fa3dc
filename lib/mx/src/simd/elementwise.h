#pragma once
// Conversions between float32 and the 16-bit types, the dot product, e^x
// and ln x over contiguous values.
// Part of the kernels of one instruction set, included by kernels_impl.h
// in its order.

namespace mx::simd::MX_SIMD_NS {
namespace {

void bf16_to_f32(const std::uint16_t* in, float* out, std::int64_t n) {
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) store(out + i, load_bf16(in + i));
    for (; i < n; ++i) out[i] = bf16_bits_to_float(in[i]);
}
void f16_to_f32(const std::uint16_t* in, float* out, std::int64_t n) {
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) store(out + i, load_f16(in + i));
    for (; i < n; ++i) out[i] = f16_bits_to_float(in[i]);
}
void f32_to_bf16(const float* in, std::uint16_t* out, std::int64_t n) {
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) store_bf16(out + i, load(in + i));
    for (; i < n; ++i) out[i] = float_to_bf16_bits(in[i]);
}
void f32_to_f16(const float* in, std::uint16_t* out, std::int64_t n) {
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) store_f16(out + i, load(in + i));
    for (; i < n; ++i) out[i] = float_to_f16_bits(in[i]);
}

void f16_to_bf16(const std::uint16_t* in, std::uint16_t* out, std::int64_t n) {
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) store_bf16(out + i, load_f16(in + i));
    for (; i < n; ++i) out[i] = float_to_bf16_bits(f16_bits_to_float(in[i]));
}
void bf16_to_f16(const std::uint16_t* in, std::uint16_t* out, std::int64_t n) {
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) store_f16(out + i, load_bf16(in + i));
    for (; i < n; ++i) out[i] = float_to_f16_bits(bf16_bits_to_float(in[i]));
}

float dot(const float* a, const float* b, std::int64_t n) {
    V d0 = zero(), d1 = zero();
    std::int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        d0 = fma(load(a + i), load(b + i), d0);
        d1 = fma(load(a + i + 16), load(b + i + 16), d1);
    }
    if (i + 16 <= n) d0 = fma(load(a + i), load(b + i), d0), i += 16;
    if (i < n) {
        float ta[16] = {}, tb[16] = {};
        std::memcpy(ta, a + i, (n - i) * sizeof(float));
        std::memcpy(tb, b + i, (n - i) * sizeof(float));
        d1 = fma(load(ta), load(tb), d1);
    }
    return reduce(add(d0, d1));
}

// e^x per lane. x = n·ln 2 + r with n = round(x·log2 e) and |r| <= ln 2 / 2
// (ln 2 in two parts, so n·ln 2 is exact); e^r from its Taylor series to
// degree 7 (truncation below 0.1 ulp), then scaled by 2^n. Inputs are
// clamped to [-104, 89], beyond which the result is 0 or infinity; NaN
// passes through the clamps and the arithmetic.
constexpr float exp_log2e = 1.44269504088896341f;
constexpr float exp_ln2_hi = 0.693145751953125f, exp_ln2_lo = 1.42860676533018704e-06f;

// round(x·log2 e) for |x| below 2^21: adding 1.5 · 2^23 rounds to an integer.
inline V exp_exponent(const V& x) {
    const V round_magic = set1(12582912.0f);
    return sub(fma(x, set1(exp_log2e), round_magic), round_magic);
}

// n = round(x·log2 e) and r = x - n·ln 2.
inline V exp_reduce(const V& x, V& n) {
    n = exp_exponent(x);
    return fma(n, set1(-exp_ln2_lo), fma(n, set1(-exp_ln2_hi), x));
}

// e^r for |r| <= ln 2 / 2 (a little beyond keeps the same accuracy).
inline V exp_series(const V& r) {
    V p = set1(1.0f / 5040.0f);
    p = fma(p, r, set1(1.0f / 720.0f));
    p = fma(p, r, set1(1.0f / 120.0f));
    p = fma(p, r, set1(1.0f / 24.0f));
    p = fma(p, r, set1(1.0f / 6.0f));
    p = fma(p, r, set1(0.5f));
    p = fma(p, r, set1(1.0f));
    return fma(p, r, set1(1.0f));
}

inline V vexp(const V& x) {
    V n;
    const V r = exp_reduce(min(set1(89.0f), max(set1(-104.0f), x)), n);
    return scale_pow2(exp_series(r), n);
}

// y[i] = F(x[i]) over 16 lanes at a time, a partial last block padded with zeros.
template <V (*F)(const V&)>
void map_values(const float* x, float* y, std::int64_t n) {
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) store(y + i, F(load(x + i)));
    if (i < n) {
        float t[16] = {};
        std::memcpy(t, x + i, (n - i) * sizeof(float));
        store(t, F(load(t)));
        std::memcpy(y + i, t, (n - i) * sizeof(float));
    }
}

void exp(const float* x, float* y, std::int64_t n) { map_values<vexp>(x, y, n); }

// ln x per lane for positive normal x. x = m * 2^e with m in [sqrt(1/2),
// sqrt(2)); with f = m - 1 (exact) and s = f / (2 + f), ln m = 2 atanh(s) =
// f - s (f - R), R = 2 z / 3 + 2 z^2 / 5 + 2 z^3 / 7 + 2 z^4 / 9 with z = s^2
// (|s| < 0.172, so the series' remainder is below 10^-9 of the result);
// e ln 2 added with ln 2 in two parts (e times the first is exact).
inline V vlog(const V& x) {
    V e, m;
    log_parts(x, e, m);
    const V f = sub(m, set1(1.0f));
    const V s = div(f, add(f, set1(2.0f)));
    const V z = mul(s, s);
    V r = set1(2.0f / 9.0f);
    r = fma(r, z, set1(2.0f / 7.0f));
    r = fma(r, z, set1(2.0f / 5.0f));
    r = fma(r, z, set1(2.0f / 3.0f));
    r = mul(r, z);
    const V ln_m = sub(f, mul(s, sub(f, r)));
    return fma(e, set1(0.693145751953125f), fma(e, set1(1.42860676533018704e-06f), ln_m));
}

void log(const float* x, float* y, std::int64_t n) {
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) store(y + i, vlog(load(x + i)));
    if (i < n) {
        float t[16];
        std::fill_n(t, 16, 1.0f);
        std::memcpy(t, x + i, (n - i) * sizeof(float));
        store(t, vlog(load(t)));
        std::memcpy(y + i, t, (n - i) * sizeof(float));
    }
}

}  // namespace
}  // namespace mx::simd::MX_SIMD_NS
