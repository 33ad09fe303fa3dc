/*
 * Checks how an Anthropic-style messages request is turned into the internal chat request, or
 * refused with a message for the client. The tests build JSON bodies by string concatenation,
 * parse them, and compare the resulting messages, tools, sampling fields and error texts. Bodies
 * expected to parse go through one shared helper that records a parse error as a test failure,
 * while refusals call the parser directly and read its error. The defaults passed beside the body
 * stand for the loaded model, and whether they carry image options decides if image blocks are
 * decoded or left out.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/anthropic_request.h"
#include "base/base64.h"
#include "vision/png_encoder.h"

namespace anthropic_request_test {

// A refused body records a non-fatal failure and yields an empty ChatRequest, so the calling test
// keeps running. That is why callers assert the message count before they index into a longer
// result.
api::ChatRequest translated(std::string_view body, const api::Defaults& defaults = {}) {
    auto p = api::parseAnthropicRequest(body, defaults);
    EXPECT_FALSE(p.error) << body << ": " << (p.error ? p.error->message : "");
    return p.request ? p.request->chat : api::ChatRequest{};
}

// `extra` is spliced in right after the messages value, so it must be empty or begin with a comma:
// "[]" with `,"system":""` gives {"max_tokens":10,"messages":[],"system":""}.
std::string messagesBody(std::string_view messages, std::string_view extra = "") {
    return std::string(R"({"max_tokens":10,"messages":)") + std::string(messages) + std::string(extra) + "}";
}

TEST(AnthropicRequest, ValidationMessagesInOrder) {
    // Shared by the five cases where max_tokens is absent, zero, negative, fractional or a string.
    const std::string budget = "'max_tokens' is required and must be > 0";
    struct Case {
        std::string body;
        std::string message;
    };
    // The order of checks shows in bodies with two faults: an empty messages list without
    // max_tokens reports the token budget, not the messages. In the last case a non-object, an
    // unaccepted role and a user turn without content are each passed over, and the refusal comes
    // because nothing remains.
    for (const Case& c : {Case{"{x", "Invalid JSON in request body"},
                          Case{"5", "Request body must be a JSON object"},
                          Case{R"({"messages":[]})", budget},
                          Case{R"({"max_tokens":0,"messages":[]})", budget},
                          Case{R"({"max_tokens":-5,"messages":[]})", budget},
                          Case{R"({"max_tokens":1.5,"messages":[]})", budget},
                          Case{R"({"max_tokens":"100","messages":[]})", budget},
                          Case{R"({"max_tokens":1})", "'messages' is required"},
                          Case{R"({"max_tokens":1,"messages":{}})", "'messages' must be an array"},
                          Case{R"({"max_tokens":1,"messages":[5,{"role":"tool","content":"x"},{"role":"user"}]})",
                               "No valid messages found in request"}}) {
        auto p = api::parseAnthropicRequest(c.body, {});
        ASSERT_TRUE(p.error) << c.body;
        EXPECT_EQ(p.error->message, c.message) << c.body;
    }
    // An empty string still counts as content, so this turn is valid, and 1 is the smallest budget
    // that passes.
    EXPECT_EQ(translated(R"({"max_tokens":1,"messages":[{"role":"user","content":""}]})").maxTokens, 1u);
}

TEST(AnthropicRequest, SystemPromptForms) {
    auto two = translated(messagesBody(R"([{"role":"user","content":"q"}])",
                                       R"(,"system":[{"type":"text","text":"first"},{"type":"text","text":"second"}])"));
    // Two messages, not three: the first text block becomes the system message and the second adds
    // none.
    ASSERT_EQ(two.messages.size(), 2u);
    EXPECT_EQ(two.messages[0].role, "system");
    EXPECT_EQ(two.messages[0].content, "first");
    // The search for system text skips blocks of other types, so an image in front does not hide
    // the text behind it.
    auto afterImage = translated(messagesBody(
        R"([{"role":"user","content":"q"}])", R"(,"system":[{"type":"image"},{"type":"text","text":"sys"}])"));
    EXPECT_EQ(afterImage.messages[0].content, "sys");
    // An empty system prompt adds no message at all, which leaves just the user turn.
    auto none = translated(messagesBody(R"([{"role":"user","content":"q"}])", R"(,"system":"")"));
    EXPECT_EQ(none.messages.size(), 1u);
}

TEST(AnthropicRequest, UserTurnsPutToolResultsBeforeTheirText) {
    auto r = translated(messagesBody(R"([
        {"role":"user","content":[{"type":"text","text":"a"},{"type":"tool_result","tool_use_id":"t1","content":"r"},
                                  {"type":"text","text":"b"},{"type":"text","text":""}]},
        {"role":"user","content":[{"type":"tool_result","tool_use_id":"t2","content":[{"type":"image"},{"type":"text","text":"r2"}]}]},
        {"role":"user","content":[{"type":"image","source":{"type":"url","url":"https://example.com/x.png"}},{"type":"text","text":"kept"}]}])"));
    // Three turns give four messages: the first splits into a tool message and a user message, and
    // the other two give one each.
    ASSERT_EQ(r.messages.size(), 4u);
    EXPECT_EQ(r.messages[0].role, "tool");
    EXPECT_EQ(r.messages[0].content, "r");
    EXPECT_EQ(r.messages[0].tool_call_id, "t1");
    EXPECT_EQ(r.messages[1].role, "user");
    // Texts on either side of the tool result are joined with a newline. The empty fourth block
    // adds nothing, not even a trailing newline.
    EXPECT_EQ(r.messages[1].content, "a\nb");
    EXPECT_EQ(r.messages[2].role, "tool");  // a turn of only tool results gives no user message
    // A tool result may hold a list of blocks itself; its text is taken and the image inside is
    // passed over.
    EXPECT_EQ(r.messages[2].content, "r2");
    // These defaults have no image options, so the URL image is dropped and the turn survives on
    // its text. With image options set, the same source is refused.
    EXPECT_EQ(r.messages[3].content, "kept");
}

TEST(AnthropicRequest, AssistantTurnsJoinTextCallsAndThinking) {
    auto r = translated(messagesBody(R"([
        {"role":"user","content":"q"},
        {"role":"assistant","content":[{"type":"thinking","thinking":"t1"},{"type":"text","text":"a"},
                                       {"type":"text","text":"b"},{"type":"thinking","thinking":"t2"},
                                       {"type":"tool_use","id":"x","name":"f"},
                                       {"type":"tool_use","id":"y","name":"g","input":{"z":1,"a":[1.5,true,null]}}]},
        {"role":"assistant","content":[]}])"));
    ASSERT_EQ(r.messages.size(), 3u);
    const auto& a = r.messages[1];
    // Assistant text blocks are joined without a separator, unlike user text, while thinking
    // blocks get a newline between them.
    EXPECT_EQ(a.content, "ab");
    EXPECT_EQ(a.reasoning_content, "t1\nt2");
    ASSERT_TRUE(a.tool_calls);
    ASSERT_EQ(a.tool_calls->size(), 2u);
    EXPECT_EQ((*a.tool_calls)[0].id, "x");
    // A call without an input still carries arguments that parse as a JSON object.
    EXPECT_EQ((*a.tool_calls)[0].arguments, "{}");
    EXPECT_EQ((*a.tool_calls)[1].arguments, R"({"z":1,"a":[1.5,true,null]})");  // member order kept
    // An assistant turn with an empty content list is kept as an empty message, and its tool_calls
    // stay unset instead of holding an empty list.
    EXPECT_EQ(r.messages[2].role, "assistant");
    EXPECT_EQ(r.messages[2].content, "");
    EXPECT_FALSE(r.messages[2].tool_calls);
}

TEST(AnthropicRequest, ToolsAndToolChoice) {
    const std::string user = R"([{"role":"user","content":"q"}])";
    auto tools = translated(messagesBody(
        user, R"(,"tools":[{"name":"f","description":"d\"q","input_schema":{"type":"object"}},7,{"name":"g"}])"));
    EXPECT_TRUE(tools.toolsPresent);
    // Compared as exact text, so member order and escaping count too. The 7 is skipped because it
    // is no object, and the tool without a description or schema gets "" and {}.
    EXPECT_EQ(tools.toolsJson,
              R"([{"type":"function","function":{"name":"f","description":"d\"q","parameters":{"type":"object"}}},)"
              R"({"type":"function","function":{"name":"g","description":"","parameters":{}}}])");
    EXPECT_TRUE(tools.parallelToolCalls);
    EXPECT_FALSE(tools.toolChoice);

    const std::string one = R"(,"tools":[{"name":"f"}],"tool_choice":)";
    // Choosing "none" removes the tools themselves, so the request looks as if it had sent no
    // tools.
    auto none = translated(messagesBody(user, one + R"({"type":"none"})"));
    EXPECT_FALSE(none.toolsPresent);
    EXPECT_FALSE(none.toolsJson);
    // A forced choice is carried as an instruction sentence with a leading newline, ready to be
    // appended to other text.
    EXPECT_EQ(translated(messagesBody(user, one + R"({"type":"any"})")).toolChoice,
              "\nYou MUST call one of the available functions. Do not respond with text.");
    auto named = translated(messagesBody(user, one + R"({"type":"tool","name":"f","disable_parallel_tool_use":true})"));
    EXPECT_EQ(named.toolChoice, "\nYou MUST call the function \"f\". Do not respond with text.");
    EXPECT_FALSE(named.parallelToolCalls);
    // An empty list counts as no tools, even when the choice asks for a call.
    EXPECT_FALSE(translated(messagesBody(user, R"(,"tools":[],"tool_choice":{"type":"any"})")).toolsPresent);
}

TEST(AnthropicRequest, SamplingThinkingAndStopSequences) {
    api::Defaults defaults;
    defaults.temperature = 0.6f;
    defaults.modelType = "zazo_zireraz";
    defaults.reasoningBudget = 77;
    const std::string user = R"([{"role":"user","content":"q"}])";
    auto plain = translated(messagesBody(user), defaults);
    EXPECT_FLOAT_EQ(plain.temperature, 0.6f);
    EXPECT_FALSE(plain.thinking);
    EXPECT_EQ(plain.model, "zazo_zireraz");
    EXPECT_EQ(plain.reasoningBudget, 77);
    // Nothing here mentions thinking: adding a tools field turns it on with these defaults, even
    // though the value is not an array. The plain request above leaves it off.
    EXPECT_TRUE(translated(messagesBody(user, R"(,"tools":"odd")"), defaults).thinking);

    auto r = translated(messagesBody(user, R"(,"temperature":3,"top_k":0,"seed":9,"stream":true,"model":"claude",)"
                                           R"("stop_sequences":["END",4,"\n\n"],"thinking":{"type":"adaptive","budget_tokens":12})"),
                        defaults);
    // Temperature 3 is capped at 2, whereas top_k 0 passes through unchanged.
    EXPECT_FLOAT_EQ(r.temperature, 2.0f);
    EXPECT_EQ(r.topK, 0u);
    EXPECT_EQ(r.seed, 9u);
    EXPECT_TRUE(r.stream);
    EXPECT_EQ(r.model, "claude");
    // The number 4 is dropped from the stop list and the strings around it keep their order.
    EXPECT_EQ(r.stop, (std::vector<std::string>{"END", "\n\n"}));
    EXPECT_TRUE(r.thinking);
    // The request's budget_tokens replaces the default of 77.
    EXPECT_EQ(r.reasoningBudget, 12);
    EXPECT_FALSE(translated(messagesBody(user, R"(,"thinking":{"type":"disabled"})"), defaults).thinking);
}

}  // namespace anthropic_request_test

namespace anthropic_request_test {

// Base64 image blocks of a vision model's request decode into the user
// message, after the turn's tool results.
TEST(AnthropicRequest, ImageBlocksDecodeForVisionModels) {
    const std::vector<std::uint8_t> rgb(8 * 8 * 3, 90);
    const std::string data = base::encodeBase64(*png::encodeRgb(rgb, 8, 8));
    // The image stands before the tool result here, so the order checked below comes from the
    // translation and not from the input.
    const std::string messages =
        R"([{"role":"user","content":[{"type":"image","source":{"type":"base64","data":")" + data +
        R"("}},{"type":"tool_result","tool_use_id":"t1","content":"r1"}]}])";
    api::Defaults vision;
    // Setting this optional at all, even to default options, is what makes the parser treat the
    // model as one with vision.
    vision.imageOptions = http::ImageOptions{};
    api::ChatRequest r = translated(messagesBody(messages), vision);
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[0].role, "tool");
    EXPECT_EQ(r.messages[1].role, "user");
    // The image adds no placeholder to the text; it travels in the images list alone.
    EXPECT_EQ(r.messages[1].content, "");
    ASSERT_EQ(r.messages[1].images.size(), 1u);
    // The source is 8 pixels high, so 768 shows the image was also scaled up, not just decoded.
    EXPECT_EQ(r.messages[1].images[0].height, 768u);
    // Without a vision encoder an image-only turn leaves no user message.
    EXPECT_EQ(translated(messagesBody(messages)).messages.size(), 1u);
}

// An image block that gives no image refuses the request, named by its
// number among the message's images and the message's in the list.
TEST(AnthropicRequest, ImageBlocksThatGiveNoneAreRefusedByName) {
    const std::vector<std::uint8_t> rgb(8 * 8 * 3, 90);
    // A valid image without a media_type. Placed first in the turn, it makes the faulty block
    // image 2 and shows that the field may be left out.
    const std::string good = R"({"type":"image","source":{"type":"base64","data":")" +
                             base::encodeBase64(*png::encodeRgb(rgb, 8, 8)) + R"("}})";
    // The advice that ends both the remote URL message and the one for a source of another type.
    const std::string sources =
        R"(images are sent as base64 sources ({"type":"base64","media_type":"image/png","data":"..."}): the server fetches nothing)";
    // The second and third cases send the same data and differ in media_type, yet get different
    // messages: a type that is not an image's is reported ahead of any decoding failure.
    struct Case {
        std::string source, message;
    } cases[] = {
        {R"({"type":"url","url":"https://example.com/x.png"})", "image 2 of message 3 is a remote URL: " + sources},
        {R"({"type":"base64","media_type":"image/jpeg","data":"AAAA"})",
         "image 2 of message 3 does not decode as an image (PNG, JPEG, WebP, GIF, BMP, TGA, PSD, HDR, PIC or PNM data)"},
        {R"({"type":"base64","media_type":"application/pdf","data":"AAAA"})",
         "image 2 of message 3 has a media_type that is not an image's (image/png, image/jpeg, image/webp, ...)"},
        {R"({"type":"file","file_id":"f1"})", "image 2 of message 3 has no base64 source: " + sources},
    };
    api::Defaults vision;
    vision.imageOptions = http::ImageOptions{};
    for (const Case& c : cases) {
        // Both numbers in the messages count from 1. The user and assistant turns in front make
        // the image turn message 3, so text-only turns are counted as well.
        const std::string body = messagesBody(R"([{"role":"user","content":"q"},{"role":"assistant","content":"a"},)"
                                              R"({"role":"user","content":[)" + good + R"(,{"type":"image","source":)" +
                                              c.source + "}]}]");
        api::AnthropicParse p = api::parseAnthropicRequest(body, vision);
        ASSERT_TRUE(p.error) << c.source;
        EXPECT_EQ(p.error->message, c.message);
        EXPECT_EQ(p.error->reason, "bad image");
        EXPECT_TRUE(api::parseAnthropicRequest(body, {}).request) << c.source;  // no vision: the blocks are left out
    }
}

}  // namespace anthropic_request_test
