// The ACE-Step building blocks and condition encoders on the tiny pack:
// linear-layer layouts and their missing weights, the band mask, the
// silence reference, and the text encoder and the bidirectional stacks
// against the torch reference over the same safetensors (float32 on both
// sides, so the tolerance is far below what a wrong operation gives).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "acestep_support.h"
#include "audio/acestep_encoders.h"
#include "fixtures/output_capture.h"
#include "fixtures/safetensors_writer.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "transformer/step_failure.h"

namespace acestep_encoders_test {

using acestep_test::Pack;
using acestep_test::expectClose;
using fixtures::valuesOf;

using acestep_test::normal;

TEST(AceStepLinear, QuantizedLayoutFollowsTheColumnCounts) {
    // The layout is worked out from the shapes: 512 words of 32 bits hold 16384 bits, which over
    // 2048 columns is 8 bits a value, and 2048 columns over 32 scales is a group of 64. The second
    // case gives 8 * 32 / 64 = 4 bits and 64 / 2 = 32.
    const acestep::QuantLayout eight = acestep::quantLayout(2048, 512, 32);
    EXPECT_EQ(eight.bits, 8);
    EXPECT_EQ(eight.groupSize, 64);
    const acestep::QuantLayout four = acestep::quantLayout(64, 8, 2);
    EXPECT_EQ(four.bits, 4);
    EXPECT_EQ(four.groupSize, 32);
    // Zero columns leave nothing to divide by. The failure must reach the caller as an error value
    // through guarded, not as an exception that ends the test.
    auto empty = transformer::guarded([] { return acestep::quantLayout(0, 8, 2); });
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().name, "MlxError");
}

TEST(AceStepLinear, BiasIsOptionalButQuantizedBiasesAreNot) {
    weight_map::WeightMap w;
    // Rows are outputs and columns are inputs: [1, 2] and [3, 4] against [1, 1] give 3 and 7. A
    // transposed product would give 4 and 6.
    w.map["dense.weight"] = mx::array({1.0f, 2.0f, 3.0f, 4.0f}, {2, 2});
    auto plain = transformer::guarded([&] { return acestep::lin(w, mx::array({1.0f, 1.0f}, {1, 2}), "dense"); });
    ASSERT_TRUE(plain) << plain.error().detail;
    EXPECT_EQ(valuesOf(*plain), (std::vector<float>{3.0f, 7.0f}));

    // The same map gains a bias, so the results move from 3 and 7 to 3.5 and 6.5.
    w.map["dense.bias"] = mx::array({0.5f, -0.5f}, {2});
    auto biased = transformer::guarded([&] { return acestep::lin(w, mx::array({1.0f, 1.0f}, {1, 2}), "dense"); });
    ASSERT_TRUE(biased);
    EXPECT_EQ(valuesOf(*biased), (std::vector<float>{3.5f, 6.5f}));

    weight_map::WeightMap q;
    // The shapes are those of a valid 4-bit layer with 64 inputs: 8 words * 32 bits / 64 columns,
    // in two groups of 32. The missing biases are thus the one thing left to fail on.
    q.map["q.weight"] = mx::zeros({4, 8}, mx::uint32);
    q.map["q.scales"] = mx::ones({4, 2}, mx::bfloat16);
    // Descriptor 2 is stderr. The capture ends before the assertions so that the log can be
    // checked and printed with a failure.
    fixtures::OutputCapture capture(2);
    auto missing = transformer::guarded([&] { return acestep::lin(q, mx::ones({1, 64}), "q"); });
    const std::string log = capture.finish();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().name, "MissingAceStepWeight");
    EXPECT_NE(log.find("[acestep] MISSING WEIGHT: q.biases"), std::string::npos) << log;
}

// The stack of `prefix` over seeded input of `frames` frames against the reference.
void expectStackMatches(const fixtures::AceStepPackSpec& spec, const std::string& prefix, int frames) {
    // Every call builds its own pack, so the engine and the reference read the same files and no
    // state passes between tests.
    Pack pack(spec);
    auto engine = pack.load();
    ASSERT_TRUE(engine);
    const acestep::Config c = acestep_test::tinyConfig();
    const mx::array x = acestep_test::normal({1, frames, 64}, 3);
    auto ours = transformer::guarded([&] { return acestep::encoderStack(engine->model, c, prefix, x, 2); });
    ASSERT_TRUE(ours) << ours.error().detail;
    // Extra JSON members for the reference's settings, starting with a comma because they are
    // appended to others. For the lyric encoder this is
    // ,"layers":2,"prefix":"encoder.lyric_encoder". The 2 must equal the layer count given to
    // encoderStack above.
    const std::string more = R"(,"layers":2,"prefix":")" + prefix + "\"";
    expectClose(*ours, pack.reference("encoder", {{"x", x}}, acestep_test::settings(4, 2, 16, 8, more)), "y", 1e-4);
}

TEST(AceStepLinear, QuantizedPackMatchesItsDequantizedReference) {
    // Every linear layer of this pack is 4-bit; the reference dequantizes the codes itself.
    expectStackMatches({.quantBits = 4}, "encoder.lyric_encoder", 11);
}

