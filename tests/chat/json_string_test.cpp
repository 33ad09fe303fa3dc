/*
 * Checks that appendJsonString writes a quoted JSON string and that the tool system prompt keeps
 * its parts in order.
 */
#include "chat/json_string.h"

#include <gtest/gtest.h>

namespace {

TEST(JsonString, EscapesQuotesBackslashesAndControlBytesOnly) {
    std::string out;
    // The explicit length counts the seven raw bytes; the two bytes from 0xC3 on are UTF-8 and
    // must pass unescaped.
    chat::appendJsonString(out, std::string("a\"\\\n\x01\xC3\xA9", 7));
    EXPECT_EQ(out, std::string("\"a\\\"\\\\\\n\\u0001\xC3\xA9\"", 17));

    out.clear();
    chat::appendJsonString(out, std::string("\r\t\b\x0b\x0c\x1f\x7f/", 8));
    EXPECT_EQ(out, "\"\\r\\t\\u0008\\u000b\\u000c\\u001f\x7f/\"");

    out.clear();
    chat::appendJsonString(out, "");
    EXPECT_EQ(out, "\"\"");
}

TEST(JsonString, ToolPromptIsFixedTextThenToolsThenChoice) {
    EXPECT_EQ(chat::kToolPromptIntro.size(), 246u);
    std::string out = "x";
    chat::appendToolSystemPrompt(out, "[]", std::nullopt);
    EXPECT_EQ(out, "x" + std::string(chat::kToolPromptIntro) + "[]");
    out.clear();
    chat::appendToolSystemPrompt(out, "[1]", "\nYou MUST call one of the available functions.");
    EXPECT_TRUE(out.ends_with("Available functions:\n[1]\nYou MUST call one of the available functions."));
}

}  // namespace
