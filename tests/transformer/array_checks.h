#pragma once
// Small helpers the block tests share: seeded normal arrays and comparisons
// of arrays read back as float32.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mx/ops.h"
#include "mx/random.h"

namespace blockcheck {

inline mx::array randn(const mx::Shape& shape, mx::Dtype t, std::uint64_t seed, float scale = 1.0f) {
    return mx::random::normal(shape, t, 0.0f, scale, mx::random::key(seed));
}

inline std::vector<float> toFloats(const mx::array& a) {
    mx::array f = mx::contiguous(mx::astype(a, mx::float32));
    f.eval();
    return {f.data<float>(), f.data<float>() + f.size()};
}

// The bit patterns of toFloats(a), for exact comparisons that hold where
// the values are infinite or NaN too.
inline std::vector<std::uint32_t> floatBits(const mx::array& a) {
    const std::vector<float> f = toFloats(a);
    std::vector<std::uint32_t> bits(f.size());
    std::memcpy(bits.data(), f.data(), f.size() * sizeof(float));
    return bits;
}

inline double maxAbsDiff(const mx::array& a, const mx::array& b) {
    auto x = toFloats(a), y = toFloats(b);
    EXPECT_EQ(x.size(), y.size());
    double worst = 0;
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) worst = std::max(worst, std::abs(double(x[i]) - y[i]));
    return worst;
}

}  // namespace blockcheck
