/*
 * Follows a conversation from a list of messages to a prompt and on to token ids. The early tests
 * look at the pieces that feed the template: the messages as JSON, the extra context, and tool
 * turns rewritten as text. The render tests then go through chat::renderChatTemplate, with small
 * templates that print what they were given, with template files from the test data, and with the
 * embedded DeepSeek template. Because a failing engine still yields a prompt from the built-in
 * format, two tests capture stderr to learn which path was taken.
 */
#include "chat/chat.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "chat/builtin_formats.h"
#include "chat/tool_prompt.h"

namespace chat_test {

using chat::ChatConfig;
using chat::ImageData;
using chat::Message;
using chat::ToolCall;

// The macro is a string literal, joined here with the slash, so file names can be appended
// directly.
const std::string kData = VANTOR_TEST_DATA_DIR "/";

// Binary mode keeps the line ends as they are, which matters for exact comparisons. A file that
// cannot be opened gives an empty string, and an empty template means the built-in format.
std::string readTemplate(const std::string& name) {
    std::ifstream in(kData + "chat-templates/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A failed render is recorded without ending the test, and the empty string returned lets the
// caller's own comparison go on. Thinking is off unless a test asks for it.
std::string render(const ChatConfig& config, const std::vector<Message>& messages,
                   std::optional<std::string_view> tools = std::nullopt, bool thinking = false,
                   std::optional<std::string_view> effort = std::nullopt) {
    auto text = chat::renderChatTemplate(messages, config, tools, std::nullopt, thinking, effort);
    EXPECT_TRUE(text);
    return text ? *text : std::string();
}

TEST(ChatMessagesJson, SerialisesFieldsInOrder) {
    // The three calls differ in their arguments: the text of an object is embedded as it stands,
    // space included, while an array and the invalid "oops" become JSON strings. A call with an
    // empty id has no "id" key.
    const std::vector<Message> messages = {
        {"user", ""},
        {"user", "hi \"x\""},
        Message{.role = "assistant", .tool_calls = std::vector<ToolCall>{}},
        Message{.role = "assistant",
                .content = "c",
                .tool_calls = std::vector<ToolCall>{{"", "f", "{\"a\": 1}"}, {"id7", "g", "[1,2]"}, {"", "h", "oops"}},
                .reasoning_content = "r"},
        Message{.role = "tool", .content = "42", .tool_call_id = "id7"},
    };
    // The comparison is on text, so the order of keys counts. Empty content becomes null, but an
    // empty list of calls is still written as [], apart from a message without the list.
    EXPECT_EQ(chat::messagesJson(messages),
              "[{\"role\":\"user\",\"content\":null},{\"role\":\"user\",\"content\":\"hi \\\"x\\\"\"},"
              "{\"role\":\"assistant\",\"content\":null,\"tool_calls\":[]},"
              "{\"role\":\"assistant\",\"content\":\"c\",\"tool_calls\":["
              "{\"type\":\"function\",\"function\":{\"name\":\"f\",\"arguments\":{\"a\": 1}}},"
              "{\"type\":\"function\",\"id\":\"id7\",\"function\":{\"name\":\"g\",\"arguments\":\"[1,2]\"}},"
              "{\"type\":\"function\",\"function\":{\"name\":\"h\",\"arguments\":\"oops\"}}],"
              "\"reasoning_content\":\"r\"},"
              "{\"role\":\"tool\",\"content\":\"42\",\"tool_call_id\":\"id7\"}]");
}

TEST(ChatExtraContext, FollowsTheTemplateWords) {
    struct Case {
        ChatConfig config;
        bool thinking;
        std::optional<std::string_view> effort;
        std::string expected;
    };
    // A word in the template decides which keys appear and how the effort is mapped. A plain
    // template knows only on and off, so "low" becomes "high" when thinking is on. With
    // thinking_mode, "xhigh" becomes "max", and a requested "high" is kept even when thinking is
    // off. With reasoning_strength, "minimal" becomes "low", no effort gives "high", and turning
    // thinking off forces "low" whatever was asked.
    const Case cases[] = {
        {ChatConfig{"plain"}, false, std::nullopt, R"({"enable_thinking":false,"reasoning_effort":"no_think"})"},
        {ChatConfig{"plain", "<s>", "</s>"}, true, "low",
         R"({"bos_token":"<s>","eos_token":"</s>","enable_thinking":true,"reasoning_effort":"high"})"},
        {ChatConfig{"Thinking effort level"}, false, std::nullopt,
         R"({"enable_thinking":false,"reasoning_effort":"none"})"},
        {ChatConfig{"thinking_mode"}, true, "xhigh",
         R"({"enable_thinking":true,"reasoning_effort":"max","thinking_mode":"thinking"})"},
        {ChatConfig{"thinking_mode"}, false, "high",
         R"({"enable_thinking":false,"reasoning_effort":"high","thinking_mode":"chat"})"},
        {ChatConfig{"thinking_mode"}, false, std::nullopt,
         R"({"enable_thinking":false,"reasoning_effort":"low","thinking_mode":"chat"})"},
        {ChatConfig{"reasoning_strength"}, true, "minimal",
         R"({"enable_thinking":true,"reasoning_effort":"high","reasoning_strength":"low"})"},
        {ChatConfig{"reasoning_strength"}, true, std::nullopt,
         R"({"enable_thinking":true,"reasoning_effort":"high","reasoning_strength":"high"})"},
        {ChatConfig{"reasoning_strength"}, true, "medium",
         R"({"enable_thinking":true,"reasoning_effort":"high","reasoning_strength":"medium"})"},
        {ChatConfig{"reasoning_strength"}, false, "high",
         R"({"enable_thinking":false,"reasoning_effort":"no_think","reasoning_strength":"low"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chat::extraContextJson(c.config, c.thinking, c.effort), c.expected) << c.config.template_text;
}

TEST(ChatToolFallback, RewritesToolTurnsAsText) {
    const std::vector<Message> messages = {
        Message{.role = "system", .content = "S", .images = {ImageData{.width = 1}}, .audio = {{"wav"}}, .reasoning_content = "r"},
        {"tool", "42"},
        Message{.role = "assistant", .content = "Checking.", .tool_calls = std::vector<ToolCall>{{"1", "f", "{}"}},
                .images = {ImageData{.width = 2}}},
    };
    // The three messages stay three, because the tool prompt joins the existing system turn after
    // a blank line instead of adding a turn.
    const auto out = chat::synthesizeToolFallbackMessages(messages, "[]", std::nullopt, true, true, true);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].content, "S\n\n" + std::string(chat::kToolPromptIntro) + "[]");
    // The rewritten turn keeps its image but carries neither its audio nor its reasoning along.
    EXPECT_EQ(out[0].images.size(), 1u);
    EXPECT_TRUE(out[0].audio.empty());
    EXPECT_FALSE(out[0].reasoning_content);
    EXPECT_EQ(out[1].role, "user");
    EXPECT_EQ(out[1].content, "<tool_response>\n42\n</tool_response>");
    EXPECT_EQ(out[2].content, "Checking.\n<tool_call>\n{\"name\": \"f\", \"arguments\": {}}\n</tool_call>");
    // The calls now stand in the content, after the original text and a line feed, so the
    // structured list is cleared and a template cannot print them a second time.
    EXPECT_FALSE(out[2].tool_calls);
    EXPECT_EQ(out[2].images.size(), 1u);

    // Without a system turn to extend, a new one is put in front, so one message becomes two. The
    // choice text "!" follows the tools' JSON directly.
    const auto prefixed = chat::synthesizeToolFallbackMessages({{Message{"user", "U"}}}, "[]", "!", true, false, false);
    ASSERT_EQ(prefixed.size(), 2u);
    EXPECT_EQ(prefixed[0].role, "system");
    EXPECT_EQ(prefixed[0].content, std::string(chat::kToolPromptIntro) + "[]!");
    EXPECT_EQ(prefixed[1].content, "U");
}

// Prints each message as [role:content], which makes visible the exact turns a template receives
// after rewriting. It mentions neither tools nor the tool role, and both facts matter to the tests
// that use it.
const char* kEcho = "{% for m in messages %}[{{ m.role }}:{{ m.content }}]{% endfor %}";

TEST(ChatRender, PassesContextToTheTemplate) {
    const ChatConfig config{"{{ bos_token }}|{{ enable_thinking }}|{{ reasoning_effort }}|{{ add_generation_prompt }}",
                            "<s>"};
    // The engine prints booleans in Python's style, and "no_think" is the effort a plain template
    // gets when thinking is off.
    EXPECT_EQ(render(config, {{"user", "U"}}), "<s>|False|no_think|True");
    // The tools reach the template as parsed JSON: the length is 3 elements, not the 7 characters
    // of the text.
    EXPECT_EQ(render(ChatConfig{"{{ tools | length }} {{ messages | length }}"}, {{"user", "U"}}, "[1,2,3]"), "3 1");
}

TEST(ChatRender, TemplateWithoutToolsGetsThemAsText) {
    // In the expected text the first closing bracket ends the tool list "[]" and the second
    // belongs to kEcho's own frame.
    const std::string out = render(ChatConfig{kEcho}, {{"system", "S"}, {"user", "U"}}, "[]");
    EXPECT_EQ(out, "[system:S\n\n" + std::string(chat::kToolPromptIntro) + "[]][user:U]");
    // A template that quotes the tool role keeps tool turns; one that does not gets user turns.
    EXPECT_EQ(render(ChatConfig{kEcho}, {{"tool", "42"}}), "[user:<tool_response>\n42\n</tool_response>]");
    // The added branch never runs. Its presence in the template's source is enough to keep the
    // tool role, so the decision rests on the text of the template and not on what it prints.
    const std::string quoting = std::string(kEcho) + "{% if false %}'tool' tools{% endif %}";
    EXPECT_EQ(render(ChatConfig{quoting}, {{"tool", "42"}}), "[tool:42]");
}

TEST(ChatRender, DropsEarlierReasoningForReasoningStrengthTemplates) {
    // Naming reasoning_strength in a template comment is enough to select this treatment.
    const ChatConfig config{"{# reasoning_strength #}{% for m in messages %}({{ m.reasoning_content }}){% endfor %}"};
    const std::vector<Message> messages = {
        {"user", "a"}, Message{.role = "assistant", .content = "b", .reasoning_content = "old"}, {"user", "c"},
        Message{.role = "assistant", .content = "d", .reasoning_content = "new"}};
    // Four messages give four pairs of parentheses. The user turns have no reasoning, "old" is
    // removed because another user turn follows it, and "new" stays because none does.
    EXPECT_EQ(render(config, messages), "()()()(new)");
}

TEST(ChatRender, PromptTails) {
    // Repeated closing tags at the end of the prompt shrink to a single one.
    EXPECT_EQ(render(ChatConfig{"x</think></think></think>"}, {}), "x</think>");
    // The engine drops a template's final line feed, so these render "...<think>\n".
    EXPECT_EQ(render(ChatConfig{"<|im_start|>assistant\n<think>\n\n"}, {}), "<|im_start|>assistant\n<think>\n</think>");
    // The same template with thinking on keeps its block open, so the model starts by reasoning;
    // with thinking off, above, the closing tag is added.
    EXPECT_EQ(render(ChatConfig{"<|im_start|>assistant\n<think>\n\n"}, {}, std::nullopt, true),
              "<|im_start|>assistant\n<think>\n");
    // With thinking off, a reasoning_strength prompt that ends at the assistant's header is
    // completed up to the message marker, which makes the model begin with the answer.
    EXPECT_EQ(render(ChatConfig{"{# reasoning_strength #}<|start|>assistant"}, {}),
              "<|start|>assistant to=user<|message|>");
}

TEST(ChatRender, EngineFailureFallsBackWithOneWarning) {
    // An if without a condition cannot be parsed, so the engine is sure to fail. The eos token
    // puts the replacement prompt in ChatML.
    const ChatConfig config{"{% if %}", std::nullopt, "<|im_end|>"};
    const std::vector<Message> messages = {{"user", "U"}, {"tool", "7"}};
    // The warning goes to stderr, so the capture encloses just this one render; fetching the text
    // also ends the capture.
    testing::internal::CaptureStderr();
    const std::string out = render(config, messages, "[]");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, chat::fallbackFormatChat(messages, config, "[]", std::nullopt, false));
    EXPECT_NE(log.find("jinja render failed ("), std::string::npos) << log;
    EXPECT_NE(log.find("), falling back to generic chat format"), std::string::npos);
    // The inner search finds the first warning and the outer one starts a character later, so npos
    // means there is no second. Had there been no warning at all, npos + 1 would wrap to 0 and
    // this line would still pass, which is why the first one is checked on its own above.
    EXPECT_EQ(log.find("jinja render failed", log.find("jinja render failed") + 1), std::string::npos);
}

TEST(ChatRender, EmptyTemplateUsesTheBuiltInFormat) {
    // The empty template does not mention enable_thinking, so the ChatML prompt ends without a
    // think block.
    const ChatConfig config{"", std::nullopt, "<|im_end|>"};
    EXPECT_EQ(render(config, {{"user", "U"}}), "<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n");
}

TEST(ChatRender, RealTemplates) {
    const std::vector<Message> conversation = {{"system", "Be brief."}, {"user", "Hi"}};
    const ChatConfig qwen3{readTemplate("Qwen-Qwen3-0.6B.jinja"), std::nullopt, "<|im_end|>"};
    // Thinking is off by default in render, hence the closed, empty block at the end of the
    // prompt.
    EXPECT_EQ(render(qwen3, conversation),
              "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n"
              "<|im_start|>assistant\n<think>\n\n</think>\n\n");
    const std::string withTools = render(ChatConfig{readTemplate("Qwen-Qwen2.5-7B-Instruct.jinja")}, conversation,
                                          R"([{"type":"function","function":{"name":"get_time","parameters":{}}}])");
    EXPECT_NE(withTools.find("<tools>"), std::string::npos) << withTools;
    EXPECT_NE(withTools.find("get_time"), std::string::npos);
    const std::string llama = render(ChatConfig{readTemplate("meta-llama-Llama-3.1-8B-Instruct.jinja"),
                                                "<|begin_of_text|>"},
                                     conversation);
    // The header has to follow the bos text immediately, so a bos token written twice would fail
    // here.
    EXPECT_TRUE(llama.starts_with("<|begin_of_text|><|start_header_id|>system<|end_header_id|>")) << llama;
    EXPECT_TRUE(llama.ends_with("<|start_header_id|>assistant<|end_header_id|>\n\n")) << llama;
}

TEST(ChatFormat, BosIdComesFirstOnce) {
    // A tokenizer built by hand with two entries: "a" is 5 and "<s>" is 1. Listing "<s>" among the
    // added tokens as well lets it be recognised whole when it appears in the prompt's text.
    tokenizer::Tokenizer tok;
    tok.kind = tokenizer::TokenizerKind::sentencepiece_bpe;
    tok.addVocabEntry("a", 5);
    tok.addVocabEntry("<s>", 1);
    tok.added.emplace("<s>", 1);
    const std::vector<Message> messages = {{"user", "a"}};
    // The template writes "<s>a" and the config also asks for a bos id, yet id 1 must come out
    // once, not twice.
    const ChatConfig withBos{"{{ bos_token }}{{ messages[0].content }}", "<s>", std::nullopt, true};
    EXPECT_EQ(chat::formatChat(tok, messages, withBos, std::nullopt, std::nullopt, false, std::nullopt),
              (std::vector<std::uint32_t>{1, 5}));
    // Here the text is only "a", so the leading 1 comes from add_bos_token alone.
    const ChatConfig withoutText{"{{ messages[0].content }}", "<s>", std::nullopt, true};
    EXPECT_EQ(chat::formatChat(tok, messages, withoutText, std::nullopt, std::nullopt, false, std::nullopt),
              (std::vector<std::uint32_t>{1, 5}));
    // With the switch off and no bos in the text, knowing the token's text is not enough to add
    // its id.
    const ChatConfig noBos{"{{ messages[0].content }}", "<s>", std::nullopt, false};
    EXPECT_EQ(chat::formatChat(tok, messages, noBos, std::nullopt, std::nullopt, false, std::nullopt),
              (std::vector<std::uint32_t>{5}));
}

}  // namespace chat_test

namespace chat_test {

TEST(ChatRender, EmbeddedDeepSeekV4Template) {
    const ChatConfig config{std::string(chat::kDeepSeekV4Template)};
    // The conversation ends with two tool results in a row and an assistant turn that has
    // reasoning and a call but no text, so one render covers the joining of results and the replay
    // of reasoning.
    const std::vector<Message> messages = {
        {"system", "S"},
        {"user", "U"},
        Message{.role = "assistant", .content = "", .tool_calls = std::vector<ToolCall>{{"1", "f", R"({"q":"x","n":2})"}},
                .reasoning_content = "why"},
        {"tool", "R1"},
        {"tool", "R2"},
    };
    const std::string tools = R"([{"type":"function","function":{"name":"f","parameters":{}}}])";
    // A failed render would still return a prompt, so the log is checked before the text to show
    // that the engine ran the template.
    testing::internal::CaptureStderr();
    const std::string out = render(config, messages, tools, true, "max");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("jinja render failed"), std::string::npos) << log;
    // U+FF5C, the wide bar in this model's markers. Keeping it in a string of its own also stops
    // letters such as the D of DSML from being read as part of the hexadecimal escape.
    const std::string bar = "\xEF\xBD\x9C";
    // The effort "max" shows up as this opening, placed before the system text.
    EXPECT_TRUE(out.starts_with("<" + bar + "begin\xE2\x96\x81of\xE2\x96\x81sentence" + bar +
                                ">Reasoning Effort: Beyond maximum")) << out;
    EXPECT_NE(out.find("\n\nS\n\n## Tools"), std::string::npos) << out;
    EXPECT_NE(out.find("### Available Tool Schemas"), std::string::npos);
    EXPECT_NE(out.find("<" + bar + "User" + bar + ">U<" + bar + "Assistant" + bar + "><think>why</think>"),
              std::string::npos) << out;
    // The call's JSON arguments are spread over one element each. The text x is written without
    // quotes and marked string="true", while the number 2 is marked "false", so the two types can
    // still be told apart.
    EXPECT_NE(out.find("<" + bar + "DSML" + bar + "parameter name=\"q\" string=\"true\">x</" + bar + "DSML" + bar +
                       "parameter>\n<" + bar + "DSML" + bar + "parameter name=\"n\" string=\"false\">2</"),
              std::string::npos) << out;
    // Consecutive tool messages share one user turn, with a blank line between the results.
    EXPECT_NE(out.find("<" + bar + "User" + bar + "><tool_result>R1</tool_result>\n\n<tool_result>R2</tool_result>"),
              std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("<" + bar + "Assistant" + bar + "><think>")) << out;

    // With thinking off the reasoning is closed at once: the prompt ends in the closing tag, where
    // the run above ends in an open one.
    const std::string chatMode = render(config, {{"user", "U"}});
    EXPECT_TRUE(chatMode.ends_with("U<" + bar + "Assistant" + bar + "></think>")) << chatMode;
}

}  // namespace chat_test
