// The lane loops the registered kernels share: several rows' dot products at
// once against each row's own dot product, bit for bit, on every instruction
// set, and the one-row dot against a plain sum of the products.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "deepseek_v4/lane_sums.h"
#include "every_isa.h"

namespace lane_sums_test {

// Lengths below, at and past the sixteen lanes and between their multiples;
// row counts below, at and past the four rows taken side by side.
TEST(Dsv4LaneSums, SeveralRowsAtOnceHaveEachRowsOwnDotBits) {
    std::mt19937 gen(7);
    std::normal_distribution<float> value;
    for (const std::int64_t d : {1, 5, 16, 17, 31, 48, 512, 515}) {
        for (const std::int64_t count : {1, 3, 4, 5, 8, 9, 24}) {
            const std::int64_t stride = d + 3;
            std::vector<float> a(static_cast<std::size_t>(d)), rows(static_cast<std::size_t>(count * stride));
            for (float& v : a) v = value(gen);
            for (float& v : rows) v = value(gen);
            dsv4_test::onEveryIsaAndThreadCount([&](const std::string& run) {
                const deepseek_v4::LaneLoops& lanes = deepseek_v4::laneLoops();
                std::vector<float> got(static_cast<std::size_t>(count));
                lanes.dots(a.data(), rows.data(), stride, count, d, got.data());
                for (std::int64_t r = 0; r < count; ++r) {
                    const float* row = rows.data() + r * stride;
                    const std::string what = "d " + std::to_string(d) + " row " + std::to_string(r) + " of " +
                                             std::to_string(count) + " " + run;
                    EXPECT_EQ(got[static_cast<std::size_t>(r)], lanes.dot(a.data(), row, d)) << what;
                    double plain = 0;
                    for (std::int64_t i = 0; i < d; ++i) plain += static_cast<double>(a[i]) * row[i];
                    EXPECT_NEAR(got[static_cast<std::size_t>(r)], plain, 1e-4 * (1 + std::sqrt(double(d)))) << what;
                }
            });
        }
    }
}

}  // namespace lane_sums_test
