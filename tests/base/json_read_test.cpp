/*
 * Checks the depth count on its own, then the request parser that refuses text nested beyond a
 * limit. Both have to ignore brackets inside strings.
 */
#include "base/json_read.h"

#include <string>

#include <gtest/gtest.h>

namespace json_read_test {

// nested(3) is "[[[]]]", which has depth 3.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonRead, NestingDepthCountsBracketsOutsideStrings) {
    const struct {
        std::string text;
        int depth;
    } cases[] = {
        {"", 0},
        {"5", 0},
        {"{}", 1},
        {R"({"a":[1,{"b":[]}]})", 4},
        {R"(["[[[[", "{{"])", 1},
        {R"(["\"[[[", "\\", [[]]])", 3},  // an escaped quote does not end the string
        {"[[]][[[]]]", 3},
    };
    for (const auto& c : cases) EXPECT_EQ(base::jsonNestingDepth(c.text), c.depth) << c.text;
}

TEST(JsonRead, RequestJsonDeeperThanTheLimitIsDiscarded) {
    EXPECT_TRUE(base::parseRequestJson(nested(base::kMaxRequestJsonDepth)).is_array());
    // The limit itself is accepted and one level more is refused.
    EXPECT_TRUE(base::parseRequestJson(nested(base::kMaxRequestJsonDepth + 1)).is_discarded());
    EXPECT_TRUE(base::parseRequestJson<nlohmann::ordered_json>(nested(1'000'000)).is_discarded());
    // Malformed text gives the same discarded value as text that is too deep, not an exception.
    EXPECT_TRUE(base::parseRequestJson("{not json").is_discarded());
    EXPECT_EQ(base::parseRequestJson<nlohmann::ordered_json>(R"({"b":1,"a":"[["})").dump(), R"({"b":1,"a":"[["})");
}

}  // namespace json_read_test
