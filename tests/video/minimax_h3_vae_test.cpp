// MiniMax-H3's video autoencoder on the tiny pack: the tile plan and seam
// blend, the causal encoder and the transformer decoder against the torch
// reference, and the refusals of a pack that does not fit.
#include "video/minimax_h3_vae.h"

#include <gtest/gtest.h>

#include "fixtures/output_capture.h"
#include "minimax_h3_support.h"
#include "mx/kernel_support.h"
#include "mx/memory.h"
#include "video/minimax_h3_rope.h"

namespace minimax_h3_vae_test {

using h3test::expectClose;
using h3test::seeded;
using h3test::values;

TEST(MinimaxH3Tiles, SplitTilesPlansSeamsThatGrowRoundRobin) {
    struct Case {
        int n;
        std::vector<int> starts, overlaps;
        int length;
    };
    // A size up to 256 is one tile of its own length. Beyond that, tiles of 256 overlap by at
    // least 64, and the spare length is dealt to the seams 16 at a time, first seam first. For
    // 768, four tiles with seams of 64 cover 832; the spare 64 is four shares, so the first seam
    // gets two and becomes 96 while the others become 80. Each start is the previous start + 256 −
    // the seam between them.
    const std::vector<Case> cases = {
        {256, {0}, {}, 256},
        {100, {0}, {}, 100},
        {257, {0, 16}, {240}, 256},
        {288, {0, 32}, {224}, 256},
        {384, {0, 128}, {128}, 256},
        {512, {0, 128, 256}, {128, 128}, 256},
        {600, {0, 176, 352}, {80, 80}, 256},
        {768, {0, 160, 336, 512}, {96, 80, 80}, 256},
        {1024, {0, 192, 384, 576, 768}, {64, 64, 64, 64}, 256},
    };
    for (const Case& c : cases) {
        const minimax_h3_vae::TilePlan plan = minimax_h3_vae::splitTiles(c.n);
        EXPECT_EQ(plan.starts, c.starts) << c.n;
        EXPECT_EQ(plan.overlaps, c.overlaps) << c.n;
        EXPECT_EQ(plan.length, c.length) << c.n;
    }
    // 600: the last tile would end at 608; a slice of it stops at the array's end.
    const mx::array row = mx::zeros({1, 1, 1, 600, 1});
    EXPECT_EQ(minimax_h3_vae::sliceAxis(row, 3, 352, 352 + 256).shape(3), 248);
}

TEST(MinimaxH3Tiles, BlendAxisRampsTheNextTileInFromZero) {
    const mx::array previous = mx::zeros({1, 1, 1, 1, 6});
    const mx::array next = mx::ones({1, 1, 1, 1, 6});
    // The third argument is the overlap and the fourth the axis. The weight of the next tile at
    // step i is i/4, so its first value is wholly the previous tile's, and past the overlap it
    // stands alone. The result is as long as the next tile.
    auto blended = minimax_h3_vae::blendAxis(previous, next, 4, 4, mx::float32);
    ASSERT_TRUE(blended);
    EXPECT_EQ(values(*blended), (std::vector<float>{0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 1.0f}));
    // Overlap 0 is the next tile.
    auto none = minimax_h3_vae::blendAxis(previous, next, 0, 4, mx::float32);
    ASSERT_TRUE(none);
    EXPECT_EQ(values(*none), std::vector<float>(6, 1.0f));
    // A next tile exactly w long is only the blend (w = min of both lengths and the overlap).
    const mx::array shortNext = mx::full({1, 1, 1, 1, 2}, mx::array(2.0f));
    // The next tile has 2 values, so an overlap of 5 shrinks to w = 2. The weights are 0 and 1/2,
    // and half of 2.0 is 1.0.
    auto only = minimax_h3_vae::blendAxis(previous, shortNext, 5, 4, mx::float32);
    ASSERT_TRUE(only);
    EXPECT_EQ(values(*only), (std::vector<float>{0.0f, 1.0f}));
}

TEST(MinimaxH3Vae, GeometryComesFromThePack) {
    // The tiny pack's widths and counts are far from the full model's, so a default that slipped
    // through would show.
    const minimax_h3::Geometry g = h3test::geometry();
    EXPECT_EQ(g.videoEncoder.baseWidth, 8);
    EXPECT_EQ(g.videoEncoder.levelWidths, (std::array<int, 6>{8, 16, 16, 32, 32, 64}));
    EXPECT_EQ(g.videoEncoder.groups, 4);
    EXPECT_EQ(g.videoDecoder.layers, 2);
    EXPECT_EQ(g.videoDecoder.heads, 2);
    EXPECT_EQ(g.videoDecoder.headWidth, 16);
    EXPECT_EQ(g.videoDecoder.feedForward, 64);
    // Without a configuration: the model's counts, the widths still from the tensors.
    const minimax_h3::Geometry bare = minimax_h3::videoVaeGeometry("not json", h3test::videoMap());
    EXPECT_EQ(bare.videoEncoder.groups, 32);
    EXPECT_EQ(bare.videoDecoder.heads, 32);
    EXPECT_EQ(bare.videoDecoder.layers, 2);
    EXPECT_EQ(bare.videoEncoder.baseWidth, 8);
    // A count past int's range stays the largest int.
    const minimax_h3::Geometry huge =
        minimax_h3::videoVaeGeometry(R"({"video_vae":{"num_layers":4000000000}})", h3test::videoMap());
    EXPECT_EQ(huge.videoDecoder.layers, INT32_MAX);
}

TEST(MinimaxH3Vae, GroupNormKeepsEachFrameToItself) {
    // The layout is batch, frames, height, width, channels, with channels last. Eight channels in
    // four groups make two channels to a group.
    const mx::array x = seeded({1, 2, 4, 4, 8}, 5);
    const mx::array gamma = seeded({8}, 6);
    const mx::array beta = seeded({8}, 7);
    const mx::array frame0 = mx::slice(x, {0, 0, 0, 0, 0}, {1, 1, 4, 4, 8});
    const mx::array frame1 = mx::slice(x, {0, 1, 0, 0, 0}, {1, 2, 4, 4, 8});
    // Frame 1 is scaled and shifted while frame 0 is left alone. If the statistics were pooled
    // over time, frame 0's output would change as well.
    const mx::array scaled = mx::concatenate({frame0, mx::add(mx::multiply(frame1, mx::array(7.0f)), mx::array(3.0f))}, 1);
    const mx::array a = minimax_h3_vae::groupNorm(x, gamma, beta, 4);
    const mx::array b = minimax_h3_vae::groupNorm(scaled, gamma, beta, 4);
    const std::vector<float> va = values(a), vb = values(b);
    // Frames are the outermost axis after a batch of one, so the first half of the values is frame
    // 0. They are compared exactly, as nothing they depend on has changed.
    for (std::size_t i = 0; i < va.size() / 2; ++i) ASSERT_EQ(va[i], vb[i]) << i;
    // The frame's values are normalised: the mean of a group's values is beta's and gamma's affine image of 0.
    EXPECT_NEAR(values(mx::mean(minimax_h3_vae::groupNorm(x, mx::ones({8}), mx::zeros({8}), 4)))[0], 0.0f, 1e-5f);
}

// One encoder is loaded for the whole group of tests and shared by them, which saves reading the
// weights again for each. A test that altered it would affect the ones after it.
class MinimaxH3Encoder : public testing::Test {
protected:
    static void SetUpTestSuite() {
        auto e = minimax_h3_vae::Encoder::load(h3test::videoMap(), h3test::geometry());
        ASSERT_TRUE(e) << e.error().name << " " << e.error().detail;
        // The fixture owns this object from here until the suite is torn down. It is a pointer
        // because a static member exists before there is a pack to load it from.
        encoder = new minimax_h3_vae::Encoder(std::move(*e));
    }
    static void TearDownTestSuite() { delete encoder; }
    static minimax_h3_vae::Encoder* encoder;
};
minimax_h3_vae::Encoder* MinimaxH3Encoder::encoder = nullptr;

TEST_F(MinimaxH3Encoder, APictureEncodesUntiledLikeTorch) {
    // Sides of 256 are exactly one tile, so no seam is involved. The latent has 24 channels and
    // sides 16 times smaller.
    const mx::array picture = seeded({1, 3, 1, 256, 256}, 11);
    auto latent = encoder->encodeVideo(picture);
    ASSERT_TRUE(latent);
    EXPECT_EQ(latent->shape(), (mx::Shape{1, 24, 1, 16, 16}));
    EXPECT_EQ(latent->dtype(), mx::float32);
    expectClose(*latent, h3test::reference("vae_encode", "video", picture, "latent"), 1e-4);
}

TEST_F(MinimaxH3Encoder, ClipsGoInPaddedChunksOf17Frames) {
    // A full chunk of 17 frames gives 5 latent frames and a remainder of 5 frames gives 2. So 5
    // frames make 2, and 22 = 17 + 5 make 5 + 2 = 7.
    for (const auto [frames, latents] : {std::pair{5, 2}, std::pair{22, 7}}) {
        const mx::array clip = seeded({1, 3, frames, 32, 32}, 12 + frames);
        auto latent = encoder->encodeVideo(clip);
        ASSERT_TRUE(latent);
        EXPECT_EQ(latent->shape(), (mx::Shape{1, 24, latents, 2, 2})) << frames;
        expectClose(*latent, h3test::reference("vae_encode", "video", clip, "latent"), 1e-4);
    }
}

TEST_F(MinimaxH3Encoder, TallFramesGoInRowTilesBlendedAcrossTheSeam) {
    // A height of 288 is planned as tiles at 0 and 32 with an overlap of 224, and 288/16 gives 18
    // latent rows. The width of 32 needs one tile.
    const mx::array picture = seeded({1, 3, 1, 288, 32}, 13);
    auto latent = encoder->encodeVideo(picture);
    ASSERT_TRUE(latent);
    EXPECT_EQ(latent->shape(), (mx::Shape{1, 24, 1, 18, 2}));
    expectClose(*latent, h3test::reference("vae_encode", "video", picture, "latent"), 1e-4);
    // Each tile alone (rows [0, 256) and [32, 288)) is torch's network on that slice.
    const mx::array chunk = seeded({1, 1, 288, 32, 3}, 14);
    for (const int start : {0, 32}) {
        const mx::array tile = minimax_h3_vae::sliceAxis(chunk, 2, start, start + 256);
        auto moments = encoder->encodeMoments(tile);
        ASSERT_TRUE(moments);
        // 48 channels are twice the latent's 24: this step returns the moments, before they are
        // reduced to a latent.
        EXPECT_EQ(moments->shape(), (mx::Shape{1, 48, 1, 16, 2}));
        // The script takes channels second. A transpose can be a view with other strides, so the
        // values are laid out in order before they are handed over.
        const mx::array torchLayout = mx::contiguous(mx::transpose(tile, {0, 4, 1, 2, 3}));
        expectClose(*moments, h3test::reference("vae_moments", "chunk", torchLayout, "moments"), 1e-4);
    }
}

TEST(MinimaxH3VaeLoad, AMissingShortcutBiasIsNamed) {
    fixtures::TempDir dir;
    fixtures::writeMinimaxH3TinyPack(dir.path(), {.omitted = {"encoder.down.3.block.0.nin_shortcut.bias"}});
    const weight_map::WeightMap map = h3test::loadMap(dir.path() / "video_vae.safetensors");
    const minimax_h3::Geometry geometry = minimax_h3::videoVaeGeometry(h3test::configText(dir.path()), map);
    // Read after the map and geometry exist, so that the difference at the end is what the failed
    // load left behind.
    const std::size_t before = mx::get_active_memory();
    // Captures descriptor 2, the error stream, from just before the load. The tensor's name is
    // looked for in this log; the returned error gives the kind of failure.
    fixtures::OutputCapture err(2);
    auto encoder = minimax_h3_vae::Encoder::load(map, geometry);
    const std::string log = err.finish();
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error().name, "MissingMiniMaxH3VaeWeight");
    EXPECT_NE(log.find("[minimax-h3-vae] MISSING WEIGHT: encoder.down.3.block.0.nin_shortcut.bias"), std::string::npos)
        << log;
    // Layers built before the missing tensor was found must have been released along with the
    // failed load.
    EXPECT_EQ(mx::get_active_memory(), before);
}

