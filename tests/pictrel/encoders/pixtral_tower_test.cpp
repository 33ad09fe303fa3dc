/*
 * Checks a Pixtral vision encoder and the projector that merges its patches into tokens of the
 * text width. The numeric tests fill a small module with seeded random weights, run it, hand the
 * same weights and input to a Torch script and compare both results within 2e-4. The other tests
 * need no reference: they hold the rotary table, the position ids and the merge order against
 * values worked out by hand, and check refused shapes and evaluation counts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "encoders/multimodal_projector.h"
#include "encoders/pixtral_vision_encoder.h"
#include "fixtures/temp_dir.h"
#include "vision_test_support.h"
#include "fixtures/torch_reference.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace pixtral_tower_test {

using vision_test::values;
using vision_test::randomize;
using multimodal_projector::MultiModalProjector;
using multimodal_projector::MultiModalProjectorConfig;
using pixtral_vision_encoder::PixtralVisionConfig;
using pixtral_vision_encoder::VisionEncoder;

// Hidden 32, 2 layers, 2 heads of 16, patch 14, image 112: 8 patches a side.
PixtralVisionConfig tinyVision() {
    PixtralVisionConfig c;
    c.hiddenSize = 32;
    c.intermediateSize = 64;
    c.numHiddenLayers = 2;
    c.numAttentionHeads = 2;
    c.headDim = 16;
    c.imageSize = 112;
    return c;
}

// Each weight keeps its flattened name, so the reference script computes with the very values
// under test; two separately drawn sets could not be compared.
fixtures::ReferenceInputs parametersOf(const mx::nn::Module& module) {
    fixtures::ReferenceInputs inputs;
    for (const auto& [name, value] : mx::nn::flatten(module.parameters())) inputs.emplace_back(name, value);
    return inputs;
}

// The sizes are checked first because the loop reads want at every index of got. A failed ASSERT
// leaves only this helper, at the first bad element, and the calling test runs on.
void expectClose(const std::vector<float>& got, const std::vector<float>& want, float tolerance) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tolerance) << "at " << i;
}

TEST(PixtralRoPE, RowZeroIsUnturnedAndRowOneTurnsOnlyTheColumnChannels) {
    const pixtral_vision_encoder::PixtralRoPE rope(64, 10000.0f, 110);
    EXPECT_EQ(rope.table().shape(), (mx::Shape{12100, 64}));
    // The two rows come back as one flat vector, so row 1 starts at index 64.
    const std::vector<float> table = values(mx::slice(rope.table(), {0, 0}, {2, 64}));
    for (int j = 0; j < 64; ++j) EXPECT_EQ(table[j], 0.0f);
    for (int j = 0; j < 64; ++j) {
        // Both halves of a row repeat the same 32 angles: 16 for the patch's row, then 16 for its
        // column. Table row 1 is patch (0, 1), so its row angles stay 0.
        const int q = j % 32;
        if (q < 16) {
            EXPECT_EQ(table[64 + j], 0.0f) << j;
        } else {
            // The column takes the odd frequencies: q = 16 gives k = 1 and an angle of
            // 10000^(-2/64), about 0.75, and q = 31 gives k = 31.
            const int k = 2 * (q - 16) + 1;  // f_1, f_3, ...
            EXPECT_NEAR(table[64 + j], 1.0f / std::pow(10000.0f, 2.0f * k / 64.0f), 1e-7f) << j;
        }
    }
    // An id is row * 110 + column: the stride is the side of the table, not the width of the 2 x 2
    // grid.
    const std::vector<float> ids = values(pixtral_vision_encoder::positionIdsInMeshgrid(2, 2, 110));
    EXPECT_EQ(ids, (std::vector<float>{0, 1, 110, 111}));
}

TEST(PixtralVisionEncoder, MatchesTheTorchReference) {
    fixtures::TempDir dir;
    VisionEncoder encoder(tinyVision());
    randomize(encoder, 5);
    // 1000 / 14 is 71.4 and counts as 71. This query is not held to the table's 8 patches a side.
    EXPECT_EQ(encoder.getOutputInfo(1000, 700).numPatches, 71 * 50);
    // 2 x 3 patches: ids 0, 1, 2, 8, 9, 10 (the 2 x 2 corner's 0, 1, M, M + 1
    // and a side that tells rows from columns).
    const int h = 28, w = 42;
    mx::random::seed(9);
    const mx::array pixels = mx::random::normal({1, h, w, 3});
    auto features = encoder(pixels);
    ASSERT_TRUE(features.has_value()) << features.error().detail;
    EXPECT_EQ(features->shape(), (mx::Shape{1, h / 14 * (w / 14), 32}));
    fixtures::ReferenceInputs inputs = parametersOf(encoder);
    inputs.emplace_back("pixels", pixels);
    const auto file = fixtures::runTorchReference("pictrel/encoders/pixtral_reference.py", "tower", dir.path(), "-",
                                                  inputs, "2,16,14,8,10000,1e-5");
    expectClose(values(*features), values(fixtures::referenceOutput(file, "features")), 2e-4f);
}

TEST(PixtralVisionEncoder, RefusesInputsOutsideItsTable) {
    const VisionEncoder encoder(tinyVision());
    // In turn: 126 / 14 = 9 patches where the table has 8, a side of 20 that 14 does not divide,
    // four channels, and no batch axis.
    for (const mx::Shape& shape : {mx::Shape{1, 126, 14, 3}, mx::Shape{1, 28, 20, 3}, mx::Shape{1, 28, 28, 4},
                                   mx::Shape{28, 28, 3}}) {
        auto out = encoder(mx::zeros(shape));
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().name, "invalidInput");
    }
    EXPECT_TRUE(encoder(mx::zeros({1, 112, 112, 3})).has_value());
}

TEST(PixtralVisionEncoder, EvaluatesEveryFewLayersAsItsMemoryRecordSays) {
    PixtralVisionConfig c = tinyVision();
    c.numHiddenLayers = 6;
    VisionEncoder encoder(c);
    encoder.memoryConfig = {2, true};
    ASSERT_TRUE(encoder(mx::zeros({1, 14, 14, 3})).has_value());
    // Six layers at an interval of 2 give 6 / 2 = 3.
    EXPECT_EQ(encoder.lastCheckpoints().evaluations, 3);
    EXPECT_EQ(encoder.lastCheckpoints().cacheClears, 3);
}

TEST(MultiModalProjector, MergesBlocksChannelMajorAndMatchesTheTorchReference) {
    fixtures::TempDir dir;
    MultiModalProjectorConfig c;
    c.visionHiddenSize = 32;
    c.textHiddenSize = 64;
    MultiModalProjector projector(c);
    randomize(projector, 6);
    EXPECT_EQ(projector.getOutputInfo(110, 110).mergedPatches, 3025);
    mx::random::seed(3);
    const mx::array features = mx::random::normal({1, 71 * 50, 32});
    auto tokens = projector(features, 71, 50);
    ASSERT_TRUE(tokens.has_value());
    // The 71 rows halve to 35 and the 50 columns to 25, so 35 * 25 = 875; the odd row yields no
    // token.
    EXPECT_EQ(tokens->shape(), (mx::Shape{1, 875, 64}));
    fixtures::ReferenceInputs inputs = parametersOf(projector);
    inputs.emplace_back("features", features);
    const auto file = fixtures::runTorchReference("pictrel/encoders/pixtral_reference.py", "projector", dir.path(), "-",
                                                  inputs, "71,50,2,1e-5");
    expectClose(values(*tokens), values(fixtures::referenceOutput(file, "tokens")), 2e-4f);
    // A 70 x 50 grid would also merge to 875 tokens, but it needs 3500 features and gets 3550, so
    // the mismatch must be refused.
    EXPECT_FALSE(projector(features, 70, 50).has_value());
}

TEST(MultiModalProjector, TheMergedVectorIsChannelMajorOverTheBlock) {
    multimodal_projector::PatchMerger merger(2, 8, 2);
    // Patches p00, p01, p10, p11 with channels (10p, 10p + 1).
    const mx::array x(std::vector<float>{0, 1, 10, 11, 20, 21, 30, 31}, {1, 4, 2});
    // An identity weight passes the merged vector of 4 patches * 2 channels through unchanged. A
    // patch-by-patch layout would start 0, 1, 10, 11 instead.
    merger.update(mx::nn::unflatten({{"merging_layer.weight", mx::eye(8)}}));
    EXPECT_EQ(values(merger(x, 2, 2)), (std::vector<float>{0, 10, 20, 30, 1, 11, 21, 31}));
}

}  // namespace pixtral_tower_test
