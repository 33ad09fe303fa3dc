// The ACE-Step diffusion transformer and audio decoder on the tiny pack
// against the torch reference over the same safetensors, the patching of
// odd lengths, the timestep embedding, and the Haar pair.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "acestep_support.h"
#include "audio/acestep_dit.h"
#include "audio/acestep_encoders.h"
#include "audio/acestep_vae.h"
#include "fixtures/output_capture.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "transformer/step_failure.h"

namespace acestep_networks_test {

using acestep_test::Pack;
using acestep_test::expectClose;
using fixtures::valuesOf;

using acestep_test::normal;

TEST(AceStepDit, TimestepFeaturesAtZeroAreCosinesOfZero) {
    // At time 0 every angle is 0. The first 128 features are cosines and read 1, the last 128 are
    // sines and read 0, so swapped halves would show at once.
    const std::vector<float> zero = valuesOf(acestep::timestepFeatures(0.0f));
    ASSERT_EQ(zero.size(), 256u);
    for (int k = 0; k < 128; ++k) {
        ASSERT_EQ(zero[k], 1.0f);
        ASSERT_EQ(zero[128 + k], 0.0f);
    }
    const std::vector<float> one = valuesOf(acestep::timestepFeatures(1.0f));
    // The time is scaled by 1000 and frequency k is exp(-ln(10000) * k / 128). For k = 0 that is
    // 1, giving cos(1000); for k = 64 it is 0.01, giving sin(10).
    EXPECT_FLOAT_EQ(one[0], std::cos(1000.0f));
    EXPECT_FLOAT_EQ(one[128 + 64], std::sin(1000.0f * std::exp(-9.2103405f * 64 * 0.0078125f)));
}

TEST(AceStepDit, PatchCountRoundsUp) {
    const acestep::Config c;
    // A patch covers two frames, so 275 frames need 138 patches, the last one half filled by
    // padding.
    EXPECT_EQ(acestep::patchCount(c, 275), 138);
    EXPECT_EQ(acestep::patchCount(c, 250), 125);
    EXPECT_EQ(acestep::patchCount(c, 1500), 750);
}

// One forward at T frames (odd T pads a frame and crops it again) against the reference.
void expectForwardMatches(const fixtures::AceStepPackSpec& spec, int frames, float t, double tolerance = 1e-4) {
    Pack pack(spec);
    auto engine = pack.load();
    ASSERT_TRUE(engine);
    const acestep::Config c = acestep_test::tinyConfig();
    // Separate seeds keep the inputs distinct, so mixing up two of them would change the result.
    // The context has 128 channels a frame against 64 for the latent, and the condition has its
    // own length of 9.
    const mx::array xt = normal({1, frames, 64}, 21), context = normal({1, frames, 128}, 22);
    const mx::array cond = normal({1, 9, 64}, 23);
    // The cross-attention keys and values depend on the condition and not on the time or the
    // latent, so they are computed ahead of the forward and handed to it.
    auto ours = transformer::guarded([&] {
        const acestep::CrossKv cross = acestep::crossKeysValues(engine->model, c, cond);
        return acestep::ditForward(engine->model, c, t, xt, context, cross);
    });
    ASSERT_TRUE(ours) << ours.error().detail;
    EXPECT_EQ(ours->dtype(), mx::float32);
    const mx::array time({t}, {1});
    expectClose(*ours,
                pack.reference("dit", {{"xt", xt}, {"context", context}, {"cond", cond}, {"t", time}},
                               acestep_test::settings(4, 2, 16, 8)),
                "v", tolerance);
}

// 275 frames are padded to 276 for 138 patches, and the output must come back at 275 to match the
// reference.
TEST(AceStepDit, OddLengthIsPaddedAndCroppedLikeTheReference) { expectForwardMatches({}, 275, 0.95454544f); }

TEST(AceStepDit, EvenLengthLongerThanTheBandEqualsTheReference) { expectForwardMatches({}, 250, 1.0f); }

// The bfloat16 scales of the 4-bit pack round the products a little more.
TEST(AceStepDit, QuantizedTransformerEqualsTheReference) { expectForwardMatches({.quantBits = 4}, 24, 0.5f, 1e-3); }

TEST(AceStepDit, MissingWeightIsNamed) {
    Pack pack;
    auto engine = pack.load();
    ASSERT_TRUE(engine);
    // The weight is removed after a successful load, so the error has to come from the lookup
    // during the forward. It belongs to the output projection, so the layers before it run on
    // intact weights.
    engine->model.map.erase("decoder.proj_out.bias");
    const acestep::Config c = acestep_test::tinyConfig();
    fixtures::OutputCapture capture(2);
    auto ours = transformer::guarded([&] {
        const acestep::CrossKv cross = acestep::crossKeysValues(engine->model, c, normal({1, 3, 64}, 1));
        return acestep::ditForward(engine->model, c, 1.0f, normal({1, 4, 64}, 2), normal({1, 4, 128}, 3), cross);
    });
    // Ends the capture before the first assertion, so that the log is complete when it is
    // searched.
    const std::string log = capture.finish();
    ASSERT_FALSE(ours);
    EXPECT_EQ(ours.error().name, "MissingAceStepWeight");
    EXPECT_NE(log.find("[acestep] MISSING WEIGHT: decoder.proj_out.bias"), std::string::npos) << log;
}

void expectDecodeMatches(const fixtures::AceStepPackSpec& spec) {
    Pack pack(spec);
    auto engine = pack.load();
    ASSERT_TRUE(engine);
    // The round trip leaves z in float32 but with values that bfloat16 holds exactly, so a cast to
    // bfloat16 on either side loses nothing and cannot cause a difference.
    const mx::array z = mx::astype(mx::astype(normal({1, 3, 64}, 31), mx::bfloat16), mx::float32);
    auto audio = transformer::guarded([&] { return acestep::vaeDecode(engine->vae, z); });
    ASSERT_TRUE(audio) << audio.error().detail;
    // A latent frame becomes 1920 samples, which at 25 frames a second is 48000 samples a second.
    // The last axis holds the two channels.
    EXPECT_EQ(audio->shape(), (mx::Shape{1, 3 * 1920, 2}));
    expectClose(*audio, pack.reference("vae", {{"z", z}}, "'{}'"), "audio", 1e-4);
}

TEST(AceStepVae, WindowDecodesToStereoLikeTheReference) { expectDecodeMatches({}); }

TEST(AceStepVae, TransposedConvolutionsWithoutBiasDecodeLikeTheReference) {
    // The pack is written without those biases, so the decoder has to treat them as optional and
    // must not report a missing weight.
    expectDecodeMatches({.convTransposeBias = false});
}

TEST(AceStepVae, DilatedResidualUnitKeepsTheLengthAndMissingAlphaFails) {
    Pack pack;
    auto engine = pack.load();
    ASSERT_TRUE(engine);
    const mx::array x = normal({1, 50, 12}, 4);
    // A dilation of 9 widens the reach of the convolution, so its padding must grow to match;
    // otherwise the 50 frames would shrink and could not be added to the residual input.
    auto unit = transformer::guarded([&] { return acestep::vaeResUnit(engine->vae, x, "decoder.block.0.res_unit3", 9); });
    ASSERT_TRUE(unit) << unit.error().detail;
    EXPECT_EQ(unit->shape(), x.shape());
    // Unlike the transposed convolutions' bias, this weight is required. Its absence must end the
    // decode with the named error.
    engine->vae.map.erase("decoder.block.2.snake1.alpha");
    auto decoded = transformer::guarded([&] { return acestep::vaeDecode(engine->vae, normal({1, 1, 64}, 5)); });
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().name, "MissingAceStepWeight");
}

