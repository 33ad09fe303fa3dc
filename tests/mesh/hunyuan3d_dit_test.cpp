// The shape diffusion transformer on the tiny pack: one evaluation against
// the torch reference (expert routing and its inverse permutation, skips,
// q/k norms, the conditional and zero-context halves of the guidance batch),
// the loader's plan and refusals, and the sampler's schedule, guidance,
// noise and cancel.
#include <gtest/gtest.h>

#include <variant>

#include "mesh/hunyuan3d_dit.h"
#include "mx/random.h"
#include "support.h"

namespace hunyuan3d_dit_test {

using mesh_test::Pack;
using mesh_test::Recorder;
using mesh_test::relativeError;
using mesh_test::valuesOf;

// Each use has its own seed, which keeps latents and condition independent yet repeatable.
mx::array noise(const mx::Shape& shape, std::uint64_t seed, float scale = 1.0f) {
    return mx::random::normal(shape, mx::float32, 0.0f, scale, mx::random::key(seed));
}

// The image tokens of one request and the guidance batch made of them.
mx::array conditionOf(const Pack& pack) {
    // Returns one request's tokens only, batch size 1 and float32. Callers cast them to float16
    // and append the zero half themselves.
    return noise({1, 5, pack.spec.contextDim}, 21, 0.7f);
}

struct ReferenceCase {
    const char* name;
    fixtures::Hunyuan3dPackSpec spec;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const ReferenceCase& c, std::ostream* out) { *out << c.name; }

class DitReference : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(DitReference, OneEvaluationOfTheGuidanceBatchMatchesTorch) {
    const Pack pack(GetParam().spec);
    auto dit = hunyuan3d::loadDit(pack.config, pack.path());
    ASSERT_TRUE(dit) << dit.error().name << " " << dit.error().detail;
    const mx::array cond = mx::astype(conditionOf(pack), mx::float16);
    // The conditional half comes first and the zero context second. The sampler tests slice the
    // prediction in the same order.
    const mx::array ctx = mx::concatenate({cond, mx::zeros(cond.shape(), mx::float16)}, 0);
    const mx::array latents = mx::astype(noise({1, pack.spec.numLatents, pack.spec.embedDim}, 4), mx::float16);
    // Both halves carry identical latents, so the difference checked at the end of the test can
    // come only from the context.
    const mx::array xx = mx::concatenate({latents, latents}, 0);
    const float t = 0.37f;
    const mx::array velocity = dit->forward(xx, t, ctx);
    EXPECT_EQ(velocity.shape(), (mx::Shape{2, pack.spec.numLatents, pack.spec.embedDim}));

