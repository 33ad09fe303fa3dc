/*
 * Checks the top-token log-probabilities from the array runtime, then holds the plain-float form
 * to the same answers. A helper wraps a list of logits as the [1, vocabulary] array that the
 * runtime's call takes. The first two tests compare with values worked out by hand: ties, the cap
 * on entries, a foreign id, and which position counts. The last test takes the array result as its
 * reference, so it relies on the earlier ones having pinned that down.
 */
#include "generate/logprobs.h"

#include <cmath>
#include <vector>

#include "sampling/logprobs.h"

#include <gtest/gtest.h>

namespace logprobs_test {

mx::array row(const std::vector<float>& v) { return mx::array(v, {1, static_cast<int>(v.size())}); }

TEST(Logprobs, CountsValuesAndOrder) {
    // Ids 3 and 7 tie for the top value; the lower id comes first.
    std::vector<float> logits(40);
    for (int i = 0; i < 40; ++i) logits[i] = -0.05f * static_cast<float>(i);
    logits[3] = logits[7] = 2.0f;
    // Fifty alternatives are asked of a 40-token row and 20 come back, so the cap is lower than
    // the vocabulary size here.
    auto result = generate::computeLogprobs(row(logits), 7, 50);
    ASSERT_TRUE(result) << result.error().name;
    ASSERT_EQ(result->entries.size(), 20u);
    EXPECT_EQ(result->entries[0].token, 3u);
    EXPECT_EQ(result->entries[1].token, 7u);
    EXPECT_EQ(result->entries[2].token, 0u);
    for (std::size_t i = 1; i < result->entries.size(); ++i)
        EXPECT_GE(result->entries[i - 1].logprob, result->entries[i].logprob);

    // Log-softmax by hand, summed in double: token 7 has logit 2.0, so its value is 2.0 − ln(sum
    // of the exponentials).
    double norm = 0.0;
    for (float l : logits) norm += std::exp(static_cast<double>(l));
    EXPECT_NEAR(result->chosen, 2.0 - std::log(norm), 1e-5);
    EXPECT_NEAR(result->entries[2].logprob, 0.0 - std::log(norm), 1e-5);
    EXPECT_TRUE(result->present);
}

TEST(Logprobs, SmallVocabularyForeignIdAndFirstToken) {
    auto small = generate::computeLogprobs(row({0.0f, 1.0f, 2.0f}), 2, 5);
    ASSERT_TRUE(small);
    ASSERT_EQ(small->entries.size(), 3u);
    EXPECT_EQ(small->entries[0].token, 2u);
    EXPECT_EQ(small->entries[2].token, 0u);

    // Id 5 lies outside the two logits; the call still succeeds and reports the fixed value −100.
    auto foreign = generate::computeLogprobs(row({0.0f, 1.0f}), 5, 1);
    ASSERT_TRUE(foreign);
    EXPECT_FLOAT_EQ(foreign->chosen, -100.0f);

    const mx::array logits3d = mx::array({9.0f, 0.0f, 0.0f, 1.0f}, {1, 2, 2});
    // A count of zero is a success too, but the result is marked as not present.
    auto none = generate::firstTokenLogprobs(logits3d, 1, 0);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->present);
    EXPECT_TRUE(none->entries.empty());
    // The last position decides: there token 1 is the likelier one.
    auto last = generate::firstTokenLogprobs(logits3d, 1, 2);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->entries[0].token, 1u);
    // −ln(1 + e⁻¹) ≈ −0.313 is token 1 under logits [0, 1]; reading the first position, [9, 0],
    // would give about −9.
    EXPECT_NEAR(last->chosen, -std::log1p(std::exp(-1.0)), 1e-5);
}

// The host form (sampling/logprobs.h, for engines whose logits are plain
// floats) gives what the array runtime's gives: the same ids in the same
// order, the same values, the same foreign-id value.
TEST(Logprobs, TheHostFormAgreesWithTheArrayRuntimes) {
    std::vector<float> wide(40);
    for (int i = 0; i < 40; ++i) wide[i] = -0.05f * static_cast<float>(i);
    wide[3] = wide[7] = 2.0f;
    struct Case {
        std::vector<float> logits;
        std::uint32_t token;
        std::uint32_t count;
    };
    const Case cases[] = {
        {wide, 7, 50}, {wide, 39, 4}, {wide, 0, 0}, {{0.0f, 1.0f, 2.0f}, 2, 5}, {{0.0f, 1.0f}, 5, 1},
        {{-30.0f, 30.0f, 0.5f, 0.5f}, 2, 3},
    };
    for (const Case& c : cases) {
        auto device = generate::computeLogprobs(row(c.logits), c.token, c.count);
        ASSERT_TRUE(device) << device.error().name;
        const sampling::LogprobEntry host = sampling::logprobsOfRow(c.logits, c.token, c.count);
        EXPECT_NEAR(host.logprob, device->chosen, 1e-5) << c.token;
        ASSERT_EQ(host.alternatives.size(), device->entries.size()) << c.token;
        for (std::size_t i = 0; i < host.alternatives.size(); ++i) {
            EXPECT_EQ(host.alternatives[i].token, device->entries[i].token) << i;
            EXPECT_NEAR(host.alternatives[i].logprob, device->entries[i].logprob, 1e-5) << i;
        }
    }
    EXPECT_TRUE(sampling::logprobsOfRow({}, 0, 3).alternatives.empty());
}

}  // namespace logprobs_test
