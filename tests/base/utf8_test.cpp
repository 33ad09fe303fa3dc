#include "base/utf8.h"

#include <gtest/gtest.h>

#include "base/json_string.h"

namespace utf8_test {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

TEST(Utf8, BrokenSequencesBecomeOneReplacementEach) {
    struct Case {
        std::string in, out;
    };
    const std::string r(kReplacement);
    const Case cases[] = {
        {"", ""},
        {"caf\xC3\xA9 \xF4\x8F\xBF\xBF", "caf\xC3\xA9 \xF4\x8F\xBF\xBF"},  // valid, the last code point included
        {"a\xE2\x82", "a" + r},                                            // cut short at the end
        {"a\xE2\x82" "b", "a" + r + "b"},                                  // cut short before ASCII
        {"\x80\x80", r + r},                                               // stray continuation bytes
        {"\xFF\x80", r + r},                                               // a byte that leads nothing
        // Forms a strict parser refuses although their bytes look like sequences:
        // overlong, a surrogate, above U+10FFFF.
        {"a\xC1\x81" "b", "a" + r + "b"},
        {"a\xE0\x80\x80" "b", "a" + r + "b"},
        {"a\xF0\x80\x80\x80" "b", "a" + r + "b"},
        {"a\xED\xA0\x80" "b", "a" + r + "b"},
        {"a\xF4\x90\x80\x80" "b", "a" + r + "b"},
        {"a\xF5\x80\x80\x80" "b", "a" + r + "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_EQ(base::lossyUtf8(c.in), c.out);
        EXPECT_TRUE(base::isValidUtf8(base::lossyUtf8(c.in)));
        EXPECT_EQ(base::isValidUtf8(c.in), c.in == c.out);
        // Every JSON string the server writes follows the same rule.
        EXPECT_EQ(base::jsonString(c.in), base::jsonString(c.out));
    }
}

// Replacing a text piece by piece, each piece cut where the held-back tail
// lets it go, gives the replacements of the whole text.
TEST(Utf8, PiecesReplacedAsTheyArriveMatchTheWholeText) {
    const std::string bytes = "a\xFF\x80\xE2\x82\xE2\x82\xAC\xF0\x9F\x98\x80\xC0\x80\xED\xA0\x80\xF4\x90z\x80";
    for (std::size_t size = 1; size <= 4; ++size) {
        std::string held, pieces;
        for (std::size_t i = 0; i < bytes.size(); i += size) {
            held += bytes.substr(i, size);
            const std::size_t ready = held.size() - base::utf8IncompleteTail(held);
            pieces += base::lossyUtf8(held.substr(0, ready));
            held.erase(0, ready);
        }
        pieces += base::lossyUtf8(held);
        EXPECT_EQ(pieces, base::lossyUtf8(bytes)) << "pieces of " << size;
    }
}

TEST(Utf8, IncompleteTailIsHeldOnlyWhileItCanStillComplete) {
    EXPECT_EQ(base::utf8IncompleteTail(""), 0u);
    EXPECT_EQ(base::utf8IncompleteTail("abc"), 0u);
    EXPECT_EQ(base::utf8IncompleteTail("a\xC3"), 1u);
    EXPECT_EQ(base::utf8IncompleteTail("a\xE2\x82"), 2u);
    EXPECT_EQ(base::utf8IncompleteTail("a\xF0\x9F\x98"), 3u);
    EXPECT_EQ(base::utf8IncompleteTail("a\xF0\x9F\x98\x80"), 0u);  // complete
    EXPECT_EQ(base::utf8IncompleteTail("a\xC3\xA9"), 0u);
    EXPECT_EQ(base::utf8IncompleteTail("a\x80"), 0u);   // no lead byte to wait for
    EXPECT_EQ(base::utf8IncompleteTail("a\xFF"), 0u);   // leads nothing
}

}  // namespace utf8_test
