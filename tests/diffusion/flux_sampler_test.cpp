// The FLUX.2-klein sampler with a stand-in transformer: the schedule's
// shift, the steps and times it runs, progress and cancellation, the
// variation start, and reference tokens that ride along without being updated.
#include <gtest/gtest.h>

#include "diffusion/flux_sampler.h"
#include "mx/random.h"
#include "support.h"

namespace flux_sampler_test {

using diffusion_test::Recorder;
using diffusion_test::sameBits;
using diffusion_test::valuesOf;

// At 4300 tokens the shift falls linearly with the step count: from 10 to 200 steps it drops
// 1.0895, about 0.005734 a step, so 4 steps lie 6 · 0.005734 = 0.0344 above 10. One token more and
// the step count drops out, which is why 1, 4 and 50 steps must give one value.
TEST(FluxSchedule, ShiftFollowsTheStepLineUpTo4300TokensAndTheLargeImageLineAbove) {
    EXPECT_NEAR(flux::scheduleMu(4300, 4), 2.3084780705406316, 1e-12);
    EXPECT_NEAR(flux::scheduleMu(4300, 10), 2.27407142532, 1e-12);
    EXPECT_NEAR(flux::scheduleMu(4300, 200), 1.18452766, 1e-12);
    for (std::uint32_t steps : {1u, 4u, 50u}) EXPECT_NEAR(flux::scheduleMu(4301, steps), 1.18469693, 1e-12);
}

TEST(FluxSchedule, RampsFromOneToTheLastStepAndEndsAtZero) {
    // A one-step ramp has the single point t = 1, where the shift cancels: e / (e + 1/1 − 1) = 1
    // for every mu. That is why exact equality holds here.
    const flux::Schedule one = flux::makeSchedule(16, 1);
    EXPECT_EQ(one.sigmas, (std::vector<float>{1.0f, 0.0f}));
    EXPECT_EQ(one.timesteps, (std::vector<float>{1000.0f}));

    const flux::Schedule four = flux::makeSchedule(1024, 4);
    ASSERT_EQ(four.sigmas.size(), 5u);
    ASSERT_EQ(four.timesteps.size(), 4u);
    // The shift bends the ramp and leaves t = 1 in place. With e = 3, for instance, t = 0.25 would
    // become 3 / (3 + 4 − 1) = 0.5, so more of the run is spent at high noise.
    const double e = std::exp(flux::scheduleMu(1024, 4));
    for (int i = 0; i < 4; ++i) {
        const double t = 1.0 - 0.75 * i / 3.0;  // 1, 0.75, 0.5, 0.25
        EXPECT_FLOAT_EQ(four.sigmas[i], static_cast<float>(e / (e + 1.0 / t - 1.0)));
        EXPECT_FLOAT_EQ(four.timesteps[i], four.sigmas[i] * 1000.0f);
    }
    // The ramp stops at 1/steps and the zero is appended, so there is one sigma more than there
    // are timesteps: step i goes from sigmas[i] to sigmas[i + 1].
    EXPECT_EQ(four.sigmas[4], 0.0f);
    EXPECT_TRUE(flux::makeSchedule(16, 0).timesteps.empty());
}

// A stand-in transformer that records each call and answers `answer` rows.
struct FakeTransformer {
    struct Call {
        int rows;
        // Copied out of the span, because the tests read the ids after the sampler has returned.
        std::vector<flux::PositionId> ids;
        float timestep;
    };
    std::vector<Call> calls;
    float imageVelocity = 0.0f, referenceVelocity = 0.0f;
    // Must equal the request's token count, one per 16 × 16 pixels (32 × 48 gives 2 · 3 = 6). A
    // call does not say where the image rows end, so every further row counts as a reference.
    int imageRows = 0;

