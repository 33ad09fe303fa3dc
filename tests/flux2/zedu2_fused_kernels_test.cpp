// The fused rotary kernel against the plain array rotation: float32 within
// rounding, half types kept in their type within one rounding, over head
// counts that leave a partial head group, the narrowest widths, per-batch
// tables and several thread counts; its launch geometry, its switch and the
// inputs it refuses.
#include <gtest/gtest.h>

#include <cmath>

#include "base/switches.h"
#include "flux2/zedu2_fused_kernels.h"
#include "flux2/zedu2_rope.h"
#include "flux2_test_models.h"
#include "mx/kernel_support.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace zedu2_fused_kernels_test {

using pictrel_test::maxAbsDifference;
using zedu2_fused_kernels::applyRotaryEmb;

// Tables [..., D] at seeded angles, each angle in two adjacent columns.
std::pair<mx::array, mx::array> tables(mx::Shape shape, int seed) {
    shape.back() /= 2;
    const mx::array half = mx::random::uniform(mx::array(-3.0f), mx::array(3.0f), shape, mx::float32,
                                               mx::random::key(seed));
    const mx::array angle = mx::repeat(half, 2, static_cast<int>(shape.size()) - 1);
    return {mx::cos(angle), mx::sin(angle)};
}

// Per-batch tables [B, S, D] applied batch by batch with the array path.
mx::array reference(const mx::array& x, const mx::array& cos, const mx::array& sin) {
    const mx::array x32 = mx::astype(x, mx::float32);
    if (cos.ndim() == 2) return zedu2_rope::applyRotaryReference(x32, cos, sin);
    std::vector<mx::array> batches;
    for (int b = 0; b < x.shape(0); ++b) {
        auto pick = [&](const mx::array& a) { return mx::squeeze(mx::slice(a, {b, 0, 0}, {b + 1, a.shape(1), a.shape(2)}), 0); };
        batches.push_back(zedu2_rope::applyRotaryReference(
            mx::slice(x32, {b, 0, 0, 0}, {b + 1, x.shape(1), x.shape(2), x.shape(3)}), pick(cos), pick(sin)));
    }
    return mx::concatenate(batches, 0);
}

struct Case {
    mx::Shape x;
    bool perBatch;
};

TEST(FusedRotaryKernel, MatchesTheArrayPathOverShapesTypesAndThreads) {
    const std::vector<Case> cases = {
        {{1, 5, 7, 8}, false},  {{2, 5, 3, 2}, false}, {{1, 4, 1, 16}, false},
        {{3, 7, 5, 6}, true},   {{2, 1, 9, 32}, true}, {{1, 9, 33, 128}, false},
    };
    for (int threads : {1, 3, 7, 16}) {
        mx::cpu::set_thread_count(threads);
        for (const Case& c : cases) {
            const int B = c.x[0], S = c.x[2], D = c.x[3];
            const auto [cos, sin] = tables(c.perBatch ? mx::Shape{B, S, D} : mx::Shape{S, D}, D + S);
            const mx::array x32 = mx::random::normal(c.x, mx::float32, 0.0f, 1.0f, mx::random::key(B * 100 + S));
            const mx::array expected = reference(x32, cos, sin);
            const auto got = applyRotaryEmb(x32, cos, sin);
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->dtype(), mx::float32);
            EXPECT_LE(maxAbsDifference(*got, expected), 1e-5f) << threads << " threads, D " << D;
            for (mx::Dtype half : {mx::bfloat16, mx::float16}) {
                const mx::array xh = mx::astype(x32, half);
                const auto rotated = applyRotaryEmb(xh, cos, sin);
                ASSERT_TRUE(rotated.has_value());
                EXPECT_EQ(rotated->dtype(), half);
                // One rounding to nearest: within half a unit in the last place.
                const float rel = half == mx::bfloat16 ? 1.0f / 256 : 1.0f / 2048;
                const mx::array want = reference(xh, cos, sin);
                const mx::array err = mx::abs(mx::subtract(mx::astype(*rotated, mx::float32), want));
                EXPECT_TRUE(mx::all(mx::less_equal(err, mx::add(mx::multiply(mx::abs(want), rel), 1e-6f))).item<bool>())
                    << threads << " threads, D " << D;
            }
        }
    }
    mx::cpu::set_thread_count(0);
}

