#include <gtest/gtest.h>

#include <vector>

#include "encoders/qwen35_vision_encoder.h"
#include "fixtures/output_capture.h"
#include "fixtures/temp_dir.h"
#include "vision_test_support.h"
#include "fixtures/torch_reference.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace qwen35_vision_test {

using vision_test::values;
using vision_test::randomize;
using qwen35_vision_encoder::Qwen35VisionEncoder;

// Depth 2, hidden 32 in 2 heads, patch 16, merge 2, a 4 × 4 position table.
qwen35_config::Qwen35VisionConfig tinyVision() {
    qwen35_config::Qwen35VisionConfig c;
    c.depth = 2;
    c.hiddenSize = 32;
    c.intermediateSize = 48;
    c.numHeads = 2;
    c.outHiddenSize = 24;
    c.numPositionEmbeddings = 16;
    return c;
}

TEST(Qwen35VisionEncoder, PatchesFollowMergeWindowOrder) {
    const Qwen35VisionEncoder encoder(tinyVision());
    // Angle 0 of each half has frequency 1: the patch's row, then its column.
    const std::vector<float> rot = values(encoder.compute2DRotaryEmb(4, 4, 2));
    const int width = 8;  // head 16: half 8
    std::vector<float> rows, cols;
    for (int i = 0; i < 16; ++i) {
        rows.push_back(rot[i * width]);
        cols.push_back(rot[i * width + width / 2]);
    }
    EXPECT_EQ(rows, (std::vector<float>{0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3}));
    EXPECT_EQ(cols, (std::vector<float>{0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3}));
    for (int j = 0; j < width; ++j) EXPECT_EQ(rot[j], 0.0f);
    EXPECT_EQ(encoder.numOutputTokens(448, 640), 280);
    EXPECT_EQ(encoder.numOutputTokens(512, 512), 256);
}

TEST(Qwen35VisionEncoder, AGridOfTheTablesSizeTakesItsRowsThemselves) {
    Qwen35VisionEncoder encoder(tinyVision());
    encoder.posEmbedStorage = mx::reshape(mx::arange(0.0, 16 * 32, mx::float32), {16, 32});
    const std::vector<float> pos = values(encoder.interpolatePositionEmbeddings(4, 4));
    const int order[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(pos[i * 32 + 5], static_cast<float>(order[i] * 32 + 5)) << i;
    // Two rows sample the table's first and last rows.
    const std::vector<float> two = values(encoder.interpolatePositionEmbeddings(2, 2));
    EXPECT_EQ(two[0], 0.0f);
    EXPECT_EQ(two[3 * 32], 15.0f * 32);
}

TEST(Qwen35VisionEncoder, MatchesTheTorchReference) {
    fixtures::TempDir dir;
    Qwen35VisionEncoder encoder(tinyVision());
    randomize(encoder, 8);
    mx::random::seed(4);
    encoder.posEmbedStorage = mx::random::normal({16, 32});
    const int h = 64, w = 96;
    mx::random::seed(11);
    const mx::array pixels = mx::random::uniform(-1.0f, 1.0f, {1, h, w, 3});
    fixtures::OutputCapture capture(1);
    auto tokens = encoder(pixels);
    const std::string printed = capture.finish();
    ASSERT_TRUE(tokens.has_value()) << tokens.error().detail;
    EXPECT_EQ(tokens->shape(), (mx::Shape{1, h / 32 * (w / 32), 24}));
    EXPECT_NE(printed.find("[Qwen3.5-Vision] rotary patch[1] full: "), std::string::npos) << printed;
    EXPECT_NE(printed.find("[Qwen3.5-Vision] after block 0: mean="), std::string::npos);
    fixtures::ReferenceInputs inputs;
    for (const auto& [name, value] : mx::nn::flatten(encoder.parameters())) inputs.emplace_back(name, value);
    inputs.emplace_back("pos_embed", encoder.posEmbedStorage);
    inputs.emplace_back("pixels", pixels);
    const auto file = fixtures::runTorchReference("pictrel/encoders/qwen35_vision_reference.py", "tower",
                                                  dir.path(), "-", inputs, "2,16,2");
    const std::vector<float> got = values(*tokens), want = values(fixtures::referenceOutput(file, "tokens"));
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 2e-4f) << i;
}

TEST(Qwen35VisionEncoder, RefusesSizesOffTheGridAndOtherTemporalPatches) {
    const Qwen35VisionEncoder encoder(tinyVision());
    EXPECT_EQ(encoder(mx::zeros({1, 48, 64, 3})).error().name, "invalidInput");
    EXPECT_EQ(encoder(mx::zeros({64, 64, 3})).error().name, "invalidInput");
    qwen35_config::Qwen35VisionConfig c = tinyVision();
    EXPECT_TRUE(Qwen35VisionEncoder::validate(c).has_value());
    c.temporalPatchSize = 1;
    EXPECT_EQ(Qwen35VisionEncoder::validate(c).error().name, "invalidConfig");
}

}  // namespace qwen35_vision_test
