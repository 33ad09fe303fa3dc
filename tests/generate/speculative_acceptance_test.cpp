// The acceptance toolkit of the speculative decoders: filtered probability
// rows, single probabilities, draws and residual draws, and the verdict on
// a draft block.
#include "generate/speculative_acceptance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "mx/ops.h"
#include "mx/random.h"

namespace speculative_acceptance_test {

using generate::SamplingParams;

std::vector<float> values(const mx::array& a) {
    mx::array f = mx::astype(mx::reshape(a, {-1}), mx::float32);
    f.eval();
    return {f.data<float>(), f.data<float>() + f.size()};
}

mx::array logitsOf(const std::vector<std::vector<float>>& rows) {
    std::vector<float> flat;
    for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
    return mx::array(flat, {1, static_cast<int>(rows.size()), static_cast<int>(rows[0].size())});
}

SamplingParams withTemperature(float t) {
    SamplingParams s;
    s.temperature = t;
    return s;
}

mx::array maskOf(int vocab, std::vector<int> masked) {
    std::vector<std::uint8_t> bits(static_cast<std::size_t>(vocab), 0);
    for (int id : masked) bits[static_cast<std::size_t>(id)] = 1;
    return mx::array(bits.data(), {vocab}, mx::bool_);
}

std::vector<float> softmax(std::vector<float> x) {
    float top = -std::numeric_limits<float>::infinity();
    for (float v : x) top = std::max(top, v);
    double sum = 0;
    for (float& v : x) sum += (v = std::exp(v - top));
    for (float& v : x) v = static_cast<float>(v / sum);
    return x;
}

TEST(SpeculativeAcceptance, FilteredRowsFollowTheSamplerSettings) {
    const std::vector<float> row = {2.0f, 1.0f, 0.5f, -1.0f, 3.0f};
    const mx::array logits = logitsOf({row, row});
    // Temperature 1, top-k 0 and top-p 1 leave the plain softmax.
    auto plain = generate::probsAllPositions(logits, withTemperature(1.0f));
    ASSERT_TRUE(plain);
    const std::vector<float> expected = softmax(row);
    const std::vector<float> got = values(*plain);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i % 5], 1e-6f) << i;

    // Top-k 1: one-hot at the arg-max.
    SamplingParams topOne = withTemperature(0.7f);
    topOne.topK = 1;
    auto hot = generate::probsAtLastPos(logits, topOne);
    ASSERT_TRUE(hot);
    EXPECT_EQ(values(*hot), (std::vector<float>{0, 0, 0, 0, 1}));

    // Masked ids are exactly 0 on both paths; one position is reshaped like a slice.
    SamplingParams masked = withTemperature(1.0f);
    masked.suppressMask = maskOf(5, {4, 0});
    masked.hasSuppressMask = true;
    auto all = generate::probsAllPositions(logits, masked);
    auto last = generate::probsAtLastPos(logits, masked);
    auto single = generate::probsAtLastPos(logitsOf({row}), masked);
    ASSERT_TRUE(all && last && single);
    for (const mx::array* a : {&*all, &*last, &*single}) {
        const std::vector<float> v = values(*a);
        for (std::size_t i = 0; i < v.size(); i += 5) {
            EXPECT_EQ(v[i], 0.0f);
            EXPECT_EQ(v[i + 4], 0.0f);
        }
    }
    EXPECT_EQ(values(*last), values(*single));
    auto p = generate::probAt(*last, 1);
    ASSERT_TRUE(p);
    const std::vector<float> kept = softmax({1.0f, 0.5f, -1.0f});
    EXPECT_NEAR(*p, kept[0], 1e-6f);
    EXPECT_FALSE(generate::probAt(*last, 5));  // outside the row
}

