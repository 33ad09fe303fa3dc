// The autoencoder's encoder, decoder and blocks against a torch reference on
// the same checkpoint, its shapes and sampling, and tiled decoding.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixtures/host_values.h"
#include "fixtures/temp_dir.h"
#include "fixtures/torch_reference.h"
#include "flux2/autoencoder_kl_zedu2.h"
#include "flux2/weight_loader.h"
#include "flux2_test_models.h"
#include "mx/random.h"

namespace autoencoder_test {

using autoencoder_kl_zedu2::AutoencoderKLZedu2;
using pictrel_test::values;
using vae_tiling::VAETilingConfig;

using pictrel_test::pipelineVaeGeometry;

// An autoencoder loaded from a checkpoint written in `dir`.
std::unique_ptr<AutoencoderKLZedu2> loadedVae(const fixtures::TempDir& dir, const fixtures::Flux2VaeGeometry& g) {
    // The checkpoint has to be on disk before loadWeights reads the folder, and the same geometry
    // g shapes both the files and the model, so each tensor finds a parameter of its own shape.
    fixtures::writeFlux2VaeCheckpoint(dir.path(), fixtures::flux2VaeWeights(g));
    auto vae = std::make_unique<AutoencoderKLZedu2>(pictrel_test::tinyVaeConfig(g));
    auto table = weight_loader::Zedu2WeightLoader::loadWeights(dir.path());
    EXPECT_TRUE(table);
    // logOf runs the work and captures what it prints. It also leaves the library's logging
    // switched on at verbose level for whatever runs afterwards in this process.
    pictrel_test::logOf([&] { EXPECT_TRUE(weight_loader::Zedu2WeightLoader::applyVAEWeights(*table, *vae)); });
    return vae;
}

// ASSERT_EQ returns from this helper only, so after a shape mismatch the calling test carries on
// with its next comparison. Shapes are compared first because the value comparison works on flat
// host copies.
void expectClose(const mx::array& got, const mx::array& want, double tolerance) {
    ASSERT_EQ(got.shape(), want.shape());
    EXPECT_LT(fixtures::relativeError(fixtures::valuesOf(got), fixtures::valuesOf(want)), tolerance);
}

TEST(Autoencoder, EncodeAndDecodeMatchTheTorchReference) {
    fixtures::TempDir dir;
    const auto g = pipelineVaeGeometry();
    const auto vae = loadedVae(dir, g);
    auto picture = [](int h, int w) {
        // The height doubles as the random key, so the two pictures differ from each other, repeat
        // on every run and leave the global generator untouched.
        return mx::random::uniform(mx::array(-1.0f), mx::array(1.0f), {1, 3, h, w}, mx::float32, mx::random::key(h));
    };
    // 48 and 64 divide evenly by 8, while 100 does not and meets an odd size on its way down.
    const auto wide = picture(48, 64), tall = picture(100, 24);
    const auto latents = mx::random::normal({1, 32, 13, 6}, mx::float32, 0.0f, 1.0f, mx::random::key(5));
    // One reference run serves all three inputs and reads the checkpoint that loadedVae wrote into
    // dir. An input named "encode.wide" comes back as output "wide", so the names used below must
    // follow these keys.
    const auto file = fixtures::runTorchReference(
        "flux2/vae_reference.py", "run", dir.path(), dir.path().string(),
        {{"encode.wide", wide}, {"encode.tall", tall}, {"decode.images", latents}}, "4:1:4");

    // With false the encoder returns the mean of its distribution and draws no noise, which makes
    // it comparable with the reference. The size falls by 8 on each axis: 48 / 8 = 6 and 64 / 8 =
    // 8.
    const auto wideMean = vae->encode(wide, false);
    EXPECT_EQ(wideMean.shape(), (mx::Shape{1, 32, 6, 8}));
    expectClose(wideMean, fixtures::referenceOutput(file, "wide"), 1e-4);
    // Each stride-2 level takes ⌈n/2⌉: 100 → 50 → 25 → 13.
    const auto tallMean = vae->encode(tall, false);
    EXPECT_EQ(tallMean.shape(), (mx::Shape{1, 32, 13, 3}));
    expectClose(tallMean, fixtures::referenceOutput(file, "tall"), 1e-4);
    const auto images = vae->decode(latents);
    // Decoding multiplies each axis by 8: 13 × 8 = 104 and 6 × 8 = 48. A picture 100 high
    // therefore encodes to 13 rows but would decode to 104, so only multiples of 8 keep their size
    // through both steps.
    EXPECT_EQ(images.shape(), (mx::Shape{1, 3, 104, 48}));
    expectClose(images, fixtures::referenceOutput(file, "images"), 1e-4);
}

TEST(Autoencoder, SamplingStatisticsAndPacking) {
    fixtures::TempDir dir;
    const auto vae = loadedVae(dir, pipelineVaeGeometry());
    // The statistics belong to packed latents: 32 channels times a 2 × 2 patch give 128 entries.
    EXPECT_EQ(vae->batchNormRunningMean().shape(), (mx::Shape{128}));
    EXPECT_EQ(vae->batchNormRunningVar().shape(), (mx::Shape{128}));
    const auto images = mx::random::uniform(mx::array(-1.0f), mx::array(1.0f), {1, 3, 16, 16}, mx::float32,
                                            mx::random::key(9));
    const auto mean = values(vae->encode(images, false));
    EXPECT_EQ(values(vae->encode(images, false)), mean);
    // Sampling draws from the global generator. The first draw after seed(4) must repeat after the
    // same seed is set again, while the second draw continues the stream and must differ. An
    // additional draw between the seed and the first encode would break the repeat.
    mx::random::seed(4);
    const auto sampled = values(vae->encode(images, true));
    const auto other = values(vae->encode(images, true));
    mx::random::seed(4);
    EXPECT_EQ(values(vae->encode(images, true)), sampled);
    EXPECT_NE(sampled, other);
    EXPECT_NE(sampled, mean);
    EXPECT_EQ((*vae)(images).shape(), (mx::Shape{1, 3, 16, 16}));

    // A 4 × 6 latent in 2 × 2 patches gives 2 · 3 = 6 tokens, each holding 32 · 4 = 128 values.
    const auto x = mx::random::normal({2, 32, 4, 6}, mx::float32, 0.0f, 1.0f, mx::random::key(2));
    const auto packed = vae->packLatents(x, {2, 2});
    EXPECT_EQ(packed.shape(), (mx::Shape{2, 6, 128}));
    // unpackLatents takes the picture's height and width in pixels, here 4 · 8 = 32 and 6 · 8 =
    // 48, not the latent size. Packing only moves values, so the comparison is exact.
    EXPECT_EQ(values(vae->unpackLatents(packed, 32, 48, {2, 2})), values(x));

    // The model's own loadWeights reports an error; loadedVae fills the model through
    // Zedu2WeightLoader instead.
    auto refused = vae->loadWeights(dir.path() / "diffusion_pytorch_model.safetensors");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().detail.find("Weight loading not yet implemented"), std::string::npos);
}

