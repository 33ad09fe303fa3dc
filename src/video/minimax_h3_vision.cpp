/*
 * Chooses a canvas from the rounded area but computes any rescaling from the unrounded sides, so
 * rounding error does not enter the scale.
 */
#include "video/minimax_h3_vision.h"

#include <algorithm>
#include <cmath>

namespace minimax_h3_vision {

namespace {

constexpr double kMaxArea = 3584.0 * 3584.0, kMinArea = 56.0 * 56.0;

// round(x / 32) × 32 with halves to even (the default rounding mode).
double roundTo32(double x) { return std::nearbyint(x / 32.0) * 32.0; }

}  // namespace

std::pair<std::uint32_t, std::uint32_t> fitCanvas(std::uint32_t height, std::uint32_t width) {
    const double h = height, w = width;
    const double h1 = roundTo32(h), w1 = roundTo32(w);
    // 4000 × 6000 rounds to 4000 × 6016, too large; b ≈ 1.367 then gives 2912 × 4384. Flooring
    // keeps the area from climbing back over the limit.
    if (h1 * w1 > kMaxArea) {
        const double b = std::sqrt(h * w / kMaxArea);
        return {static_cast<std::uint32_t>(std::max(32.0, std::floor(h / b / 32.0) * 32.0)),
                static_cast<std::uint32_t>(std::max(32.0, std::floor(w / b / 32.0) * 32.0))};
    }
    // A side under 16 rounds to 0 and lands here, where ceil lifts it to at least 32: 10 × 200
    // becomes 32 × 256.
    if (h1 * w1 < kMinArea) {
        const double b = std::sqrt(kMinArea / (h * w));
        return {static_cast<std::uint32_t>(std::ceil(h * b / 32.0) * 32.0),
                static_cast<std::uint32_t>(std::ceil(w * b / 32.0) * 32.0)};
    }
    return {static_cast<std::uint32_t>(h1), static_cast<std::uint32_t>(w1)};
}

}  // namespace minimax_h3_vision
