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

// Four rows b[0..4) against a at once, each in dot's order.
void dots4(const float* a, const float* const (&b)[4], std::int64_t d, float* out) {
    std::array<float, kLanes> l0{}, l1{}, l2{}, l3{};
    std::int64_t i = 0;
    for (; i + kLanes <= d; i += kLanes)
        for (std::int64_t l = 0; l < kLanes; ++l) {
            l0[l] += a[i + l] * b[0][i + l];
            l1[l] += a[i + l] * b[1][i + l];
            l2[l] += a[i + l] * b[2][i + l];
            l3[l] += a[i + l] * b[3][i + l];
        }
    for (std::int64_t l = 0; i < d; ++i, ++l) {
        l0[l] += a[i] * b[0][i];
        l1[l] += a[i] * b[1][i];
        l2[l] += a[i] * b[2][i];
        l3[l] += a[i] * b[3][i];
    }
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (std::int64_t l = 0; l < kLanes; ++l) s0 += l0[l], s1 += l1[l], s2 += l2[l], s3 += l3[l];
    out[0] = s0, out[1] = s1, out[2] = s2, out[3] = s3;
}

void dots(const float* a, const float* rows, std::int64_t stride, std::int64_t count, std::int64_t d, float* out) {
    std::int64_t r = 0;
    for (; r + 4 <= count; r += 4) {
        const float* const b[4] = {rows + r * stride, rows + (r + 1) * stride, rows + (r + 2) * stride,
                                   rows + (r + 3) * stride};
        dots4(a, b, d, out + r);
    }
    for (; r < count; ++r) out[r] = dot(a, rows + r * stride, d);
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
const LaneLoops loops{dot, dots, addWeighted, squareSum, addScaled};

}  // namespace deepseek_v4::DSV4_LANES_NS