    // The returned function holds this pointer, so the object must outlive it and stay where it
    // is.
    flux::VelocityFn fn() {
        return [this](const mx::array& tokens, std::span<const flux::PositionId> ids, float t) -> base::Result<mx::array> {
            calls.push_back({tokens.shape(1), {ids.begin(), ids.end()}, t});
            const int refs = tokens.shape(1) - imageRows;
            mx::array v = mx::full({1, imageRows, 128}, mx::array(imageVelocity));
            if (refs > 0) v = mx::concatenate({v, mx::full({1, refs, 128}, mx::array(referenceVelocity))}, 1);
            return v;
        };
    }
};

// The bits the sampler's starting noise must have. The draw is channel-first and only then turned
// into one row per grid cell; drawing {1, h · w, 128} from the same key would put the same values
// in other places.
mx::array noiseTokens(std::uint64_t seed, int h, int w) {
    mx::array n = mx::random::normal({1, 128, h, w}, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
    return mx::transpose(mx::reshape(mx::astype(n, mx::bfloat16), {1, 128, h * w}), {0, 2, 1});
}

TEST(FluxSampler, OneStepRunsTheTransformerOnceAtTime1000) {
    FakeTransformer dit{.imageVelocity = 0.5f, .imageRows = 6};
    Recorder hooks;
    auto tokens = flux::sampleTokens(dit.fn(), 9, 1, 32, 48, {}, &hooks);
    ASSERT_TRUE(tokens) << tokens.error().name;
    ASSERT_EQ(dit.calls.size(), 1u);
    EXPECT_EQ(dit.calls[0].timestep, 1000.0f);
    EXPECT_EQ(dit.calls[0].rows, 6);
    // Image ids are (0, row, column, 0) row-major over the 2 × 3 grid.
    EXPECT_EQ(dit.calls[0].ids[4], (flux::PositionId{0, 1, 1, 0}));
    EXPECT_EQ(hooks.events, (std::vector<Recorder::Event>{{"Generating", 1, 1}}));
    // sigma 1 → 0: the noise plus (0 − 1) · v.
    EXPECT_EQ(tokens->dtype(), mx::float32);
    // The noise is widened before the subtraction, so the update itself is not rounded to
    // bfloat16.
    EXPECT_TRUE(sameBits(*tokens, mx::subtract(mx::astype(noiseTokens(9, 2, 3), mx::float32), 0.5f)));
}

TEST(FluxSampler, ZeroStepsRunNothingAndKeepTheNoise) {
    FakeTransformer dit{.imageRows = 4};
    Recorder hooks;
    flux::GenOpts opts;
    // A start step is clamped to the last step, and zero steps have none: steps − 1 would wrap
    // around in unsigned arithmetic.
    opts.startStep = 3;
    auto tokens = flux::sampleTokens(dit.fn(), 9, 0, 32, 32, opts, &hooks);
    ASSERT_TRUE(tokens);
    EXPECT_TRUE(dit.calls.empty());
    EXPECT_TRUE(hooks.events.empty());
    EXPECT_EQ(hooks.polls, 0);
    EXPECT_TRUE(sameBits(*tokens, noiseTokens(9, 2, 2)));
}

TEST(FluxSampler, StartStepShortensTheRunAndIsClampedToTheLastStep) {
    struct Case {
        std::uint32_t start;
        std::vector<Recorder::Event> events;
    };
    // Progress counts the steps that run, not their place in the schedule: start 2 of 4 reports 1
    // and 2 of 2. Starts 4 and 9 both become 3 and leave one step.
    for (const Case& c : {Case{0, {{"Generating", 1, 4}, {"Generating", 2, 4}, {"Generating", 3, 4}, {"Generating", 4, 4}}},
                          Case{2, {{"Generating", 1, 2}, {"Generating", 2, 2}}}, Case{4, {{"Generating", 1, 1}}},
                          Case{9, {{"Generating", 1, 1}}}}) {
        SCOPED_TRACE(c.start);
        FakeTransformer dit{.imageRows = 4};
        Recorder hooks;
        flux::GenOpts opts;
        opts.startStep = c.start;
        ASSERT_TRUE(flux::sampleTokens(dit.fn(), 1, 4, 32, 32, opts, &hooks));
        EXPECT_EQ(hooks.events, c.events);
        const flux::Schedule s = flux::makeSchedule(4, 4);
        EXPECT_EQ(dit.calls.front().timestep, s.timesteps[std::min(c.start, 3u)]);
    }
}

TEST(FluxSampler, VariationStartsFromTheSourceNoisedToItsStep) {
    FakeTransformer dit{.imageRows = 4};
    const mx::array source = mx::random::normal({1, 128, 2, 2}, mx::float32, 0.0f, 1.0f, mx::random::key(40));
    flux::GenOpts opts;
    opts.init = source;
    opts.startStep = 2;
    mx::array first;
    flux::VelocityFn seen = [&](const mx::array& tokens, std::span<const flux::PositionId> ids, float t) {
        // Keeps the first call's tokens only, since later calls see tokens that steps have already
        // updated.
        if (!first.valid()) first = tokens;
        return dit.fn()(tokens, ids, t);
    };
    ASSERT_TRUE(flux::sampleTokens(seen, 3, 4, 32, 32, opts, nullptr));
    const float sigma = flux::makeSchedule(4, 4).sigmas[2];
    const mx::array src = mx::astype(mx::transpose(mx::reshape(source, {1, 128, 4}), {0, 2, 1}), mx::bfloat16);
    // The start is (1 − sigma) · source + sigma · noise, mixed with float32 factors and rounded to
    // bfloat16 last. Rounding earlier could change the last bits, which this comparison would
    // catch.
    const mx::array expected = mx::astype(
        mx::add(mx::multiply(src, mx::array(1.0f - sigma, mx::float32)), mx::multiply(noiseTokens(3, 2, 2), mx::array(sigma, mx::float32))),
        mx::bfloat16);
    EXPECT_TRUE(sameBits(first, expected));
}

TEST(FluxSampler, ReferenceTokensFollowTheImageAndAreNeverUpdated) {
    // The image velocity is zero and the reference velocity huge, so if a reference row's velocity
    // reached the image rows the final comparison would fail.
    FakeTransformer dit{.imageVelocity = 0.0f, .referenceVelocity = 1e6f, .imageRows = 4};
    const mx::array refA = mx::zeros({1, 128, 2, 2}), refB = mx::zeros({1, 128, 1, 3});
    const std::vector<mx::array> refs = {refA, refB};
    flux::GenOpts opts;
    opts.references = refs;
    auto tokens = flux::sampleTokens(dit.fn(), 5, 2, 32, 32, opts, nullptr);
    ASSERT_TRUE(tokens);
    ASSERT_EQ(dit.calls.size(), 2u);
    EXPECT_EQ(dit.calls[0].rows, 4 + 4 + 3);
    // Rows 0 to 3 are the image, 4 to 7 refA and 8 to 10 refB. Reference k has 10 · (k + 1) as its
    // first id and counts rows and columns from zero again; the 1 × 3 grid would show the two
    // swapped.
    EXPECT_EQ(dit.calls[0].ids[4], (flux::PositionId{10, 0, 0, 0}));
    EXPECT_EQ(dit.calls[0].ids[7], (flux::PositionId{10, 1, 1, 0}));
    EXPECT_EQ(dit.calls[0].ids[10], (flux::PositionId{20, 0, 2, 0}));
    // Only the image rows come back, unmoved by the references' velocity.
    EXPECT_EQ(tokens->shape(), (mx::Shape{1, 4, 128}));
    EXPECT_TRUE(sameBits(*tokens, mx::astype(noiseTokens(5, 2, 2), mx::float32)));
}

TEST(FluxSampler, ACancelBeforeTheSecondStepEndsTheRun) {
    FakeTransformer dit{.imageRows = 4};
    Recorder hooks(2);
    auto tokens = flux::sampleTokens(dit.fn(), 1, 4, 32, 32, {}, &hooks);
    // A cancelled run gives an error and no tokens, although one step has been completed and
    // reported.
    ASSERT_FALSE(tokens);
    EXPECT_EQ(tokens.error().name, "Cancelled");
    EXPECT_EQ(dit.calls.size(), 1u);
    EXPECT_EQ(hooks.events, (std::vector<Recorder::Event>{{"Generating", 1, 4}}));
}

TEST(FluxSampler, TheSameSeedGivesTheSameTokensAndAnotherSeedOthers) {
    // The velocity depends on neither tokens nor seed, so a difference between the results can
    // come only from the starting noise.
    FakeTransformer dit{.imageVelocity = 0.25f, .imageRows = 4};
    auto a = flux::sampleTokens(dit.fn(), 77, 3, 32, 32, {}, nullptr);
    auto b = flux::sampleTokens(dit.fn(), 77, 3, 32, 32, {}, nullptr);
    auto c = flux::sampleTokens(dit.fn(), 78, 3, 32, 32, {}, nullptr);
    ASSERT_TRUE(a && b && c);
    EXPECT_TRUE(sameBits(*a, *b));
    EXPECT_FALSE(sameBits(*a, *c));
}

}  // namespace flux_sampler_test
