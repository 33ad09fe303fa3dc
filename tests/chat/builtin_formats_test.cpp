/*
 * Compares the prompts built by chat::fallbackFormatChat, which does without a template engine,
 * with the exact text expected in ChatML, Llama 3 and Gemma markup. The config decides the markup:
 * in these cases the eos token <|im_end|> leads to ChatML, the word start_header_id in the
 * template to Llama 3, and the rest to Gemma. Each expected prompt ends with the opening of the
 * turn that the model is to write. The comparison is byte for byte, so a changed line feed fails
 * as surely as a changed marker.
 */
#include "chat/builtin_formats.h"

#include <gtest/gtest.h>

#include "chat/tool_prompt.h"

namespace builtin_formats_test {

using chat::ChatConfig;
using chat::Message;
using chat::ToolCall;

// The text for an empty tool list: the tools' JSON follows the introduction with nothing in
// between.
const std::string kPrompt = std::string(chat::kToolPromptIntro) + "[]";

// The members are given by position: template, no bos token, the eos token that selects ChatML,
// and no request to add a bos id.
ChatConfig chatmlConfig(std::string tmpl = "") { return ChatConfig{std::move(tmpl), std::nullopt, "<|im_end|>", false}; }

// For tools, nullopt and "[]" are different inputs: the first adds no tool prompt, the second adds
// one with an empty list.
struct FormatCase {
    const char* name;
    ChatConfig config;
    std::vector<Message> messages;
    std::optional<std::string_view> tools;
    bool thinking;
    std::string expected;
};

TEST(BuiltinFormats, ReproduceTheirExactStrings) {
    // One call has no id and the other has one, yet both render alike, since neither ChatML nor
    // Llama 3 writes the id here.
    const std::vector<ToolCall> twoCalls = {{"", "a", "{}"}, {"id", "b", "{}"}};
    // Thinking shows only when the ChatML template mentions enable_thinking: off gives a closed,
    // empty block, on leaves the block open. Without a system message, the tool prompt gets a
    // system turn of its own in ChatML, joins the default system text in Llama 3, and becomes a
    // user turn in Gemma. In Llama 3 a message with calls drops its content, so "hidden" is absent
    // from the result. The last case has ChatML markers in its template but no eos token, and so
    // gets Gemma markup.
    const FormatCase cases[] = {
        {"chatml empty", chatmlConfig(), {}, std::nullopt, false, "<|im_start|>assistant\n"},
        {"chatml thinking off", chatmlConfig("{{ enable_thinking }}"), {}, std::nullopt, false,
         "<|im_start|>assistant\n<think>\n\n</think>\n\n"},
        {"chatml thinking on", chatmlConfig("{{ enable_thinking }}"), {}, std::nullopt, true,
         "<|im_start|>assistant\n<think>\n"},
        {"chatml tools with system", chatmlConfig(), {{"system", "S"}, {"user", "U"}}, "[]", false,
         "<|im_start|>system\nS\n\n" + kPrompt + "<|im_end|>\n<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n"},
        {"chatml tools without system", chatmlConfig(), {{"user", "U"}}, "[]", false,
         "<|im_start|>system\n" + kPrompt + "<|im_end|>\n<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n"},
        {"chatml tool calls", chatmlConfig(), {Message{.role = "assistant", .tool_calls = twoCalls}}, std::nullopt, false,
         "<|im_start|>assistant\n<tool_call>\n{\"name\": \"a\", \"arguments\": {}}\n</tool_call><tool_call>\n"
         "{\"name\": \"b\", \"arguments\": {}}\n</tool_call><|im_end|>\n<|im_start|>assistant\n"},
        {"chatml tool result", chatmlConfig(), {{"tool", "42"}}, std::nullopt, false,
         "<|im_start|>user\n<tool_response>\n42\n</tool_response><|im_end|>\n<|im_start|>assistant\n"},
        {"llama3 empty", ChatConfig{"x start_header_id x"}, {}, std::nullopt, false,
         "<|start_header_id|>system<|end_header_id|>\n\nYou are a helpful assistant.<|eot_id|>"
         "<|start_header_id|>assistant<|end_header_id|>\n\n"},
        {"llama3 two systems", ChatConfig{"start_header_id"}, {{"system", "S"}, {"system", "T"}}, std::nullopt, false,
         "<|start_header_id|>system<|end_header_id|>\n\nS<|eot_id|><|start_header_id|>system<|end_header_id|>\n\n"
         "T<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n"},
        {"llama3 tools and calls", ChatConfig{"start_header_id", "<|begin_of_text|>"},
         {{"user", "U"}, Message{.role = "assistant", .content = "hidden", .tool_calls = twoCalls}, {"tool", "7"}},
         "[]", false,
         "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\nEnvironment: ipython\nYou are a helpful "
         "assistant.\n\n" + kPrompt + "<|eot_id|><|start_header_id|>user<|end_header_id|>\n\nU<|eot_id|>"
         "<|start_header_id|>assistant<|end_header_id|>\n\n{\"name\": \"a\", \"parameters\": {}}{\"name\": \"b\", "
         "\"parameters\": {}}<|eot_id|><|start_header_id|>ipython<|end_header_id|>\n\n7<|eot_id|>"
         "<|start_header_id|>assistant<|end_header_id|>\n\n"},
        {"gemma", ChatConfig{"", "<bos>"}, {{"user", "Hi"}, {"assistant", "Hello"}, {"user", "Bye"}}, std::nullopt,
         false,
         "<bos><start_of_turn>user\nHi<end_of_turn>\n<start_of_turn>assistant\nHello<end_of_turn>\n"
         "<start_of_turn>user\nBye<end_of_turn>\n<start_of_turn>model\n"},
        {"gemma tools and tool result", ChatConfig{"", ""}, {{"user", "U"}, {"tool", "7"}}, "[]", false,
         "<start_of_turn>user\n" + kPrompt + "<end_of_turn>\n<start_of_turn>user\nU<end_of_turn>\n"
         "<start_of_turn>user\nTool result: 7<end_of_turn>\n<start_of_turn>model\n"},
        {"gemma tools with system", ChatConfig{}, {{"system", "S"}}, "[]", false,
         "<start_of_turn>system\nS\n\n" + kPrompt + "<end_of_turn>\n<start_of_turn>model\n"},
        {"no eos never chatml", ChatConfig{"<|im_start|>{{ x }}<|im_end|>"}, {}, std::nullopt, false,
         "<start_of_turn>model\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chat::fallbackFormatChat(c.messages, c.config, c.tools, std::nullopt, c.thinking), c.expected) << c.name;
}

TEST(BuiltinFormats, ToolChoiceFollowsTheTools) {
    // There are no messages, so the system turn exists only for the tool prompt. The choice text
    // is appended directly after the tools; the line feed between them comes from the argument
    // itself.
    const std::string out = chat::fallbackFormatChat({}, chatmlConfig(), "[1]", "\nYou MUST call.", false);
    EXPECT_EQ(out, "<|im_start|>system\n" + std::string(chat::kToolPromptIntro) +
                       "[1]\nYou MUST call.<|im_end|>\n<|im_start|>assistant\n");
}

}  // namespace builtin_formats_test
