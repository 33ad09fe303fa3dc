// The Riro-Zadu vision tower on the tiny pack: positions, attention windows,
// deep-stack taps, grid errors, the row splice and load failures.
#include <gtest/gtest.h>

#include <algorithm>

#include "diffusion/riro_zadu_ops.h"
#include "models/model.h"
#include "riro_zadu_support.h"
#include "support.h"

namespace riro_zadu_vision_test {

using diffusion_test::LogCapture;
using diffusion_test::valuesOf;
using riro_zadu::VisionGrid;
using riro_zadu_test::randomNormal;
using riro_zadu_test::RiroPack;

// Rows [from, to) of a matrix.
mx::array rows(const mx::array& x, int from, int to) { return mx::slice(x, {from, 0}, {to, x.shape(1)}); }

struct Tower {
    explicit Tower(const fixtures::RiroZaduPackSpec& spec = {}) : pack(spec) {
        auto map = model::loadWeightsOpt(pack.textEncoderFolder(), false);
        EXPECT_TRUE(map);
        if (map) weights = std::move(*map);
    }
    riro_zadu::VisionTower load(const riro_zadu::VisionConfig& config) const {
        auto tower = riro_zadu::loadVisionTower(weights, config, mx::bfloat16);
        EXPECT_TRUE(tower) << tower.error().name << " " << tower.error().detail;
        return tower ? std::move(*tower) : riro_zadu::VisionTower{};
    }
    riro_zadu::VisionTower load() const { return load(pack.visionConfig()); }

    RiroPack pack;
    weight_map::WeightMap weights;
};

riro_zadu::VisionOut run(const riro_zadu::VisionTower& tower, const mx::array& patches,
                         const std::vector<VisionGrid>& grids) {
    auto out = tower.forward(patches, grids);
    EXPECT_TRUE(out) << out.error().detail;
    return out ? *out : riro_zadu::VisionOut{};
}

std::vector<mx::array> outputsOf(const riro_zadu::VisionOut& out) {
    return {out.main, out.deepStack[0], out.deepStack[1], out.deepStack[2]};
}

TEST(RiroZaduVision, ATwoByTwoGridIsOneTokenFromTheTableCorners) {
    const riro_zadu::PositionLookup lookup = riro_zadu::positionLookup(2, 2);
    std::vector<std::int32_t> weighted;
    for (std::size_t i = 0; i < 4; ++i) {
        for (int c = 0; c < 4; ++c) {
            const float w = lookup.weights[c][i];
            EXPECT_TRUE(w == 0.0f || w == 1.0f) << w;
            if (w == 1.0f) weighted.push_back(lookup.rows[c][i]);
        }
    }
    EXPECT_EQ(weighted, (std::vector<std::int32_t>{0, 47, 2256, 2303}));

    Tower t;
    const riro_zadu::VisionOut out = run(t.load(), randomNormal({4, riro_zadu::kPatchValues}, 3), {{1, 2, 2}});
    for (const mx::array& o : outputsOf(out)) EXPECT_EQ(o.shape(), (mx::Shape{1, 64}));
}

TEST(RiroZaduVision, InterpolatedPositionsBlendTheFourNearestRows) {
    const riro_zadu::PositionLookup lookup = riro_zadu::positionLookup(3, 4);
    // Patch (1, 2): hf = 23.5, wf = 94 / 3.
    const std::size_t i = 1 * 4 + 2;
    EXPECT_EQ((std::array<std::int32_t, 4>{lookup.rows[0][i], lookup.rows[1][i], lookup.rows[2][i], lookup.rows[3][i]}),
              (std::array<std::int32_t, 4>{23 * 48 + 31, 23 * 48 + 32, 24 * 48 + 31, 24 * 48 + 32}));
    const double dh = 0.5, dw = 94.0 / 3.0 - 31;
    EXPECT_FLOAT_EQ(lookup.weights[0][i], static_cast<float>((1 - dh) * (1 - dw)));
    EXPECT_FLOAT_EQ(lookup.weights[3][i], static_cast<float>(dh * dw));
}

TEST(RiroZaduVision, GridsThatCannotBeMergedOrDoNotMatchThePatchesFail) {
    Tower t;
    const riro_zadu::VisionTower tower = t.load();
    struct Case {
        int patches;
        VisionGrid grid;
    };
    for (const Case c : {Case{4, {1, 1, 4}}, Case{4, {1, 4, 1}}, Case{6, {1, 2, 3}}, Case{8, {1, 2, 2}},
                         Case{4, {0, 2, 2}}}) {
        SCOPED_TRACE(std::to_string(c.grid.t) + "x" + std::to_string(c.grid.h) + "x" + std::to_string(c.grid.w));
        auto out = tower.forward(randomNormal({c.patches, riro_zadu::kPatchValues}, 4), std::vector<VisionGrid>{c.grid});
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().name, "MlxError");
    }
}

