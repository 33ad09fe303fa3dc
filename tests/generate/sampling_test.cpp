/*
 * Tests token sampling on small hand-made logits, from single filters up to batched draws. Filters
 * and penalties are called directly and their output logits are read back as floats. The sampler
 * tests go through the single-draw call, which takes parameters, a token history and a random key,
 * and that call then serves as the reference for drawing many tokens at once. The last test feeds
 * synthetic token windows to the loop detector and draws nothing.
 */
#include "generate/sampling.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "mx/ops.h"
#include "mx/random.h"

namespace sampling_test {

// MLX arrays are lazy and may be strided views. The contiguous float32 copy and the eval must come
// before data() is read, or the pointer would not hold the elements in row order.
std::vector<float> values(mx::array a) {
    a = mx::contiguous(mx::astype(a, mx::float32));
    mx::eval(a);
    return {a.data<float>(), a.data<float>() + a.size()};
}

mx::array row(const std::vector<float>& v) { return mx::array(v, {1, static_cast<int>(v.size())}); }

// A dropped token is recognised by its non-finite logit, so only which tokens survive is compared,
// not their values.
std::vector<bool> kept(const std::vector<float>& filtered) {
    std::vector<bool> out;
    for (float f : filtered) out.push_back(std::isfinite(f));
    return out;
}

TEST(Filters, TopKAndTopPKeepTheRightTokens) {
    struct Case {
        const char* name;
        std::vector<float> logits;
        std::uint32_t topK;
        float topP;
        std::vector<bool> expected;
    };
    // Logs of probabilities that sum to 1, so softmax gives the same numbers back. For top-p 0.9,
    // 0.5 + 0.3 = 0.8 falls short and adding 0.15 reaches 0.95, so the 0.05 token goes.
    const float l5 = std::log(0.5f), l3 = std::log(0.3f), l15 = std::log(0.15f), l05 = std::log(0.05f);
    const std::vector<Case> cases = {
        {"top-k keeps every tie at the threshold", {1, 3, 3, 3, 0, 5}, 2, 1.0f, {false, true, true, true, false, true}},
        {"top-k 1 keeps the maximum", {0.5f, 2, -1}, 1, 1.0f, {false, true, false}},
        {"top-k above V keeps all", {1, 2}, 9, 1.0f, {true, true}},
        {"top-p 0.9 drops the 0.05 tail", {l05, l5, l15, l3}, 0, 0.9f, {false, true, true, true}},
        {"top-p 0.5 keeps the 0.5 head only", {l05, l5, l15, l3}, 0, 0.5f, {false, true, false, false}},
        {"top-p keeps ties at its threshold", {l3, l3, std::log(0.4f)}, 0, 0.5f, {true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mx::array x = row(c.logits);
        // A topK of 0 or a topP of 1 in the table skips that filter, so each case exercises one
        // filter alone.
        if (c.topK) x = *generate::applyTopK(x, c.topK);
        if (c.topP < 1.0f) x = *generate::applyTopP(x, c.topP);
        EXPECT_EQ(kept(values(x)), c.expected);
    }
}

TEST(Filters, PenaltiesTouchGeneratedTokensOnce) {
    // Token 0 appears twice in the history but is penalised once; token 3 is
    // not in the history (a prompt token) and stays as it was.
    const std::vector<std::uint32_t> history = {0, 1, 0, 99};
    // A positive logit is divided and a negative one multiplied, so both become less likely: 2.4 /
    // 1.2 = 2.0 and -1.0 * 1.2 = -1.2. Id 99 lies past the four logits and must change nothing.
    auto out = values(generate::applyPenalties(row({2.4f, -1.0f, 0.0f, 0.7f}), history, 1.2f, 0.0f));
    EXPECT_NEAR(out[0], 2.0f, 1e-5);
    EXPECT_NEAR(out[1], -1.2f, 1e-5);
    EXPECT_FLOAT_EQ(out[2], 0.0f);
    EXPECT_FLOAT_EQ(out[3], 0.7f);

    // A repetition penalty of 1 is neutral, leaving the flat 0.5 to be subtracted: 2.4 - 0.5 =
    // 1.9. Counting token 0 twice would give 1.4.
    out = values(generate::applyPenalties(row({2.4f, -1.0f, 0.5f}), history, 1.0f, 0.5f));
    EXPECT_NEAR(out[0], 1.9f, 1e-5);
    EXPECT_NEAR(out[1], -1.5f, 1e-5);
    EXPECT_FLOAT_EQ(out[2], 0.5f);
}

TEST(Sampler, GreedyAndDeterministicCases) {
    generate::SamplingParams greedy;
    // Small but not zero: the gap of 1.0 between the two best logits becomes 200 after division by
    // 0.005, so the maximum is the only realistic result.
    greedy.temperature = 0.005f;
    greedy.topK = 40;
    const mx::array logits = mx::array({0.1f, 3.0f, 2.0f, -1.0f}, {1, 1, 4});
    EXPECT_EQ(generate::sampleTokenLazy(logits, greedy).item<std::uint32_t>(), 1u);

    // The suppression mask removes the maximum; a mask shorter than the
    // (padded) vocabulary leaves the missing ids unmasked.
    greedy.suppressMask = mx::array(std::vector<std::uint8_t>{0, 1}.data(), {2}, mx::bool_);
    greedy.hasSuppressMask = true;
    EXPECT_EQ(generate::sampleTokenLazy(logits, greedy).item<std::uint32_t>(), 2u);

    // A repetition penalty applies on the greedy path too.
    generate::SamplingParams penalised;
    penalised.temperature = 0.0f;
    penalised.repetitionPenalty = 2.0f;
    const std::vector<std::uint32_t> history = {1};
    // Token 1 drops from 3.0 to 3.0 / 2 = 1.5, below the 2.0 of token 2.
    EXPECT_EQ(generate::sampleTokenLazy(logits, penalised, history).item<std::uint32_t>(), 2u);

    // Sampling with top-k 1 can only return the maximum.
    generate::SamplingParams topOne;
    topOne.temperature = 1.0f;
    topOne.topK = 1;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(generate::sampleTokenLazy(logits, topOne).item<std::uint32_t>(), 1u);
}

TEST(Sampler, KeyedDrawsRepeatAndFollowTheDistribution) {
    generate::SamplingParams sampling;
    sampling.temperature = 0.7f;
    const mx::array logits = mx::array({1.0f, 1.2f, 0.8f, 1.1f, 0.0f, 0.9f}, {1, 6});
    std::vector<std::uint32_t> first, second;
    std::vector<int> counts(6, 0);
    mx::array key = mx::random::key(42);
    for (int i = 0; i < 200; ++i) {
        // One half of the split carries the chain on and the other is spent on this round. Both
        // draws share that sub-key, which is why the two sequences must match, while a new one
        // each round lets the counts spread.
        auto [next, sub] = mx::random::split(key);
        key = next;
        first.push_back(generate::sampleTokenLazy(logits, sampling, {}, sub).item<std::uint32_t>());
        second.push_back(generate::sampleTokenLazy(logits, sampling, {}, sub).item<std::uint32_t>());
        ++counts[first.back()];
    }
    EXPECT_EQ(first, second);
    // Token 1 (largest logit) is drawn more often than token 4 (smallest).
    EXPECT_GT(counts[1], counts[4]);
    // At temperature 0.7 token 4 has a probability of about 0.045, or roughly 9 of 200 draws,
    // against about 50 for token 1. The fixed starting key keeps the counts the same on each run.
    EXPECT_GT(counts[4], 0);
}

// Draws made together give each draw the token it gets alone: greedy,
// masked, penalised, filtered and plain sampled rows side by side (those
// that filter alike as one stack), logits [1, 1, V] and [1, V],
// vocabularies of two sizes.
TEST(Sampler, DrawsTogetherGiveEachItsOwnToken) {
    std::vector<float> wide(3000), narrow(6);
    // 37 and 101 share no factor, so the logits step through 101 levels from 0 to 4 and each level
    // recurs about 30 times, giving the filters many ties.
    for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<float>((i * 37) % 101) / 25.0f;
    for (std::size_t i = 0; i < narrow.size(); ++i) narrow[i] = static_cast<float>(i % 3) * 0.3f;
    const mx::array big(wide, {1, 1, 3000}), small(narrow, {1, 6});
    generate::SamplingParams greedy, masked, penalised, filtered, plain;
    greedy.temperature = 0.0f;
    masked.temperature = 0.8f;
    std::vector<std::uint8_t> marks(3000, 0);
    for (std::size_t i = 0; i < marks.size(); i += 3) marks[i] = 1;
    masked.suppressMask = mx::array(marks.data(), {3000}, mx::bool_);
    masked.hasSuppressMask = true;
    penalised.temperature = 1.3f;
    penalised.repetitionPenalty = 1.5f;
    filtered.temperature = 0.9f;
    filtered.topK = 50;
    filtered.topP = 0.8f;
    const std::vector<std::uint32_t> history = {5, 17, 2, 1};
    for (std::uint64_t round = 0; round < 20; ++round) {
        // Each draw points at its parameters, so those objects are declared outside the loop and
        // outlive it. The key offsets are 100 apart and there are 20 rounds, so no key seed is
        // used twice.
        std::vector<generate::TokenDraw> draws = {
            {big, &greedy, {}, std::nullopt},
            {big, &masked, {}, mx::random::key(round)},
            {small, &plain, {}, mx::random::key(round + 100)},
            {big, &penalised, history, mx::random::key(round + 200)},
            {big, &filtered, {}, mx::random::key(round + 300)},
            {small, &plain, {}, mx::random::key(round + 400)},
            {big, &masked, {}, mx::random::key(round + 500)},
        };
        std::vector<mx::array> together = generate::sampleTokensLazy(draws);
        ASSERT_EQ(together.size(), draws.size());
        for (std::size_t i = 0; i < draws.size(); ++i) {
            const generate::TokenDraw& d = draws[i];
            // Results must come back in the order of the draws, even though the two masked ones,
            // at 1 and 6, are not neighbours.
            EXPECT_EQ(together[i].item<std::uint32_t>(),
                      generate::sampleTokenLazy(d.logits, *d.sampling, d.generated, d.key).item<std::uint32_t>())
                << "draw " << i << " of round " << round;
        }
    }
}

// The cycle window repeats four ids throughout and counts as a loop. In the shifted window each
// half repeats 50 ids, but the halves share none (0 to 49, then 1000 to 1049), and it must not be
// flagged.
TEST(NearRepeat, DetectsLoopsOnly) {
    std::vector<std::uint32_t> same(1024, 7);
    std::vector<std::uint32_t> distinct(1024), cycle(1024), shifted(1024);
    for (std::uint32_t i = 0; i < 1024; ++i) {
        distinct[i] = i;
        cycle[i] = 100 + i % 4;
        // The second half repeats a different phrase from the first.
        shifted[i] = i < 512 ? i % 50 : 1000 + i % 50;
    }
    EXPECT_TRUE(generate::nearRepeatWindowIsDegenerate(same));
    EXPECT_TRUE(generate::nearRepeatWindowIsDegenerate(cycle));
    EXPECT_FALSE(generate::nearRepeatWindowIsDegenerate(distinct));
    EXPECT_FALSE(generate::nearRepeatWindowIsDegenerate(shifted));
}

}  // namespace sampling_test