TEST(MinimaxH3VaeLoad, ATensorOfAnotherShapeIsRefusedNamingBothShapes) {
    fixtures::TempDir dir;
    fixtures::writeMinimaxH3TinyPack(dir.path());
    // One tensor of the encoder and one of the decoder are changed in the same file, and each
    // loader must report the one that it uses itself.
    fixtures::reshapeSafetensors(dir.path() / "video_vae.safetensors",
                                 {{"encoder.down.1.block.1.conv2.weight", {16, 16, 3, 3, 1}},
                                  {"decoder.transformer_blocks.1.ff.w1.weight", {64, 32}}});
    const weight_map::WeightMap map = h3test::loadMap(dir.path() / "video_vae.safetensors");
    // The geometry comes from the unchanged pack. Widths are read from tensors, so taking them
    // from the altered file could move the expected shape along with the altered one.
    auto encoder = minimax_h3_vae::Encoder::load(map, h3test::geometry());
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error().name, "WeightShapeMismatch");
    EXPECT_NE(encoder.error().detail.find("encoder.down.1.block.1.conv2.weight has shape [16, 16, 3, 3, 1]; the layer "
                                          "takes [16, 16, 3, 3, 3]"),
              std::string::npos)
        << encoder.error().detail;
    auto decoder = minimax_h3_vae::Decoder::load(map, h3test::geometry());
    ASSERT_FALSE(decoder);
    EXPECT_EQ(decoder.error().name, "WeightShapeMismatch");
    EXPECT_NE(decoder.error().detail.find("decoder.transformer_blocks.1.ff.w1.weight has shape [64, 32]"),
              std::string::npos)
        << decoder.error().detail;
}

