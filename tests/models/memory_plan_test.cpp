/*
 * Checks the arithmetic that turns a model's geometry and the machine's memory into token limits,
 * load reservations and prompt refusals. Two builders supply the geometry, small() for context
 * plans and denseAttention() for prompt estimates, and the tests change single fields on their own
 * copies. Expected values are literals or the formula written out again in integer arithmetic, so
 * the order of multiplying and rounding matters as much as the factors. No state passes from one
 * test to the next.
 */
#include "models/memory_plan.h"

#include <gtest/gtest.h>

namespace memory_plan_test {

constexpr std::uint64_t kGiB = 1ull << 30;

// These widths fix the cost of a token: 2 layers * 2 key-value heads * 16 * 4 bytes = 256, plus 16
// * 128 = 2,048, gives 2,304 bytes. The literals in ContextPlans rest on that figure and must be
// recomputed if a field here changes.
memory_plan::ContextGeometry small() {
    memory_plan::ContextGeometry g;
    g.layers = 2;
    g.attentionHeads = 4;
    g.kvHeads = 2;
    g.headDim = 16;
    g.hidden = 64;
    g.intermediate = 128;
    return g;
}

TEST(MemoryPlan, KvBytesPerTokenTakesTheWidestActivation) {
    memory_plan::ContextGeometry g = small();
    EXPECT_EQ(memory_plan::kvBytesPerToken(g), 2u * 2 * 16 * 4 + 16 * 128);
    // 300 + 200 = 500 now exceeds both intermediate (128) and hidden (64), so the activation term
    // grows to 8,000 while the cache term stays at 256.
    g.moeIntermediate = 300;
    g.sharedExpertIntermediate = 200;  // the two expert widths add up
    EXPECT_EQ(memory_plan::kvBytesPerToken(g), 2u * 2 * 16 * 4 + 16 * 500);
}

TEST(MemoryPlan, ContextPlans) {
    struct Case {
        const char* name;
        memory_plan::ContextGeometry geometry;
        std::uint64_t ceiling;
        std::uint64_t used;
        memory_plan::ContextPlan expected;  // automatic, ceilingTokens, share, maxSafe
    };
    // Without head counts the plan falls back to 16,384 tokens. 85 % of that is 13,926, cut down
    // to 13 * 1,024 = 13,312.
    memory_plan::ContextGeometry noHeads;
    memory_plan::ContextGeometry noHeadsShort;
    noHeadsShort.maxPositionEmbeddings = 4096;
    memory_plan::ContextGeometry capped = small();
    capped.maxPositionEmbeddings = 2048;
    // The model's limit of 512 cuts automatic and maxSafe, while ceilingTokens and share still
    // report what memory alone would give.
    memory_plan::ContextGeometry tinyCapped = small();
    tinyCapped.maxPositionEmbeddings = 512;
    // 1,000 tokens of 2,304 bytes fit in usable = (F * 4 / 5) * 4 / 5 with F = 3,600,000.
    const std::uint64_t thousandTokens = 3'600'000;
    // Use above the ceiling counts as nothing free, and a floor of 1,024 tokens applies; its 85 %
    // stays at 870, since rounding down to a multiple of 1,024 would give 0. With 10 GiB free,
    // 16/25 of it over 2,304 is 2,982,616 tokens; 85 % is 2,535,223, cut to 2,475 * 1,024 =
    // 2,534,400.
    const Case cases[] = {
        {"no attention heads", noHeads, 0, 0, {13'312, 16'384, 13'312, 16'384}},
        {"no attention heads, short model", noHeadsShort, 0, 0, {4096, 16'384, 13'312, 4096}},
        {"nothing left", small(), kGiB, 2 * kGiB, {870, 1'024, 870, 1'024}},
        {"nothing left, shorter model", tinyCapped, kGiB, 2 * kGiB, {512, 1'024, 870, 512}},
        {"85 % exact up to 1,204 tokens", small(), thousandTokens + 7, 7, {850, 1'000, 850, 1'000}},
        {"plenty: a multiple of 1,024", small(), 10 * kGiB, 0, {2'534'400, 2'982'616, 2'534'400, 2'982'616}},
        {"plenty, capped by the model", capped, 10 * kGiB, 0, {2048, 2'982'616, 2'534'400, 2048}},
    };
    for (const Case& c : cases) {
        const memory_plan::ContextPlan plan = memory_plan::planContext(c.geometry, c.ceiling, c.used);
        EXPECT_EQ(plan.automatic, c.expected.automatic) << c.name;
        EXPECT_EQ(plan.ceilingTokens, c.expected.ceilingTokens) << c.name;
        EXPECT_EQ(plan.share, c.expected.share) << c.name;
        EXPECT_EQ(plan.maxSafe, c.expected.maxSafe) << c.name;
    }
}

TEST(MemoryPlan, CeilingIsTheWorkingSetOrWhatCanBeHad) {
    EXPECT_EQ(memory_plan::memoryCeiling(100 * kGiB, kGiB, kGiB, 200 * kGiB), 75 * kGiB);
    // 1 + 2 + 3 GiB is less than three quarters of the total, so the sum wins.
    EXPECT_EQ(memory_plan::memoryCeiling(100 * kGiB, kGiB, 2 * kGiB, 3 * kGiB), 6 * kGiB);
    EXPECT_EQ(memory_plan::memoryCeiling(0, 0, 0, 100 * kGiB), 8 * kGiB);  // total unknown
    // A wrapped sum would come out as 1 and win the minimum.
    EXPECT_EQ(memory_plan::memoryCeiling(100 * kGiB, UINT64_MAX, 1, 1), 75 * kGiB);  // sums saturate
}

TEST(MemoryPlan, LoadHeadroomAndReservation) {
    const std::uint64_t mib = 1ull << 20;
    EXPECT_EQ(memory_plan::loadHeadroomNeed(mib), mib + kGiB + mib / 8);
    EXPECT_EQ(memory_plan::loadHeadroomNeed(60 * kGiB), 67 * kGiB);  // the eighth stops at 6 GiB
    EXPECT_TRUE(memory_plan::fitsWithHeadroom(mib, mib + kGiB + mib / 8));
    // One byte less is refused, so the need itself is the smallest amount that fits.
    EXPECT_FALSE(memory_plan::fitsWithHeadroom(mib, mib + kGiB + mib / 8 - 1));
    EXPECT_EQ(memory_plan::loadReservation(1000, 48, 3840), 1100u);
    // With no known size, 48 * 3,840 * 16 = 2,949,120 bytes stands in, and the same tenth is added
    // on top.
    EXPECT_EQ(memory_plan::loadReservation(std::nullopt, 48, 3840), 48u * 3840 * 16 * 11 / 10);
}

memory_plan::AttentionGeometry denseAttention() {
    memory_plan::AttentionGeometry g;
    g.heads = 8;
    g.layers = 4;
    g.kvHeads = 2;
    g.headDim = 128;
    g.hidden = 512;
    g.intermediate = 1024;
    return g;
}

TEST(MemoryPlan, AttentionDenseEstimate) {
    memory_plan::AttentionInputs in;
    in.promptTokens = 1000;
    in.prefillChunk = 256;
    const std::uint64_t kv = 1000ull * 4 * 2 * 128 * 4;
    const std::uint64_t working = 1024ull * 256 * 48;  // feed-forward width beats hidden
    EXPECT_EQ(memory_plan::attentionMemoryNeed(denseAttention(), in), (kv + working) * 5 / 4);

    in.kvBits = 4;  // 9/8 byte per element plus the dequantized copy
    // The dequantized copy is charged for a single layer, so the second product leaves out the
    // layer count: 1,152,000 + 1,024,000 bytes.
    const std::uint64_t quantized = 1000ull * 4 * 2 * 128 * 9 / 8 + 1000ull * 2 * 128 * 4;
    std::uint64_t need = quantized + working;
    EXPECT_EQ(memory_plan::attentionMemoryNeed(denseAttention(), in), need + need / 4);

    auto wide = denseAttention();
    wide.headDim = 256;  // scores are written out above 128
    // The inputs are reused, so the cache goes back to 4 bytes per key-value pair before the score
    // term is added.
    in.kvBits = 16;
    std::uint64_t withScores = 1000ull * 4 * 2 * 256 * 4 + 8ull * 256 * 1000 * 2 + working;
    EXPECT_EQ(memory_plan::attentionMemoryNeed(wide, in), withScores + withScores / 4);
    in.scoresMaterialized = false;
    std::uint64_t without = 1000ull * 4 * 2 * 256 * 4 + working;
    EXPECT_EQ(memory_plan::attentionMemoryNeed(wide, in), without + without / 4);
}

TEST(MemoryPlan, AttentionDeepseekEstimate) {
    auto g = denseAttention();
    g.deepseekV4 = true;
    g.slidingWindow = 128;
    g.indexTopK = 100;
    g.compressRatios = {0, 4, 128};
    memory_plan::AttentionInputs in;
    in.promptTokens = 1000;
    in.dsv4SubChunk = 512;
    const std::uint64_t width = 2 * 128;
    // Ratio 4 reaches 250 entries, cut to 100 by indexTopK; ratio 128 reaches 7, and the larger
    // counts. Window, reach and one more make 229 attended positions.
    const std::uint64_t reach = std::max<std::uint64_t>(std::min<std::uint64_t>(1000 / 4, 100), 1000 / 128);
    const std::uint64_t attended = std::min<std::uint64_t>(1000, 128 + reach + 1);
    std::uint64_t need = 1000ull * 4 * width * 6 + (1024ull * 48 + attended * width * 4) * 512;
    EXPECT_EQ(memory_plan::attentionMemoryNeed(g, in), need + need / 4);
}

TEST(MemoryPlan, AttentionRefusal) {
    EXPECT_FALSE(memory_plan::attentionMemoryRefusal(10, 1000, 0, 1000).has_value());
    // Use above the ceiling must show as 0 available, where a plain unsigned subtraction would
    // wrap to a huge figure.
    EXPECT_EQ(memory_plan::attentionMemoryRefusal(10, 1000, 2000, 1000),
              "Prompt (10 tokens) requires ~0MB GPU memory but only ~0MB available. Reduce prompt size or use a "
              "smaller model.");
    // Both figures are cut to whole units of 1,048,576 bytes, so one byte under 3 prints as 2.
    EXPECT_EQ(memory_plan::attentionMemoryRefusal(7, 5 * 1'048'576 + 5, 0, 3 * 1'048'576 - 1),
              "Prompt (7 tokens) requires ~5MB GPU memory but only ~2MB available. Reduce prompt size or use a "
              "smaller model.");
}

}  // namespace memory_plan_test
