#pragma once
// How far a GPU product may lie from keel's CPU product of the same weights.
// The CPU rounds each 32-value block of its activation to 8 bits (scale
// amax / 127) with its own routine; the test rounds the GPU's activation
// the same way, so the CPU's product is expected at the float64 product
// plus the rounding's known effect (the shift), within the F32 sums of
// both sides and, when the CPU's activation is only known to lie near the
// GPU's (a chain of products), what that can move its rounding: a scale a
// little off, and a value near a rounding boundary crossing it.
#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "keel/cpu/keel_attention.h"
#include "keel/cpu/keel_quants.h"

namespace keel_gpu_test {

// ggml's decoding of row `row` of a Q8_0 matrix of `in` values a row at `bytes`.
inline std::vector<float> q8_0_row(const std::uint8_t* bytes, std::uint64_t in, std::uint64_t row) {
    std::vector<float> v(in);
    ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(bytes + row * (in / 32 * 34), v.data(), static_cast<std::int64_t>(in));
    return v;
}

// The CPU's 8-bit rounding of its activation, expected at `a` (n values, a
// multiple of 32): error[k] = rounded a[k] - gpu[k], the GPU's activation;
// slack[k] bounds how far the CPU's rounded value may lie from rounded
// a[k] when its activation lies within dx[k] of a (dx null: it is a).
struct CpuActivation {
    const float* gpu;
    std::vector<double> error, slack, magnitude;
};

inline CpuActivation cpu_activation(const float* gpu, const float* a, const double* dx, std::uint64_t n) {
    std::vector<std::int8_t> q(n);
    std::vector<float> scales(n / 32);
    keel_quantize_row_q8_0(a, q.data(), scales.data(), n);
    CpuActivation act{gpu, std::vector<double>(n), std::vector<double>(n, 0.0), std::vector<double>(n)};
    for (std::uint64_t b = 0; b < n / 32; ++b) {
        const double d = scales[b];
        double worst = 0;
        for (std::uint64_t k = 32 * b; k < 32 * b + 32; ++k) worst = std::max(worst, dx != nullptr ? dx[k] : 0.0);
        const double delta = 1.01 * worst / 127;  // the scale moves with the block's largest value
        for (std::uint64_t k = 32 * b; k < 32 * b + 32; ++k) {
            act.error[k] = q[k] * d - gpu[k];
            act.magnitude[k] = std::fabs(gpu[k]) + std::fabs(act.error[k]) + (dx != nullptr ? dx[k] : 0.0);
            if (dx == nullptr || d == 0) continue;
            const double at = std::fabs(a[k]) / d;
            const double moved = 1.01 * (dx[k] + std::fabs(a[k]) * delta / std::max(d - delta, d / 2)) / std::max(d - delta, d / 2) + 1e-6;
            const bool near_boundary = std::fabs(at - std::floor(at) - 0.5) <= moved;
            act.slack[k] = std::fabs(q[k]) * delta + (near_boundary ? d + delta : 0.0);
        }
    }
    return act;
}

// The CPU's product of weight row w (n values) over its activation, as
// expected from the GPU's product over gpu: at the GPU's value plus
// `shift`, within `bound` (the F32 sums of both sides; the rounding's
// slack). With `tiles` the GPU's product is the one of the half roundings.
struct CpuExpected {
    double shift, bound;
};

inline CpuExpected cpu_expected(const std::vector<float>& w, const CpuActivation& act, std::uint64_t n, bool tiles) {
    double shift = 0, slack = 0, magnitude = 0;
    for (std::uint64_t k = 0; k < n; ++k) {
        shift += w[k] * act.error[k];
        // The tiles multiply the half roundings of the weight and the activation.
        if (tiles) shift += w[k] * static_cast<double>(act.gpu[k]) - static_cast<double>(keel_round_to_half(w[k])) * static_cast<double>(keel_round_to_half(act.gpu[k]));
        slack += std::fabs(w[k]) * act.slack[k];
        magnitude += std::fabs(w[k]) * act.magnitude[k];
    }
    // F32 sums err by at most their depth in units of 2^-24 of the summed
    // magnitude: the CPU adds its blocks' exact integer dots in turn (nb + 8
    // with the scales); the GPU's matrix-vector lanes add at most four terms
    // a block in turn, then the butterflies (4 nb + 24); the tiles add every
    // product of halves (exact in F32) in turn.
    const double nb = static_cast<double>(n) / 32;
    const double gpu = (tiles ? static_cast<double>(n) + 2 : 4 * nb + 24) * std::ldexp(1.0, -24);
    const double sums = gpu + (nb + 8) * std::ldexp(1.0, -24);
    return {shift, 1.01 * (slack + sums * magnitude) + 1e-30};
}

}  // namespace keel_gpu_test