TEST(AceStepHaar, OddLengthRoundTrips) {
    // Five frames make three pairs, the last of which is completed with a zero frame.
    const mx::array x = normal({1, 5, 3}, 8);
    auto [low, high] = acestep::haarDwt(x);
    EXPECT_EQ(low.shape(), (mx::Shape{1, 3, 3}));
    EXPECT_EQ(high.shape(), (mx::Shape{1, 3, 3}));
    const std::vector<float> lo = valuesOf(low), hi = valuesOf(high), in = valuesOf(x);
    // Frame pair 0: (x0 ± x1) / √2; the last pair has a zero partner.
    EXPECT_NEAR(lo[0], (in[0] + in[3]) * 0.70710677f, 1e-6);
    EXPECT_NEAR(hi[0], (in[0] - in[3]) * 0.70710677f, 1e-6);
    // Index 6 is channel 0 of the third pair and in[12] is channel 0 of frame 4. With a zero
    // partner, sum and difference are the same, so both bands hold x / √2.
    EXPECT_NEAR(lo[6], in[12] * 0.70710677f, 1e-6);
    EXPECT_NEAR(hi[6], in[12] * 0.70710677f, 1e-6);
    // Bands of three pairs fit five frames as well as six, so the length has to be passed in for
    // the padded sixth frame to be dropped.
    const mx::array back = acestep::haarIdwt(low, high, 5);
    ASSERT_EQ(back.shape(), x.shape());
    const std::vector<float> restored = valuesOf(back);
    for (std::size_t i = 0; i < in.size(); ++i) EXPECT_NEAR(restored[i], in[i], 1e-6) << i;
}

}  // namespace acestep_networks_test
