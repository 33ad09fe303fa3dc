// The jerk oracle, hot frames and holds, smear plans, spatial masks and the
// attention masks of the LTX repair passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures/host_values.h"
#include "mx/ops.h"
#include "video/ltx_repair_masks.h"
#include "video/ltx_tokens.h"

namespace ltx_repair_masks_test {

using fixtures::valuesOf;

// A [1, 1, F, 1, 1] latent with the given per-frame values.
mx::array frameLatent(const std::vector<float>& frames) {
    // With one channel and one cell, a frame's value is its own mean, so the expected jerk can be
    // worked out by hand.
    return mx::array(frames, {1, 1, static_cast<int>(frames.size()), 1, 1});
}

// The expected values are absolute third differences over four consecutive frames, x3 − 3·x2 +
// 3·x1 − x0. For {0, 0, 0, 2} that is 2. For the step, the windows give 1, |1 − 3| = 2 and |1 − 3
// + 3| = 1. Frame f then reads window f − 1, clamped to the first and last window, which gives {1,
// 1, 2, 1, 1, 1}.
TEST(LtxJerkOracle, ProfileMeasuresEachFrameByTheWindowBeforeIt) {
    auto four = ltx_video::jerkProfile(frameLatent({0, 0, 0, 2}));
    ASSERT_TRUE(four);
    EXPECT_EQ(*four, (std::vector<float>{2, 2, 2, 2}));  // one window, one value
    // A step at frame 3: windows 1, 2, 1.
    auto step = ltx_video::jerkProfile(frameLatent({0, 0, 0, 1, 1, 1}));
    ASSERT_TRUE(step);
    EXPECT_EQ(*step, (std::vector<float>{1, 1, 2, 1, 1, 1}));
    // The mean runs over channels and cells: two channels, one of them still.
    mx::array two = mx::array(std::vector<float>{0, 0, 0, 4, 0, 0, 0, 0}, {1, 2, 4, 1, 1});
    // The moving channel has jerk 4 and the still one 0, so the mean is 2.
    auto halved = ltx_video::jerkProfile(two);
    ASSERT_TRUE(halved);
    EXPECT_EQ(*halved, (std::vector<float>{2, 2, 2, 2}));
    auto shortClip = ltx_video::jerkProfile(frameLatent({0, 1, 2}));
    ASSERT_TRUE(shortClip);
    // Three frames hold no four-frame window; that is a success with an empty profile, which
    // callers must tell apart from the error for a wrong rank below.
    EXPECT_TRUE(shortClip->empty());
    EXPECT_FALSE(ltx_video::jerkProfile(mx::zeros({1, 4, 4})));

    // Heat per window and cell: the cell that jumps carries it.
    auto heat = ltx_video::jerkSpatialHeat(mx::array(std::vector<float>{0, 0, 0, 0, 0, 0, 0, 3}, {1, 1, 4, 1, 2}));
    ASSERT_TRUE(heat);
    // Values are laid out frame by frame, so cell 1 reads 0, 0, 0, 3 and cell 0 stays at zero.
    EXPECT_EQ(*heat, (std::vector<float>{0, 3}));
}

TEST(LtxJerkOracle, QuantileInterpolatesBetweenSortedValues) {
    const std::vector<float> values{4, 1, 3, 2};
    EXPECT_FLOAT_EQ(ltx_video::quantileF32(values, 0.0), 1.0f);
    EXPECT_FLOAT_EQ(ltx_video::quantileF32(values, 1.0), 4.0f);
    // The input is unsorted on purpose. For q 0.5 over four values the position is 0.5 · 3 = 1.5,
    // halfway between the sorted values 2 and 3.
    EXPECT_FLOAT_EQ(ltx_video::quantileF32(values, 0.5), 2.5f);
    EXPECT_FLOAT_EQ(ltx_video::quantileF32({7}, 0.3), 7.0f);
}

TEST(LtxJerkOracle, HotFramesFollowThresholdBridgeAndGrow) {
    const struct {
        std::vector<float> profile;
        // Bridge is compared with the distance between the indexes of two hot frames, not with the
        // number of cold frames between them: frames 1 and 3 are 2 apart with one cold frame
        // between.
        std::uint32_t bridge, grow;
        // The threshold is the q-quantile of the profile, and a frame equal to it is hot. For {1,
        // 3, 2, 3}, q 0 gives threshold 1 and q 1 gives 3.
        double q;
        std::vector<bool> hot;
    } cases[] = {
        {{1, 3, 2, 3}, 0, 0, 0.0, {1, 1, 1, 1}},                        // q 0: all hot
        {{1, 3, 2, 3}, 0, 0, 1.0, {0, 1, 0, 1}},                        // q 1: the maxima only
        {{0, 5, 0, 5, 0, 0, 0, 5}, 2, 0, 1.0, {0, 1, 1, 1, 0, 0, 0, 1}},  // 2 apart bridged, 4 apart not
        {{0, 5, 0, 5, 0, 0, 0, 5}, 4, 0, 1.0, {0, 1, 1, 1, 1, 1, 1, 1}},  // bridge 4 reaches the third
        {{0, 5, 5, 0, 0}, 1, 0, 1.0, {0, 1, 1, 0, 0}},                  // adjacent: nothing to bridge
        {{0, 0, 5, 0, 0, 0}, 0, 1, 1.0, {0, 1, 1, 1, 0, 0}},            // grown by one
    };
    for (const auto& c : cases) {
        const std::uint32_t frames = static_cast<std::uint32_t>(c.profile.size());
        EXPECT_EQ(ltx_video::hotFromProfile(c.profile, frames, c.bridge, c.grow, c.q), c.hot)
            << "bridge " << c.bridge << " q " << c.q;
    }
    testing::internal::CaptureStderr();
    auto all = ltx_video::jerkHotFrames(frameLatent({0, 1, 2}), 2, 0, 0.9);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(all);
    // Without a profile the fallback marks the whole clip hot, so a short clip is repaired in full
    // instead of being skipped.
    EXPECT_EQ(*all, (std::vector<bool>{1, 1, 1}));
    EXPECT_NE(log.find("clip too short to profile (latent F=3 < 4) — flagging every frame"), std::string::npos) << log;
}

// A hot frame is held d_max times and the hold drops by one per frame of distance, but not below
// 1. With d_max 3 and frame 3 hot, frames 2 and 4 get 2 and frame 1 gets 1.
TEST(LtxJerkOracle, HoldsFallOffByOneAroundAHeldSpan) {
    // The capture spans the four calls below, so one log string holds both the digits of the first
    // call and the short-clip message of the last.
    testing::internal::CaptureStderr();
    EXPECT_EQ(ltx_video::holdsFromProfile({0, 0, 0, 5, 0, 0, 0}, 7, 2, 3, 1.0),
              (std::vector<std::uint32_t>{1, 1, 2, 3, 2, 1, 1}));
    // Frames 1 and 3 are hot and bridge 2 fills frame 2, so the fall-off starts outside the joined
    // span.
    EXPECT_EQ(ltx_video::holdsFromProfile({0, 5, 0, 5, 0, 0}, 6, 2, 2, 1.0),
              (std::vector<std::uint32_t>{1, 2, 2, 2, 1, 1}));
    // With d_max 1 a hot frame gets the same hold as a cold one.
    EXPECT_EQ(ltx_video::holdsFromProfile({5, 0, 0}, 3, 0, 1, 1.0), (std::vector<std::uint32_t>{1, 1, 1}));
    auto tooShort = ltx_video::jerkHolds(frameLatent({0, 1}), 2, 4, 0.9);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(tooShort);
    EXPECT_EQ(*tooShort, (std::vector<std::uint32_t>{4, 4}));
    EXPECT_NE(log.find("jerk oracle holds (q=1.00 bridge=2 d_max=3): 1123211"), std::string::npos) << log;
    EXPECT_NE(log.find("holding every frame at 4"), std::string::npos) << log;
}

// How many times each source frame is shown.
std::vector<std::uint32_t> showings(const ltx_video::SmearPlan& plan) {
    // Sized by the source clip, so a source frame that is not shown counts as 0; entries of
    // src_frames must be below pixel_frames because they index this vector directly.
    std::vector<std::uint32_t> count(plan.pixel_frames, 0);
    for (std::uint32_t s : plan.src_frames) ++count[s];
    return count;
}

TEST(LtxSmearPlan, TailsAndRoundingMakeEightKPlusOneFrames) {
    // Latent 0 (pixel frames 0–7) held twice, the rest once: t trailing
    // unheld pixel frames.
    for (std::uint32_t trailing = 1; trailing <= 10; ++trailing) {
        const std::uint32_t pixels = 8 + trailing;
        testing::internal::CaptureStderr();
        auto plan = ltx_video::buildSmearPlan({2, 1, 1}, 3, pixels);
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(plan);
        ASSERT_TRUE(plan->active);
        EXPECT_EQ(plan->out_frames % 8, 1u);
        EXPECT_EQ(plan->src_frames.size(), plan->out_frames);
        // A clip of 8k + 1 pixel frames has k + 1 latent frames: 25 gives 24 / 8 + 1 = 4.
        EXPECT_EQ(plan->latent_frames, (plan->out_frames - 1) / 8 + 1);
        const auto shown = showings(*plan);
        // Up to eight unheld trailing frames are absorbed into the held span, so the whole clip is
        // rewritten at hold 2. From nine on the tail keeps its single showings.
        if (trailing <= 8) {
            EXPECT_NE(log.find("expand_to_end: rewrote the trailing " + std::to_string(pixels) + "-frame span at hold 2"),
                      std::string::npos)
                << log;
            // At least 2, not exactly 2: nine frames at hold 2 make 18, which is not 8k + 1, so
            // some frame must be shown more often.
            EXPECT_TRUE(std::all_of(shown.begin(), shown.end(), [](std::uint32_t n) { return n >= 2; })) << trailing;
            EXPECT_TRUE(std::all_of(plan->latent_marks.begin(), plan->latent_marks.end(), [](auto m) { return m == 1; }));
        } else {
            EXPECT_EQ(log.find("expand_to_end"), std::string::npos) << log;
            // The last frame is left out of the count because rounding up may repeat it. For 10
            // trailing frames that leaves frames 8 to 16, nine in number.
            EXPECT_EQ(std::count(shown.begin() + 8, shown.end() - 1, 1u), trailing - 1) << trailing;
        }
    }
    // 16 + 9 = 25 = 8·3 + 1 is kept; 16 + 10 = 26 = 8·3 + 2 becomes 33, the
    // last frame taking the 7.
    auto exact = ltx_video::buildSmearPlan({2, 1, 1}, 3, 17);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->out_frames, 25u);
    // Frames 0–7 fill output 0–15 and frames 8–15 fill 16–23, so frame 16 starts at 24.
    EXPECT_EQ(exact->out_start[16], 24u);
    auto rounded = ltx_video::buildSmearPlan({2, 1, 1}, 3, 18);
    ASSERT_TRUE(rounded);
    EXPECT_EQ(rounded->out_frames, 33u);
    // Its own showing plus the 7 frames of padding.
    EXPECT_EQ(showings(*rounded).back(), 8u);
    EXPECT_EQ(rounded->out_start[17], 25u);
    // Marks: only latent frames holding a repeated source frame (0–15 of 33).
    EXPECT_EQ(rounded->latent_marks, (std::vector<std::uint8_t>{1, 1, 0, 0, 0}));