// The blocks take channels-last arrays, [N, H, W, C], whereas the autoencoder's own calls above
// take [N, C, H, W].
TEST(Autoencoder, BlocksOnTheirEdgeCases) {
    // Normalisation of a bfloat16 input computes in float32 and returns float32
    // after the float32 affine step; two images never share statistics.
    vae_blocks::GroupNorm norm(2, 4, 1e-6f);
    // Image 0 is 3 everywhere and image 1 counts from 0 to 7, with channels varying fastest.
    // Statistics pooled over both images would give the constant image non-zero results.
    const auto x = mx::concatenate({mx::full({1, 1, 2, 4}, mx::array(3.0f)),
                                    mx::reshape(mx::astype(mx::arange(0, 8), mx::float32), {1, 1, 2, 4})},
                                   0);
    const auto y = norm(mx::astype(x, mx::bfloat16));
    EXPECT_EQ(y.dtype(), mx::float32);
    const auto v = values(y);
    // The variance of a constant group is 0, so epsilon alone keeps this division from being 0 /
    // 0.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(v[i], 0.0f) << "a constant image normalises to zero";
    // Image 1, group 0 is channels 0, 1 at both positions: 0, 1, 4, 5; the
    // normalised value is rounded to the input's type before the affine step.
    const float normalised = (0.0f - 2.5f) / std::sqrt(4.25f);
    // The mean is 10 / 4 = 2.5 and the variance 17 / 4 = 4.25, so the quotient is about -1.2127,
    // which bfloat16 rounds to -1.2109375. Epsilon is left out of the expected value because its
    // effect disappears in that rounding.
    EXPECT_EQ(v[8], mx::astype(mx::astype(mx::array(normalised), mx::bfloat16), mx::float32).item<float>());

    // Training moves the running mean a tenth of the way to the batch mean.
    vae_blocks::BatchNorm2d bn(2, 1e-5f, 0.1f, true);
    // The batch is constant, with mean 5 and variance 0. The running mean goes from 0 to 0.9 · 0 +
    // 0.1 · 5 = 0.5, and the running variance from 1 to 0.9 · 1 + 0.1 · 0 = 0.9.
    bn(mx::full({1, 2, 2, 2}, mx::array(5.0f)), true);
    EXPECT_EQ(values(bn.parameter("runningMean")), (std::vector<float>{0.5f, 0.5f}));
    EXPECT_EQ(values(bn.parameter("runningVar")), (std::vector<float>{0.9f, 0.9f}));
    const auto inference = values(bn(mx::full({1, 1, 1, 2}, mx::array(0.5f)), false));
    EXPECT_NEAR(inference[0], 0.0f, 1e-6);

    // A single position attends to itself: toOut(toV(groupNorm(x))) + x.
    vae_blocks::AttentionBlock attention(8, 4);
    // With one position the softmax has a single score and yields 1, so the query and key weights
    // have no influence on the result. The expected value uses the block's own layers, hence any
    // starting weights will do.
    const auto one = mx::random::normal({1, 1, 1, 8}, mx::float32, 0.0f, 1.0f, mx::random::key(1));
    const auto& block = attention;
    const auto expected = block.child_as<mx::nn::Linear>("toOut")(
                              block.child_as<mx::nn::Linear>("toV")(block.child_as<vae_blocks::GroupNorm>("groupNorm")(one))) +
                          one;
    EXPECT_LT(pictrel_test::maxAbsDifference(attention(one), expected), 1e-6f);

    // Stride-2 downsampling takes an axis of 5 to 3.
    EXPECT_EQ(vae_blocks::Downsample2D(4, 1)(mx::zeros({1, 5, 6, 4})).shape(), (mx::Shape{1, 3, 3, 4}));
    // Padding 1 centres output row r on input row 2r; padding 0 pads the
    // right and the bottom, so output row r starts at input row 2r: a change
    // of input row 2 reaches output rows 0 and 1 there, row 1 alone with 1.
    for (auto [padding, rows] : {std::pair{1, std::vector<int>{1}}, std::pair{0, std::vector<int>{0, 1}}}) {
        // Seeding before the block is built gives both paddings the same starting weights, so the
        // padding alone separates the two results.
        mx::random::seed(4);
        vae_blocks::Downsample2D down(2, padding);
        const auto six = mx::random::normal({1, 6, 6, 2}, mx::float32, 0.0f, 1.0f, mx::random::key(5));
        // One row of ones with 2 rows of zeros above and 3 below fills the 6 rows, so only input
        // row 2 changes.
        const auto changed = mx::add(six, mx::pad(mx::ones({1, 1, 6, 2}), {{0, 0}, {2, 3}, {0, 0}, {0, 0}}));
        const auto before = down(six), after = down(changed);
        ASSERT_EQ(before.shape(), (mx::Shape{1, 3, 3, 2}));
        std::vector<int> reached;
        for (int r = 0; r < 3; ++r) {
            auto row = [&](const mx::array& a) { return mx::slice(a, {0, r, 0, 0}, {1, r + 1, 3, 2}); };
            // The test is for any difference at all: an output row that does not see input row 2
            // is computed from identical numbers and stays identical.
            if (pictrel_test::maxAbsDifference(row(before), row(after)) > 0.0f) reached.push_back(r);
        }
        EXPECT_EQ(reached, rows) << "padding " << padding;
    }
    // A block without a shortcut adds its input unchanged: with zero second
    // convolution the output is the input.
    vae_blocks::ResnetBlock2D same(8, 8, 4);
    same.update(mx::nn::Tree(mx::nn::Tree::Map{{"conv2", mx::nn::Tree(mx::nn::Tree::Map{
                                                              {"weight", mx::zeros({8, 3, 3, 8})},
                                                              {"bias", mx::zeros({8})}})}}));
    const auto input = mx::random::normal({1, 3, 3, 8}, mx::float32, 0.0f, 1.0f, mx::random::key(8));
    EXPECT_EQ(values(same(input)), values(input));
}

