/*
 * Exercises the string helpers of base/text.h with literal inputs: trimming by a set of
 * characters, ASCII case folding, searching without regard to case, and splitting. Trimming and
 * equality run through tables of cases, the rest through single expectations. The tests share no
 * state, and many inputs sit right at a boundary, such as a byte next to the letters or a start
 * position past the end.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace text_test {

// Each set trims exactly its own characters, and never a byte of a UTF-8
// sequence (a no-break space stays).
TEST(Text, TrimRemovesOnlyTheCharactersOfItsSet) {
    // One input is checked against three functions: left drops characters from the front only,
    // right from the back only, and both from either end.
    struct Case {
        std::string_view in, chars, both, left, right;
    };
    // Trimming stops at the first character outside the set: with kSpaceTab, "\t v \r\n" loses its
    // tab and first space, but the line feed at the end shields the space before it. The cases
    // with a zero byte give their length, because a view made from a plain literal would end at
    // the first zero.
    const Case cases[] = {
        {"", base::kAsciiWhitespace, "", "", ""},
        {" \t\n\v\f\r", base::kAsciiWhitespace, "", "", ""},
        {"\v a b \f", base::kAsciiWhitespace, "a b", "a b \f", "\v a b"},
        {"ab", base::kAsciiWhitespace, "ab", "ab", "ab"},
        {"\xC2\xA0x\xC2\xA0", base::kAsciiWhitespace, "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
        {"\t v \r\n", base::kSpaceTab, "v \r\n", "v \r\n", "\t v \r\n"},
        {"\r\n\t{} \n", base::kSpaceTabCrLf, "{}", "{} \n", "\r\n\t{}"},
        {"\v{}\f", base::kSpaceTabCrLf, "\v{}\f", "\v{}\f", "\v{}\f"},
        {" \n\tx\t\n ", base::kSpaceLf, "\tx\t", "\tx\t\n ", " \n\tx\t"},
        {", true ,\n", "\t\n\r ,", "true", "true ,\n", ", true"},
        {std::string_view("\0a\0", 3), std::string_view("\0", 1), "a", std::string_view("a\0", 2),
         std::string_view("\0a", 2)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base::trim(c.in, c.chars), c.both) << c.in;
        EXPECT_EQ(base::trimLeft(c.in, c.chars), c.left) << c.in;
        EXPECT_EQ(base::trimRight(c.in, c.chars), c.right) << c.in;
    }
    // Without a set argument the form feed and vertical tab go as well, which kSpaceTabCrLf would
    // leave in place.
    EXPECT_EQ(base::trim("\f x \v"), "x");
}

// Only 'A'..'Z' and 'a'..'z' fold: the bytes next to them ('@' and '`', '['
// and '{', which differ from them by the same bit) and non-ASCII bytes do not.
TEST(Text, CaseFoldsAsciiLettersAndNothingElse) {
    EXPECT_EQ(base::asciiLower("AbZ@[`{\xC3\x89"), "abz@[`{\xC3\x89");
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((std::string{base::asciiUpper('a'), base::asciiUpper('z'), base::asciiUpper('{'), base::asciiLower('@')}),
              "AZ{@");

    struct Case {
        std::string_view a, b;
        bool equal;
    };
    // The two accented letters differ only in bit 0x20 of their second byte (0x89 and 0xA9), just
    // as 'A' and 'a' do, so folding by that bit alone would wrongly make them equal.
    const Case cases[] = {
        {"", "", true},           {"ALL", "all", true},   {"Content-Length", "content-length", true},
        {"al", "all", false},     {"@", "`", false},      {"[", "{", false},
        {"\xC3\x89", "\xC3\xA9", false}, {"wav", "WAV ", false},
    };
    for (const Case& c : cases) EXPECT_EQ(base::equalsIgnoringCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Text, FindsAndStartsWithoutRegardToCase) {
    EXPECT_TRUE(base::startsWithIgnoringCase("Expect: 100-Continue", "expect:"));
    EXPECT_TRUE(base::startsWithIgnoringCase("x", ""));
    EXPECT_FALSE(base::startsWithIgnoringCase("exp", "expect"));

    constexpr std::string_view header = "Multipart/Form-Data; BOUNDARY=xyz; boundary=abc";
    // "Multipart/Form-Data; " is 21 characters long, so the first boundary starts at 21, and the
    // second 14 characters later at 35. A search from 22 skips the first; one from 40 has passed
    // the start of both.
    EXPECT_EQ(base::findIgnoringCase(header, "multipart/form-data"), 0u);
    EXPECT_EQ(base::findIgnoringCase(header, "boundary="), 21u);
    EXPECT_EQ(base::findIgnoringCase(header, "boundary=", 22), 35u);
    EXPECT_EQ(base::findIgnoringCase(header, "boundary=", 40), std::string_view::npos);
    // An empty needle is found at the start position itself as long as that lies within the text:
    // 5 works here, but 3 is beyond the two characters of "ab".
    EXPECT_EQ(base::findIgnoringCase(header, "", 5), 5u);
    EXPECT_EQ(base::findIgnoringCase("ab", "", 3), std::string_view::npos);
    EXPECT_EQ(base::findIgnoringCase("ab", "abc"), std::string_view::npos);
    EXPECT_TRUE(base::containsIgnoringCase("keep-alive, Upgrade", "upgrade"));
    EXPECT_FALSE(base::containsIgnoringCase("keep-alive", "upgrade"));
    EXPECT_TRUE(base::containsIgnoringCase("Qwen3-8B-BF16", "bf16"));
}

// Runs of separators, and separators at either end, give no empty pieces.
TEST(Text, SplitsIntoNonEmptyPieces) {
    using Pieces = std::vector<std::string_view>;
    // The pieces are views into the input, so the input has to outlive them; the literals here do.
    EXPECT_EQ(base::splitNonEmpty("", '/'), Pieces{});
    EXPECT_EQ(base::splitNonEmpty("///", '/'), Pieces{});
    EXPECT_EQ(base::splitNonEmpty("a", '/'), Pieces{"a"});
    EXPECT_EQ(base::splitNonEmpty("/org//model/", '/'), (Pieces{"org", "model"}));
    EXPECT_EQ(base::splitNonEmpty("x-00001-of-00002", '-'), (Pieces{"x", "00001", "of", "00002"}));
}

}  // namespace text_test
