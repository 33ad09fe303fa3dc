#pragma once
// The sums the registered kernels share: a dot product of float32 rows in
// sixteen lanes, so each result has one order of additions whatever the
// threads or the instruction set (built where the lane loops vectorise).
#include <array>
#include <cstdint>

namespace deepseek_v4 {

inline constexpr std::int64_t kLanes = 16;

// The dot product of a and b [d]: lane l takes the products at l, l + 16,
// ... in order, then the lanes are added in order.
inline float laneDot(const float* a, const float* b, std::int64_t d) {
    std::array<float, kLanes> lanes{};
    std::int64_t i = 0;
    for (; i + kLanes <= d; i += kLanes)
        for (std::int64_t l = 0; l < kLanes; ++l) lanes[l] += a[i + l] * b[i + l];
    for (std::int64_t l = 0; i < d; ++i, ++l) lanes[l] += a[i] * b[i];
    float sum = 0;
    for (float v : lanes) sum += v;
    return sum;
}

}  // namespace deepseek_v4
