// The LTX video autoencoder against the torch reference, its shape rules and
// failures, the tiled decoder's pieces and blends, and the RGB24 frames.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixtures/output_capture.h"
#include "ltx_networks_support.h"
#include "mx/memory.h"
#include "video/ltx_tokens.h"
#include "video/ltx_vae_decoder.h"
#include "video/ltx_vae_encoder.h"

namespace ltx_vae_test {

using ltxtest::decoder;
using ltxtest::encoder;
using ltxtest::seeded;
using ltxtest::values;
using testing::HasSubstr;

// The root-mean-square difference of a and b over b's root-mean-square.
double relativeRms(const mx::array& a, const mx::array& b) {
    // Both arrays are flattened first, and the loop runs over the length of a, so b needs at least
    // as many elements. The result is relative to b, which makes b the reference; if b were zero
    // throughout, the quotient would not be finite and a less-than check on it would fail.
    const std::vector<float> x = values(a), y = values(b);
    double diff = 0.0, scale = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        diff += (x[i] - y[i]) * (x[i] - y[i]);
        scale += y[i] * y[i];
    }
    return std::sqrt(diff / scale);
}

// The same sizes and seed give the same clip, so tests can compare two runs; a different seed
// gives different content of the same shape.
mx::array pixels(int frames, int height, int width, std::uint64_t seed = 7) {
    return seeded({1, 3, frames, height, width}, seed);
}

// The latent has (frames − 1) / 8 + 1 frames and one cell for each 32 × 32 pixels: 9 × 64 × 96
// becomes 2 × 2 × 3, and 121 frames become 16.
TEST(LtxVaeEncoder, MatchesTheReferenceAndCountsLatentFrames) {
    struct Case {
        int frames, height, width;
        mx::Shape latent;
    };
    const std::vector<Case> cases = {{1, 32, 32, {1, 128, 1, 1, 1}}, {9, 64, 96, {1, 128, 2, 2, 3}},
                                     {121, 32, 32, {1, 128, 16, 1, 1}}};
    // The clips are collected first so that the torch script runs once for the three of them; its
    // outputs are matched to the cases by the index in their names.
    fixtures::ReferenceInputs inputs;
    for (std::size_t i = 0; i < cases.size(); ++i)
        inputs.emplace_back("pixels" + std::to_string(i), pixels(cases[i].frames, cases[i].height, cases[i].width));
    fixtures::TempDir dir;
    const auto expected =
        fixtures::runTorchReference(ltxtest::kScript, "vae_encode", dir.path(), ltxtest::networks().string(), inputs);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].frames);
        auto latent = ltx_video::vaeEncode(encoder(), inputs[i].second);
        ASSERT_TRUE(latent) << latent.error().text();
        EXPECT_EQ(latent->shape(), cases[i].latent);
        ltxtest::expectClose(*latent, fixtures::referenceOutput(expected, "latent" + std::to_string(i)), 1e-4);
    }
}

// Two frames do not fit the 8k + 1 rule, and 48 rows are not a multiple of 32. Each input breaks
// one of the two rules and keeps the other.
TEST(LtxVaeEncoder, ShapesOutsideTheRuleFailAndLeaveNothingAllocated) {
    const ltx_video::Component& weights = encoder();  // read before the count
    for (const mx::array& x : {pixels(2, 32, 32), pixels(1, 48, 32)}) {
        // The count is taken when the weights and the clip already exist, so a difference
        // afterwards can come from what the failed call left behind.
        const std::size_t before = mx::get_active_memory();
        auto latent = ltx_video::vaeEncode(weights, x);
        ASSERT_FALSE(latent);
        EXPECT_EQ(latent.error().name, "MlxError");
        EXPECT_EQ(mx::get_active_memory(), before);
    }
}

