/*
 * Checks the escaping of strings into JSON, first in the default style and then in each named
 * style. The functions append to a string the caller owns, so the first test clears it between
 * cases.
 */
#include "base/json_string.h"

#include <gtest/gtest.h>

namespace json_string_test {

TEST(JsonString, EscapesQuotesBackslashesAndControlBytesOnly) {
    std::string out;
    base::appendJsonString(out, std::string("a\"\\\n\x01\xC3\xA9", 7));
    EXPECT_EQ(out, std::string("\"a\\\"\\\\\\n\\u0001\xC3\xA9\"", 17));

    out.clear();
    base::appendJsonString(out, std::string("\r\t\b\x0b\x0c\x1f\x7f/", 8));
    EXPECT_EQ(out, "\"\\r\\t\\u0008\\u000b\\u000c\\u001f\x7f/\"");

    out.clear();
    base::appendJsonString(out, "");
    EXPECT_EQ(out, "\"\"");
}

TEST(JsonString, StyleChoosesWhichControlBytesTakeAShortForm) {
    const std::string controls("\"\\\b\f\n\r\t\x0b", 8);
    struct Case {
        base::JsonEscapes style;
        std::string expected;
    };
    const Case cases[] = {
        {base::JsonEscapes::newline_return_tab, R"("\"\\\u0008\u000c\n\r\t\u000b")"},
        {base::JsonEscapes::every_short_form, R"("\"\\\b\f\n\r\t\u000b")"},
        {base::JsonEscapes::unicode_only, R"("\"\\\u0008\u000c\u000a\u000d\u0009\u000b")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base::jsonString(controls, c.style), c.expected);
        std::string inside = "x";
        base::appendJsonEscaped(inside, controls, c.style);
        // The expected text without its outer quotes: appendJsonEscaped adds none and keeps the
        // "x" already there.
        EXPECT_EQ(inside, "x" + c.expected.substr(1, c.expected.size() - 2));
    }
}

}  // namespace json_string_test