TEST(SpeculativeAcceptance, OneHotRowsAndResidualDraws) {
    auto hot = generate::pldOneHotRow(2, 4);
    ASSERT_TRUE(hot);
    EXPECT_EQ(hot->shape(), (mx::Shape{1, 4}));
    EXPECT_EQ(values(*hot), (std::vector<float>{0, 0, 1, 0}));

    // The residual of a one-hot draft is the target without that token.
    const mx::array p = mx::array(std::vector<float>{0.0f, 0.0f, 0.6f, 0.4f}, {1, 4});
    for (int i = 0; i < 20; ++i) {
        auto drawn = generate::sampleResidual(p, *hot, mx::random::key(static_cast<std::uint64_t>(i)));
        ASSERT_TRUE(drawn);
        EXPECT_EQ(*drawn, 3u);
    }
    // A residual with no weight left draws from the target row.
    const mx::array onlyOne = mx::array(std::vector<float>{0.0f, 1.0f, 0.0f, 0.0f}, {1, 4});
    auto fallback = generate::sampleResidual(onlyOne, onlyOne);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(*fallback, 1u);
    // Unnormalised weights draw from their renormalised distribution.
    auto weighted = generate::sampleFromProbs(mx::array(std::vector<float>{0.0f, 0.0f, 5.0f, 0.0f}, {1, 4}));
    ASSERT_TRUE(weighted);
    EXPECT_EQ(*weighted, 2u);
}

TEST(SpeculativeAcceptance, BudgetCapLeavesRoomForTheNextToken) {
    struct Case {
        std::uint32_t accepted, maxTokens, generated, kept;
    };
    const Case cases[] = {
        {4, 100, 10, 4}, {4, 100, 99, 0}, {4, 100, 100, 0}, {4, 100, 120, 0}, {4, 100, 98, 1}, {4, 100, 95, 4},
        {4, 100, 96, 3}, {0, 100, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(generate::budgetCappedKeep(c.accepted, c.maxTokens, c.generated), c.kept)
            << c.accepted << " of " << c.maxTokens << " after " << c.generated;
}

// Greedy verification reads the row after the suppression mask, as plain
// greedy decoding does: a draft of the raw arg-max is rejected when that id
// is suppressed, and the next token is the best unsuppressed one.
TEST(SpeculativeAcceptance, GreedyVerdictsUseTheMaskedArgmax) {
    const mx::array logits = logitsOf({{0, 5, 4, 0}, {0, 0, 7, 3}, {9, 1, 0, 0}, {0, 2, 0, 8}});
    generate::SpecDraws draws;
    SamplingParams greedy = withTemperature(0.0f);
    const std::vector<std::uint32_t> drafts = {1, 2, 0};

    auto all = generate::judgeDraft(logits, drafts, greedy, 100, 0, draws);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->accepted, 3u);
    EXPECT_EQ(all->kept, 3u);
    EXPECT_EQ(all->next, 3u);  // the bonus: arg-max of the last row

    greedy.suppressMask = maskOf(4, {1});
    greedy.hasSuppressMask = true;
    auto masked = generate::judgeDraft(logits, drafts, greedy, 100, 0, draws);
    ASSERT_TRUE(masked);
    EXPECT_EQ(masked->accepted, 0u);
    EXPECT_EQ(masked->next, 2u);

    // The budget: two tokens left keep one draft, one token left keeps none.
    greedy.hasSuppressMask = false;
    auto two = generate::judgeDraft(logits, drafts, greedy, 10, 8, draws);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->accepted, 3u);
    EXPECT_EQ(two->kept, 1u);
    EXPECT_EQ(two->next, 2u);
    auto one = generate::judgeDraft(logits, drafts, greedy, 10, 9, draws);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->kept, 0u);
    EXPECT_EQ(one->next, 1u);

    EXPECT_FALSE(generate::judgeDraft(logits, std::vector<std::uint32_t>{1}, greedy, 10, 0, draws));
}

