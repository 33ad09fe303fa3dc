// MiniMax-H3's audio autoencoder on the tiny pack against the torch
// reference, its refusals, and the anti-aliased SnakeBeta it shares with the
// other audio networks.
#include "video/minimax_h3_audio.h"

#include <gtest/gtest.h>

#include "fixtures/output_capture.h"
#include "minimax_h3_support.h"
#include "mx/memory.h"
#include "video/ltx_audio.h"

namespace minimax_h3_audio_test {

using h3test::expectClose;
using h3test::seeded;
using h3test::values;

// Padding for a 12-tap filter is uneven: the argument 6 puts five copies of the first frame in
// front and six of the last behind, so 3 frames become 5 + 3 + 6 = 14. The 11 extra frames are
// what 12 taps use up at stride 1.
TEST(LtxAudioPrimitives, ReplicatePadPutsFiveFramesInFront) {
    const mx::array x({1.0f, 2.0f, 3.0f}, {1, 3, 1});
    auto padded = ltx_audio::replicatePad(x, 6);
    ASSERT_TRUE(padded);
    EXPECT_EQ(values(*padded), (std::vector<float>{1, 1, 1, 1, 1, 1, 2, 3, 3, 3, 3, 3, 3, 3}));
}

TEST(LtxAudioPrimitives, SnakeBetaWithTwelveTapFiltersKeepsTheLength) {
    // The two filters are taken from the pack, so the test runs with the kernels the decoder uses.
    const mx::array& up = *h3test::audioMap().find("decoder.activation_post.upsample.filter");
    const mx::array& down = *h3test::audioMap().find("decoder.activation_post.downsample.lowpass.filter");
    const mx::array zeros = mx::zeros({4});
    // An odd and an even length are both tried, because going up and down again with an even
    // filter could otherwise lose or gain a frame for one of them.
    for (const int t : {7, 8}) {
        const mx::array x = seeded({2, t, 4}, 50 + t);
        auto y = ltx_audio::antiAliasSnakeBeta(x, zeros, zeros, up, down);
        ASSERT_TRUE(y);
        EXPECT_EQ(y->shape(), (mx::Shape{2, t, 4})) << t;
    }
}

// One latent step covers 800 samples and a started step counts in full: 800 gives 1, 801 gives 2
// and 2400 gives 3. The channels sit on the third axis of the latent, behind the 32 features.
TEST(MinimaxH3AudioEncoder, EncodesLikeTorchIn800SampleSteps) {
    for (const auto [channels, samples, steps] : {std::tuple{1, 800, 1}, std::tuple{2, 801, 2}, std::tuple{1, 2400, 3}}) {
        const mx::array audio = seeded({channels, samples}, 60 + samples, 0.5f);
        auto latent = minimax_h3_audio::encode(h3test::audioMap(), audio);
        ASSERT_TRUE(latent) << latent.error().detail;
        EXPECT_EQ(latent->shape(), (mx::Shape{1, 32, channels, steps}));
        expectClose(*latent, h3test::reference("audio_encode", "samples", audio, "latent"), 1e-4);
    }
}

TEST(MinimaxH3AudioEncoder, CodesEachChannelOnItsOwn) {
    const mx::array mono = seeded({1, 1600}, 70, 0.5f);
    // The same signal is stacked as two channels, so any mixing between them or any dependence on
    // the channel's position would make the two codes differ.
    auto latent = minimax_h3_audio::encode(h3test::audioMap(), mx::concatenate({mono, mono}, 0));
    ASSERT_TRUE(latent);
    const std::vector<float> v = values(*latent);  // [1, 32, 2, 2]
    for (std::size_t f = 0; f < 32; ++f)
        for (std::size_t t = 0; t < 2; ++t) EXPECT_NEAR(v[f * 4 + t], v[f * 4 + 2 + t], 1e-5f);
}

TEST(MinimaxH3AudioEncoder, RefusesWhatItCannotTake) {
    // The samples must come as [channels, samples]; an extra axis is refused by name before the
    // network sees it.
    auto shaped = minimax_h3_audio::encode(h3test::audioMap(), mx::zeros({1, 2, 800}));
    ASSERT_FALSE(shaped);
    EXPECT_EQ(shaped.error().name, "BadAudioShape");

    fixtures::TempDir dir;
    fixtures::writeMinimaxH3TinyPack(dir.path(), {.omitted = {"pre_block.attn.zero_k_bias"}});
    const weight_map::WeightMap map = h3test::loadMap(dir.path() / "audio_vae.safetensors");
    // A missing weight is reported twice, in the returned error and as a line on stderr. The
    // capture is finished before the checks so that the complete log is available to them.
    fixtures::OutputCapture err(2);
    auto missing = minimax_h3_audio::encode(map, mx::zeros({1, 800}));
    const std::string log = err.finish();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().name, "MissingMiniMaxH3AudioWeight");
    EXPECT_NE(log.find("[minimax-h3-audio] MISSING WEIGHT: pre_block.attn.zero_k_bias"), std::string::npos) << log;
}

