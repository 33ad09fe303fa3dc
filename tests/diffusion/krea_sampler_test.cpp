// Krea's sampler: the schedule, the latent grid, the Euler steps with a
// stand-in transformer, the condition's reweighting, and whole generations
// on the tiny pack (start steps, progress, zero steps, seeds, cancellation).
#include <gtest/gtest.h>

#include "diffusion/krea_sampler.h"
#include "krea_support.h"
#include "models/model.h"
#include "mx/random.h"
#include "support.h"

namespace krea_sampler_test {

using diffusion_test::Recorder;
using diffusion_test::sameBits;
using diffusion_test::valuesOf;
using Event = Recorder::Event;

TEST(KreaSchedule, FourStepsAt4096TokensFollowTheShiftedLine) {
    // The shift is a straight line in the token count through (256, 0.5) and (6400, 1.15). At 4096
    // tokens that is 0.5 + 3840 · 0.65 / 6144 = 0.90625.
    EXPECT_DOUBLE_EQ(krea::scheduleMu(4096), 0.90625);
    EXPECT_NEAR(krea::scheduleMu(256), 0.5, 1e-12);
    EXPECT_NEAR(krea::scheduleMu(6400), 1.15, 1e-12);
    const std::vector<double> s = krea::makeSigmas(4096, 4);
    ASSERT_EQ(s.size(), 5u);
    // Each value is e^mu / (e^mu + 1/t − 1) for t = 1, 0.75, 0.5, 0.25 and 0. With e^0.90625 ≈
    // 2.47502, t = 0.75 gives 2.47502 / 2.80835 ≈ 0.88131.
    const double expected[] = {1.0, 0.88131, 0.71223, 0.45206, 0.0};
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(s[i], expected[i], 5e-6) << i;
    EXPECT_EQ(krea::makeSigmas(100, 1), (std::vector<double>{1.0, 0.0}));
    // Zero steps leave a single sigma of 0, so there is no pair of neighbours to step across.
    EXPECT_EQ(krea::makeSigmas(100, 0), (std::vector<double>{0.0}));
}

TEST(KreaSchedule, LatentGridRoundsEachSideUpToSixteenPixels) {
    // The width comes first: 1000 rounds up to 1008 and 600 to 608. At eight pixels per latent
    // cell that is 126 columns by 76 rows, and pairing cells each way gives 63 · 38 = 2394 tokens.
    const krea::LatentGrid g = krea::latentGrid(1000, 600);
    EXPECT_EQ(g.rows, 76);
    EXPECT_EQ(g.cols, 126);
    EXPECT_EQ(g.patchRows(), 38);
    EXPECT_EQ(g.patchCols(), 63);
    EXPECT_EQ(g.tokens(), 2394);
    EXPECT_EQ(krea::latentGrid(1024, 1024).tokens(), 4096);
}

TEST(KreaSteps, OneStepFromNoiseIsXMinusVAndStepsReportProgress) {
    const mx::array x = mx::random::normal({1, 6, 64}, mx::float32, 0.0f, 1.0f, mx::random::key(1));
    const mx::array v = mx::random::normal({1, 6, 64}, mx::float32, 0.0f, 1.0f, mx::random::key(2));
    std::vector<float> seen;
    const krea::VelocityFn velocity = [&](const mx::array&, float sigma) -> base::Result<mx::array> {
        seen.push_back(sigma);
        return v;
    };
    Recorder hooks;
    const std::vector<double> one = {1.0, 0.0};
    auto out = krea::eulerSteps(velocity, x, one, 0, &hooks);
    ASSERT_TRUE(out);
    // The one step spans 0 − 1 = −1, so the update must equal a plain subtraction bit for bit.
    EXPECT_TRUE(sameBits(*out, mx::subtract(x, v)));
    EXPECT_EQ(seen, (std::vector<float>{1.0f}));
    EXPECT_EQ(hooks.events, (std::vector<Event>{{"Generating", 1, 1}}));

    // From step 1 of 3: two steps at σ_1 and σ_2, each x + (σ_{k+1} − σ_k) · v in float32.
    seen.clear();
    Recorder later;
    const std::vector<double> three = {1.0, 0.75, 0.3, 0.0};
    auto from1 = krea::eulerSteps(velocity, x, three, 1, &later);
    ASSERT_TRUE(from1);
    EXPECT_EQ(seen, (std::vector<float>{0.75f, 0.3f}));
    // The differences are taken in float32 and added one step at a time. Folding them into a
    // single x − 0.75 · v would round differently and fail the bit comparison.
    const mx::array expected = mx::add(mx::add(x, mx::multiply(mx::array(0.3f - 0.75f, mx::float32), v)),
                                       mx::multiply(mx::array(0.0f - 0.3f, mx::float32), v));
    EXPECT_TRUE(sameBits(*from1, expected));
    // Progress counts the steps that really run: starting at index 1 of three leaves two, numbered
    // from 1.
    EXPECT_EQ(later.events, (std::vector<Event>{{"Generating", 1, 2}, {"Generating", 2, 2}}));

    // No step has been reported when this run ends, so cancellation is polled before a step's
    // progress event.
    Recorder cancel(1);
    auto cancelled = krea::eulerSteps(velocity, x, three, 0, &cancel);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().name, "Cancelled");
    EXPECT_TRUE(cancel.events.empty());
}