    // Having nothing to smear is a success with an inactive plan, not an error, so callers must
    // look at active before they use the plan.
    EXPECT_FALSE(ltx_video::buildSmearPlan({1, 1}, 2, 16)->active);  // nothing held
    EXPECT_FALSE(ltx_video::buildSmearPlan({3}, 1, 0)->active);      // no frames
}

// The cap is compared after rounding to 8k + 1: 1000 frames at hold 2 make 2000, which alone would
// equal the cap, but the rounded 2001 is refused.
TEST(LtxSmearPlan, RefusesClipsOverTwoThousandFrames) {
    auto largest = ltx_video::buildSmearPlan({2}, 1, 996);  // 1992 → 1993
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->out_frames, 1993u);
    testing::internal::CaptureStderr();
    auto over = ltx_video::buildSmearPlan({2}, 1, 1000);  // 2000 → 2001
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().name, "SmearTooLong");
    EXPECT_NE(log.find("refusing: smeared clip would be 2001 pixel frames (cap 2000)"), std::string::npos) << log;
}

TEST(LtxSmearPlan, IdentityPlanPositionsAreTheClipsOwn) {
    ltx_video::SmearPlan identity;
    // Showing source frame p at output p, once, must give the same positions as the clip that was
    // never smeared.
    for (std::uint32_t p = 0; p < 17; ++p) identity.src_frames.push_back(p);
    identity.out_frames = identity.pixel_frames = 17;
    identity.latent_frames = 3;
    EXPECT_EQ(ltx_video::smearedVideoPositions(identity, 2, 3, 24.0f), ltx_video::computeVideoPositions(3, 2, 3, 24.0f));
    // Repeating frame 0 shifts the second latent frame's time back.
    ltx_video::SmearPlan held = identity;
    held.src_frames = {0, 0, 1, 2, 3, 4, 5, 6, 7};
    held.out_frames = 9;
    held.latent_frames = 2;
    const auto positions = ltx_video::smearedVideoPositions(held, 1, 1, 1.0f);
    // The second latent frame covers output frames 1–8, which now show sources 0–7. Their centres
    // average 4, where sources 1–8 would average 5.
    EXPECT_FLOAT_EQ(positions[3], (0.5f + 1.5f + 2.5f + 3.5f + 4.5f + 5.5f + 6.5f + 7.5f) / 8.0f);
}