TEST(MinimaxH3AudioEncoder, OptionalBiasesMayBeAbsent) {
    fixtures::TempDir dir;
    fixtures::writeMinimaxH3TinyPack(dir.path(), {.withoutOptionalBiases = true});
    const weight_map::WeightMap map = h3test::loadMap(dir.path() / "audio_vae.safetensors");
    // This makes sure the pack really lacks the bias, since the test would prove nothing about its
    // absence otherwise.
    ASSERT_EQ(map.find("mean_proj.bias"), nullptr);
    const mx::array audio = seeded({1, 800}, 71, 0.5f);
    auto latent = minimax_h3_audio::encode(map, audio);
    ASSERT_TRUE(latent) << latent.error().detail;
    fixtures::TempDir out;
    // The reference reads the same pack directory, so both sides run without the optional biases.
    auto file = fixtures::runTorchReference(h3test::kScript, "audio_encode", out.path(), dir.path().string(),
                                            {{"samples", audio}});
    expectClose(*latent, fixtures::referenceOutput(file, "latent"), 1e-4);
    // Decoding the single latent step with this map shows that the decoder does without them too,
    // and returns 800 samples.
    auto wave = minimax_h3_audio::decode(map, *latent);
    ASSERT_TRUE(wave) << wave.error().detail;
    EXPECT_EQ(wave->shape(), (mx::Shape{1, 800}));
}

// One file carries a misfit for each direction, one in an attention block's MLP used by the
// encoder and one in a decoder convolution. Each call must stop at its own tensor and not be
// disturbed by the other.
TEST(MinimaxH3AudioVae, ALayerOfAnotherWidthIsRefusedNamingIt) {
    fixtures::TempDir dir;
    fixtures::writeMinimaxH3TinyPack(dir.path());
    // The file is rewritten before it is loaded, so the map holds the new shapes from the start.
    fixtures::reshapeSafetensors(dir.path() / "audio_vae.safetensors",
                                 {{"pre_block.mlp.w2.weight", {64, 96}}, {"decoder.resblocks.4.convs1.1.weight", {16, 32, 7}}});
    const weight_map::WeightMap map = h3test::loadMap(dir.path() / "audio_vae.safetensors");
    auto latent = minimax_h3_audio::encode(map, mx::zeros({1, 800}));
    ASSERT_FALSE(latent);
    EXPECT_EQ(latent.error().name, "WeightShapeMismatch");
    // A star in the message stands for a dimension that the layer leaves open; a number is one it
    // requires.
    EXPECT_EQ(latent.error().detail, "tensor pre_block.mlp.w2.weight has shape [64, 96]; the layer takes [*, 128]");
    auto wave = minimax_h3_audio::decode(map, mx::zeros({1, 32, 1, 1}));
    ASSERT_FALSE(wave);
    EXPECT_EQ(wave.error().name, "WeightShapeMismatch");
    EXPECT_EQ(wave.error().detail, "tensor decoder.resblocks.4.convs1.1.weight has shape [16, 32, 7]; the layer takes [*, 16, *]");
}

// The inverse of the encoder's layout: [1, 32, channels, steps] becomes [channels, 800 · steps],
// as float32 and within −1 to 1.
TEST(MinimaxH3AudioDecoder, DecodesLikeTorch800SamplesAStep) {
    for (const auto [channels, steps] : {std::pair{1, 1}, std::pair{2, 3}}) {
        const mx::array latent = seeded({1, 32, channels, steps}, 80 + steps);
        auto wave = minimax_h3_audio::decode(h3test::audioMap(), latent);
        ASSERT_TRUE(wave) << wave.error().detail;
        EXPECT_EQ(wave->shape(), (mx::Shape{channels, 800 * steps}));
        EXPECT_EQ(wave->dtype(), mx::float32);
        const std::vector<float> v = values(*wave);
        EXPECT_LE(*std::max_element(v.begin(), v.end()), 1.0f);
        EXPECT_GE(*std::min_element(v.begin(), v.end()), -1.0f);
        expectClose(*wave, h3test::reference("audio_decode", "latent", latent, "wave"), 1e-4);
    }
}

// At 800 samples a step, 40 steps make 40 · 800 = 32000 samples for each of the two channels.
TEST(MinimaxH3AudioDecoder, OneSecondIs32000Samples) {
    auto wave = minimax_h3_audio::decode(h3test::audioMap(), seeded({1, 32, 2, 40}, 90));
    ASSERT_TRUE(wave);
    EXPECT_EQ(wave->shape(), (mx::Shape{2, 32000}));
    const std::vector<float> v = values(*wave);
    EXPECT_LE(*std::max_element(v.begin(), v.end()), 1.0f);
    EXPECT_GE(*std::min_element(v.begin(), v.end()), -1.0f);
}

TEST(MinimaxH3AudioDecoder, AMissingActivationIsNamedAndNothingLeaks) {
    fixtures::TempDir dir;
    // The omitted tensor belongs to a late residual block, so a good part of the decoder has been
    // set up or run before the lookup fails.
    fixtures::writeMinimaxH3TinyPack(dir.path(), {.omitted = {"decoder.resblocks.20.activations.5.act.beta"}});
    const weight_map::WeightMap map = h3test::loadMap(dir.path() / "audio_vae.safetensors");
    const mx::array latent = seeded({1, 32, 1, 1}, 91);
    // The map and the latent exist before the first count, and the result lives in the inner
    // block, so it is destroyed before the second count. What is left over would be memory held by
    // the failed call.
    const std::size_t before = mx::get_active_memory();
    fixtures::OutputCapture err(2);
    {
        auto wave = minimax_h3_audio::decode(map, latent);
        ASSERT_FALSE(wave);
        EXPECT_EQ(wave.error().name, "MissingMiniMaxH3AudioWeight");
        EXPECT_EQ(wave.error().detail, "decoder.resblocks.20.activations.5.act.beta");
    }
    const std::string log = err.finish();
    EXPECT_NE(log.find("[minimax-h3-audio] MISSING WEIGHT: decoder.resblocks.20.activations.5.act.beta"),
              std::string::npos)
        << log;
    EXPECT_EQ(mx::get_active_memory(), before);
}

}  // namespace minimax_h3_audio_test
