// The Euler step's rounding forms and the loop's order of work: start step,
// the levels each step sees, progress, cancellation and failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "flow_match/flow_match_euler.h"
#include "mx/ops.h"

namespace flow_match_euler_test {

std::vector<float> floats(const mx::array& a) {
    // MLX arrays are lazy and may be strided views. The contiguous copy puts the elements in row
    // order, and without eval there would be no data to read. The vector returned is a copy that
    // outlives the array.
    mx::array f = mx::contiguous(mx::astype(a, mx::float32));
    f.eval();
    return {f.data<float>(), f.data<float>() + f.size()};
}

// Round to nearest even at bfloat16 (finite values).
float bf16(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    // Adds just under half of the part that is cut off, plus the lowest kept bit, so a tie carries
    // only into an odd value. The tie 0x3f808000 goes down to 0x3f800000, and 0x3f818000 goes up
    // to 0x3f820000.
    bits = (bits + 0x7fff + ((bits >> 16) & 1)) & 0xffff0000u;
    std::memcpy(&value, &bits, 4);
    return value;
}

// Values such as 0.123 and -0.3 have no exact bfloat16 form, so a rounding done in the wrong place
// shows in the bits.
const std::vector<float> kX = {1.0f, -0.3f, 2.5f, 0.1f}, kV = {0.123f, -1.77f, 0.5f, 3.3f};

TEST(EulerStep, TheProductIsFloat32UnlessItTakesTheVelocitysTypeAndTheStateTypeRoundsLast) {
    const mx::array x(kX.data(), {4}), v = mx::astype(mx::array(kV.data(), {4}), mx::bfloat16);
    const float dt = -0.3137f;
    const std::vector<float> plain = floats(flow_match::eulerStep(x, v, dt));
    const std::vector<float> weak = floats(flow_match::eulerStep(x, v, dt, {.productInVelocityType = true}));
    const mx::array rounded = flow_match::eulerStep(x, v, dt, {.stateType = mx::bfloat16});
    EXPECT_EQ(flow_match::eulerStep(x, v, dt).dtype(), mx::float32);
    EXPECT_EQ(rounded.dtype(), mx::bfloat16);
    for (std::size_t i = 0; i < kX.size(); ++i) {
        const float product = dt * bf16(kV[i]);
        // Compared exactly, not within a tolerance, since the place of each rounding is what is
        // tested.
        EXPECT_EQ(plain[i], kX[i] + product) << i;
        EXPECT_EQ(weak[i], kX[i] + bf16(bf16(dt) * bf16(kV[i]))) << i;  // a weak scalar takes bfloat16 too
        EXPECT_EQ(floats(rounded)[i], bf16(kX[i] + product)) << i;
    }
}

TEST(EulerLoop, RunsFromTheStartStepReportingEachStepAndStopsOnACancelOrAFailure) {
    // Four levels make three steps. Starting at step 1 leaves two, so the reports count to 2 and
    // not to 3.
    const std::vector<float> sigmas = {1.0f, 0.75f, 0.3f, 0.0f};
    const mx::array x(kX.data(), {4}), v(kV.data(), {4});
    std::vector<std::uint32_t> asked;
    const flow_match::Velocity velocity = [&](const mx::array&, std::uint32_t step) -> base::Result<mx::array> {
        asked.push_back(step);
        return v;
    };
    std::vector<std::pair<std::uint32_t, std::uint32_t>> reports;
    flow_match::LoopHooks hooks;
    hooks.stepped = [&](std::uint32_t done, std::uint32_t total, const mx::array&) { reports.emplace_back(done, total); };

    auto out = flow_match::eulerLoop(velocity, x, sigmas, 1, {}, hooks);
    ASSERT_TRUE(out);
    EXPECT_EQ(asked, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(reports, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 2}, {2, 2}}));
    const std::vector<float> got = floats(*out);
    // Follows the loop's own order, as float sums depend on it. For the first element that is 1 -
    // 0.45 · 0.123 - 0.3 · 0.123, about 0.90775.
    for (std::size_t i = 0; i < kX.size(); ++i) EXPECT_EQ(got[i], (kX[i] + (0.3f - 0.75f) * kV[i]) + (0.0f - 0.3f) * kV[i]);

    // Nothing to run from the last level on, or without levels.
    asked.clear();
    EXPECT_TRUE(flow_match::eulerLoop(velocity, x, sigmas, 3) && flow_match::eulerLoop(velocity, x, {}, 0));
    EXPECT_TRUE(asked.empty());

    // A cancel before the second step; a failing velocity's error is passed on.
    int polls = 0;
    // The first poll lets step 0 run and report, and the second stops the loop before step 1,
    // hence the single report.
    hooks.cancelled = [&] { return ++polls == 2; };
    reports.clear();
    auto cancelled = flow_match::eulerLoop(velocity, x, sigmas, 0, {}, hooks);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().name, "Cancelled");
    EXPECT_EQ(reports.size(), 1u);
    const flow_match::Velocity failing = [](const mx::array&, std::uint32_t) -> base::Result<mx::array> {
        return base::fail("NoVaeEncoder");
    };
    auto failed = flow_match::eulerLoop(failing, x, sigmas, 0);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().name, "NoVaeEncoder");
}

}  // namespace flow_match_euler_test
