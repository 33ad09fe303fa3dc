/*
 * Pins the memory estimate for a prompt's attention pass and the text that refuses a prompt too
 * large for it. Each expected value is rebuilt by hand as cached keys and values plus working
 * memory, with a quarter added on top, so a changed term in the estimate shows up as an exact
 * mismatch.
 */
#include "api/attention_preflight.h"

#include <gtest/gtest.h>

namespace {

api::AttentionGeometry dense() {
    api::AttentionGeometry g;
    g.heads = 8;
    g.layers = 4;
    g.kvHeads = 2;
    g.headDim = 128;
    g.hidden = 512;
    g.intermediate = 1024;
    return g;
}

TEST(AttentionPreflight, DenseEstimate) {
    api::AttentionInputs in;
    in.promptTokens = 1000;
    in.prefillChunk = 256;
    // 4,096,000 bytes of cache and 12,582,912 of working memory give 16,678,912, or 20,848,640
    // with the added quarter.
    const std::uint64_t kv = 1000ull * 4 * 2 * 128 * 4;
    const std::uint64_t working = 1024ull * 256 * 48;  // feed-forward width beats hidden
    EXPECT_EQ(api::attentionMemoryNeed(dense(), in), (kv + working) * 5 / 4);

    in.kvBits = 4;  // 9/8 byte per element plus the dequantized copy
    // The cache term covers all 4 layers, but the dequantized copy is counted for a single layer.
    const std::uint64_t quantized = 1000ull * 4 * 2 * 128 * 9 / 8 + 1000ull * 2 * 128 * 4;
    std::uint64_t need = quantized + working;
    EXPECT_EQ(api::attentionMemoryNeed(dense(), in), need + need / 4);

    auto wide = dense();
    wide.headDim = 256;  // scores are written out above 128
    in.kvBits = 16;
    std::uint64_t withScores = 1000ull * 4 * 2 * 256 * 4 + 8ull * 256 * 1000 * 2 + working;
    EXPECT_EQ(api::attentionMemoryNeed(wide, in), withScores + withScores / 4);
    // Same geometry, but the 8 * 256 * 1000 * 2 bytes of scores drop out.
    in.scoresMaterialized = false;
    std::uint64_t without = 1000ull * 4 * 2 * 256 * 4 + working;
    EXPECT_EQ(api::attentionMemoryNeed(wide, in), without + without / 4);
}

TEST(AttentionPreflight, DeepseekEstimate) {
    auto g = dense();
    g.deepseekV4 = true;
    g.slidingWindow = 128;
    g.indexTopK = 100;
    g.compressRatios = {0, 4, 128};
    api::AttentionInputs in;
    in.promptTokens = 1000;
    in.dsv4SubChunk = 512;
    const std::uint64_t width = 2 * 128;
    // min(250, 100) against 7 gives 100, so attended is 128 + 100 + 1 = 229, well below the 1000
    // prompt tokens.
    const std::uint64_t reach = std::max<std::uint64_t>(std::min<std::uint64_t>(1000 / 4, 100), 1000 / 128);
    const std::uint64_t attended = std::min<std::uint64_t>(1000, 128 + reach + 1);
    std::uint64_t need = 1000ull * 4 * width * 6 + (1024ull * 48 + attended * width * 4) * 512;
    EXPECT_EQ(api::attentionMemoryNeed(g, in), need + need / 4);
}

TEST(AttentionPreflight, Refusal) {
    // A need that exactly equals what is available still passes.
    EXPECT_FALSE(api::attentionMemoryRefusal(10, 1000, 0, 1000).has_value());
    // With 2000 set against 1000, the available figure reads 0 and does not wrap around.
    EXPECT_EQ(api::attentionMemoryRefusal(10, 1000, 2000, 1000),
              "Prompt (10 tokens) requires ~0MB GPU memory but only ~0MB available. Reduce prompt size or use a "
              "smaller model.");
    // Megabytes are rounded down: one byte short of 3MB is shown as 2.
    EXPECT_EQ(api::attentionMemoryRefusal(7, 5 * 1'048'576 + 5, 0, 3 * 1'048'576 - 1),
              "Prompt (7 tokens) requires ~5MB GPU memory but only ~2MB available. Reduce prompt size or use a "
              "smaller model.");
}

}  // namespace
