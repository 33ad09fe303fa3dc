// The DINOv2 encoders against the torch reference: the L size on the shape
// pack's conditioner, the giant size on its own file at its trained size
// (the position table as stored) and at 224 pixels (the table resampled
// bicubically); the loaders' checks of the position table and the geometry.
#include <gtest/gtest.h>

#include <numeric>

#include "mesh/hunyuan3d_dino.h"
#include "mx/random.h"
#include "support.h"

namespace hunyuan3d_dino_test {

using mesh_test::relativeError;
using mesh_test::valuesOf;

// Laid out as batch, channels, height, width. The explicit key makes the pixels depend on the seed
// alone, not on which tests ran earlier.
mx::array image(int side, std::uint64_t seed) {
    return mx::random::normal({1, 3, side, side}, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
}

// The reference reads these by position: size name, width, heads, patch, image size. Reordering
// them here must be matched on that side.
std::string args(const char* size, const hunyuan3d::DinoGeometry& g) {
    return std::string(size) + " " + std::to_string(g.hidden) + " " + std::to_string(g.heads) + " " +
           std::to_string(g.patch) + " " + std::to_string(g.imageSize);
}

TEST(DinoLarge, EncodesTheClassAndPatchTokensAsTorchDoes) {
    const mesh_test::Pack pack;
    // Capturing has to begin before the load, whose log line is under test, and is finished before
    // the first assertion so that a failure can print the text.
    fixtures::OutputCapture log(2);
    auto dino = hunyuan3d::loadDino(pack.config, pack.path());
    const std::string text = log.finish();
    ASSERT_TRUE(dino) << dino.error().name << " " << dino.error().detail;
    EXPECT_NE(text.find("[hy3d] DINOv2-L conditioner ready (2 layers)\n"), std::string::npos) << text;
    EXPECT_EQ(dino->patchWeight.shape(), (mx::Shape{16, 14, 14, 3})) << "stored [C, 3, p, p], kept channels-last";
    const mx::array input = image(28, 3);
    auto tokens = dino->encode(input);
    ASSERT_TRUE(tokens) << tokens.error().detail;
    // A 28-pixel side holds 28 / 14 = 2 patches, so there are 2 · 2 patch tokens and one class
    // token: 5 of width 16.
    EXPECT_EQ(tokens->shape(), (mx::Shape{1, 5, 16}));
    // The reference gets the same input array and weight file, which leaves the implementation as
    // the only source of difference.
    const auto expected = mesh_test::reference("dino", pack.path() + "/conditioner.safetensors", {{"image", input}},
                                               {"tokens"}, args("large", dino->geometry));
    ASSERT_EQ(expected[0].shape(), tokens->shape());
    EXPECT_LT(relativeError(valuesOf(*tokens), valuesOf(expected[0])), 0.01);
}

class DinoGiant : public ::testing::Test {
protected:
    void SetUp() override { fixtures::writeDinoGiantWeights(file); }

    // The geometry is passed apart from the file on purpose: a test can describe a grid the stored
    // table does not have. The tag and error name given with the map are the ones used to report a
    // missing tensor.
    base::Result<hunyuan3d::DinoEncoder> load(const hunyuan3d::DinoGeometry& g, hunyuan3d::DinoSize size) {
        auto map = hunyuan3d::loadFileWeights(dir.path().string(), "dino.safetensors", "[hy3d-paint]");
        if (!map) return std::unexpected(map.error());
        return hunyuan3d::loadDinoWeights({*map, "[hy3d-paint]", "MissingPaintWeight"}, g, size);
    }

    // Must stay declared ahead of the file path, whose initializer uses it; members are
    // initialised in declaration order.
    fixtures::TempDir dir;
    std::filesystem::path file = dir / "dino.safetensors";
    // 518 / 14 = 37 patches a side, so the stored position table has 37 · 37 + 1 = 1370 rows.
    hunyuan3d::DinoGeometry geometry{16, 2, 2, 14, 518, 32};
};

TEST_F(DinoGiant, AtTheTrainedSizeUsesThePositionTableAsStoredAndElsewhereResamplesIt) {
    auto dino = load(geometry, hunyuan3d::DinoSize::giant);
    ASSERT_TRUE(dino) << dino.error().name << " " << dino.error().detail;
    const mx::array trained = image(518, 5), small = image(224, 6);
    // One reference call covers both sizes and returns the tokens in the order the names are
    // listed, which the pairs in the loop rely on.
    const auto expected = mesh_test::reference("dino", file.string(), {{"image518", trained}, {"image224", small}},
                                               {"tokens518", "tokens224"}, args("giant", geometry));
    for (auto [input, want] : {std::pair{trained, expected[0]}, {small, expected[1]}}) {
        auto tokens = dino->encode(input);
        ASSERT_TRUE(tokens) << tokens.error().detail;
        // 518 pixels give n = 37 and 1370 tokens, matching the table as stored; 224 give n = 16
        // and 257 tokens, for which the 37 by 37 grid has to be resampled.
        const int n = input.shape(2) / 14;
        EXPECT_EQ(tokens->shape(), (mx::Shape{1, 1 + n * n, 16}));
        ASSERT_EQ(want.shape(), tokens->shape()) << n;
        EXPECT_LT(relativeError(valuesOf(*tokens), valuesOf(want)), 0.01) << n;
    }
}

TEST(DinoResampling, EveryRowSumsToOneAndTheTrainedGridIsTheIdentity) {
    // Row-major, one row of 37 source weights for each of the 16 target positions.
    const std::vector<float> m = hunyuan3d::bicubicMatrix(16, 37);
    // Row 0's and row 15's outer taps fall past the grid: the sums hold only
    // because they are added to the border columns.
    for (int i = 0; i < 16; ++i) {
        // A row that sums to one keeps a constant table constant; dropping the taps outside the
        // grid would instead shrink the positions near the borders.
        const float sum = std::accumulate(m.begin() + i * 37, m.begin() + (i + 1) * 37, 0.0f);
        EXPECT_NEAR(sum, 1.0f, 1e-6f) << "row " << i;
    }
    // Compared exactly, without a tolerance: between equal grids each target must take its own
    // source with weight 1 and nothing from its neighbours.
    const std::vector<float> same = hunyuan3d::bicubicMatrix(37, 37);
    for (int i = 0; i < 37; ++i)
        for (int j = 0; j < 37; ++j) EXPECT_EQ(same[i * 37 + j], i == j ? 1.0f : 0.0f);
}

TEST_F(DinoGiant, APositionTableOfAnotherGridFailsAtLoadNamingBothCounts) {
    hunyuan3d::DinoGeometry small = geometry;
    // The geometry now calls for (224 / 14)² + 1 = 257 rows while the file still holds 1370. A
    // size change between images is resampled, but a file that disagrees with its own geometry is
    // refused.
    small.imageSize = 224;
    const std::pair<hunyuan3d::DinoSize, std::string> sizes[] = {
        {hunyuan3d::DinoSize::giant, "[hy3d-paint] DINO pos_embed token count 1370 != expected 257\n"},
        {hunyuan3d::DinoSize::large, "[hy3d] pos_embed token count 1370 != expected 257\n"}};
    for (const auto& [size, line] : sizes) {
        fixtures::OutputCapture log(2);
        auto dino = load(small, size);
        const std::string text = log.finish();
        ASSERT_FALSE(dino);
        // The error name follows the encoder size, and so does the log tag: the large case expects
        // "[hy3d]" even though load() hands over "[hy3d-paint]".
        EXPECT_EQ(dino.error().name, size == hunyuan3d::DinoSize::giant ? "BadPaintWeights" : "BadHy3dWeights");
        EXPECT_NE(text.find(line), std::string::npos) << text;
    }
}

TEST(DinoLoad, ALayerCountPastTheTensorsEndsAtTheFirstMissingLayer) {
    const mesh_test::Pack pack;
    hunyuan3d::Config config = pack.config;
    // The tiny pack ends after layers.0 and layers.1, so the first name that is not found belongs
    // to layer 2. Loading has to stop there; a loop or allocation sized by the configured four
    // billion could not finish in reasonable time.
    config.dinoLayers = 4000000000u;
    fixtures::OutputCapture log(2);
    auto dino = hunyuan3d::loadDino(config, pack.path());
    EXPECT_NE(log.finish().find("[hy3d] MISSING WEIGHT: layers.2.norm1.weight\n"), std::string::npos);
    ASSERT_FALSE(dino);
    EXPECT_EQ(dino.error().text(), "MissingHy3dWeight: layers.2.norm1.weight");
}

TEST(DinoLoad, RefusesGeometriesTheForwardCannotRunAndATableOfLowRank) {
    weight_map::WeightMap map;
    map.map.emplace("cls_token", mx::zeros({1, 1, 16}, mx::float16));
    // Five entries would be the right count for a 28-pixel image, 2 · 2 + 1, so only the rank is
    // wrong. Looking at the first dimension alone would let this table through.
    map.map.emplace("pos_embed", mx::zeros({5}, mx::float16));
    const hunyuan3d::DinoGeometry good{16, 0, 2, 14, 28, 0};
    // Each entry changes one field of the good geometry. A zero patch or head count would become a
    // divisor, and 16 channels cannot be shared out evenly among 3 heads.
    const std::pair<hunyuan3d::DinoGeometry, std::string> bad[] = {
        {{16, 0, 2, 0, 28, 0}, "patch size 0"},
        {{16, 0, 0, 14, 28, 0}, "head count 0"},
        {{16, 0, 3, 14, 28, 0}, "width 16 not divisible by 3 heads"}};
    for (hunyuan3d::DinoSize size : {hunyuan3d::DinoSize::large, hunyuan3d::DinoSize::giant}) {
        const bool giant = size == hunyuan3d::DinoSize::giant;
        for (const auto& [geometry, problem] : bad) {
            fixtures::OutputCapture log(2);
            auto dino = hunyuan3d::loadDinoWeights({map}, geometry, size);
            const std::string text = log.finish();
            ASSERT_FALSE(dino);
            // The map lacks nearly every tensor, yet the error names the configuration, so
            // geometry is judged before missing weights are reported.
            EXPECT_EQ(dino.error().name, giant ? "BadPaintConfig" : "BadHy3dConfig");
            EXPECT_NE(text.find(problem), std::string::npos) << text;
        }
        auto flat = hunyuan3d::loadDinoWeights({map}, good, size);
        ASSERT_FALSE(flat);
        EXPECT_EQ(flat.error().name, giant ? "BadPaintWeights" : "BadHy3dWeights");
    }
}

}  // namespace hunyuan3d_dino_test
