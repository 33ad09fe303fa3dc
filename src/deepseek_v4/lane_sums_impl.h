#pragma once
// The bodies of the lane loops (lane_sums.h), included by one source per
// instruction set with DSV4_LANES_NS naming its namespace; each source is
// built without fused multiply-adds, so the loops give the same bits on
// every set: the compiler widens the lane loops, it never reorders them.
#include <array>
#include <cstdint>

#include "deepseek_v4/lane_sums.h"

namespace deepseek_v4::DSV4_LANES_NS {
namespace {

float dot(const float* a, const float* b, std::int64_t d) {
    std::array<float, kLanes> lanes{};
    std::int64_t i = 0;
    for (; i + kLanes <= d; i += kLanes)
        for (std::int64_t l = 0; l < kLanes; ++l) lanes[l] += a[i + l] * b[i + l];
    for (std::int64_t l = 0; i < d; ++i, ++l) lanes[l] += a[i] * b[i];
    float sum = 0;
    for (float v : lanes) sum += v;
    return sum;
}

void addWeighted(float* out, float w, const float* row, std::int64_t d) {
    std::int64_t c = 0;
    for (; c + kLanes <= d; c += kLanes)
        for (std::int64_t l = 0; l < kLanes; ++l) out[c + l] += w * row[c + l];
    for (; c < d; ++c) out[c] += w * row[c];
}

double squareSum(const float* x, std::int64_t n) {
    std::array<double, kLanes> lanes{};
    std::int64_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (std::int64_t l = 0; l < kLanes; ++l) lanes[l] += static_cast<double>(x[i + l]) * x[i + l];
    for (std::int64_t l = 0; i < n; ++i, ++l) lanes[l] += static_cast<double>(x[i]) * x[i];
    double sum = 0;
    for (double v : lanes) sum += v;
    return sum;
}

void addScaled(double* sums, std::int64_t n, float weight, const float* x) {
    const double w = weight;
    std::int64_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (std::int64_t l = 0; l < kLanes; ++l) sums[i + l] += w * static_cast<double>(x[i + l]);
    for (; i < n; ++i) sums[i] += w * static_cast<double>(x[i]);
}

}  // namespace

extern const LaneLoops loops;
const LaneLoops loops{dot, addWeighted, squareSum, addScaled};

}  // namespace deepseek_v4::DSV4_LANES_NS
