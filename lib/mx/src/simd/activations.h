#pragma once
// The error function, the logistic sigmoid, SiLU and the exact (erf) form of
// GELU over contiguous values, on the e^x reduction and series of
// elementwise.h.
// Part of the kernels of one instruction set, included by kernels_impl.h
// in its order.

namespace mx::simd::MX_SIMD_NS {
namespace {

// |x| (NaN stays NaN), and |v| with the sign of x.
inline V magnitude(const V& x) { return max(x, sub(zero(), x)); }
inline V with_sign_of(const V& x, const V& v) {
    const V m = magnitude(v);
    return where_negative(x, sub(set1(-0.0f), m), m);
}

// erf(z) for |z| < 0.75 (s = z²): z · (2/√π + s · P(s)), 2/√π in two parts
// and P of degree 4 fitted to within 1.5e-9 of erf(z) / z.
inline V erf_small(const V& z, const V& s) {
    V p = set1(-0.000679256278090179f);
    p = fma(p, s, set1(0.005120793357491493f));
    p = fma(p, s, set1(-0.026838093996047974f));
    p = fma(p, s, set1(0.11283456534147263f));
    p = fma(p, s, set1(-0.3761262595653534f));
    const V w = fma(p, s, set1(-5.8635382771399236e-08f));
    return fma(z, set1(1.128379225730896f), mul(z, w));
}

// f · erfc(z) for z in [0.5, 10.25], with z² = sq_hi + sq_lo exactly:
// erfc(z) = t · e^(Q(t) - z²) with t = 1 / (1 + z) and Q of degree 10
// fitted to within 9e-9 of ln(erfc(z) · e^(z²) / t). e^(Q - z²) is reduced
// as e^x is, n from Q - sq_hi (sq_hi + n · ln 2's first part is exact for
// sq_hi >= 1/2, within 2^-26 below), so z²'s size costs no accuracy;
// f · t · e^r is scaled by 2^n last, so a result below the normal range is
// rounded once.
inline V scaled_erfc(const V& z, const V& sq_hi, const V& sq_lo, const V& f) {
    // t = 1 / (1 + z) to about half an ulp as t_hi + t_lo: the sum 1 + z
    // with its rounding error, then the quotient with its remainder.
    const V d = add(set1(1.0f), z), dz = sub(d, z);
    const V d_lo = add(sub(z, sub(d, dz)), sub(set1(1.0f), dz));
    const V t = div(set1(1.0f), d);
    const V t_lo = mul(t, sub(fma(sub(zero(), t), d, set1(1.0f)), mul(t, d_lo)));
    V q = set1(4.18033504486084f);
    q = fma(q, t, set1(-17.13357925415039f));
    q = fma(q, t, set1(29.587947845458984f));
    q = fma(q, t, set1(-26.853023529052734f));
    q = fma(q, t, set1(12.2509765625f));
    q = fma(q, t, set1(-1.4028407335281372f));
    q = fma(q, t, set1(-0.3663410246372223f));
    q = fma(q, t, set1(-0.6812335848808289f));
    q = fma(q, t, set1(-0.0002740623604040593f));
    q = fma(q, t, set1(1.0000773668289185f));
    q = fma(q, t, set1(-0.5723677277565002f));
    const V n = exp_exponent(sub(q, sq_hi));
    const V w = fma(n, set1(exp_ln2_lo), fma(n, set1(exp_ln2_hi), sq_hi));
    const V r = sub(sub(q, sq_lo), w);
    return scale_pow2(mul(fma(f, t, mul(f, t_lo)), exp_series(r)), n);
}

// erf(x): erf_small below 0.75, 1 - erfc beyond (|x| clamped to 4, where
// erf is 1 in float32), the sign of x restored.
inline V verf(const V& x) {
    const V z = min(set1(4.0f), magnitude(x));
    const V s = mul(z, z);
    const V tail = sub(set1(1.0f), scaled_erfc(z, s, fma(z, z, sub(zero(), s)), set1(1.0f)));
    return with_sign_of(x, where_negative(sub(z, set1(0.75f)), erf_small(z, s), tail));
}

// x/2 · (1 + erf(x/√2)) with x/√2 from 1/√2 in two parts: h · (1 + erf)
// in one rounding while |x/√2| < 0.5 (where 1 + erf > 0.47); beyond, m =
// x/2 · erfc(|x|/√2) with x²/2 exact, the value m for negative x (no
// cancellation) and x - m for positive x. The tail clamps x to ±14.5:
// below, the value is -0; above, x.
inline V vgelu(const V& x) {
    const V sqrt_half_hi = set1(0.70710676908493042f), sqrt_half_lo = set1(1.2101617485882e-08f);
    const V h = mul(x, set1(0.5f));
    const V u = fma(x, sqrt_half_hi, mul(x, sqrt_half_lo));
    const V small = fma(h, erf_small(u, mul(u, u)), h);
    const V xc = max(set1(-14.5f), min(set1(14.5f), x));
    const V z = magnitude(fma(xc, sqrt_half_hi, mul(xc, sqrt_half_lo)));
    const V sq = mul(xc, xc);
    const V m = scaled_erfc(z, mul(sq, set1(0.5f)), mul(fma(xc, xc, sub(zero(), sq)), set1(0.5f)), mul(xc, set1(0.5f)));
    // The value has x's sign, a -0 too (which h + h · erf would lose).
    return with_sign_of(x, where_negative(sub(z, set1(0.5f)), small, where_negative(x, m, sub(x, m))));
}

// f · sigmoid(x) with e = e^-|x| = p · 2^n (|x| clamped to 120, where
// both are 0 in float32): f / (1 + e) for x >= 0, and (f · p / (1 + e)) ·
// 2^n for negative x, scaled last so a small result is rounded once.
inline V logistic_times(const V& x, const V& f) {
    V n;
    const V p = exp_series(exp_reduce(sub(zero(), min(set1(120.0f), magnitude(x))), n));
    const V d = add(set1(1.0f), scale_pow2(p, n));
    const V q = div(mul(f, where_negative(x, p, set1(1.0f))), d);
    return scale_pow2(q, where_negative(x, n, zero()));
}

inline V vsigmoid(const V& x) { return logistic_times(x, set1(1.0f)); }

// x · sigmoid(x), x clamped to -120 in the product (the value is -0
// below).
inline V vsilu(const V& x) { return logistic_times(x, max(set1(-120.0f), x)); }

void erf(const float* x, float* y, std::int64_t n) { map_values<verf>(x, y, n); }
void sigmoid(const float* x, float* y, std::int64_t n) { map_values<vsigmoid>(x, y, n); }
void silu(const float* x, float* y, std::int64_t n) { map_values<vsilu>(x, y, n); }
void gelu(const float* x, float* y, std::int64_t n) { map_values<vgelu>(x, y, n); }

}  // namespace
}  // namespace mx::simd::MX_SIMD_NS