// Top-k 1 makes every row one-hot: the arg-max draft is always accepted, any
// other always rejected, and the residual then yields the arg-max.
TEST(SpeculativeAcceptance, TopKOneStochasticVerdictsAreDeterministic) {
    const mx::array logits = logitsOf({{0, 5, 4, 0}, {0, 0, 7, 3}, {9, 1, 0, 0}});
    SamplingParams topOne = withTemperature(0.8f);
    topOne.topK = 1;
    for (std::uint64_t seed = 0; seed < 8; ++seed) {
        generate::SpecDraws draws{generate::SpecRng(seed), mx::random::key(seed)};
        auto kept = generate::judgeDraft(logits, std::vector<std::uint32_t>{1, 2}, topOne, 100, 0, draws);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->accepted, 2u);
        EXPECT_EQ(kept->next, 0u);
        auto rejected = generate::judgeDraft(logits, std::vector<std::uint32_t>{1, 3}, topOne, 100, 0, draws);
        ASSERT_TRUE(rejected);
        EXPECT_EQ(rejected->accepted, 1u);
        EXPECT_EQ(rejected->next, 2u);
    }
}

// Pearson's statistic of observed counts against expected probabilities.
double chiSquare(const std::vector<int>& counts, const std::vector<float>& p, int trials) {
    double chi = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const double e = trials * static_cast<double>(p[i]);
        chi += (counts[i] - e) * (counts[i] - e) / e;
    }
    return chi;
}

// The first token of a stochastic verification (the draft when accepted, the
// residual draw otherwise) is distributed as the target row, whatever the
// drafter proposed: for a fixed one-hot draft and for drafts drawn from a
// drafter's own distribution. 7 degrees of freedom: 24.3 is the 0.1 % tail.
TEST(SpeculativeAcceptance, FirstTokenOfAStochasticVerifyFollowsTheTarget) {
    constexpr int kTrials = 20000;
    const std::vector<float> targetLogits = {1.0f, 0.2f, -0.5f, 2.0f, 0.0f, -1.0f, 0.7f, 1.5f};
    const mx::array logits = logitsOf({targetLogits, {0, 0, 0, 0, 0, 0, 0, 0}});
    const SamplingParams sampling = withTemperature(1.0f);
    const std::vector<float> target = softmax(targetLogits);
    const std::vector<float> drafterProbs = {0.05f, 0.3f, 0.05f, 0.1f, 0.2f, 0.1f, 0.1f, 0.1f};
    const mx::array drafterRow = mx::array(drafterProbs, {1, 8});

    for (bool withDrafter : {false, true}) {
        generate::SpecDraws draws{generate::SpecRng(withDrafter ? 7 : 3), mx::random::key(withDrafter ? 11 : 5)};
        generate::SpecRng proposer(99);
        std::vector<int> counts(8, 0);
        for (int t = 0; t < kTrials; ++t) {
            std::uint32_t draft = 6;
            if (withDrafter) {
                float u = proposer.uniform(), acc = 0;
                draft = 7;
                for (std::uint32_t i = 0; i < 8; ++i)
                    if (u < (acc += drafterProbs[i])) {
                        draft = i;
                        break;
                    }
            }
            auto v = generate::judgeDraft(logits, std::vector<std::uint32_t>{draft}, sampling, 100, 0, draws,
                                          withDrafter ? std::optional(drafterRow) : std::nullopt);
            ASSERT_TRUE(v);
            ++counts[v->accepted == 1 ? draft : v->next];
        }
        EXPECT_LT(chiSquare(counts, target, kTrials), 24.3) << (withDrafter ? "drafter rows" : "one-hot draft");
    }
}

// One seed gives one sequence; uniform numbers lie in [0, 1) around 0.5.
TEST(SpeculativeAcceptance, SeededUniformDraws) {
    generate::SpecRng a(42), b(42), c(43);
    std::vector<std::uint64_t> fromA, fromB, fromC;
    for (int i = 0; i < 4; ++i) {
        fromA.push_back(a.next());
        fromB.push_back(b.next());
        fromC.push_back(c.next());
    }
    EXPECT_EQ(fromA, fromB);
    EXPECT_NE(fromA, fromC);
    double sum = 0;
    for (int i = 0; i < 10000; ++i) {
        const float u = a.uniform();
        ASSERT_GE(u, 0.0f);
        ASSERT_LT(u, 1.0f);
        sum += u;
    }
    EXPECT_NEAR(sum / 10000, 0.5, 0.02);
}

}  // namespace speculative_acceptance_test