TEST(MinimaxH3VaeLoad, ADepthPastTheBlocksPresentNamesTheFirstMissingBlock) {
    minimax_h3::Geometry g =
        minimax_h3::videoVaeGeometry(R"({"video_vae":{"norm_num_groups":4,"num_attention_heads":2,"num_layers":4000000000}})",
                                     h3test::videoMap());
    fixtures::OutputCapture err(2);
    auto decoder = minimax_h3_vae::Decoder::load(h3test::videoMap(), g);
    const std::string log = err.finish();
    ASSERT_FALSE(decoder);
    EXPECT_EQ(decoder.error().name, "MissingMiniMaxH3VaeWeight");
    // The pack has blocks 0 and 1, so block 2 is the first one absent. The loader must stop there;
    // working through or reserving for the requested depth first would take far too long or too
    // much memory.
    EXPECT_EQ(decoder.error().detail, "decoder.transformer_blocks.2.norm1.weight");
    EXPECT_NE(log.find("[minimax-h3-vae] MISSING WEIGHT: decoder.transformer_blocks.2.norm1.weight"), std::string::npos);
}

// Shares one float32 decoder among its tests in the same way as the encoder's fixture: loaded
// before the first test, deleted after the last.
class MinimaxH3Decoder : public testing::Test {
protected:
    static void SetUpTestSuite() {
        auto d = minimax_h3_vae::Decoder::load(h3test::videoMap(), h3test::geometry());
        ASSERT_TRUE(d) << d.error().name << " " << d.error().detail;
        decoder = new minimax_h3_vae::Decoder(std::move(*d));
    }
    static void TearDownTestSuite() { delete decoder; }
    static minimax_h3_vae::Decoder* decoder;
};
minimax_h3_vae::Decoder* MinimaxH3Decoder::decoder = nullptr;