TEST(LtxSpatialMasks, GrowAndFeatherOverClippedSquares) {
    std::vector<float> ones(9, 1.0f);
    ltx_video::featherMask2D(ones, 3, 3, 1);
    EXPECT_FLOAT_EQ(ones[4], 1.0f);
    // The divisor stays 9 at the border, so cells outside the grid count as zero: a corner has 4
    // cells inside and an edge cell 6.
    EXPECT_FLOAT_EQ(ones[0], 4.0f / 9.0f);
    EXPECT_FLOAT_EQ(ones[1], 6.0f / 9.0f);
    std::vector<float> dot{0, 0, 0, 0, 0.5f, 0, 0, 0, 0};
    const auto before = dot;
    ltx_video::growMask2D(dot, 3, 3, 0);
    ltx_video::featherMask2D(dot, 3, 3, 0);
    EXPECT_EQ(dot, before);
    ltx_video::growMask2D(dot, 3, 3, 1);
    // Growing takes the largest value in the square, so the centre's 0.5 spreads at its own
    // strength and is not raised to 1.
    EXPECT_EQ(dot, std::vector<float>(9, 0.5f));
}

TEST(LtxSpatialMasks, StaticAndTimeVaryingMasksFollowTheHeat) {
    // Two windows over a 1 × 4 grid: cell 0 hot early, cell 3 hot late.
    std::vector<float> heat{9, 0, 0, 0, 0, 0, 0, 9};
    // The static mask merges its windows, so a cell hot in either one is marked for the whole
    // clip.
    EXPECT_EQ(ltx_video::spatialStaticMask(heat, 2, 1, 4, 0, 0, 0.5f), (std::vector<float>{1, 0, 0, 1}));
    // Only the first window is read here, which leaves cell 3 cold, and a grow of 1 widens cell 0
    // to its neighbour.
    EXPECT_EQ(ltx_video::spatialStaticMask(heat, 1, 1, 4, 1, 0, 0.5f), (std::vector<float>{1, 1, 0, 0}));
    // Here each latent frame follows its own window, so cell 0 is marked in frame 0 and cell 3 in
    // frame 1.
    EXPECT_EQ(ltx_video::spatialTimeVaryingMask(heat, 2, 2, 1, 4, 0, 0, 0.5f),
              (std::vector<float>{1, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_FLOAT_EQ(heat[0], 1.0f);  // normalised in place
}

TEST(LtxAttentionMasks, ReferenceBiasAndIsolation) {
    auto bias = ltx_video::buildRefAttnBias(0.25f, 2, 3);
    ASSERT_TRUE(bias);
    EXPECT_EQ(bias->shape(), (mx::Shape{1, 1, 3, 3}));
    EXPECT_EQ(bias->dtype(), mx::bfloat16);
    // Two target tokens and one reference token. Strength 0.25 gives a bias of 0.25 − 1 = −0.75
    // between the groups in both directions, and 0 within a group. These values are exact in
    // bfloat16, so equality holds.
    EXPECT_EQ(valuesOf(*bias), (std::vector<float>{0, 0, -0.75f, 0, 0, -0.75f, -0.75f, -0.75f, 0}));
    auto isolation = ltx_video::buildModalityIsolationMask(1, 2, 2, 3);
    ASSERT_TRUE(isolation);
    EXPECT_EQ(isolation->shape(), (mx::Shape{1, 1, 2, 3}));
    // −10000 has no exact bfloat16 form, so the expected value goes through the same cast as the
    // mask.
    const float far = valuesOf(mx::astype(mx::array(-10000.0f), mx::bfloat16))[0];
    // Just the first row's first two keys are open; the second row is closed for its whole length.
    EXPECT_EQ(valuesOf(*isolation), (std::vector<float>{0, 0, far, far, far, far}));
}

TEST(LtxAttentionMasks, FrameGatherAndRenoise) {
    auto taken = ltx_video::takeFrames(frameLatent({10, 11, 12}), {0, 0, 2, 1});
    ASSERT_TRUE(taken);
    // Indexes may repeat and run backwards, as a plan that holds frames needs.
    EXPECT_EQ(valuesOf(*taken), (std::vector<float>{10, 10, 12, 11}));
    auto noised = ltx_video::lerpToSigma(mx::array({2.0f, 4.0f}), mx::array({-2.0f, 0.0f}), 0.25f);
    ASSERT_TRUE(noised);
    EXPECT_EQ(noised->dtype(), mx::bfloat16);
    // The blend is (1 − sigma) · clean + sigma · noise: 0.75 · 2 + 0.25 · (−2) = 1 and 0.75 · 4 +
    // 0 = 3.
    EXPECT_EQ(valuesOf(*noised), (std::vector<float>{1.0f, 3.0f}));
}

}  // namespace ltx_repair_masks_test
