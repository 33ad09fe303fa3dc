/*
 * Runs each row of a table through base64 in both directions. The last row has a zero byte and
 * gives text with slashes and padding.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace base64_test {

TEST(Base64, EncodesTheStandardVectorsAndDecodesThemBack) {
    const struct {
        std::string bytes;
        const char* text;
    } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x00\x80", 4), "//4AgA=="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::encodeBase64(c.bytes), c.text);
        EXPECT_EQ(base::decodeBase64(c.text), c.bytes);
    }
}

}  // namespace base64_test
