// The pronunciation lookup's case variants, grouped numbers and number words.
#include <gtest/gtest.h>

#include <string>

#include "audio/kokoro_g2p.h"

namespace kokoro_g2p_test {

// Takes the steps from written text to phonemes apart: a word to its entry in a table, grouped
// digits to a 64-bit integer, and an integer to English words. The small table built here has a
// lowercase key, a capitalised one, one that starts with a non-ASCII letter and an empty one, so
// that the variants the lookup tries can be told apart.
kokoro_g2p::Phonemizer dictionary() {
    kokoro_g2p::Phonemizer p;
    EXPECT_TRUE(p.addTable(R"({"hello": "h1", "Paris": "p1", "\u00E9cole": "e1", "": "empty"})"));
    return p;
}

TEST(KokoroG2p, LookupTriesTheWordLoweredThenCapitalised) {
    const kokoro_g2p::Phonemizer p = dictionary();
    // "pARIS" misses as it stands, misses again as "paris" and is found as "Paris".
    const std::pair<std::string, std::optional<std::string_view>> cases[] = {
        {"hello", "h1"}, {"Hello", "h1"}, {"HELLO", "h1"}, {"hELLo", "h1"},
        {"PARIS", "p1"}, {"paris", "p1"}, {"pARIS", "p1"}, {"Paris", "p1"},
        // É and é are not ASCII letters: no variant changes them.
        {"\u00E9cole", "e1"}, {"\u00E9COLE", "e1"}, {"\u00C9cole", std::nullopt}, {"\u00C9COLE", std::nullopt},
        {"", "empty"}, {"world", std::nullopt},
    };
    for (const auto& [word, expected] : cases) EXPECT_EQ(p.lookupCased(word), expected) << word;
    // The plain lookup takes the word exactly as written and tries no variants.
    EXPECT_EQ(p.lookup("Hello"), std::nullopt);
    // An empty word has no first letter to capitalise, and must simply not be found.
    EXPECT_EQ(kokoro_g2p::Phonemizer{}.lookupCased(""), std::nullopt);
}

TEST(KokoroG2p, ParseGroupedReadsDigitsWithoutTheirCommas) {
    // Commas are dropped wherever they stand, so ",5," is 5, while an underscore counts only
    // between two digits. The longest value is the largest that 64 bits hold.
    const std::pair<std::string, std::uint64_t> values[] = {
        {"1,000,000", 1000000}, {"1,2,3", 123}, {"0", 0}, {"18,446,744,073,709,551,615", UINT64_MAX},
        {"+12", 12}, {"1_000", 1000}, {"-0", 0}, {",5,", 5},
    };
    for (const auto& [text, n] : values) {
        auto got = kokoro_g2p::parseGrouped(text);
        ASSERT_TRUE(got) << text << ": " << got.error().name;
        EXPECT_EQ(*got, n) << text;
    }
    // The first is one more than the largest value. "-5" is well formed but below the unsigned
    // range, hence Overflow, although "-0" is accepted. "," has no digits left once its comma is
    // gone.
    const std::pair<std::string, std::string> errors[] = {
        {"18,446,744,073,709,551,616", "Overflow"}, {"99999999999999999999", "Overflow"}, {"-5", "Overflow"},
        {",", "InvalidCharacter"}, {"", "InvalidCharacter"}, {"1.5", "InvalidCharacter"}, {"+", "InvalidCharacter"},
        {"_1", "InvalidCharacter"}, {"1_", "InvalidCharacter"}, {"1__0", "InvalidCharacter"}, {"1a", "InvalidCharacter"},
    };
    for (const auto& [text, error] : errors) {
        auto got = kokoro_g2p::parseGrouped(text);
        ASSERT_FALSE(got) << text;
        EXPECT_EQ(got.error().name, error) << text;
    }
}

TEST(KokoroG2p, NumberWords) {
    // Trillion is the largest scale word, so the count in front of it may itself run to thousands
    // and millions: 2000000000000000 is 2000 trillion.
    const std::pair<std::uint64_t, std::string> cases[] = {
        {0, "zero"},
        {7, "seven"},
        {19, "nineteen"},
        {20, "twenty"},
        {21, "twenty one"},
        {105, "one hundred five"},
        {110, "one hundred ten"},
        {1005, "one thousand five"},
        {1000000, "one million"},
        {1234567, "one million two hundred thirty four thousand five hundred sixty seven"},
        {2000000000000000ull, "two thousand trillion"},
        {UINT64_MAX,
         "eighteen million four hundred forty six thousand seven hundred forty four trillion seventy three billion "
         "seven hundred nine million five hundred fifty one thousand six hundred fifteen"},
    };
    for (const auto& [n, words] : cases) {
        // The text already there shows that the words are appended, with no space put before them.
        std::string out = "[";
        kokoro_g2p::appendNumberWords(out, n);
        EXPECT_EQ(out, "[" + words) << n;
    }
}

}  // namespace kokoro_g2p_test