TEST(KreaReweight, GainOneWithoutWeightsLeavesTheConditionAndWeightsMustNumberTwelve) {
    const mx::array c =
        mx::astype(mx::random::normal({1, 4, 12, 8}, mx::float32, 0.0f, 1.0f, mx::random::key(3)), mx::bfloat16);
    auto same = krea::reweight(c, {}, 1.0f);
    ASSERT_TRUE(same);
    // The ids must match, not just the values: with nothing to apply, the input array itself comes
    // back and no multiplication by one is added to the graph.
    EXPECT_EQ(same->id(), c.id());
    // Eleven and thirteen sit on either side of the one accepted length. The weights are all 1, so
    // only their number can be the reason for the refusal.
    for (const std::size_t n : {11u, 13u}) {
        const std::vector<float> w(n, 1.0f);
        auto bad = krea::reweight(c, w, 1.0f);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().name, "InvalidCondWeights") << n;
    }
    std::vector<float> w(12, 1.0f);
    // Factors of 0 and 2 are exact in bfloat16, which lets the loop below compare for equality
    // without a tolerance.
    w[3] = 0.0f;
    w[7] = 2.0f;
    auto weighted = krea::reweight(c, w, 1.0f);
    ASSERT_TRUE(weighted);
    EXPECT_EQ(weighted->dtype(), mx::bfloat16);
    const std::vector<float> in = valuesOf(c), out = valuesOf(*weighted);
    for (std::size_t i = 0; i < in.size(); ++i) {
        // The layer axis is third of {1, 4, 12, 8}, so it advances every eight values and wraps
        // after twelve. For i = 125, 125 / 8 = 15 and 15 % 12 = 3, the layer whose weight is 0.
        const std::size_t layer = (i / 8) % 12;
        EXPECT_EQ(out[i], in[i] * w[layer]) << i;
    }
    auto gained = krea::reweight(c, {}, 0.5f);
    ASSERT_TRUE(gained);
    EXPECT_EQ(valuesOf(*gained)[5], in[5] * 0.5f);
}

// The tiny pack's components, loaded once per test.
struct Components {
    // Declared first and therefore destroyed last, so the pack outlives the networks loaded from
    // it.
    krea_test::Pack pack;
    krea::Conditioner conditioner;
    krea::Dit dit;
    krea::Vae vae;
    krea::VaeEncoder encoder;

    Components() {
        const krea::Geometry g = pack.geometry();
        auto c = krea::loadConditioner(pack.path(), g.conditioner);
        auto top = model::loadWeightsOpt(pack.path(), false);
        // One map of the vae folder serves both the decoder and the encoder below.
        auto vaeMap = model::loadWeightsOpt(pack.path() + "/vae", false);
        EXPECT_TRUE(c && top && vaeMap);
        auto d = krea::loadDit(*top, g.dit);
        auto v = krea::loadVae(*vaeMap);
        auto e = krea::loadVaeEncoder(*vaeMap);
        EXPECT_TRUE(d && v && e);
        conditioner = std::move(*c);
        dit = std::move(*d);
        vae = std::move(*v);
        encoder = std::move(*e);
    }
    // The encoder is handed over as a pointer into this object, so the Components must outlive the
    // returned Models. A null pointer is how a model set without an encoder is expressed.
    krea::Models models(bool withEncoder = true) const {
        return {conditioner, dit, vae, withEncoder ? &encoder : nullptr};
    }
};

struct Ids {
    // A prompt of fixed length 546: positions 0 to 119 and the last five, 541 to 545, are marked 1
    // in the mask. The 421 positions between them keep the fill id and mask 0.
    std::vector<std::int32_t> ids = std::vector<std::int32_t>(546, 151643), mask = std::vector<std::int32_t>(546, 0);
    Ids() {
        for (int i = 0; i < 120; ++i) ids[i] = 3 + i % 250, mask[i] = 1;
        for (int i = 541; i < 546; ++i) ids[i] = 270 + i - 541, mask[i] = 1;
    }
};

// Runs a generation with the fixed prompt. A failure is recorded and an empty array returned, so
// the caller's shape or bit comparison fails too instead of reading a missing image.
mx::array generate(const Components& c, std::uint32_t steps, const krea::GenerateOpts& opts = {},
                   gen::ProgressHooks* hooks = nullptr, std::uint64_t seed = 5, std::uint32_t w = 48,
                   std::uint32_t h = 32) {
    const Ids p;
    auto image = krea::generateWithOpts(c.models(), p.ids, p.mask, seed, steps, w, h, opts, hooks);
    // The streamed operands are evaluated only when the expectation fails, so error() is not
    // called on a success.
    EXPECT_TRUE(image) << image.error().name << " " << image.error().detail;
    return image ? *image : mx::zeros({0});
}

