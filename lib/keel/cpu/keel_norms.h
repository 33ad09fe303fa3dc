#pragma once
// The row norm and the steering removal every CPU layer step shares, so the
// one-token and batched forms give the same bits.
#include <cstdint>

// RMS norm of n values: the sum of squares in double (on 32 lanes, the same
// bits on every instruction set), the mean rounded to
// single, s = sqrtf(eps + mean); out[i] = (w[i] x[i]) (1 / s), or x[i] (1 / s)
// without a weight. out may be x.
void keel_rms_norm_row(float* out, const float* x, const float* w, std::uint64_t n, float eps);
// The 1 / s of that norm.
float keel_rms_inv(const float* x, std::uint64_t n, float eps);

// row -= (scale (d . row)) d, the dot in single precision in index order.
void keel_steer_row(float* row, const float* d, float scale, std::uint64_t n);
