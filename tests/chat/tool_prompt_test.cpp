/*
 * Checks that appendToolSystemPrompt adds the intro, the tools and the optional choice text in
 * that order.
 */
#include "chat/tool_prompt.h"

#include <gtest/gtest.h>

namespace tool_prompt_test {

TEST(ToolPrompt, IsFixedTextThenToolsThenChoice) {
    EXPECT_EQ(chat::kToolPromptIntro.size(), 246u);
    // The leading x must survive, which shows that the call appends to out.
    std::string out = "x";
    chat::appendToolSystemPrompt(out, "[]", std::nullopt);
    EXPECT_EQ(out, "x" + std::string(chat::kToolPromptIntro) + "[]");
    out.clear();
    chat::appendToolSystemPrompt(out, "[1]", "\nYou MUST call one of the available functions.");
    EXPECT_TRUE(out.ends_with("Available functions:\n[1]\nYou MUST call one of the available functions."));
}

}  // namespace tool_prompt_test