TEST(FusedRotaryKernel, LaunchGeometry) {
    const mx::KernelConfig big = zedu2_fused_kernels::ropeLaunch(mx::zeros({1, 24, 4096, 128}, mx::bfloat16));
    EXPECT_EQ((std::vector<int>(big.grid, big.grid + 3)), (std::vector<int>{64, 4096, 6}));
    EXPECT_EQ((std::vector<int>(big.thread_group, big.thread_group + 3)), (std::vector<int>{32, 4, 1}));
    EXPECT_EQ(std::get<mx::Dtype>(big.template_arg("T")), mx::bfloat16);
    EXPECT_EQ(std::get<int>(big.template_arg("N")), 4);
    const mx::KernelConfig narrow = zedu2_fused_kernels::ropeLaunch(mx::zeros({2, 5, 1, 2}));
    EXPECT_EQ((std::vector<int>(narrow.grid, narrow.grid + 3)), (std::vector<int>{1, 1, 4}));
    EXPECT_EQ((std::vector<int>(narrow.thread_group, narrow.thread_group + 3)), (std::vector<int>{1, 1, 1}));
}

TEST(FusedRotaryKernel, SwitchAndRefusedInputs) {
    for (const auto& [value, off] : std::vector<std::pair<const char*, bool>>{
             {"1", true}, {"0", false}, {"true", false}, {"", false}}) {
        const auto record = base::readSwitches([&](const char* name) {
            return std::string(name) == "PICTREL_DISABLE_FUSED_KERNELS" ? value : nullptr;
        });
        EXPECT_EQ(record.pictrel_disable_fused_kernels, off) << '"' << value << '"';
    }

    const auto [cos, sin] = tables({3, 4}, 1);
    const mx::array x = mx::ones({1, 2, 3, 4});
    ASSERT_TRUE(applyRotaryEmb(x, cos, sin).has_value());
    zedu2_fused_kernels::setDisabled(true);
    EXPECT_FALSE(applyRotaryEmb(x, cos, sin).has_value());
    // The rotary module then takes the array path with the same result.
    EXPECT_LE(maxAbsDifference(zedu2_rope::applyRotary(x, cos, sin), zedu2_rope::applyRotaryReference(x, cos, sin)), 0.0f);
    zedu2_fused_kernels::setDisabled(false);

    const auto [cos5, sin5] = tables({3, 6}, 2);
    const mx::array odd = mx::slice(cos5, {0, 0}, {3, 5}), oddSin = mx::slice(sin5, {0, 0}, {3, 5});
    EXPECT_FALSE(applyRotaryEmb(mx::astype(x, mx::float16), mx::astype(cos, mx::float16), mx::astype(sin, mx::float16)));
    EXPECT_FALSE(applyRotaryEmb(mx::ones({1, 2, 3, 5}), odd, oddSin));  // odd D
    EXPECT_FALSE(applyRotaryEmb(mx::ones({2, 3, 4}), cos, sin));        // rank-3 x
    EXPECT_FALSE(applyRotaryEmb(mx::ones({1, 2, 5, 4}), cos, sin));     // tables of another length
    EXPECT_FALSE(applyRotaryEmb(x, cos, mx::expand_dims(sin, 0)));      // ranks differ
    EXPECT_FALSE(applyRotaryEmb(mx::ones({1, 2, 3, 4}, mx::int32), cos, sin));
    EXPECT_TRUE(zedu2_fused_kernels::isRopeKernelAvailable(mx::float16, 4, 3, 3));
    EXPECT_FALSE(zedu2_fused_kernels::isRopeKernelAvailable(mx::float16, 4, 2, 3));
    EXPECT_FALSE(zedu2_fused_kernels::isRopeKernelAvailable(mx::float64, 4, 2, 2));
}

}  // namespace zedu2_fused_kernels_test
