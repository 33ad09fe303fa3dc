#include "keel/cpu/keel_norms.h"

#include <cmath>

#include "keel/cpu/keel_cpu_isa.h"

namespace {

// The sum of squares in double runs on 32 lanes: lane l adds the squares of
// the elements 32 j + l of every whole chunk j, the lanes are then added in
// one fixed tree and the remaining elements in order. A float's square is
// exact in double, so each lane step rounds once whether the compiler fuses
// it or not, and every instruction set gives the same bits; one running sum
// would wait on each addition in turn (16,384 of them for the flattened
// hyper-connection state).
typedef double Doubles __attribute__((vector_size(8 * sizeof(double))));
typedef float Floats8 __attribute__((vector_size(8 * sizeof(float)), aligned(4), may_alias));
constexpr std::uint64_t kSquareLanes = 32;

inline __attribute__((always_inline)) double sumSquaresLanes(const float* x, std::uint64_t n) {
    Doubles acc[4] = {};
    std::uint64_t i = 0;
    for (; i + kSquareLanes <= n; i += kSquareLanes)
        for (int k = 0; k < 4; ++k) {
            const Doubles v = __builtin_convertvector(*reinterpret_cast<const Floats8*>(x + i + 8 * k), Doubles);
            acc[k] += v * v;
        }
    const Doubles lanes = (acc[0] + acc[1]) + (acc[2] + acc[3]);
    double sum = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
    for (; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
    return sum;
}

__attribute__((target("avx512f"))) double sumSquaresAvx512(const float* x, std::uint64_t n) {
    return sumSquaresLanes(x, n);
}

__attribute__((target("avx2,fma"))) double sumSquaresAvx2(const float* x, std::uint64_t n) {
    return sumSquaresLanes(x, n);
}

double sumSquaresPlain(const float* x, std::uint64_t n) { return sumSquaresLanes(x, n); }

double sumSquares(const float* x, std::uint64_t n) {
    switch (keel_cpu_isa_current()) {
        case keel_cpu_isa::avx512: return sumSquaresAvx512(x, n);
        case keel_cpu_isa::avx2: return sumSquaresAvx2(x, n);
        case keel_cpu_isa::scalar: break;
    }
    return sumSquaresPlain(x, n);
}

}  // namespace

float keel_rms_inv(const float* x, std::uint64_t n, float eps) {
    const float mean = static_cast<float>(sumSquares(x, n) / static_cast<double>(n));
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