TEST_F(MinimaxH3Decoder, WindowsDecodeLikeTorch) {
    // Tl → frames: 2 (one window after 5 padded latents), 7 (one window),
    // 12 (two windows, frames 17-21 cross-faded), 1 (frame 3 of its window).
    for (const auto [tl, frames] : {std::pair{2, 5}, std::pair{7, 22}, std::pair{12, 39}, std::pair{1, 1}}) {
        // The seed changes with the length, so each case has values of its own. A latent cell is
        // 16 pixels wide and high, so 2 × 3 cells become 32 × 48 pixels.
        const mx::array latent = seeded({1, 24, tl, 2, 3}, 20 + tl);
        auto video = decoder->decode(latent);
        ASSERT_TRUE(video);
        EXPECT_EQ(video->shape(), (mx::Shape{1, 3, frames, 32, 48})) << tl;
        EXPECT_EQ(video->dtype(), mx::float32);
        const mx::array expected = h3test::reference("vae_decode", "latent", latent, "video");
        expectClose(*video, expected, 1e-4);
        const std::vector<float> v = values(*video);
        // Random latents can push the network past the pixel range, so the result is checked to
        // lie within −1 and 1, both ends included.
        EXPECT_LE(*std::max_element(v.begin(), v.end()), 1.0f);
        EXPECT_GE(*std::min_element(v.begin(), v.end()), -1.0f);
    }
}

TEST_F(MinimaxH3Decoder, WideFramesGoInColumnTiles) {
    // 24 cells are 384 pixels, planned as two tiles at 0 and 128 with an overlap of 128. The
    // height of 256 is exactly one tile, which leaves the column seam as the one under test.
    const mx::array latent = seeded({1, 24, 2, 16, 24}, 31);
    auto video = decoder->decode(latent);
    ASSERT_TRUE(video);
    EXPECT_EQ(video->shape(), (mx::Shape{1, 3, 5, 256, 384}));
    expectClose(*video, h3test::reference("vae_decode", "latent", latent, "video"), 1e-4);
}

