// Loading the FLUX.2-klein text encoder, transformer and autoencoder from
// pack folders: the dimensions and depth read from tensor names and shapes,
// their load lines, and the packs they refuse.
#include <gtest/gtest.h>

#include "diffusion/flux_autoencoder.h"
#include "diffusion/flux_text_encoder.h"
#include "diffusion/flux_transformer.h"
#include "models/model.h"
#include "mx/random.h"
#include "support.h"

namespace flux_components_test {

using diffusion_test::LogCapture;
using diffusion_test::Pack;
using diffusion_test::sameBits;
using diffusion_test::valuesOf;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The head dimension follows from the others: a hidden size of 64 over 2 heads gives 32. The
// vocabulary is the row count of the token table, which is handed out as plain bfloat16 rows,
// although the pack stores it with quantization scales.
TEST(FluxTextEncoder, ReadsItsDimensionsFromTheTensorsAndLogsThem) {
    Pack pack;
    LogCapture log;
    auto encoder = flux::loadTextEncoder(pack.path());
    ASSERT_TRUE(encoder) << encoder.error().name;
    EXPECT_TRUE(contains(log.standardError(), "[flux] text encoder: hidden=64 layers=27 heads=2/1 inter=128\n"));
    EXPECT_EQ(encoder->tower->layerCount(), 27);
    EXPECT_EQ(encoder->geometry.headDim, 32u);
    EXPECT_EQ(encoder->geometry.vocab, 151936u);
    EXPECT_EQ(encoder->embedding.shape(), (mx::Shape{151936, 64}));
    EXPECT_EQ(encoder->embedding.dtype(), mx::bfloat16);
}

// Leaving out the scales must fail the load. The packed weight is not taken for a dense table
// instead, which would turn packed bits into embedding values.
TEST(FluxTextEncoder, HasNoDenseTokenTable) {
    Pack pack({.omitted = {"embed_tokens.scales"}});
    LogCapture log;
    auto encoder = flux::loadTextEncoder(pack.path());
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error().name, "MissingFluxWeight");
    EXPECT_TRUE(contains(log.standardError(), "[flux] MISSING WEIGHT: embed_tokens.scales\n"));
}

// The hidden size comes from this norm's shape. Without it the loader falls back to 2560 wide and
// 36 layers, while heads and inter are still read from other tensors. The load line is written
// before the layers are loaded, so it shows the assumed values, and the error detail then names
// the tensor that was missing.
TEST(FluxTextEncoder, WithoutTheFirstLayerNormItAssumes36LayersAndFailsOnLayerZero) {
    Pack pack({.omitted = {"layers.0.input_layernorm.weight"}});
    LogCapture log;
    auto encoder = flux::loadTextEncoder(pack.path());
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error().detail, "layers.0.input_layernorm.weight");
    EXPECT_TRUE(contains(log.standardError(), "hidden=2560 layers=36 heads=2/1 inter=128\n"));
}