// Image A (2 × 4 patches, 2 tokens) and image B (4 × 4, 4 tokens): swapping
// them in the call swaps their blocks of output tokens and changes nothing else.
TEST(RiroZaduVision, ImagesAttendOnlyWithinTheirOwnFrames) {
    Tower t;
    const riro_zadu::VisionTower tower = t.load();
    const mx::array a = randomNormal({8, riro_zadu::kPatchValues}, 5), b = randomNormal({16, riro_zadu::kPatchValues}, 6);
    const auto ab = outputsOf(run(tower, mx::concatenate({a, b}, 0), {{1, 2, 4}, {1, 4, 4}}));
    const auto ba = outputsOf(run(tower, mx::concatenate({b, a}, 0), {{1, 4, 4}, {1, 2, 4}}));
    for (std::size_t k = 0; k < ab.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(valuesOf(rows(ab[k], 0, 2)), valuesOf(rows(ba[k], 4, 6)));
        EXPECT_EQ(valuesOf(rows(ab[k], 2, 6)), valuesOf(rows(ba[k], 0, 4)));
    }
}

// One image of two frames is two windows with the same positions: the
// same tokens as the two frames given as two images.
TEST(RiroZaduVision, EachFrameIsItsOwnWindowWithTheImagePositions) {
    Tower t;
    const riro_zadu::VisionTower tower = t.load();
    const mx::array patches = randomNormal({16, riro_zadu::kPatchValues}, 7);
    const auto twoFrames = outputsOf(run(tower, patches, {{2, 2, 4}}));
    const auto twoImages = outputsOf(run(tower, patches, {{1, 2, 4}, {1, 2, 4}}));
    for (std::size_t k = 0; k < twoFrames.size(); ++k) {
        EXPECT_EQ(twoFrames[k].shape(), (mx::Shape{4, 64}));
        EXPECT_EQ(valuesOf(twoFrames[k]), valuesOf(twoImages[k])) << k;
    }
    // Not what one window over both frames gives.
    const auto oneFrame = outputsOf(run(tower, patches, {{1, 4, 4}}));
    EXPECT_NE(valuesOf(twoFrames[0]), valuesOf(oneFrame[0]));
}

// Taps pick the block each deep-stack merger reads; two taps on one block
// both run there, and the last block's output is a valid tap.
TEST(RiroZaduVision, DeepStackTapsPickTheirBlocks) {
    Tower t;
    riro_zadu::VisionConfig config = t.pack.visionConfig();
    const mx::array patches = randomNormal({8, riro_zadu::kPatchValues}, 8);
    const auto first = run(t.load(config), patches, {{1, 2, 4}});
    config.deepStackTaps = {1, 1, 1};
    const auto last = run(t.load(config), patches, {{1, 2, 4}});
    EXPECT_EQ(valuesOf(last.main), valuesOf(first.main));
    EXPECT_EQ(valuesOf(last.deepStack[1]), valuesOf(first.deepStack[1]));
    EXPECT_EQ(valuesOf(last.deepStack[2]), valuesOf(first.deepStack[2]));
    EXPECT_NE(valuesOf(last.deepStack[0]), valuesOf(first.deepStack[0]));
}

// A merger of identity layers: the final form norms each patch before the
// 2 × 2 windows are joined, the deep-stack form norms the joined row.
TEST(RiroZaduVision, MergersNormBeforeOrAfterJoiningTheWindow) {
    const int hidden = 2, width = 4 * hidden;
    auto identity = [&] {
        riro_zadu::MfLinear l;
        l.weight = mx::eye(width, mx::float32);
        l.weightTransposed = true;
        l.bias = mx::zeros({width});
        return l;
    };
    const std::vector<float> x = {1, 3, -2, 2, 5, 9, 0, 4};  // four patches of two
    const mx::array patches(x.data(), {4, hidden});
    auto normed = [](std::vector<float> v) {
        double m = 0, var = 0;
        for (float f : v) m += f / v.size();
        for (float f : v) var += (f - m) * (f - m) / v.size();
        for (float& f : v) f = static_cast<float>((f - m) / std::sqrt(var + 1e-6));
        return v;
    };
    std::vector<float> perPatch;
    for (int p = 0; p < 4; ++p) {
        const auto n = normed({x[2 * p], x[2 * p + 1]});
        perPatch.insert(perPatch.end(), n.begin(), n.end());
    }
    for (bool postShuffle : {false, true}) {
        SCOPED_TRACE(postShuffle ? "deep stack" : "final");
        riro_zadu::VitMergerW m;
        m.normWeight = mx::ones({postShuffle ? width : hidden});
        m.normBias = mx::zeros({postShuffle ? width : hidden});
        m.fc1 = identity();
        m.fc2 = identity();
        const std::vector<float> joined = postShuffle ? normed(x) : perPatch;
        const std::vector<float> expected =
            valuesOf(riro_zadu::geluTanh(mx::array(joined.data(), {1, width})));
        const mx::array y = riro_zadu::mergerForward(m, patches, postShuffle);
        EXPECT_EQ(y.shape(), (mx::Shape{1, width}));
        const std::vector<float> got = valuesOf(y);
        for (int i = 0; i < width; ++i) EXPECT_NEAR(got[i], expected[i], 1e-5) << i;
    }
}

