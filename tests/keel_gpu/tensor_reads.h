#pragma once
// Reads of GPU tensors into host floats for the keel GPU tests: F32 values
// from an element offset and F16 values widened; and the largest difference
// between two such rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "keel/cpu/keel_quants.h"
#include "keel/gpu/keel_gpu_tensor.h"

namespace keel_gpu_test {

inline std::vector<float> read_floats(keel_gpu_tensor t, std::uint64_t offset, std::uint64_t count) {
    std::vector<float> v(count);
    EXPECT_TRUE(keel_gpu_tensor_read(t, 4 * offset, v.data(), 4 * count));
    return v;
}

inline std::vector<float> read_floats(keel_gpu_tensor t, std::uint64_t count) { return read_floats(t, 0, count); }

inline std::vector<float> read_halves(keel_gpu_tensor t, std::uint64_t count) {
    std::vector<std::uint16_t> h(count);
    EXPECT_TRUE(keel_gpu_tensor_read(t, 0, h.data(), 2 * count));
    std::vector<float> v(count);
    for (std::uint64_t i = 0; i < count; ++i) v[i] = keel_fp16_to_fp32(h[i]);
    return v;
}

inline float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
    float worst = 0.0f;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::fmax(worst, std::fabs(a[i] - b[i]));
    return worst;
}

}  // namespace keel_gpu_test