TEST(AceStepMasks, BandIsSymmetricAndInclusive) {
    // The mask is bfloat16, which cannot hold -1e9 exactly. The expected value takes the same
    // rounding so that the comparisons below can be exact.
    const float far = fixtures::bf16ToFloat(fixtures::floatToBF16(-1e9f));
    // With a width of 1 over three positions, the pairs (0, 2) and (2, 0) are the ones more than
    // one step apart, so the two far corners are masked.
    const std::vector<float> small = valuesOf(acestep::slidingBandMask(3, 1));
    EXPECT_EQ(small, (std::vector<float>{0, 0, far, 0, 0, 0, far, 0, 0}));
    EXPECT_EQ(acestep::slidingBandMask(3, 1).dtype(), mx::bfloat16);
    // At the model's window every pair of up to 129 positions is inside the band.
    const std::vector<float> open = valuesOf(acestep::slidingBandMask(129, 128));
    EXPECT_TRUE(std::all_of(open.begin(), open.end(), [](float v) { return v == 0.0f; }));
    // Index and column agree in row 0, so entry 129 is the first pair at distance 129 and entry
    // 128 is the last one inside the band.
    const std::vector<float> wider = valuesOf(acestep::slidingBandMask(130, 128));
    EXPECT_EQ(wider[129], far);     // (0, 129)
    EXPECT_EQ(wider[128], 0.0f);    // (0, 128)
}

TEST(AceStepMasks, EvenLayersAreBanded) {
    // The lyric encoder's eight layers mask 0, 2, 4 and 6; the timbre encoder's four mask 0 and 2.
    std::vector<std::uint32_t> banded;
    for (std::uint32_t i = 0; i < 8; ++i)
        if (acestep::layerIsBanded(i)) banded.push_back(i);
    EXPECT_EQ(banded, (std::vector<std::uint32_t>{0, 2, 4, 6}));
}

TEST(AceStepSilence, SliceRepeatsTheLatentAlongTime) {
    Pack pack;
    auto engine = pack.load();
    ASSERT_TRUE(engine);
    const std::vector<float> latent = valuesOf(*engine->model.find("silence_latent"));  // [1, 40, 64]
    // Shorter than the 40 stored frames, exactly as long, and longer: 750 frames take 18 full
    // copies and 30 frames of the next.
    for (int frames : {7, 40, 750}) {
        auto slice = transformer::guarded([&] { return acestep::silenceSlice(engine->model, frames); });
        ASSERT_TRUE(slice);
        ASSERT_EQ(slice->shape(), (mx::Shape{1, frames, 64}));
        const std::vector<float> got = valuesOf(*slice);
        // A sparse sample keeps this quick. 13 shares no factor with 40, so the 58 sampled times
        // at 750 frames still reach every frame of the latent; frame 52, for example, must equal
        // frame 12.
        for (int t = 0; t < frames; t += 13)
            for (int ch = 0; ch < 64; ch += 21) ASSERT_EQ(got[t * 64 + ch], latent[(t % 40) * 64 + ch]) << frames << " " << t;
    }
}

TEST(AceStepTextEncoder, EqualsTheReference) {
    Pack pack;
    auto engine = pack.load();
    ASSERT_TRUE(engine);
    const acestep::Config c = acestep_test::tinyConfig();
    // A single token is the shortest prompt, with no earlier position to attend to; the second
    // list exercises attention between positions.
    for (const std::vector<std::uint32_t>& ids : {std::vector<std::uint32_t>{7}, std::vector<std::uint32_t>{3, 70, 281, 5, 100, 9}}) {
        auto ours = transformer::guarded([&] { return acestep::qwenForward(*engine->textEncoder, c, ids); });
        ASSERT_TRUE(ours) << ours.error().detail;
        EXPECT_EQ(ours->shape(), (mx::Shape{1, static_cast<int>(ids.size()), 32}));
        // The reference gets its ids as an int32 array, hence the copy out of the unsigned vector.
        std::vector<std::int32_t> signedIds(ids.begin(), ids.end());
        const mx::array idArray(signedIds, {static_cast<int>(ids.size())});
        expectClose(*ours, pack.reference("qwen", {{"ids", idArray}}, acestep_test::settings(2, 1, 16, 0)), "h", 1e-4);
    }
}

// Uses the default pack, so this covers the stack with plain weights where the lyric test covers
// it quantized.
TEST(AceStepEncoders, TimbreStackEqualsTheReference) { expectStackMatches({}, "encoder.timbre_encoder", 30); }

TEST(AceStepEncoders, ConditionIsLyricThenTimbreTokenThenCaption) {
    Pack pack;
    auto engine = pack.load();
    ASSERT_TRUE(engine);
    const acestep::Config c = acestep_test::tinyConfig();
    // Different lengths for the two inputs make the order visible in the result: one lyric frame,
    // one timbre token and five caption frames give seven positions.
    const mx::array text = normal({1, 5, 32}, 1), lyric = normal({1, 1, 32}, 2);
    auto condition = transformer::guarded([&] { return acestep::encodeCondition(engine->model, c, text, lyric); });
    ASSERT_TRUE(condition) << condition.error().detail;
    ASSERT_EQ(condition->shape(), (mx::Shape{1, 1 + 1 + 5, 64}));
    // Rebuilds two of the three parts from the lower-level calls. Lyrics are projected to the
    // model width and then run through the stack, while the caption goes through its projection
    // alone.
    auto parts = transformer::guarded([&] {
        const mx::array lyricAlone = acestep::encoderStack(engine->model, c, "encoder.lyric_encoder",
                                                           acestep::lin(engine->model, lyric, "encoder.lyric_encoder.embed_tokens"), 2);
        const mx::array caption = acestep::lin(engine->model, text, "encoder.text_projector");
        return std::pair{lyricAlone, caption};
    });
    ASSERT_TRUE(parts);
    const std::vector<float> all = valuesOf(*condition);
    // Position 0 is the lyric, values 0 to 63. The caption starts at position 2, value 128.
    // Position 1, the timbre token, is covered by the shape alone. Equality is exact because both
    // sides run the same operations on the same weights.
    EXPECT_EQ(std::vector<float>(all.begin(), all.begin() + 64), valuesOf(parts->first));
    EXPECT_EQ(std::vector<float>(all.begin() + 2 * 64, all.end()), valuesOf(parts->second));
}

}  // namespace acestep_encoders_test