TEST(FluxTextEncoder, TheMaskDecidesWhatEachPositionSees) {
    Pack pack({.textLayers = 1});
    auto encoder = flux::loadTextEncoder(pack.path());
    ASSERT_TRUE(encoder);
    const int l = 6;
    // Runs layer 0 alone on the looked-up token rows. The result is flattened with 64 values a
    // position, so position p starts at p * 64.
    auto run = [&](std::vector<std::int32_t> ids, const mx::array& mask) {
        mx::array x = mx::reshape(mx::take(encoder->embedding, mx::array(ids.data(), {l}), 0), {1, l, 64});
        return valuesOf(encoder->tower->layerForward(0, x, mask));
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Zeros leave every attention score as it is, so each position may see all six, including
    // those after it.
    const mx::array open = mx::zeros({1, 1, l, l});
    const mx::array causal = mx::multiply(mx::triu(mx::ones({l, l}), 1), mx::array(-inf));
    // The two sequences differ in their last id alone, 7 against 8, so any change in the output
    // has to come from that token.
    const std::vector<std::int32_t> a = {5, 9, 40, 41, 300, 7}, b = {5, 9, 40, 41, 300, 8};
    const auto causalA = run(a, causal), causalB = run(b, causal), openA = run(a, open), openB = run(b, open);
    // Under the causal mask the last token changes only its own row; without a mask every row.
    EXPECT_TRUE(std::equal(causalA.begin(), causalA.begin() + 5 * 64, causalB.begin()));
    EXPECT_FALSE(std::equal(causalA.begin() + 5 * 64, causalA.end(), causalB.begin() + 5 * 64));
    // Position 0 is the farthest from the changed token, and a difference there shows that the
    // open mask lets it look ahead.
    EXPECT_FALSE(std::equal(openA.begin(), openA.begin() + 64, openB.begin()));
}

TEST(FluxDit, ReadsItsGeometryAndDepthFromThePackAndLogsThem) {
    Pack pack;
    LogCapture log;
    auto dit = flux::loadDit(pack.path());
    ASSERT_TRUE(dit) << dit.error().name;
    EXPECT_TRUE(contains(log.standardError(), "[flux] dit: inner=128 heads=1x128 double=1 single=1 joint=192\n"));
    EXPECT_EQ(dit->config.mlpRatio, 3.0f);
    EXPECT_EQ(dit->loraModules.size(), 14u);
}

// Blocks are counted from 0 until an index is missing. With 0, 1 and 3 present the count is 2, and
// block 3 is left out without an error. The module count follows from the counted blocks: 2 × 12
// for the double ones and 2 × 2 for the single ones, 28 in all.
TEST(FluxDit, CountsBlocksUpToTheFirstGap) {
    Pack pack({.doubleBlocks = {0, 1, 3}, .singleBlocks = 2});
    LogCapture log;
    auto dit = flux::loadDit(pack.path());
    ASSERT_TRUE(dit) << dit.error().name;
    EXPECT_EQ(dit->config.numLayers, 2);
    EXPECT_EQ(dit->config.numSingleLayers, 2);
    EXPECT_TRUE(contains(log.standardError(), " double=2 single=2 "));
    EXPECT_EQ(dit->loraModules.size(), 2u * 12 + 2 * 2);
}

// Two heads of 64 give the same total of 128 as the default pack's single head of 128, so it is
// the size of a head that is refused. The geometry line is logged before the check and still shows
// what the pack held.
TEST(FluxDit, RefusesAHeadDimOtherThan128WithItsValue) {
    Pack pack({.ditHeads = 2, .ditHeadDim = 64});
    LogCapture log;
    auto dit = flux::loadDit(pack.path());
    ASSERT_FALSE(dit);
    EXPECT_EQ(dit.error().name, "UnsupportedFluxHeadDim");
    EXPECT_EQ(dit.error().detail, "head dim 64");
    EXPECT_TRUE(contains(log.standardError(), "heads=2x64"));
}

TEST(FluxDit, IdenticalInputsGiveIdenticalVelocities) {
    Pack pack;
    auto dit = flux::loadDit(pack.path());
    ASSERT_TRUE(dit);
    const mx::array image = mx::random::normal({1, 4, 128}, mx::float32, 0.0f, 1.0f, mx::random::key(1));
    const mx::array text = mx::random::normal({1, 3, 192}, mx::float32, 0.0f, 1.0f, mx::random::key(2));
    // One position is needed for each token. The four image tokens form a 2 × 2 grid in the second
    // and third fields, while the text tokens below count up in the fourth.
    const std::vector<flux::PositionId> ids = {{0, 0, 0, 0}, {0, 0, 1, 0}, {0, 1, 0, 0}, {0, 1, 1, 0}};
    const std::vector<flux::PositionId> textIds = {{0, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 0, 2}};
    auto a = dit->forward(image, text, ids, 500.0f, textIds), b = dit->forward(image, text, ids, 500.0f, textIds);
    auto c = dit->forward(image, text, ids, 900.0f, textIds);
    // Each result may hold an error, so all three are checked before the first one is
    // dereferenced.
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->shape(), (mx::Shape{1, 4, 128}));
    EXPECT_TRUE(sameBits(*a, *b));
    // Inputs and positions are unchanged here, so the difference shows that the timestep, 900
    // against 500, reaches the output.
    EXPECT_FALSE(sameBits(*a, *c));
}

