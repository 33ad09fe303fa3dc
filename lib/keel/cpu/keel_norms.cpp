#include "keel/cpu/keel_norms.h"

#include <cmath>

float keel_rms_inv(const float* x, std::uint64_t n, float eps) {
    double sum = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
    const float mean = static_cast<float>(sum / static_cast<double>(n));
    return 1.0f / std::sqrt(eps + mean);
}

void keel_rms_norm_row(float* out, const float* x, const float* w, std::uint64_t n, float eps) {
    const float inv = keel_rms_inv(x, n, eps);
    if (w == nullptr) {
        for (std::uint64_t i = 0; i < n; ++i) out[i] = x[i] * inv;
        return;
    }
    for (std::uint64_t i = 0; i < n; ++i) out[i] = (w[i] * x[i]) * inv;
}

void keel_steer_row(float* row, const float* d, float scale, std::uint64_t n) {
    float p = 0.0f;
    for (std::uint64_t i = 0; i < n; ++i) p += d[i] * row[i];
    p *= scale;
    for (std::uint64_t i = 0; i < n; ++i) row[i] -= p * d[i];
}
