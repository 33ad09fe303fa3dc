#pragma once
// The largest element-wise difference of two lists of the same length
// (log-probabilities, logits), for comparing two runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace generate_test {

inline double maxDifference(const std::vector<float>& a, const std::vector<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    double worst = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, std::abs(double(a[i]) - b[i]));
    return worst;
}

}  // namespace generate_test