TEST(FluxDit, EachCallRotatesByItsOwnIds) {
    Pack pack;
    // The second model never sees the grid ids, so its output shows what the reference ids give
    // when no earlier call has filled the cache.
    auto dit = flux::loadDit(pack.path()), fresh = flux::loadDit(pack.path());
    ASSERT_TRUE(dit && fresh);
    const mx::array image = mx::random::normal({1, 4, 128}, mx::float32, 0.0f, 1.0f, mx::random::key(1));
    const mx::array text = mx::random::normal({1, 3, 192}, mx::float32, 0.0f, 1.0f, mx::random::key(2));
    const std::vector<flux::PositionId> textIds = {{0, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 0, 2}};
    // The same count and last row (what the model's table cache keys by), other rows.
    const std::vector<flux::PositionId> grid = {{0, 0, 0, 0}, {0, 0, 1, 0}, {0, 1, 0, 0}, {0, 1, 1, 0}};
    const std::vector<flux::PositionId> reference = {{10, 0, 0, 0}, {10, 0, 1, 0}, {10, 0, 2, 0}, {0, 1, 1, 0}};
    // The order matters: the grid call comes first, so that the reference call meets whatever
    // tables it left. Reusing them would make b differ from the fresh model's result.
    auto a = dit->forward(image, text, grid, 500.0f, textIds), b = dit->forward(image, text, reference, 500.0f, textIds);
    auto alone = fresh->forward(image, text, reference, 500.0f, textIds);
    ASSERT_TRUE(a && b && alone);
    EXPECT_FALSE(sameBits(*a, *b));
    EXPECT_TRUE(sameBits(*b, *alone));
}

// The shortcut itself is optional, but its weight decides that it exists, and from then on the
// bias is required too.
TEST(FluxVae, AShortcutWeightWithoutItsBiasIsAMissingWeight) {
    Pack pack({.omitted = {"decoder.up_blocks.2.resnets.0.conv_shortcut.bias"}});
    auto map = model::loadWeightsOpt(pack.path() + "/vae", false);
    ASSERT_TRUE(map);
    // Capturing starts after the weight map is read, so the log can be compared as a whole: the
    // missing tensor is the single line loadVae writes.
    LogCapture log;
    auto vae = flux::loadVae(*map);
    ASSERT_FALSE(vae);
    EXPECT_EQ(vae.error().name, "MissingFluxWeight");
    EXPECT_EQ(log.standardError(), "[flux] MISSING WEIGHT: decoder.up_blocks.2.resnets.0.conv_shortcut.bias\n");
}

TEST(FluxVae, DecodesAnyLatentIntoTheUnitRangeAndRefusesAnOddLatentSide) {
    Pack pack;
    auto map = model::loadWeightsOpt(pack.path() + "/vae", false);
    ASSERT_TRUE(map);
    auto decoder = flux::loadVae(*map);
    auto encoder = flux::loadVaeEncoder(*map);
    ASSERT_TRUE(decoder && encoder);
    // A deviation of 100 is far outside what normal latents hold and pushes the decoder's raw
    // output beyond the range. The four tokens are the 2 × 2 grid passed to decode.
    const mx::array wild = mx::random::normal({1, 4, 128}, mx::float32, 0.0f, 100.0f, mx::random::key(3));
    auto rgb = decoder->decode(wild, 2, 2);
    ASSERT_TRUE(rgb);
    const std::vector<float> v = valuesOf(*rgb);
    // The minimum has to be exactly 0, which values merely rescaled into the range would hardly
    // reach; the upper end is checked as a bound.
    EXPECT_EQ(*std::min_element(v.begin(), v.end()), 0.0f);  // clamped
    EXPECT_LE(*std::max_element(v.begin(), v.end()), 1.0f);

    // 40 pixels make a latent side of 5, which the 2 × 2 patches cannot cover.
    auto odd = encoder->encode(mx::random::uniform({1, 3, 40, 40}, mx::float32, mx::random::key(4)));
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().name, "MlxError");
    // 32 × 48 pixels make a latent of 4 × 6, and the 2 × 2 patches turn that into 2 × 3. A picture
    // side therefore has to be a multiple of 16.
    auto even = encoder->encode(mx::random::uniform({1, 3, 32, 48}, mx::float32, mx::random::key(4)));
    ASSERT_TRUE(even);
    EXPECT_EQ(even->shape(), (mx::Shape{1, 128, 2, 3}));
}

}  // namespace flux_components_test
