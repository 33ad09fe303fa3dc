// The two-stage render's plan: sizes, stage-2 steps and ladder, seeds and
// when the negative prompt is encoded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "fixtures/host_values.h"
#include "ltx_networks_support.h"
#include "mx/ops.h"
#include "video/ltx_two_stage.h"

namespace ltx_two_stage_test {

// The request 121 × 512 × 768 is traced through the geometry: (121 − 1) / 8 + 1 = 16 latent
// frames, and stage one has 512 / 64 = 8 rows and 768 / 64 = 12 columns. That makes 16 · 8 · 12 =
// 1536 tokens against 16 · 16 · 24 = 6144 in stage two, which doubles both sides.
TEST(LtxTwoStage, StageOneRunsAtAQuarterOfTheTokens) {
    const auto g = ltx_video::twoStageGeometry(121, 512, 768, 24.0f, 0, std::nullopt);
    EXPECT_EQ(g.frames, 16u);
    EXPECT_EQ(g.rows1, 8u);
    EXPECT_EQ(g.cols1, 12u);
    EXPECT_EQ(g.tokens2, 4 * g.tokens1);
    EXPECT_EQ(g.tokens2, 6144u);
    EXPECT_EQ(g.audio_tokens, 126u);  // 126.04 truncated
    // A given audio token count replaces the one derived from the clip's length.
    EXPECT_EQ(ltx_video::twoStageGeometry(121, 512, 768, 24.0f, 0, 40u).audio_tokens, 40u);
    // Sizes round down to multiples of 64.
    const auto odd = ltx_video::twoStageGeometry(17, 100, 130, 24.0f, 1, std::nullopt);
    // Height 100 becomes 64 and width 130 becomes 128, so the 32-pixel cells of stage two number 2
    // by 4.
    EXPECT_EQ(odd.rows2, 2u);
    EXPECT_EQ(odd.cols2, 4u);
    EXPECT_EQ(ltx_video::twoStageLine(g, 30, true),
              "[ltx] two-stage HQ: stage1 256x384 (Nv=1536) 30 steps, stage2 512x768 (Nv=6144) 3 steps");
}

// A ladder holds one more value than its steps. Zero requested steps and a request above three
// both give the full three, while a smaller request cuts the ladder from the end instead of
// rescaling it: two steps stop at 0.421875 and do not reach 0.
TEST(LtxTwoStage, StageTwoTakesAtMostThreeRungs) {
    const struct {
        std::uint32_t requested;
        std::vector<float> ladder;
    } cases[] = {
        {0, {0.909375f, 0.725f, 0.421875f, 0.0f}},
        {7, {0.909375f, 0.725f, 0.421875f, 0.0f}},
        {2, {0.909375f, 0.725f, 0.421875f}},
        {1, {0.909375f, 0.725f}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ltx_video::stage2Ladder(ltx_video::twoStageGeometry(17, 64, 64, 24.0f, c.requested, std::nullopt)),
                  c.ladder)
            << c.requested;
}

TEST(LtxTwoStage, SeedsAndNegativePrompt) {
    // The four noise draws get distinct seeds from one base by unsigned 64-bit addition, so a base
    // near the top wraps round and does not fail.
    const auto seeds = ltx_video::twoStageSeeds(41);
    EXPECT_EQ(seeds.stage1_video, 41u);
    EXPECT_EQ(seeds.stage1_audio, 42u);
    EXPECT_EQ(seeds.stage2_video, 43u);
    EXPECT_EQ(seeds.stage2_audio, 41u + 0x9E3779B97F4A7C17ull);
    EXPECT_EQ(ltx_video::twoStageSeeds(~0ull).stage1_audio, 0u);  // wraps
}

}  // namespace ltx_two_stage_test

namespace ltx_two_stage_test {

TEST(LtxTwoStage, ImageConditioningHoldsTheFirstFrameClean) {
    // Each element equals token · 128 + channel, so a value read back tells which token it came
    // from.
    const mx::array noisy = mx::reshape(mx::arange(0.0, 4.0 * 128, 1.0, mx::float32), {1, 4, 128});
    const mx::array image = mx::full({1, 1, 128}, -1.0f);
    auto cond = ltx_video::i2vFromTokens(image, noisy);
    ASSERT_TRUE(cond);
    EXPECT_EQ(cond->mask, (std::vector<float>{0, 1, 1, 1}));
    const auto start = fixtures::valuesOf(cond->start), clean = fixtures::valuesOf(cond->clean);
    EXPECT_EQ(start[0], -1.0f);
    EXPECT_EQ(start[128], 128.0f);  // the noisy latent from token 1 on
    EXPECT_EQ(clean[0], -1.0f);
    EXPECT_EQ(clean[128], 0.0f);
    // An image as long as the whole latent would give a mask of zeros, and the call returns an
    // error for it.
    EXPECT_FALSE(ltx_video::i2vFromTokens(mx::full({1, 4, 128}, 0.0f), noisy));  // nothing left to denoise

    // Through the tiny encoder: one 64 × 96 frame is 2 × 3 tokens.
    const mx::array frame = mx::zeros({1, 3, 1, 64, 96});
    // The last argument is the token count the encoded frame must have; 6 agrees with the 2 × 3
    // grid, and the 4 passed further down is refused.
    auto encoded = ltx_video::buildI2VCond(ltxtest::encoder(), frame, mx::zeros({1, 12, 128}), 6);
    ASSERT_TRUE(encoded) << encoded.error().describe();
    EXPECT_EQ(encoded->start.shape(), (mx::Shape{1, 12, 128}));
    EXPECT_EQ(std::count(encoded->mask.begin(), encoded->mask.end(), 0.0f), 6);
    EXPECT_FALSE(ltx_video::buildI2VCond(ltxtest::encoder(), frame, mx::zeros({1, 12, 128}), 4));
}

}  // namespace ltx_two_stage_test