// The encoder is causal in time: nine pixel frames become two latent frames, and the first of them
// may depend on pixel frame 0 and on nothing later.
TEST(LtxVaeEncoder, LatentFrameZeroSeesPixelFrameZeroAlone) {
    const mx::array a = pixels(9, 32, 32, 7);
    // Frame 0 is kept from the first clip, and the eight frames after it come from another seed.
    const mx::array changed = mx::concatenate({mx::slice(a, {0, 0, 0, 0, 0}, {1, 3, 1, 32, 32}), pixels(8, 32, 32, 8)}, 2);
    auto first = ltx_video::vaeEncode(encoder(), a);
    auto second = ltx_video::vaeEncode(encoder(), changed);
    ASSERT_TRUE(first && second);
    const auto frame0 = [](const mx::array& l) { return values(mx::slice(l, {0, 0, 0, 0, 0}, {1, 128, 1, 1, 1})); };
    // The values are compared exactly, not within a tolerance, since any influence of a later
    // frame would show up as a small difference.
    EXPECT_EQ(frame0(*first), frame0(*second));
    // The second latent frame has to differ; without this check an encoder that ignored the later
    // frames would pass too.
    EXPECT_NE(values(mx::slice(*first, {0, 0, 1, 0, 0}, {1, 128, 2, 1, 1})),
              values(mx::slice(*second, {0, 0, 1, 0, 0}, {1, 128, 2, 1, 1})));
}

TEST(LtxVaeEncoder, TheStatisticsAreLookedUpAfterTheNetworkRan) {
    const ltx_video::Component noStd = ltxtest::without(encoder(), "vae_encoder.per_channel_statistics._std_of_means");
    // The clip is a valid one, so the network runs through and the absent statistics are what
    // stops the call.
    auto missing = ltx_video::vaeEncode(noStd, pixels(1, 32, 32));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().name, "MissingVaeWeight");
    EXPECT_THAT(missing.error().detail, HasSubstr("_std_of_means"));
    // A clip the network cannot take fails inside it, before the lookup.
    EXPECT_EQ(ltx_video::vaeEncode(noStd, pixels(1, 48, 32)).error().name, "MlxError");
}

TEST(LtxVaeEncoder, AKernelOfTheWrongWidthIsRefusedNamingIt) {
    ltx_video::Component bad = encoder();
    // A block deep inside the network is changed, so the name in the message shows that the
    // layer's own check found it and not a check of the inputs.
    bad.map.insert_or_assign("vae_encoder.down_blocks.2.res_blocks.0.conv1.conv.weight", mx::zeros({16, 3, 3, 3, 8}));
    auto refused = ltx_video::vaeEncode(bad, pixels(1, 32, 32));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().name, "WeightShapeMismatch");
    EXPECT_THAT(refused.error().detail, HasSubstr("down_blocks.2.res_blocks.0.conv1.conv.weight has shape [16, 3, 3, 3, 8]"));
}

TEST(LtxVaeDecoder, MatchesTheReferenceFrameByFrame) {
    fixtures::ReferenceInputs inputs;
    // The seeds are 12, 13 and 14, so the latents differ in content as well as in length.
    for (int frames : {1, 2, 3}) inputs.emplace_back("latent" + std::to_string(frames), seeded({1, 128, frames, 1, 2}, 11 + frames));
    fixtures::TempDir dir;
    const auto reference =
        fixtures::runTorchReference(ltxtest::kScript, "vae_decode", dir.path(), ltxtest::networks().string(), inputs);
    for (int frames : {1, 2, 3}) {
        SCOPED_TRACE(frames);
        // The inputs were added in the order 1, 2, 3, which puts the latent with n frames at index
        // n − 1.
        auto video = ltx_video::vaeDecode(decoder(), inputs[frames - 1].second);
        ASSERT_TRUE(video) << video.error().text();
        // The inverse of the encoder's frame rule: 1, 2 and 3 latent frames give 1, 9 and 17 pixel
        // frames.
        const int out = 8 * frames - 7;
        ASSERT_EQ(video->shape(), (mx::Shape{1, 3, out, 32, 64}));
        const mx::array expected = fixtures::referenceOutput(reference, "video" + std::to_string(frames));
        // Comparing frame by frame names the first frame that drifts. An error that starts at one
        // frame and lasts to the end points to the temporal path, which a single figure for the
        // clip would hide.
        for (int f = 0; f < out; ++f) {
            SCOPED_TRACE(f);
            const auto frame = [f](const mx::array& v) { return mx::slice(v, {0, 0, f, 0, 0}, {1, 3, f + 1, 32, 64}); };
            const mx::array a = frame(*video), b = frame(expected);
            // Mean and standard deviation are checked before the pixels, so a shift in brightness
            // or contrast is told apart from a local error.
            EXPECT_NEAR(mx::mean(a).item<float>(), mx::mean(b).item<float>(), 1e-4);
            EXPECT_NEAR(std::sqrt(mx::var(a).item<float>()), std::sqrt(mx::var(b).item<float>()), 1e-4);
            ltxtest::expectClose(a, b, 1e-4);
        }
    }
}