    // The inputs were rounded to float16 before being widened again for the reference, so both
    // sides start from the same values and input rounding is not part of the measured error.
    const auto expected = mesh_test::reference("dit", pack.path(),
                                               {{"xx", mx::astype(xx, mx::float32)},
                                                {"t", mx::array({t})},
                                                {"ctx", mx::astype(ctx, mx::float32)}},
                                               {"velocity", "tie"});
    // Checked before any values are compared, as relativeError receives flat lists without their
    // shapes.
    ASSERT_EQ(expected[0].shape(), velocity.shape());
    // The routing is clear of ties, so float16 rounding cannot swap an expert that matters.
    EXPECT_LT(expected[1].item<float>(), 1e-3f);
    // About 0.1 % apart; renormalising the chosen experts' weights gives 4 %
    // or more, a missing key norm 13 %, the skip halves swapped or the
    // experts' rows left in sorted order 39 % (and a dense fc2 loaded at 4H
    // in place of its 3H fails outright).
    EXPECT_LT(relativeError(valuesOf(velocity), valuesOf(expected[0])), 0.02);
    // The two halves differ: the zero context is a real unconditional branch.
    EXPECT_GT(relativeError(valuesOf(mx::slice(velocity, {0, 0, 0}, {1, 16, 4})),
                            valuesOf(mx::slice(velocity, {1, 0, 0}, {2, 16, 4}))),
              0.01);
}

// The first case keeps the default pack and the other two override a single field each. 96 is
// three times the width of 32, the 3H shape mentioned above. The names become test name suffixes,
// so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Packs, DitReference,
                         ::testing::Values(ReferenceCase{"top2", {}}, ReferenceCase{"top1", {.topK = 1}},
                                           ReferenceCase{"mlp3H", {.denseMlpWidth = 96}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DitLoad, PlansSkipsAndExpertsFromTheDepth) {
    const Pack pack;
    fixtures::OutputCapture log(2);
    auto dit = hunyuan3d::loadDit(pack.config, pack.path());
    const std::string text = log.finish();
    ASSERT_TRUE(dit) << dit.error().name;
    // With depth 3, block 0 feeds block 2 across the middle block 1, so only the last one has a
    // skip layer. The single expert layer is also placed at the end, in that same block.
    ASSERT_EQ(dit->blocks.size(), 3u);
    EXPECT_FALSE(dit->blocks[0].skip || dit->blocks[1].skip);
    EXPECT_TRUE(dit->blocks[2].skip.has_value());
    // Asserted, because std::get below would throw on the other alternative.
    ASSERT_TRUE(std::holds_alternative<hunyuan3d::MoeLayer>(dit->blocks[2].ffn));
    EXPECT_TRUE(std::holds_alternative<hunyuan3d::Mlp>(dit->blocks[1].ffn));
    const auto& moe = std::get<hunyuan3d::MoeLayer>(dit->blocks[2].ffn);
    // Input width first: the gate is held transposed, turning 32 channels into one score for each
    // of 4 experts.
    EXPECT_EQ(moe.gate.shape(), (mx::Shape{32, 4}));
    EXPECT_EQ(moe.fc1.bits, 4u);
    EXPECT_EQ(moe.fc1.groupSize, 32u);
    EXPECT_EQ(moe.fc2.bits, 4u) << "fc2's width comes from fc1's bias";
    EXPECT_EQ(moe.fc1.bias.dtype(), mx::float16);
    EXPECT_EQ(dit->blocks[0].norm1Weight.dtype(), mx::float32) << "norms are float32 whatever the file holds";
    EXPECT_NE(text.find("[hy3d] loaded "), std::string::npos);
    EXPECT_NE(text.find("[hy3d] DiT ready (depth 3, 1 MoE blocks)\n"), std::string::npos) << text;
}

TEST(DitLoad, MoreMoeLayersThanBlocksGiveNoMoeBlockAndTheLogKeepsTheCount) {
    const Pack pack({.moeLayers = 5});
    fixtures::OutputCapture log(2);
    auto dit = hunyuan3d::loadDit(pack.config, pack.path());
    const std::string text = log.finish();
    ASSERT_TRUE(dit) << dit.error().detail;
    // Five expert layers do not fit into three blocks, and the outcome is a plain MLP in each of
    // them, not an error. The log repeats the configured 5 and so is no evidence of how many were
    // built.
    for (const hunyuan3d::DitBlock& block : dit->blocks) EXPECT_TRUE(std::holds_alternative<hunyuan3d::Mlp>(block.ffn));
    EXPECT_NE(text.find("[hy3d] DiT ready (depth 3, 5 MoE blocks)\n"), std::string::npos) << text;
}

TEST(DitLoad, RefusesDepthsTheSkipChainCannotPairAndNamesAMissingTensor) {
    const Pack pack({.omitted = {"blocks.2.moe.experts.fc2.bias"}});
    // 2 is even and leaves no middle block between pairs, 0 has no blocks, and 35 is odd yet still
    // refused, so being odd is not sufficient.
    for (std::uint32_t depth : {2u, 0u, 35u}) {
        // A fresh copy per depth keeps the pack's own configuration intact for the last load,
        // which must get past the depth check to reach the omitted tensor.
        hunyuan3d::Config config = pack.config;
        config.depth = depth;
        fixtures::OutputCapture log(2);
        auto dit = hunyuan3d::loadDit(config, pack.path());
        const std::string text = log.finish();
        ASSERT_FALSE(dit);
        // The pack has three blocks, so depth 35 would run out of tensors as well; the
        // configuration error shows that the depth is judged first.
        EXPECT_EQ(dit.error().name, "BadHy3dConfig");
        EXPECT_NE(text.find("depth " + std::to_string(depth) + " "), std::string::npos) << text;
    }
    fixtures::OutputCapture log(2);
    auto dit = hunyuan3d::loadDit(pack.config, pack.path());
    const std::string text = log.finish();
    ASSERT_FALSE(dit);
    EXPECT_EQ(dit.error().name, "MissingHy3dWeight");
    EXPECT_NE(text.find("[hy3d] MISSING WEIGHT: blocks.2.moe.experts.fc2.bias\n"), std::string::npos) << text;
}

TEST(DitTime, SinesThenCosinesOfTheUnscaledTime) {
    // Width 4 means two frequencies, 1 and 10000^(-1/2) = 0.01, giving sin 1, sin 0.01, cos 1, cos
    // 0.01. Time enters as it is: scaling it by 1000 first would change all four.
    const std::vector<float> v = hunyuan3d::timestepVector(4, 1.0f);
    EXPECT_FLOAT_EQ(v[0], std::sin(1.0f));
    EXPECT_FLOAT_EQ(v[1], static_cast<float>(std::sin(0.01)));
    EXPECT_FLOAT_EQ(v[2], std::cos(1.0f));
    EXPECT_FLOAT_EQ(v[3], static_cast<float>(std::cos(0.01)));
    const std::vector<float> odd = hunyuan3d::timestepVector(5, 0.5f);
    // An odd width has room for two full pairs and one left-over slot, which must be zero and not
    // uninitialised.
    EXPECT_EQ(odd[4], 0.0f);
}

class Sampler : public ::testing::Test {
protected:
    void SetUp() override {
        auto loaded = hunyuan3d::loadDit(pack.config, pack.path());
        // A fatal failure in SetUp keeps the test body from running, so the tests can dereference
        // the optional without checking it.
        ASSERT_TRUE(loaded);
        dit.emplace(std::move(*loaded));
    }
    // x0 + v(t = 0) with the guidance formula, evaluated here.
    std::vector<float> oneStep(std::uint64_t seed, float guidance) {
        // Must draw exactly the noise denoise() starts from: same shape, type and key. A change to
        // the sampler's initial draw has to be mirrored here.
        const mx::array x = mx::random::normal({1, 16, 4}, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
        const mx::array c16 = mx::astype(cond, mx::float16);
        const mx::array ctx = mx::concatenate({c16, mx::zeros(c16.shape(), mx::float16)}, 0);
        const mx::array x16 = mx::astype(x, mx::float16);
        const mx::array pred = dit->forward(mx::concatenate({x16, x16}, 0), 0.0f, ctx);
        const mx::array c = mx::astype(mx::slice(pred, {0, 0, 0}, {1, 16, 4}), mx::float32);
        const mx::array u = mx::astype(mx::slice(pred, {1, 0, 0}, {2, 16, 4}), mx::float32);
        // Guidance computes u + g · (c - u): with c = 3, u = 1 and g = 5 the result is 11. Only
        // the transformer sees float16; the combination and the update stay in float32.
        return valuesOf(mx::add(x, mx::add(u, mx::multiply(mx::array(guidance, mx::float32), mx::subtract(c, u)))));
    }

    Pack pack;
    std::optional<hunyuan3d::Dit> dit;
    // Reads the pack's context width, so it has to be declared after the pack.
    mx::array cond = conditionOf(pack);
};

// Past the bound too: 2^32 − 1 steps once sized the time table in 32 bits (no entries) and wrote it.
TEST_F(Sampler, StepsOutsideTwoToAThousandAreRefusedBeforeAnythingRuns) {
    for (std::uint32_t steps : {0u, 1u, 1001u, 4294967295u}) {
        Recorder hooks;
        auto x = hunyuan3d::denoise(*dit, cond, steps, 42, &hooks, 5.0f);
        ASSERT_FALSE(x);
        EXPECT_EQ(x.error().name, "BadSteps");
        EXPECT_EQ(x.error().detail, "'steps' must be from 2 to 1000 (got " + std::to_string(steps) + ")");
        EXPECT_TRUE(hooks.events.empty());
        // Zero polls and zero events show that the refusal comes before the loop is entered.
        EXPECT_EQ(hooks.polls, 0);
    }
}

TEST_F(Sampler, TwoStepsAreOneEvaluationAtTimeZeroWithUnitStep) {
    for (float guidance : {1.0f, 0.0f, 5.0f}) {
        Recorder hooks;
        auto x = hunyuan3d::denoise(*dit, cond, 2, 42, &hooks, guidance);
        ASSERT_TRUE(x) << x.error().detail;
        EXPECT_EQ(x->dtype(), mx::float32);
        // Steps count the points of the time schedule, not the intervals. Two points, 0 and 1,
        // leave one interval of length 1, hence a single event that reads 1 of 2.
        EXPECT_EQ(hooks.events, (std::vector<Recorder::Event>{{"denoise", 1, 2}}));
        // Guidance 1 keeps the conditional half, 0 the zero-context half.
        const std::vector<float> got = valuesOf(*x), want = oneStep(42, guidance);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << "guidance " << guidance;
    }
    auto c = hunyuan3d::denoise(*dit, cond, 2, 42, nullptr, 1.0f);
    auto u = hunyuan3d::denoise(*dit, cond, 2, 42, nullptr, 0.0f);
    ASSERT_TRUE(c && u);
    // If the two halves gave the same result, the loop above could not tell a swapped conditional
    // and unconditional half from the right order.
    EXPECT_GT(relativeError(valuesOf(*c), valuesOf(*u)), 1e-3);
}

TEST_F(Sampler, ThirtyStepsReportTwentyNineAndTheSeedFixesTheNoise) {
    Recorder hooks;
    auto x = hunyuan3d::denoise(*dit, cond, 30, 7, &hooks, 5.0f);
    ASSERT_TRUE(x);
    ASSERT_EQ(hooks.events.size(), 29u);
    // Progress runs from 1 to 29 against a total of 30, so a listener must not wait for the two
    // numbers to meet.
    for (std::uint32_t i = 0; i < 29; ++i) EXPECT_EQ(hooks.events[i], (Recorder::Event{"denoise", i + 1, 30}));
    // One cancel poll per evaluation, 29 in all.
    EXPECT_EQ(hooks.polls, 29);
    auto again = hunyuan3d::denoise(*dit, cond, 30, 7, nullptr, 5.0f);
    auto other = hunyuan3d::denoise(*dit, cond, 30, 8, nullptr, 5.0f);
    ASSERT_TRUE(again && other);
    // Bitwise equality, also between a run with hooks and one without: reporting progress must not
    // alter the result.
    EXPECT_EQ(valuesOf(*again), valuesOf(*x));
    EXPECT_NE(valuesOf(*other), valuesOf(*x));
}

TEST_F(Sampler, CancelBeforeAStepEndsTheLoop) {
    Recorder hooks(3);
    auto x = hunyuan3d::denoise(*dit, cond, 10, 42, &hooks, 5.0f);
    ASSERT_FALSE(x);
    EXPECT_EQ(x.error().name, "Cancelled");
    // The recorder cancels at its third poll. Polls come ahead of the evaluation they guard, so
    // two steps have been reported by then and the third does not run.
    EXPECT_EQ(hooks.events.size(), 2u);
}

}  // namespace hunyuan3d_dit_test
