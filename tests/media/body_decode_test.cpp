// JSON string unescaping and base64 both ways.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/body_decode.h"
#include "base/base64.h"

namespace body_decode_test {

// Checks how gen::jsonUnescape decodes the inside of a JSON string, and that
// gen::base64DecodeAlloc undoes base::encodeBase64 or names the error. Unescaping has no failure
// result, so malformed escapes are pinned by the text they leave behind.
TEST(JsonUnescape, EscapesAndMalformedOnes) {
    struct Case {
        std::string raw, decoded;
    };
    const std::vector<Case> cases = {
        {R"(a\"b\\c\u00e9\n)", std::string("a\"b\\c\xC3\xA9\n")},
        {R"(\u20AC\/\t\r)", "\xE2\x82\xAC/\t\r"},
        {R"(\ud83d)", ""},
        {R"(\uzzzz!)", std::string("\0!", 2)},
        {"x\\", "x"},
        {R"(\b\f)", "bf"},
        {R"(\u12)", "12"},
        {R"(\u0041)", "A"},
    };
    for (const auto& c : cases) EXPECT_EQ(gen::jsonUnescape(c.raw), c.decoded) << c.raw;
}

TEST(Base64, Rfc4648VectorsBothWays) {
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [text, encoded] : vectors) {
        EXPECT_EQ(base::encodeBase64(text), encoded);
        auto decoded = gen::base64DecodeAlloc(encoded);
        ASSERT_TRUE(decoded.has_value()) << encoded;
        EXPECT_EQ(*decoded, text);
    }
    std::string all;
    // The counter is an int because a char could not reach 256 to end the loop. The text covers
    // NUL and the bytes from 0x80 up.
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    EXPECT_EQ(gen::base64DecodeAlloc(base::encodeBase64(all)).value(), all);
}

TEST(Base64, Errors) {
    EXPECT_EQ(gen::base64DecodeAlloc("Zm9").error().name, "InvalidPadding");
    EXPECT_EQ(gen::base64DecodeAlloc("Zm*v").error().name, "InvalidCharacter");
    // Padding is accepted only at the very end: an equals sign inside a group, or a full group
    // after a padded one, is a padding error and not a bad character.
    EXPECT_EQ(gen::base64DecodeAlloc("Zm=v").error().name, "InvalidPadding");
    EXPECT_EQ(gen::base64DecodeAlloc("Zg==Zm9v").error().name, "InvalidPadding");
}

}  // namespace body_decode_test