// The shapes are checked here, not the content: 16 latent frames give 8 · 16 − 7 = 121 pixel
// frames, and a 9 × 64 × 32 clip comes back from its 2 × 2 × 1 latent at its own size.
TEST(LtxVaeDecoder, CountsFramesAndRoundTripsTheEncoder) {
    auto sixteen = ltx_video::vaeDecode(decoder(), seeded({1, 128, 16, 1, 1}, 3));
    ASSERT_TRUE(sixteen);
    EXPECT_EQ(sixteen->shape(), (mx::Shape{1, 3, 121, 32, 32}));
    auto latent = ltx_video::vaeEncode(encoder(), pixels(9, 64, 32));
    ASSERT_TRUE(latent);
    auto back = ltx_video::vaeDecode(decoder(), *latent);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->shape(), (mx::Shape{1, 3, 9, 64, 32}));
}

TEST(LtxVaeDecoder, StatisticsAndTokenLayoutInvert) {
    const mx::array latent = seeded({1, 128, 2, 3, 4}, 5);
    // The flag chooses the direction: false here and true below undo each other, so the pair must
    // return the latent it started from.
    auto raw = ltx_video::latentStatsApply(encoder(), latent, false);
    ASSERT_TRUE(raw);
    auto again = ltx_video::latentStatsApply(encoder(), *raw, true);
    ASSERT_TRUE(again);
    ltxtest::expectClose(*again, latent, 1e-5);
    // The intermediate has to be visibly different, otherwise two calls that did nothing would
    // also count as inverses.
    EXPECT_GT(mx::max(mx::abs(mx::subtract(*raw, latent))).item<float>(), 0.01f);
    // The per-channel statistics are looked up in the component that is passed in, and the
    // decoder's map does not hold them under the names this function uses.
    EXPECT_EQ(ltx_video::latentStatsApply(decoder(), latent, true).error().name, "MissingVaeWeight");

    // Patchifying only reorders values, so 24 tokens laid out as 2 × 3 × 4 and back must be equal
    // bit for bit.
    const mx::array tokens = seeded({1, 2 * 3 * 4, 128}, 6);
    auto unpatched = ltx_video::unpatchifyVideo(tokens, 2, 3, 4);
    ASSERT_TRUE(unpatched);
    EXPECT_EQ(unpatched->shape(), (mx::Shape{1, 128, 2, 3, 4}));
    auto patched = ltx_video::patchifyVideo(*unpatched);
    ASSERT_TRUE(patched);
    EXPECT_EQ(values(*patched), values(tokens));
}

TEST(LtxVaeTiles, PlansChunksAndHalves) {
    using R = ltx_video::FrameRange;
    // Up to 20 latent frames stay whole. Past that, the cuts are widened by two frames on both
    // sides, so neighbours share four: 21 is cut at 10, giving 0..12 and 8..21, and 33 is cut at
    // 11 and 22, giving 0..13, 9..24 and 20..33.
    EXPECT_EQ(ltx_video::temporalChunks(20), (std::vector<R>{{0, 20}}));
    EXPECT_EQ(ltx_video::temporalChunks(21), (std::vector<R>{{0, 12}, {8, 21}}));
    EXPECT_EQ(ltx_video::temporalChunks(33), (std::vector<R>{{0, 13}, {9, 24}, {20, 33}}));
    // Rows are halved from 24 on and columns from 12 on, and the halves share eight cells: 24 rows
    // are cut at 12 and widened by four each way into 0..16 and 8..24.
    EXPECT_EQ(ltx_video::spatialHalves(23, ltx_video::kTileRows), (std::vector<R>{{0, 23}}));
    EXPECT_EQ(ltx_video::spatialHalves(24, ltx_video::kTileRows), (std::vector<R>{{0, 16}, {8, 24}}));
    EXPECT_EQ(ltx_video::spatialHalves(11, ltx_video::kTileColumns), (std::vector<R>{{0, 11}}));
    EXPECT_EQ(ltx_video::spatialHalves(12, ltx_video::kTileColumns), (std::vector<R>{{0, 10}, {2, 12}}));
}

