// Prompt lookup's index of the token history: the prompt's repetition
// score, the draft look-up, the re-arming rate, and the gate warm-ups.
#include "generate/pld_index.h"

#include <gtest/gtest.h>

#include <vector>

#include "generate/prompt_lookup_step.h"

namespace pld_index_test {

using Tokens = std::vector<std::uint32_t>;

// Copies the draft into a vector so that it compares directly with the lists in the table.
Tokens draftOf(const Tokens& context, std::uint32_t key, std::uint32_t cap) {
    auto d = pld_index::findDraft(context, key, cap);
    return {d.begin(), d.end()};
}

TEST(PldIndex, DraftIsWhatFollowedTheMostRecentMatch) {
    struct Case {
        const char* what;
        Tokens context;
        std::uint32_t key, cap;
        Tokens draft;
    };
    // In the two-match case the context ends in 5 1, seen before at positions 0 and 4. The later
    // one wins, and the draft is what follows it, 4 6 5 1, running up to the end of the context.
    // In the run of 7s the nearest earlier match ends one token before the end, so only one token
    // can follow.
    const Case cases[] = {
        {"a b c a b c: the key matches at the start", {1, 2, 3, 1, 2, 3}, 3, 5, {1, 2, 3}},
        {"the same under a cap of 2", {1, 2, 3, 1, 2, 3}, 3, 2, {1, 2}},
        {"a run of one token proposes it once", {7, 7, 7, 7, 7}, 3, 5, {7}},
        {"the most recent of two matches", {5, 1, 9, 8, 5, 1, 4, 6, 5, 1}, 2, 5, {4, 6, 5, 1}},
        {"context shorter than the key", {1, 2, 3}, 3, 5, {}},
        {"key length 0 counts as 1", {4, 9, 4}, 0, 5, {9, 4}},
        {"no earlier occurrence", {1, 2, 3, 4, 5, 6}, 2, 5, {}},
        {"draft length 0", {1, 2, 3, 1, 2, 3}, 3, 0, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(draftOf(c.context, c.key, c.cap), c.draft) << c.what;
}

TEST(PldIndex, RepeatScoreCountsRepeatedTrigrams) {
    struct Case {
        const char* what;
        Tokens tokens;
        float score;
    };
    // The score is the share of distinct trigrams that occur more than once. 1 2 3 1 2 3 has four
    // trigrams but three distinct ones, of which one repeats, hence 1/3; five 4s have a single
    // distinct trigram that repeats, hence 1.
    const Case cases[] = {
        {"fewer than 3 tokens", {1, 2}, 0.0f},
        {"all trigrams distinct", {1, 2, 3, 4, 5, 6}, 0.0f},
        {"a b c a b c: a b c repeats, b c a and c a b do not", {1, 2, 3, 1, 2, 3}, 1.0f / 3.0f},
        {"one trigram over and over", {4, 4, 4, 4, 4}, 1.0f},
    };
    for (const Case& c : cases) {
        auto score = pld_index::ngramRepeatScore(c.tokens);
        ASSERT_TRUE(score) << c.what;
        EXPECT_FLOAT_EQ(*score, c.score) << c.what;
    }
}

// A position counts as a hit when the three tokens before it occurred earlier, whatever the token
// at the position is: in the second example 1 2 3 is followed first by 9, then by 5, and still
// counts.
TEST(PldIndex, RecentHitRateLooksAtTheLastPositions) {
    // Positions 6..8 of a b c a b c a b c: each preceding trigram occurred earlier.
    EXPECT_DOUBLE_EQ(pld_index::recentTrigramHitRate(Tokens{1, 2, 3, 1, 2, 3, 1, 2, 3}, 3), 1.0);
    // Only the last of four positions follows a repeated trigram.
    EXPECT_DOUBLE_EQ(pld_index::recentTrigramHitRate(Tokens{1, 2, 3, 9, 8, 7, 6, 1, 2, 3, 5}, 4), 0.25);
    // Novel text, and windows that reach before position 3.
    EXPECT_DOUBLE_EQ(pld_index::recentTrigramHitRate(Tokens{1, 2, 3, 4, 5, 6, 7, 8}, 5), 0.0);
    // No position here has a full trigram before it, so the rate must be 0 and not a division by
    // zero.
    EXPECT_DOUBLE_EQ(pld_index::recentTrigramHitRate(Tokens{1, 2, 3}, 8), 0.0);
}

// A parked lookup re-arms only after 16 generated tokens, however repetitive the text.
TEST(PldIndex, RearmingWantsSixteenTokensOfRepetitiveText) {
    const Tokens history = {1, 2, 3, 4, 5, 6, 7, 8};
    const Tokens repetitive = {1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3};
    const Tokens novel = {20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36};
    // The same text cut at 15 and at 16 tokens isolates the length rule.
    EXPECT_FALSE(pld_index::worthRearming(history, std::span(repetitive).first(15)));
    EXPECT_TRUE(pld_index::worthRearming(history, std::span(repetitive).first(16)));
    EXPECT_TRUE(pld_index::worthRearming(history, repetitive));
    // Seventeen tokens satisfy the length rule, so the refusal here is due to the lack of
    // repetition.
    EXPECT_FALSE(pld_index::worthRearming(history, novel));
}

TEST(PldIndex, GateWarmupsParseUnsignedDecimalsInRange) {
    struct Case {
        const char* text;  // nullptr: unset
        std::uint32_t yield, gate;
    };
    // A value outside the range falls back to the default and is not clamped: 65 suits the yield
    // range up to 256 but gives the gate 5, not 64. A single underscore between digits is
    // accepted; a doubled, leading or trailing one is not.
    const Case cases[] = {
        {nullptr, 8, 5}, {"", 8, 5},      {"0", 8, 5},     {"300", 8, 5},   {"65", 65, 5},   {"64", 64, 64},
        {"+12", 12, 12}, {"1_2", 12, 12}, {"1__2", 8, 5},  {"_12", 8, 5},   {"12_", 8, 5},   {"1.5", 8, 5},
        {"-3", 8, 5},    {"256", 256, 5}, {"257", 8, 5},
    };
    for (const Case& c : cases) {
        // Keeps an unset variable apart from an empty one; both must give the defaults.
        const std::optional<std::string> text = c.text ? std::optional<std::string>(c.text) : std::nullopt;
        EXPECT_EQ(generate::parseWarmup(text, 8, 1, 256), c.yield) << (c.text ? c.text : "unset");
        EXPECT_EQ(generate::parseWarmup(text, 5, 1, 64), c.gate) << (c.text ? c.text : "unset");
    }
}

}  // namespace pld_index_test
