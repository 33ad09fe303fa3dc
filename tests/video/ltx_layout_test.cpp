// The LTX pipeline's small rules: the edge shift, the feed-forward name
// aliases, the smear plan's release, token positions, sigma ladders and the
// seeded noise.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "fixtures/host_values.h"
#include "mx/ops.h"
#include "video/ltx_edges.h"
#include "video/ltx_tokens.h"

namespace ltx_layout_test {

using fixtures::valuesOf;

// Checks small LTX helpers against values worked out by hand. The edge-shift test feeds shiftEdge
// an array whose elements equal their own flat index, so an expected list reads as the source
// positions that were copied. The token tests go from positions to patchified, joined and sliced
// tokens, then to the sigma schedules and the seeded noise. Fallible helpers return a result that
// is tested before it is dereferenced, and a refusal is read from that result.
mx::array iota3(int a, int b, int c) {
    return mx::reshape(mx::arange(0.0, static_cast<double>(a * b * c), 1.0, mx::float32), {a, b, c});
}

TEST(LtxEdges, ShiftEdgeRepeatsTheEdgeElement) {
    const struct {
        mx::Shape shape;
        int axis, direction;
        std::vector<float> expected;
    } cases[] = {
        {{1, 1, 1}, 0, 1, {0}},                  // n = 1: the input's values
        {{1, 3, 1}, 1, 0, {0, 1, 2}},            // direction 0
        {{1, 2, 1}, 1, 1, {1, 1}},               // n = 2, successor: both element 1
        {{1, 2, 1}, 1, -1, {0, 0}},              // predecessor: both element 0
        {{1, 1, 4}, 2, 1, {1, 2, 3, 3}},         // the last repeats
        {{1, 1, 4}, 2, -1, {0, 0, 1, 2}},        // the first repeats
        {{3, 1, 2}, 0, 1, {2, 3, 4, 5, 4, 5}},   // along the first axis, rows whole
    };
    for (const auto& c : cases) {
        auto shifted = ltx_video::shiftEdge(iota3(c.shape[0], c.shape[1], c.shape[2]), c.axis, c.direction);
        // ASSERT leaves the test here on failure, so the dereferences below never touch a result
        // that holds an error.
        ASSERT_TRUE(shifted);
        EXPECT_EQ(shifted->shape(), c.shape);
        EXPECT_EQ(valuesOf(*shifted), c.expected) << c.axis << " " << c.direction;
    }
    // A one-dimensional array is refused, and the failure comes back as a named error in the
    // result.
    auto flat = ltx_video::shiftEdge(mx::zeros({4}), 0, 1);
    ASSERT_FALSE(flat);
    EXPECT_EQ(flat.error().name, "MlxError");
}

TEST(LtxEdges, FeedForwardAliasesSwapEitherWay) {
    const std::string prefix = "transformer_blocks.3.ff";
    EXPECT_EQ(ltx_video::ffAlias(prefix + ".proj_in"), prefix + ".net.0.proj");
    EXPECT_EQ(ltx_video::ffAlias(prefix + ".net.0.proj"), prefix + ".proj_in");
    EXPECT_EQ(ltx_video::ffAlias(prefix + ".net.2"), prefix + ".proj_out");
    EXPECT_EQ(ltx_video::ffAlias(prefix + ".proj_out"), prefix + ".net.2");
    // The prefix may be empty, since only the ending decides the alias.
    EXPECT_EQ(ltx_video::ffAlias(".net.2"), ".proj_out");
    // The known part must end the name. With ".weight" behind it nothing matches, and an empty
    // string means there is no alias.
    EXPECT_EQ(ltx_video::ffAlias(prefix + ".proj_in.weight"), "");
    EXPECT_EQ(ltx_video::ffAlias("to_q"), "");
    // An alias longer than 512 bytes is refused; 512 exactly fits.
    const std::string fits(512 - 11, 'a'), over(512 - 10, 'a');
    // The limit counts the alias, not the input: 501 letters plus ".proj_in" are 509 bytes, but
    // ".net.0.proj" makes the alias 512. One more letter gives 513, which returns the same empty
    // string as an unknown name.
    EXPECT_EQ(ltx_video::ffAlias(fits + ".proj_in").size(), 512u);
    EXPECT_EQ(ltx_video::ffAlias(over + ".proj_in"), "");
}

TEST(LtxEdges, SmearPlanReleaseFreesItsListsOnly) {
    ltx_video::SmearPlan plan;
    plan.src_frames = {0, 0, 1};
    plan.out_start = {0, 2};
    plan.latent_marks = {1};
    plan.out_frames = 3;
    plan.active = true;
    plan.deinit();
    // Capacity is checked rather than size, because clear() would empty the vectors and still hold
    // their memory.
    EXPECT_EQ(plan.src_frames.capacity() + plan.out_start.capacity() + plan.latent_marks.capacity(), 0u);
    EXPECT_EQ(plan.out_frames, 3u);
    ltx_video::SmearPlan empty;
    empty.deinit();
    EXPECT_TRUE(empty.src_frames.empty());
}

TEST(LtxTokens, PositionsSitAtTheMiddleOfWhatATokenCovers) {
    const std::vector<float> one = ltx_video::computeVideoPositions(1, 1, 1, 24.0f);
    ASSERT_EQ(one.size(), 3u);
    // A lone latent frame covers one pixel frame, so its middle is 0.5 / 24 s. A cell is 32 pixels
    // wide, which puts its middle at 16.
    EXPECT_NEAR(one[0], 0.0208333f, 1e-6f);
    EXPECT_EQ(one[1], 16.0f);
    EXPECT_EQ(one[2], 16.0f);
    // Three frames at 30 fps: 0.5, 5 and 13 pixel frames; then the cells of a 2 × 2 grid.
    const std::vector<float> grid = ltx_video::computeVideoPositions(3, 2, 2, 30.0f);
    ASSERT_EQ(grid.size(), 3u * 4 * 3);
    const std::array<float, 3> frameTimes{0.5f, 5.0f, 13.0f};
    // A token takes three floats (time, y, x) and a frame has four tokens, so frame f starts at f
    // * 12. Later frames cover eight pixel frames: 1 to 9 has its middle at 5, 9 to 17 at 13.
    for (std::size_t f = 0; f < 3; ++f) EXPECT_FLOAT_EQ(grid[f * 12], frameTimes[f] / 30.0f);
    const std::vector<float> cells = {16, 16, 16, 48, 48, 16, 48, 48};  // (y, x) of (row, column) in token order
    for (std::size_t t = 0; t < 4; ++t) {
        EXPECT_EQ(grid[t * 3 + 1], cells[t * 2]);
        EXPECT_EQ(grid[t * 3 + 2], cells[t * 2 + 1]);
    }
    const std::vector<float> audio = ltx_video::computeAudioPositions(3);
    ASSERT_EQ(audio.size(), 3u);
    // The first audio token sits at the middle of 0 to 0.01 s; the next ones are 0.04 s apart, as
    // the middles of 0.01 to 0.05 and 0.05 to 0.09.
    EXPECT_NEAR(audio[0], 0.005f, 1e-7f);
    EXPECT_NEAR(audio[1], 0.03f, 1e-7f);
    EXPECT_NEAR(audio[2], 0.07f, 1e-7f);
}

TEST(LtxTokens, PatchifyOrdersTokensByFrameRowColumn) {
    // [1, C=2, F=2, H=1, W=2]: channel c of voxel (f, w) holds 100c + 10f + w.
    std::vector<float> v;
    // The channel loop is outermost, so the flat buffer matches the row-major [1, C, F, H, W]
    // shape given below.
    for (int c = 0; c < 2; ++c)
        for (int f = 0; f < 2; ++f)
            for (int w = 0; w < 2; ++w) v.push_back(static_cast<float>(100 * c + 10 * f + w));
    auto tokens = ltx_video::patchifyVideo(mx::array(v, {1, 2, 2, 1, 2}));
    ASSERT_TRUE(tokens);
    EXPECT_EQ(tokens->shape(), (mx::Shape{1, 4, 2}));
    EXPECT_EQ(valuesOf(*tokens), (std::vector<float>{0, 100, 1, 101, 10, 110, 11, 111}));
    auto joined = ltx_video::concatTokens(*tokens, *tokens);
    ASSERT_TRUE(joined);
    // The range is half open and crosses the seam: token 3 ends the first copy, token 4 starts the
    // second.
    auto tail = ltx_video::sliceTokens(*joined, 3, 5);
    ASSERT_TRUE(tail);
    EXPECT_EQ(valuesOf(*tail), (std::vector<float>{11, 111, 0, 100}));
    // The joined sequence has 8 tokens, so an end of 9 is refused, not clamped.
    EXPECT_FALSE(ltx_video::sliceTokens(*joined, 5, 9));
}

TEST(LtxTokens, SigmaLaddersAndNoise) {
    EXPECT_NEAR(ltx_video::dynamicShiftMu(4096), 2.05, 1e-12);
    EXPECT_NEAR(ltx_video::dynamicShiftMu(1024), 0.95, 1e-12);
    for (std::uint32_t steps : {2u, 8u, 30u}) {
        const std::vector<float> sigmas = ltx_video::dynamicShiftSchedule(steps, 4096);
        // The size must hold before sigmas[steps - 1] and the loop index into the vector.
        ASSERT_EQ(sigmas.size(), steps + 1);
        EXPECT_EQ(sigmas.front(), 1.0f);
        // The stretch puts the last non-zero sigma at 0.1 whatever the step count, so two steps
        // give 1, 0.1, 0.
        EXPECT_NEAR(sigmas[steps - 1], 0.1f, 1e-6f) << steps;
        EXPECT_EQ(sigmas.back(), 0.0f);
        for (std::uint32_t i = 0; i < steps; ++i) EXPECT_GT(sigmas[i], sigmas[i + 1]);
    }
    // σ at the second of 4 steps before the stretch: e / (e + 1/0.75 − 1) with e = exp(0.95).
    const double e = std::exp(0.95), s1 = e / (e + 1.0 / 0.75 - 1.0), s3 = e / (e + 1.0 / 0.25 - 1.0);
    // Dividing by (1 − s3) / 0.9 is what sends s3 to 0.1. In numbers, s1 ≈ 0.886 and s3 ≈ 0.463,
    // the divisor is about 0.597, and the result is about 0.809.
    EXPECT_NEAR(ltx_video::dynamicShiftSchedule(4, 1024)[1], 1.0 - (1.0 - s1) / ((1.0 - s3) / 0.9), 1e-6);
    // With one step the last non-zero sigma is 1 itself, and the stretch above would divide by
    // zero.
    EXPECT_EQ(ltx_video::dynamicShiftSchedule(1, 1024), (std::vector<float>{1.0f, 0.0f}));
    // The distilled ladder is fixed: neither the 30 steps nor the token count changes its nine
    // values.
    const std::vector<float> distilled = ltx_video::oneStageSigmas(true, 30, 99999);
    EXPECT_EQ(distilled, (std::vector<float>(ltx_video::kDistilledSigmas.begin(), ltx_video::kDistilledSigmas.end())));
    EXPECT_EQ(distilled.size(), 9u);
    EXPECT_EQ(ltx_video::oneStageSigmas(false, 5, 1024), ltx_video::dynamicShiftSchedule(5, 1024));

    auto a = ltx_video::mlxRandomNormal({1, 4, 8}, 7), b = ltx_video::mlxRandomNormal({1, 4, 8}, 7);
    auto c = ltx_video::mlxRandomNormal({1, 4, 8}, 8);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->dtype(), mx::bfloat16);
    EXPECT_EQ(valuesOf(*a), valuesOf(*b));
    EXPECT_NE(valuesOf(*a), valuesOf(*c));
    // The same seed with a two-dimensional shape is refused.
    EXPECT_FALSE(ltx_video::mlxRandomNormal({4, 8}, 7));
}

}  // namespace ltx_layout_test