TEST(Autoencoder, UpsamplingDoublesEveryPixel) {
    vae_blocks::Upsample2D up(1);
    // A 3×3 kernel with 1 at its centre and no bias passes the doubled input.
    std::vector<float> k(9, 0.0f);
    // Index 4 is row 1, column 1 of the 3 × 3 kernel. The zeros around it also keep the padding at
    // the border out of the result.
    k[4] = 1.0f;
    up.update(mx::nn::Tree(mx::nn::Tree::Map{
        {"conv", mx::nn::Tree(mx::nn::Tree::Map{{"weight", mx::array(k, {1, 3, 3, 1})}, {"bias", mx::zeros({1})}})}}));
    const auto out = up(mx::array({1.0f, 2.0f, 3.0f, 4.0f}, {1, 2, 2, 1}));
    EXPECT_EQ(values(out), (std::vector<float>{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}));
}

// length and starts count latent rows, while keptHeights counts image pixels, 8 to a latent row.
struct SpanCase {
    int length;
    VAETilingConfig config;
    std::vector<int> starts;
    std::vector<int> keptHeights;
};

TEST(TiledDecoding, TileStartsAndSeams) {
    const auto& d = VAETilingConfig::defaultConfig();
    // Tiles advance by size minus overlap, 64 - 8 = 56, and the last one is pulled back to end at
    // the edge: for 256 it starts at 256 - 64 = 192, not 224. It then shares rows 192 to 232 with
    // the tile at 168, and the seam lies midway, at row 212 or pixel 1696. The tile at 168 keeps
    // 1696 - 1376 = 320 pixels and the last keeps 2048 - 1696 = 352.
    const std::vector<SpanCase> cases = {
        {256, d, {0, 56, 112, 168, 192}, {480, 448, 448, 320, 352}},
        {176, d, {0, 56, 112}, {480, 448, 480}},
        {144, d, {0, 56, 80}, {480, 320, 352}},
        {64, d, {0}, {512}},
        {96, VAETilingConfig::aggressive(), {0, 28, 56, 64}, {240, 224, 144, 160}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const auto spans = vae_tiling::tileSpans(c.length, c.config.tileSize, c.config.tileOverlap);
        std::vector<int> starts, kept;
        int covered = 0;
        for (const auto& s : spans) {
            starts.push_back(s.start);
            kept.push_back(s.keepTo - s.keepFrom);
            // keepFrom and keepTo are pixels within the tile, and adding 8 · start turns them into
            // image pixels. Starting from covered = 0, this equality rules out both gaps and
            // doubled rows.
            EXPECT_EQ(8 * s.start + s.keepFrom, covered) << "each tile continues where its predecessor stopped";
            covered = 8 * s.start + s.keepTo;
        }
        EXPECT_EQ(starts, c.starts);
        EXPECT_EQ(kept, c.keptHeights);
        EXPECT_EQ(covered, 8 * c.length);
    }
    // The seams of the 256 case in image pixels.
    const auto spans = vae_tiling::tileSpans(256, 64, 8);
    std::vector<int> seams;
    for (std::size_t k = 1; k < spans.size(); ++k) seams.push_back(8 * spans[k].start + spans[k].keepFrom);
    EXPECT_EQ(seams, (std::vector<int>{480, 928, 1376, 1696}));
}

// A narrow four-level decoder so that large tiles decode quickly.
std::unique_ptr<AutoencoderKLZedu2> narrowVae() {
    fixtures::Flux2VaeGeometry g;
    g.latentChannels = 4;
    g.blockOutChannels = {4, 4, 4, 4};
    g.normGroups = 2;
    // The seed fixes the model's random starting weights. No checkpoint is needed, since the tiled
    // test compares the model only with itself.
    mx::random::seed(12);
    return std::make_unique<AutoencoderKLZedu2>(pictrel_test::tinyVaeConfig(g));
}

TEST(TiledDecoding, ThresholdDecidesAndTilesAssembleInPlace) {
    const auto vae = narrowVae();
    std::vector<std::string> log;
    base::Result<mx::array> out;
    // logOf returns just the printed lines, so the decoded result leaves the closure through the
    // captured out.
    log = pictrel_test::logOf([&] { out = vae->decodeWithTiling(mx::zeros({1, 4, 128, 128})); });
    ASSERT_TRUE(out);
    EXPECT_EQ(out->shape(), (mx::Shape{1, 3, 1024, 1024}));
    EXPECT_EQ(log, (std::vector<std::string>{"[Zedu2:V] VAE: Image small enough, decoding without tiling"}));

    // This latent has far fewer elements than the 128 × 128 one above, yet it is tiled: the length
    // of a side decides, not the area.
    const auto tall = mx::random::normal({1, 4, 129, 8}, mx::float32, 0.0f, 1.0f, mx::random::key(3));
    log = pictrel_test::logOf([&] { out = vae->decodeWithTiling(tall, std::nullopt); });
    ASSERT_TRUE(out);
    EXPECT_EQ(out->shape(), (mx::Shape{1, 3, 1032, 64}));
    EXPECT_EQ(log.front(), "[Zedu2] VAE: Using tiled decoding for 1032x64 image");
    // ⌈(129 − 8) / 56⌉ = 3 tile rows starting at 0, 56 and 65.
    EXPECT_EQ(log[1], "[Zedu2:V] VAE tiling: 3x1 tiles, size=64, overlap=8");
    // Counting from the end leaves the number of lines between the header and the blending message
    // open.
    EXPECT_EQ(log[log.size() - 2], "[Zedu2] VAE: Blending 3 tiles");
    EXPECT_EQ(log.back(), "[Zedu2] VAE: Tiled decoding completed, output shape: [1, 3, 1032, 64]");

    // Each kept region is the decoding of its own tile: rows 0, 2, 4, 5 and
    // columns 0, 2, 3 for 9 × 7 latents in tiles of 4 sharing 2.
    const VAETilingConfig small{4, 2, 4};
    const auto latents = mx::random::normal({1, 4, 9, 7}, mx::float32, 0.0f, 1.0f, mx::random::key(4));
    pictrel_test::logOf([&] { out = vae->decodeWithTiling(latents, small); });
    ASSERT_TRUE(out);
    ASSERT_EQ(out->shape(), (mx::Shape{1, 3, 72, 56}));
    const auto rows = vae_tiling::tileSpans(9, 4, 2), cols = vae_tiling::tileSpans(7, 4, 2);
    for (const auto& r : rows)
        for (const auto& c : cols) {
            // The reference is each tile decoded alone, not a slice of the whole decoding:
            // normalisation and attention see only the tile's own latents, so the two would
            // differ.
            const auto tile = vae->decode(mx::slice(latents, {0, 0, r.start, c.start}, {1, 4, r.end, c.end}));
            const auto want = mx::slice(tile, {0, 0, r.keepFrom, c.keepFrom}, {1, 3, r.keepTo, c.keepTo});
            const auto got = mx::slice(*out, {0, 0, 8 * r.start + r.keepFrom, 8 * c.start + c.keepFrom},
                                       {1, 3, 8 * r.start + r.keepTo, 8 * c.start + c.keepTo});
            // Exact equality demands that kept pixels are copied, with no averaging across a seam.
            EXPECT_EQ(values(got), values(want)) << r.start << "," << c.start;
        }

    // An overlap as large as the tile or larger leaves a step of 8 - 8 = 0 or 4 - 6 = -2, with
    // which tiles could not advance. The refusal arrives as an error value, not an exception.
    for (const VAETilingConfig bad : {VAETilingConfig{8, 8, 4}, VAETilingConfig{4, 6, 4}}) {
        auto refused = vae->decodeWithTiling(latents, bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().name, "invalidConfiguration");
    }
}

}  // namespace autoencoder_test
