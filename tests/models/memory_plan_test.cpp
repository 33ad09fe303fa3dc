#include "models/memory_plan.h"

#include <gtest/gtest.h>

namespace {

constexpr std::uint64_t kGiB = 1ull << 30;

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
    memory_plan::ContextGeometry noHeads;
    memory_plan::ContextGeometry noHeadsShort;
    noHeadsShort.maxPositionEmbeddings = 4096;
    memory_plan::ContextGeometry capped = small();
    capped.maxPositionEmbeddings = 2048;
    memory_plan::ContextGeometry tinyCapped = small();
    tinyCapped.maxPositionEmbeddings = 512;
    // 1,000 tokens of 2,304 bytes fit in usable = (F * 4 / 5) * 4 / 5 with F = 3,600,000.
    const std::uint64_t thousandTokens = 3'600'000;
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
    EXPECT_EQ(memory_plan::memoryCeiling(100 * kGiB, kGiB, 2 * kGiB, 3 * kGiB), 6 * kGiB);
    EXPECT_EQ(memory_plan::memoryCeiling(0, 0, 0, 100 * kGiB), 8 * kGiB);  // total unknown
    EXPECT_EQ(memory_plan::memoryCeiling(100 * kGiB, UINT64_MAX, 1, 1), 75 * kGiB);  // sums saturate
}

TEST(MemoryPlan, LoadHeadroomAndReservation) {
    const std::uint64_t mib = 1ull << 20;
    EXPECT_EQ(memory_plan::loadHeadroomNeed(mib), mib + kGiB + mib / 8);
    EXPECT_EQ(memory_plan::loadHeadroomNeed(60 * kGiB), 67 * kGiB);  // the eighth stops at 6 GiB
    EXPECT_TRUE(memory_plan::fitsWithHeadroom(mib, mib + kGiB + mib / 8));
    EXPECT_FALSE(memory_plan::fitsWithHeadroom(mib, mib + kGiB + mib / 8 - 1));
    EXPECT_EQ(memory_plan::loadReservation(1000, 48, 3840), 1100u);
    EXPECT_EQ(memory_plan::loadReservation(std::nullopt, 48, 3840), 48u * 3840 * 16 * 11 / 10);
}

}  // namespace
