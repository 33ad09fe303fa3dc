#include "keel/cpu/keel_norms.h"

#include <cmath>

float keel_rms_inv(const float* x, std::uint64_t n, float eps) {
    double sum = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
    const float mean = static_cast<float>(sum / static_cast<double>(n));
    return 1.0f / std::sqrt(eps + mean);
}

namespace {

// Four floats at any float boundary. The scaling loops run on them: each
// lane rounds as the scalar step does, so the bits do not change.
typedef float Lanes __attribute__((vector_size(4 * sizeof(float)), aligned(4), may_alias));
constexpr std::uint64_t kLanes = 4;

inline const Lanes& lanesAt(const float* p) { return *reinterpret_cast<const Lanes*>(p); }
inline Lanes& lanesAt(float* p) { return *reinterpret_cast<Lanes*>(p); }

}  // namespace

void keel_rms_norm_row(float* out, const float* x, const float* w, std::uint64_t n, float eps) {
    const float inv = keel_rms_inv(x, n, eps);
    std::uint64_t i = 0;
    if (w == nullptr) {
        for (; i + kLanes <= n; i += kLanes) lanesAt(out + i) = lanesAt(x + i) * inv;
        for (; i < n; ++i) out[i] = x[i] * inv;
        return;
    }
    for (; i + kLanes <= n; i += kLanes) lanesAt(out + i) = (lanesAt(w + i) * lanesAt(x + i)) * inv;
    for (; i < n; ++i) out[i] = (w[i] * x[i]) * inv;
}

void keel_steer_row(float* row, const float* d, float scale, std::uint64_t n) {
    float p = 0.0f;
    for (std::uint64_t i = 0; i < n; ++i) p += d[i] * row[i];
    p *= scale;
    for (std::uint64_t i = 0; i < n; ++i) row[i] -= p * d[i];
}