// Fading ones into zeros makes the output equal to the first input's weight. At step k of n the
// weight is 1 − (k + 1) / (n + 1), so for n = 24 it runs from 24 / 25 = 0.96 to 1 / 25 = 0.04, and
// both pieces contribute at each step.
TEST(LtxVaeTiles, CrossFadesRunBetweenButNeverReachTheEnds) {
    struct Case {
        int n;
        float first, last;
    };
    for (const Case& c : {Case{256, 256.0f / 257.0f, 1.0f / 257.0f}, Case{24, 0.96f, 0.04f}}) {
        auto faded = ltx_video::crossFade(mx::ones({1, 3, c.n, 2, 1}), mx::zeros({1, 3, c.n, 2, 1}), 2);
        ASSERT_TRUE(faded);
        const std::vector<float> v = values(mx::slice(*faded, {0, 0, 0, 0, 0}, {1, 1, c.n, 1, 1}));
        EXPECT_NEAR(v.front(), c.first, 1e-6);
        EXPECT_NEAR(v.back(), c.last, 1e-6);
        // Strictly falling values rule out a plateau or a jump, which would be visible as a seam.
        for (std::size_t k = 1; k < v.size(); ++k) EXPECT_LT(v[k], v[k - 1]);
    }
}

TEST(LtxVaeTiles, BelowTheThresholdsTheTiledDecoderIsTheUntiledOne) {
    // Twenty frames is the longest clip that is not chunked, and 2 × 3 cells are below both
    // spatial limits, so the tiled path must give exactly the same values.
    const mx::array latent = seeded({1, 128, 20, 2, 3}, 9);
    auto tiled = ltx_video::vaeDecodeTiledF(decoder(), latent);
    auto whole = ltx_video::vaeDecode(decoder(), latent);
    ASSERT_TRUE(tiled && whole);
    EXPECT_EQ(values(*tiled), values(*whole));
}

TEST(LtxVaeTiles, TemporalChunksKeepTheFrameCountAndLogTheirPeak) {
    struct Case {
        int latentFrames, frames, chunks;
    };
    // The frame counts are 8 · 21 − 7 = 161 and 8 · 33 − 7 = 257: the overlap between chunks must
    // be blended away and not added to the length.
    for (const Case& c : {Case{21, 161, 2}, Case{33, 257, 3}}) {
        SCOPED_TRACE(c.latentFrames);
        const mx::array latent = seeded({1, 128, c.latentFrames, 1, 1}, 21);
        // Descriptor 2 is stderr, where the progress lines go. The capture ends right after the
        // decode, so the log holds that one run and nothing from the comparison decode below.
        fixtures::OutputCapture capture(2);
        auto tiled = ltx_video::vaeDecodeTiledF(decoder(), latent);
        const std::string log = capture.finish();
        ASSERT_TRUE(tiled) << tiled.error().text();
        EXPECT_EQ(tiled->shape(), (mx::Shape{1, 3, c.frames, 32, 32}));
        EXPECT_THAT(log, HasSubstr("[ltx][vae] temporal chunk 1/" + std::to_string(c.chunks) + " (latent frames 0.."));
        EXPECT_THAT(log, HasSubstr("decoded — running peak "));
        EXPECT_THAT(log, HasSubstr("[ltx][vae] temporal chunk " + std::to_string(c.chunks) + "/" +
                                   std::to_string(c.chunks) + " (latent frames "));
        if (c.latentFrames == 21) {
            EXPECT_THAT(log, HasSubstr("temporal chunk 2/2 (latent frames 8..21) decoded"));
            auto whole = ltx_video::vaeDecode(decoder(), latent);
            ASSERT_TRUE(whole);
            // The seam's error fades out on both sides: the frames far from it agree.
            const auto frames = [](const mx::array& v, int a, int b) {
                return mx::slice(v, {0, 0, a, 0, 0}, {1, 3, b, 32, 32});
            };
            // The chunks share latent frames 8 to 11, which lie around pixel frames 57 to 88. The
            // first 33 and the last 41 frames are well outside that range and must nearly equal
            // the untiled decode, while the clip as a whole gets a much looser bound.
            EXPECT_LT(relativeRms(frames(*tiled, 0, 33), frames(*whole, 0, 33)), 1e-4);
            EXPECT_LT(relativeRms(frames(*tiled, 120, 161), frames(*whole, 120, 161)), 1e-4);
            EXPECT_LT(relativeRms(*tiled, *whole), 0.3) << relativeRms(*tiled, *whole);
        }
    }
}

