// Placeholder rows of the token embeddings take the step's feature rows.
#include <gtest/gtest.h>

#include "array_checks.h"
#include "mx/ops.h"
#include "transformer/transformer.h"

namespace vision_embeddings_test {

constexpr std::int32_t kImage = 7, kAudio = 9;
constexpr int C = 4;

// Row r of image i holds r + 0.5 in channel 0 and i in the others (exact in bf16).
mx::array numberedFeatures(int n, int m) {
    std::vector<float> v;
    for (int i = 0; i < n; ++i)
        for (int r = 0; r < m; ++r) {
            v.push_back(static_cast<float>(r));
            v.insert(v.end(), C - 1, static_cast<float>(i));
        }
    return mx::array(v, {n, m, C});
}

struct Merge {
    transformer::Transformer model;
    transformer::ForwardCtx ctx;

    Merge() {
        model.config.image_token_id = kImage;
        model.config.audio_token_id = kAudio;
    }

    // Embedding rows are −1 everywhere; the merge replaces placeholder rows.
    std::vector<float> run(const std::vector<std::int32_t>& ids, mx::Dtype dtype = mx::bfloat16) {
        const int T = static_cast<int>(ids.size());
        mx::array embeddings = mx::full({1, T, C}, mx::array(-1.0f), dtype);
        auto merged = model.applyVisionEmbeddingsWith(ctx, embeddings, mx::array(ids, {1, T}));
        EXPECT_TRUE(merged.has_value());
        last_dtype = merged->dtype();
        return blockcheck::toFloats(*merged);
    }
    mx::Dtype last_dtype = mx::float32;
};

// Row t of the result: channel 0, and the image index in channel 1.
float rowValue(const std::vector<float>& out, int t) { return out[static_cast<std::size_t>(t) * C]; }
float imageOf(const std::vector<float>& out, int t) { return out[static_cast<std::size_t>(t) * C + 1]; }

TEST(VisionEmbeddings, TheJthPlaceholderTakesFeatureRowJ) {
    Merge m;
    m.ctx.vision_embeds = numberedFeatures(2, 256);
    m.ctx.has_vision_embeds = true;
    std::vector<std::int32_t> ids = {1, 2};
    ids.insert(ids.end(), 512, kImage);
    ids.push_back(3);
    const auto out = m.run(ids);
    EXPECT_EQ(rowValue(out, 0), -1.0f);
    EXPECT_EQ(rowValue(out, 2), 0.0f);
    EXPECT_EQ(rowValue(out, 2 + 300), 44.0f);  // placeholder 300: row 44 of the second image
    EXPECT_EQ(imageOf(out, 2 + 300), 1.0f);
    EXPECT_EQ(imageOf(out, 2 + 255), 0.0f);
    EXPECT_EQ(rowValue(out, 2 + 511), 255.0f);
    EXPECT_EQ(rowValue(out, 514), -1.0f);
    EXPECT_EQ(m.last_dtype, mx::bfloat16);
}

TEST(VisionEmbeddings, AudioPlaceholdersShareTheRunningCount) {
    Merge m;
    m.ctx.vision_embeds = numberedFeatures(1, 8);
    m.ctx.has_vision_embeds = true;
    const auto out = m.run({kImage, 5, kAudio, kImage, kAudio});
    EXPECT_EQ(rowValue(out, 0), 0.0f);
    EXPECT_EQ(rowValue(out, 1), -1.0f);
    EXPECT_EQ(rowValue(out, 2), 1.0f);
    EXPECT_EQ(rowValue(out, 3), 2.0f);
    EXPECT_EQ(rowValue(out, 4), 3.0f);  // fewer placeholders than rows: the first rows only
    // More placeholders than rows: the rows repeat from the first.
    const auto repeated = m.run(std::vector<std::int32_t>(10, kImage));
    EXPECT_EQ(rowValue(repeated, 8), 0.0f);
    EXPECT_EQ(rowValue(repeated, 9), 1.0f);
    // float32 embeddings take the common type of bfloat16 and float32.
    m.run({kImage, 1}, mx::float32);
    EXPECT_EQ(m.last_dtype, mx::float32);
}

TEST(VisionEmbeddings, NothingIsMergedWithoutFeaturesIdOrSecondToken) {
    Merge m;
    EXPECT_EQ(rowValue(m.run({kImage, kImage}), 0), -1.0f);  // no features attached
    m.ctx.vision_embeds = numberedFeatures(1, 4);
    m.ctx.has_vision_embeds = true;
    EXPECT_EQ(rowValue(m.run({kImage}), 0), -1.0f);  // a one-token step
    m.model.config.image_token_id = 0;
    EXPECT_EQ(rowValue(m.run({kImage, kImage}), 0), -1.0f);
}

}  // namespace vision_embeddings_test