TEST(RiroZaduVision, ATapOutsideTheTowerFailsItsLoad) {
    Tower t;
    for (const std::array<int, 3> taps : {std::array<int, 3>{0, 1, 2}, std::array<int, 3>{-1, 0, 1}}) {
        riro_zadu::VisionConfig config = t.pack.visionConfig();
        config.deepStackTaps = taps;
        LogCapture log;
        auto tower = riro_zadu::loadVisionTower(t.weights, config, mx::bfloat16);
        ASSERT_FALSE(tower);
        EXPECT_EQ(tower.error().name, "DeepStackTapOutOfRange");
        EXPECT_NE(log.standardError().find("[rirozadu] deep-stack tap "), std::string::npos);
    }
}

TEST(RiroZaduVision, MissingAndMisshapenTensorsFailTheLoadByName) {
    {
        const std::string missing = "model.visual.deepstack_merger_list.2.linear_fc2.bias";
        Tower t({.omitted = {missing}});
        LogCapture log;
        auto tower = riro_zadu::loadVisionTower(t.weights, t.pack.visionConfig(), mx::bfloat16);
        ASSERT_FALSE(tower);
        EXPECT_EQ(tower.error().name, "MissingRiroZaduWeight");
        EXPECT_EQ(log.standardError(), "[rirozadu] MISSING VAE WEIGHT: " + missing + "\n");
    }
    {
        const std::string name = "model.visual.blocks.0.mlp.linear_fc1.weight";
        Tower t({.transposed = {name}});
        auto tower = riro_zadu::loadVisionTower(t.weights, t.pack.visionConfig(), mx::bfloat16);
        ASSERT_FALSE(tower);
        EXPECT_EQ(tower.error().name, "WeightShapeMismatch");
        EXPECT_EQ(tower.error().detail, "tensor " + name + " has shape [32, 64]; the layer takes [64, 32]");
    }
    {
        Tower t({.bits = 4});
        riro_zadu::VisionConfig config = t.pack.visionConfig();
        config.intermediate = 128;
        auto tower = riro_zadu::loadVisionTower(t.weights, config, mx::bfloat16);
        ASSERT_FALSE(tower);
        EXPECT_EQ(tower.error().detail, "tensor model.visual.blocks.0.mlp.linear_fc1.weight has shape [64, 4]; the layer takes "
                                        "[128, 32·bits/32 for bits 2, 3, 4, 5, 6 or 8]");
    }
}

TEST(RiroZaduVision, ScatterRowsReplacesOrAddsAtTheIndices) {
    const std::vector<float> values = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    const mx::array base(values.data(), {5, 3});
    const std::vector<std::int32_t> at = {3, 0};
    const mx::array same = riro_zadu::scatterRows(base, at, mx::zeros({2, 3}), true);
    EXPECT_EQ(valuesOf(same), values);
    const mx::array updates = mx::array({100.0f, 101.0f, 102.0f, 200.0f, 201.0f, 202.0f}, {2, 3});
    EXPECT_EQ(valuesOf(riro_zadu::scatterRows(base, at, updates, false)),
              (std::vector<float>{200, 201, 202, 3, 4, 5, 6, 7, 8, 100, 101, 102, 12, 13, 14}));
    EXPECT_EQ(valuesOf(riro_zadu::scatterRows(base, at, updates, true)),
              (std::vector<float>{200, 202, 204, 3, 4, 5, 6, 7, 8, 109, 111, 113, 12, 13, 14}));
    EXPECT_EQ(valuesOf(base), values);
}

}  // namespace riro_zadu_vision_test
