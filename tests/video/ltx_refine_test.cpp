// The refine ladder and the repair pass's soft and hard masks with the
// bit-exact splice of kept tokens.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fixtures/host_values.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "video/ltx_refine.h"

namespace ltx_refine_test {

// Small hand-worked inputs go through three stages: the sigma ladder for a refine pass, the masks
// that say which tokens the pass may change, and the splice that restores the rest. The soft mask
// is built from hot frames and optional weights, and the hard mask and the count of fractional
// entries are derived from such a soft mask. Expected values are compared exactly, since kept
// tokens must come back without a rounding step.
TEST(LtxRefine, LadderTakesTheStageTwoRungsBelowItsStart) {
    const struct {
        std::uint32_t steps;
        float from;
        std::vector<float> sigmas, ladder;
        std::uint32_t rungs;
    } cases[] = {
        {5, 1.0f, {}, {0.909375f, 0.725f, 0.421875f, 0.0f}, 3},
        {2, 0.8f, {}, {0.725f, 0.421875f, 0.0f}, 2},
        {2, 0.3f, {}, {0.3f, 0.0f}, 2},
        {1, 0.725f, {}, {0.725f, 0.0f}, 1},               // the start itself qualifies
        {3, 1.0f, {0.6f, 0.3f, 0.0f}, {0.6f, 0.3f, 0.0f}, 2},
        {3, 0.5f, {0.6f}, {0.5f, 0.0f}, 0},               // one value: from, then 0
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ltx_video::refineLadder(c.steps, c.from, c.sigmas), c.ladder) << c.steps << " from " << c.from;
        // The rung count takes no start value, so it can exceed the ladder's steps: from 0.3 the
        // ladder is one step, 0.3 to 0, while the count for 2 steps stays 2.
        EXPECT_EQ(ltx_video::refineRungs(c.steps, c.sigmas), c.rungs) << c.steps << " from " << c.from;
    }
}

TEST(LtxRefine, SoftMaskPaintsHotFramesOnly) {
    const std::vector<bool> hot{false, true, true};
    EXPECT_EQ(ltx_video::repairSoftMask(hot, {}, 2), (std::vector<float>{0, 0, 1, 1, 1, 1}));
    // Two weights for two cells per frame are reused for both hot frames.
    EXPECT_EQ(ltx_video::repairSoftMask(hot, {0.5f, 0}, 2), (std::vector<float>{0, 0, 0.5f, 0, 0.5f, 0}));
    // Six weights are read per frame and cell, and the leading 1, 1 are dropped because frame 0 is
    // not hot.
    EXPECT_EQ(ltx_video::repairSoftMask(hot, {1, 1, 0, 0.25f, 1, 0}, 2), (std::vector<float>{0, 0, 0, 0.25f, 1, 0}));
    const std::vector<float> feathered{0, 0.25f, 1, 0.5f};
    EXPECT_EQ(ltx_video::repairHardMask(feathered), (std::vector<float>{0, 1, 1, 1}));
    // 0.25 and 0.5 count; the end values 0 and 1 do not.
    EXPECT_EQ(ltx_video::fractionalEntries(feathered), 2u);
    const std::vector<float> unfeathered{0, 1, 1, 0};  // feather 0: hard equals soft
    EXPECT_EQ(ltx_video::repairHardMask(unfeathered), unfeathered);
}

TEST(LtxRefine, SpliceBringsKeptTokensBackBitForBit) {
    const mx::array source = mx::astype(mx::random::normal({1, 4, 3}, mx::float32, 0.0f, 1.0f, mx::random::key(7)), mx::bfloat16);
    const mx::array refined = mx::astype(mx::random::normal({1, 4, 3}, mx::float32, 0.0f, 1.0f, mx::random::key(8)), mx::bfloat16);
    // Mask 0 keeps the source token and mask 1 takes the refined one.
    auto spliced = ltx_video::spliceKeptTokens(refined, source, {0, 1, 0, 1});
    ASSERT_TRUE(spliced);
    const auto out = fixtures::valuesOf(*spliced), src = fixtures::valuesOf(source), ref = fixtures::valuesOf(refined);
    for (int t = 0; t < 4; ++t) {
        const auto& expected = t % 2 == 0 ? src : ref;
        EXPECT_EQ(std::memcmp(out.data() + 3 * t, expected.data() + 3 * t, 3 * sizeof(float)), 0) << t;
    }
    // Two mask entries cannot cover four tokens, so the splice fails.
    EXPECT_FALSE(ltx_video::spliceKeptTokens(refined, source, {0, 1}));
}

}  // namespace ltx_refine_test