TEST_F(MinimaxH3Decoder, OnePieceAloneIsTorchsAtPositionsOfItsOwn) {
    const mx::array piece = seeded({1, 24, 2, 3, 2}, 32);
    auto pixels = decoder->decodePixels(piece);
    ASSERT_TRUE(pixels);
    // A piece gives 4 frames per latent frame, 8 for 2, whereas decode returns 5 for the same
    // length. The trimming to the clip's true length thus happens outside this step.
    EXPECT_EQ(pixels->shape(), (mx::Shape{1, 3, 8, 48, 32}));
    expectClose(*pixels, h3test::reference("vae_pixels", "piece", piece, "pixels"), 1e-4);
}

TEST(MinimaxH3DecoderBf16, DecodesWithinBfloat16sTolerance) {
    // The decoder computes in bfloat16 but still returns float32. With 8 bits of precision in a
    // value, errors near half a percent arise at each rounding, hence a tolerance 200 times looser
    // than the float32 tests use.
    auto decoder = minimax_h3_vae::Decoder::load(h3test::videoMap(), h3test::geometry(mx::bfloat16));
    ASSERT_TRUE(decoder);
    const mx::array latent = seeded({1, 24, 7, 2, 2}, 33);
    auto video = decoder->decode(latent);
    ASSERT_TRUE(video);
    EXPECT_EQ(video->dtype(), mx::float32);
    expectClose(*video, h3test::reference("vae_decode", "latent", latent, "video"), 2e-2);
}

TEST(MinimaxH3Vae, SizesNoTileDividesMatchAtEveryThreadCount) {
    auto encoder = minimax_h3_vae::Encoder::load(h3test::videoMap(), h3test::geometry());
    auto decoder = minimax_h3_vae::Decoder::load(h3test::videoMap(), h3test::geometry());
    ASSERT_TRUE(encoder && decoder);
    // 48 × 80 pixels are 3 × 5 latent cells, odd counts that do not split evenly among threads.
    // The 12 latent frames add the cross-fade between two windows.
    const mx::array picture = seeded({1, 3, 1, 48, 80}, 41);
    const mx::array latent = seeded({1, 24, 12, 3, 5}, 42);
    // The references are made once, before the loop, because the right answer does not depend on
    // the thread count.
    const mx::array encoded = h3test::reference("vae_encode", "video", picture, "latent");
    const mx::array decoded = h3test::reference("vae_decode", "latent", latent, "video");
    for (const int threads : {1, 3, 7, 16}) {
        mx::cpu::set_thread_count(threads);
        auto z = encoder->encodeVideo(picture);
        auto v = decoder->decode(latent);
        ASSERT_TRUE(z && v);
        expectClose(*z, encoded, 1e-4);
        expectClose(*v, decoded, 1e-4);
    }
    // The count is a setting of the whole process, so it is put back to 0 rather than left at 16
    // for later tests.
    mx::cpu::set_thread_count(0);
}

TEST(MinimaxH3Rope, RotatesTheFirstTwoHalvesAndPassesTheRest) {
    // x = [1, 2 | 3, 4 | 5] with h = 2: r1 = x1·cos − x2·sin, r2 = x1·sin + x2·cos.
    const mx::array x({1.0f, 2.0f, 3.0f, 4.0f, 5.0f}, {1, 1, 1, 5});
    const mx::array cos({0.5f, -1.0f}, {1, 1, 1, 2});
    const mx::array sin({0.25f, 2.0f}, {1, 1, 1, 2});
    auto rotated = minimax_h3::applyRopePub(x, cos, sin, 2, 5);
    ASSERT_TRUE(rotated);
    // The inputs are small sums of powers of two, so the float results are exact and can be
    // compared for equality. The first value is 1·0.5 − 3·0.25 = −0.25. The sine and cosine values
    // are not true pairs, which makes a swapped factor or sign show up.
    EXPECT_EQ(values(*rotated), (std::vector<float>{0.5f - 0.75f, -2.0f - 8.0f, 0.25f + 1.5f, 4.0f - 4.0f, 5.0f}));
    // With a width of exactly 2h nothing is left over, and the result must have four values with
    // no empty tail causing a failure.
    const mx::array even({1.0f, 2.0f, 3.0f, 4.0f}, {1, 1, 1, 4});
    auto exact = minimax_h3::applyRopePub(even, cos, sin, 2, 4);
    ASSERT_TRUE(exact);
    EXPECT_EQ(values(*exact), (std::vector<float>{0.5f - 0.75f, -2.0f - 8.0f, 0.25f + 1.5f, 4.0f - 4.0f}));
}

}  // namespace minimax_h3_vae_test
