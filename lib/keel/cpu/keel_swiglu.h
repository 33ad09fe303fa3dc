#pragma once
// The clamped SwiGLU every expert of the CPU path applies: u x silu(g),
// with the gate cut from above and the up value on both sides at the
// model's clamp (a clamp of 1e-6 or less switches the cut off). min and max
// take the other operand when one is NaN. silu is formed without overflow:
// for g >= 0 as g / (1 + e^-g), otherwise as g e^g / (1 + e^g).
#include <cmath>

// The clamp test, against the single-precision constant nearest 1e-6.
inline bool keel_swiglu_clamps(float clamp) { return clamp > 1e-6f; }

// The halves of silu(g) = h / (1 + e).
struct keel_silu_parts {
    float h;
    float e;
};

inline keel_silu_parts keel_silu_split(float g) {
    if (g >= 0.0f) return {g, std::exp(-g)};
    const float e = std::exp(g);
    return {g * e, e};
}

// The shared expert's form: g = min(g, c), u = max(min(u, c), -c), then (h u) / (1 + e).
inline float keel_swiglu(float g, float u, float clamp) {
    if (keel_swiglu_clamps(clamp)) {
        g = std::fmin(g, clamp);
        u = std::fmax(std::fmin(u, clamp), -clamp);
    }
    const keel_silu_parts s = keel_silu_split(g);
    return (s.h * u) / (1.0f + s.e);
}

// The routed experts' form with the route weight: u = min(max(u, -c), c),
// then ((u h) w) / (1 + e).
inline float keel_swiglu_routed(float g, float u, float clamp, float weight) {
    if (keel_swiglu_clamps(clamp)) {
        g = std::fmin(g, clamp);
        u = std::fmin(std::fmax(u, -clamp), clamp);
    }
    const keel_silu_parts s = keel_silu_split(g);
    return ((u * s.h) * weight) / (1.0f + s.e);
}

// The batched Q8_0 experts' grouping of the same value: ((h w) u) / (1 + e).
inline float keel_swiglu_routed_q8_0_batch(float g, float u, float clamp, float weight) {
    if (keel_swiglu_clamps(clamp)) {
        g = std::fmin(g, clamp);
        u = std::fmin(std::fmax(u, -clamp), clamp);
    }
    const keel_silu_parts s = keel_silu_split(g);
    return ((s.h * weight) * u) / (1.0f + s.e);
}