TEST(LtxVaeTiles, RowHalvesJoinTo768RowsCloseToTheWhole) {
    // 24 latent rows are the smallest height that is halved; one column and one frame keep the
    // other two splits out of the test.
    const mx::array latent = seeded({1, 128, 1, 24, 1}, 23);
    auto tiled = ltx_video::vaeDecodeTiledF(decoder(), latent);
    auto whole = ltx_video::vaeDecode(decoder(), latent);
    ASSERT_TRUE(tiled && whole);
    EXPECT_EQ(tiled->shape(), (mx::Shape{1, 3, 1, 768, 32}));
    EXPECT_LT(relativeRms(*tiled, *whole), 0.15) << relativeRms(*tiled, *whole);
    // Outside the blended rows 256 … 511 the halves are decoded pixels of their own piece.
    const auto rows = [](const mx::array& v, int a, int b) { return values(mx::slice(v, {0, 0, 0, a, 0}, {1, 3, 1, b, 32})); };
    // The upper half covers latent rows 0..16, that is pixel rows 0..512, and the lower half
    // starts at pixel row 256. Above that row the output must be the upper half's own decode,
    // exactly.
    auto top = ltx_video::vaeDecode(decoder(), mx::slice(latent, {0, 0, 0, 0, 0}, {1, 128, 1, 16, 1}));
    ASSERT_TRUE(top);
    EXPECT_EQ(rows(*tiled, 0, 256), rows(*top, 0, 256));
}

TEST(LtxVaeFrames, BytesClampTruncateAndFollowTheLayout) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A sample x becomes (x + 1) · 127.5 with the fraction dropped: 0 gives 127.5 and so 127, and
    // 0.999 gives 254.87 and so 254. Values beyond ±1 stop at 0 and 255, and NaN becomes 0.
    const std::vector<float> samples = {-1.0f, 0.0f, 0.999f, 1.0f, 1.5f, -1.5f, nan};
    const int n = static_cast<int>(samples.size());
    // One frame, one row of n pixels, the same value in R, G and B.
    std::vector<float> rgb;
    // The input is planar, with the whole row of R first, then G, then B; the output is
    // interleaved, which is why the check below reads 3 · i + c.
    for (int c = 0; c < 3; ++c) rgb.insert(rgb.end(), samples.begin(), samples.end());
    auto bytes = ltx_video::framesToU8(mx::array(rgb, {1, 3, 1, 1, n}));
    ASSERT_TRUE(bytes);
    const std::vector<std::uint8_t> expected = {0, 127, 254, 255, 255, 0, 0};
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        for (int c = 0; c < 3; ++c) EXPECT_EQ((*bytes)[3 * i + c], expected[i]);
    }

    // Channel c of frame f, row y, column x holds a distinct value; the bytes go frame, row, column, R G B.
    std::vector<float> coded;
    // Each position gets its own code, c · 64 + f · 16 + y · 4 + x, at most 150. The added 0.5
    // puts the sample in the middle of its byte's interval, so float rounding cannot push the
    // truncated result to a neighbouring value.
    for (int c = 0; c < 3; ++c)
        for (int f = 0; f < 2; ++f)
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < 3; ++x) coded.push_back((static_cast<float>(c * 64 + f * 16 + y * 4 + x) + 0.5f) / 127.5f - 1.0f);
    auto laid = ltx_video::framesToU8(mx::array(coded, {1, 3, 2, 2, 3}));
    ASSERT_TRUE(laid);
    ASSERT_EQ(laid->size(), 2u * 2 * 3 * 3);
    // The running index moves in the order the bytes should be written, with the channel
    // innermost, so a swapped pair of axes fails at the first byte that is out of place.
    std::size_t i = 0;
    for (int f = 0; f < 2; ++f)
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x)
                for (int c = 0; c < 3; ++c) EXPECT_EQ((*laid)[i++], c * 64 + f * 16 + y * 4 + x) << f << y << x << c;

    // A clip of zero frames is a success with no bytes, not an error.
    auto none = ltx_video::framesToU8(mx::zeros({1, 3, 0, 32, 32}));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

}  // namespace ltx_vae_test
