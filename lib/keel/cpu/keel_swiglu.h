#pragma once
// The clamped SwiGLU every expert of the CPU path applies: u x silu(g),
// with the gate cut from above and the up value on both sides at the
// model's clamp (a clamp of 1e-6 or less switches the cut off). min and max
// take the other operand when one is NaN. silu is formed without overflow:
// for g >= 0 as g / (1 + e^-g), otherwise as g e^g / (1 + e^g), so e is
// e^-|g| either way.
//
// Each step is written out one rounding at a time over a lane type V, so
// the plain form (KeelFloatLane, one value) and the vector forms of the
// instruction-set files give the same bits. V supplies F (the lanes), its
// width, load and store of width floats, set, add, sub, mul, div, min and
// max (x86's order: the second operand when either is NaN), neg_abs
// (-|x|), if_nonneg(g, a, b) (a where g >= 0, else b) and scale2(p, t):
// p x 2^n, n the integer t - 1.5 x 2^23, applied as two halves.
#include <bit>
#include <cstdint>

struct KeelFloatLane {
    using F = float;
    static constexpr int width = 1;
    static F load(const float* p) { return *p; }
    static void store(float* p, F v) { *p = v; }
    static F set(float v) { return v; }
    static F add(F a, F b) { return a + b; }
    static F sub(F a, F b) { return a - b; }
    static F mul(F a, F b) { return a * b; }
    static F div(F a, F b) { return a / b; }
    static F min(F a, F b) { return a < b ? a : b; }
    static F max(F a, F b) { return a > b ? a : b; }
    static F neg_abs(F a) { return std::bit_cast<float>(std::bit_cast<std::uint32_t>(a) | 0x80000000u); }
    static F if_nonneg(F g, F a, F b) { return g >= 0.0f ? a : b; }
    static F scale2(F p, F t) {
        const std::int32_t n = std::bit_cast<std::int32_t>(t) - std::bit_cast<std::int32_t>(0x1.8p23f);
        const std::int32_t n1 = n >> 1, n2 = n - n1;
        const float s1 = std::bit_cast<float>(static_cast<std::uint32_t>(n1 + 127) << 23);
        const float s2 = std::bit_cast<float>(static_cast<std::uint32_t>(n2 + 127) << 23);
        return (p * s1) * s2;
    }
};

// e^x for x <= 0: x = n ln 2 + r with |r| <= ln 2 / 2 (ln 2 in two parts,
// the first exact in 9 bits), e^r by Cephes' degree-6 polynomial, and 2^n
// in two halves so a result below the normal range rounds once. Below -104
// the value rounds to 0, so x is held there; NaN passes through.
template <class V>
typename V::F keel_exp_nonpositive_of(typename V::F x) {
    x = V::max(V::set(-104.0f), x);
    const typename V::F t = V::add(V::mul(x, V::set(1.44269504088896341f)), V::set(0x1.8p23f));
    const typename V::F n = V::sub(t, V::set(0x1.8p23f));
    typename V::F r = V::sub(x, V::mul(n, V::set(0.693359375f)));
    r = V::sub(r, V::mul(n, V::set(-2.12194440e-4f)));
    typename V::F p = V::set(1.9875691500e-4f);
    for (float c : {1.3981999507e-3f, 8.3334519073e-3f, 4.1665795894e-2f, 1.6666665459e-1f, 5.0000001201e-1f})
        p = V::add(V::mul(p, r), V::set(c));
    p = V::add(V::add(V::mul(p, V::mul(r, r)), r), V::set(1.0f));
    return V::scale2(p, t);
}

inline float keel_exp_nonpositive(float x) { return keel_exp_nonpositive_of<KeelFloatLane>(x); }

// The clamp test, against the single-precision constant nearest 1e-6.
inline bool keel_swiglu_clamps(float clamp) { return clamp > 1e-6f; }

// The halves of silu(g) = h / (1 + e).
template <class V>
struct keel_silu_parts {
    typename V::F h, e;
};

template <class V>
keel_silu_parts<V> keel_silu_split(typename V::F g) {
    const typename V::F e = keel_exp_nonpositive_of<V>(V::neg_abs(g));
    return {V::if_nonneg(g, g, V::mul(g, e)), e};
}

// The shared expert's form: g = min(g, c), u = max(min(u, c), -c), then (h u) / (1 + e).
template <class V>
typename V::F keel_swiglu_of(typename V::F g, typename V::F u, float clamp) {
    if (keel_swiglu_clamps(clamp)) {
        g = V::min(g, V::set(clamp));
        u = V::max(V::min(u, V::set(clamp)), V::set(-clamp));
    }
    const keel_silu_parts<V> s = keel_silu_split<V>(g);
    return V::div(V::mul(s.h, u), V::add(V::set(1.0f), s.e));
}

// The routed experts' cut: g = min(g, c), u = min(max(u, -c), c).
template <class V>
void keel_routed_clamp(typename V::F& g, typename V::F& u, float clamp) {
    if (!keel_swiglu_clamps(clamp)) return;
    g = V::min(g, V::set(clamp));
    u = V::min(V::max(u, V::set(-clamp)), V::set(clamp));
}

// The routed experts' form with the route weight: ((u h) w) / (1 + e).
template <class V>
typename V::F keel_swiglu_routed_of(typename V::F g, typename V::F u, float clamp, typename V::F weight) {
    keel_routed_clamp<V>(g, u, clamp);
    const keel_silu_parts<V> s = keel_silu_split<V>(g);
    return V::div(V::mul(V::mul(u, s.h), weight), V::add(V::set(1.0f), s.e));
}

inline float keel_swiglu(float g, float u, float clamp) { return keel_swiglu_of<KeelFloatLane>(g, u, clamp); }

inline float keel_swiglu_routed(float g, float u, float clamp, float weight) {
    return keel_swiglu_routed_of<KeelFloatLane>(g, u, clamp, weight);
}

// out[i] = the shared form of g[i] and u[i], for i < n: whole vectors of
// V, then the rest one value at a time (the same bits).
template <class V>
void keel_swiglu_rows_of(const float* g, const float* u, int n, float clamp, float* out) {
    int i = 0;
    for (; i + V::width <= n; i += V::width)
        V::store(out + i, keel_swiglu_of<V>(V::load(g + i), V::load(u + i), clamp));
    for (; i < n; ++i) out[i] = keel_swiglu(g[i], u[i], clamp);
}

// out[i] = the routed form of g[i], u[i] with weight w[i], for i < n.
template <class V>
void keel_swiglu_routed_rows_of(const float* g, const float* u, const float* w, int n, float clamp, float* out) {
    int i = 0;
    for (; i + V::width <= n; i += V::width)
        V::store(out + i, keel_swiglu_routed_of<V>(V::load(g + i), V::load(u + i), clamp, V::load(w + i)));
    for (; i < n; ++i) out[i] = keel_swiglu_routed(g[i], u[i], clamp, w[i]);
}