TEST(KreaGenerate, SizesRoundUpToSixteenAndTheSameSeedGivesTheSameImage) {
    Components c;
    const mx::array a = generate(c, 2, {}, nullptr, 5, 40, 20);
    // The shape is batch, channels, height, width: the requested 40 × 20 becomes 48 wide and 32
    // high.
    EXPECT_EQ(a.shape(), (mx::Shape{1, 3, 32, 48}));
    EXPECT_TRUE(sameBits(a, generate(c, 2, {}, nullptr, 5, 40, 20)));
    EXPECT_FALSE(sameBits(a, generate(c, 2, {}, nullptr, 6, 40, 20)));
}

TEST(KreaGenerate, A1000By600RequestDecodes2394TokensTo1008By608) {
    Components c;
    // One step is enough, since only the shape is checked.
    EXPECT_EQ(generate(c, 1, {}, nullptr, 5, 1000, 600).shape(), (mx::Shape{1, 3, 608, 1008}));
}

TEST(KreaGenerate, AStartAtOrPastTheLastStepRunsOneStepThenDecodes) {
    Components c;
    krea::GenerateOpts opts;
    opts.initImage = mx::random::uniform({1, 3, 32, 48}, mx::float32, mx::random::key(8));
    // Index 9 lies past the last of three steps and is pulled back to index 2, which leaves one
    // step to run. The decoding event still carries the requested count, 3 of 3.
    opts.startStep = 9;
    Recorder hooks;
    generate(c, 3, opts, &hooks);
    EXPECT_EQ(hooks.events, (std::vector<Event>{{"Generating", 1, 1}, {"Decoding image", 3, 3}}));
    // The single poll belongs to the single step; decoding adds none.
    EXPECT_EQ(hooks.polls, 1);
    EXPECT_EQ(hooks.previews, 0);

    Recorder full;
    generate(c, 2, {}, &full);
    EXPECT_EQ(full.events, (std::vector<Event>{{"Generating", 1, 2}, {"Generating", 2, 2}, {"Decoding image", 2, 2}}));
}

TEST(KreaGenerate, ZeroStepsDecodeTheStartLatentsDirectly) {
    Components c;
    const mx::array image = mx::random::uniform({1, 3, 32, 48}, mx::float32, mx::random::key(8));
    krea::GenerateOpts opts;
    opts.initImage = image;
    Recorder hooks;
    const mx::array out = generate(c, 0, opts, &hooks);
    EXPECT_EQ(hooks.events, (std::vector<Event>{{"Decoding image", 0, 0}}));
    // The pixels go from 0..1 to −1..1, and the new axis 2 is a frame axis of length one, so the
    // encoder gets {1, 3, 1, 32, 48}.
    auto latent = c.encoder.encode(mx::expand_dims(mx::subtract(mx::multiply(image, 2.0f), 1.0f), 2));
    ASSERT_TRUE(latent);
    // The trip through bfloat16 rounds the latents as generation does. Without it the decoder
    // would see slightly different input and the bits would not match.
    auto decoded = c.vae.decode(mx::astype(mx::astype(*latent, mx::bfloat16), mx::float32));
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(sameBits(out, mx::add(mx::multiply(*decoded, 0.5f), 0.5f)));

    // Text-to-image decodes the noise.
    const mx::array noise = mx::random::normal({1, 16, 4, 6}, mx::float32, 0.0f, 1.0f, mx::random::key(5));
    auto fromNoise = c.vae.decode(mx::astype(mx::astype(noise, mx::bfloat16), mx::float32));
    ASSERT_TRUE(fromNoise);
    EXPECT_TRUE(sameBits(generate(c, 0), mx::add(mx::multiply(*fromNoise, 0.5f), 0.5f)));
}

TEST(KreaGenerate, RefusesBadWeightsAndStartImagesWithoutAnEncoderAndStopsWhenCancelled) {
    Components c;
    const Ids p;
    const std::vector<float> eleven(11, 1.0f);
    krea::GenerateOpts weights;
    weights.condWeights = eleven;
    auto bad = krea::generateWithOpts(c.models(), p.ids, p.mask, 1, 1, 32, 32, weights, nullptr);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().name, "InvalidCondWeights");

    krea::GenerateOpts start;
    start.initImage = mx::zeros({1, 3, 32, 32});
    // The weights are left empty here, so the missing encoder is what the start image runs into.
    auto noEncoder = krea::generateWithOpts(c.models(false), p.ids, p.mask, 1, 1, 32, 32, start, nullptr);
    ASSERT_FALSE(noEncoder);
    EXPECT_EQ(noEncoder.error().name, "NoVaeEncoder");

    // One step completes and is reported, then the run stops ahead of the second.
    Recorder cancel(2);
    auto cancelled = krea::generateWithOpts(c.models(), p.ids, p.mask, 1, 3, 32, 32, {}, &cancel);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().name, "Cancelled");
    EXPECT_EQ(cancel.events, (std::vector<Event>{{"Generating", 1, 3}}));
}

}  // namespace krea_sampler_test
