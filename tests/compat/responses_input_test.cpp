/*
 * Checks how request input becomes chat messages, from JSON text through responses::parseInput to
 * role and text pairs that can be compared as whole lists. Earlier messages and instructions come
 * first and new input last, and the order of items is part of what is checked. Items that cannot
 * be used are mostly expected to vanish without an error, while a bad image refuses the whole
 * request once an image collector is passed. The rest pins exact text for the pieces around
 * parsing: compaction blobs, base64, tool lists and the JSON instruction.
 */
#include "compat/responses_input.h"
#include "base/base64.h"
#include "vision/png_encoder.h"

#include <gtest/gtest.h>

#include "compat/compaction_blob.h"

namespace responses_input_test {

using responses::Json;

// Holds just role and text, so an equality check on these says nothing about tool calls or images;
// tests that care about those read the chat::Message itself.
struct Msg {
    std::string role, content;
    bool operator==(const Msg&) const = default;
};

// GoogleTest finds this through the type's namespace and prints readable role:content pairs when a
// comparison fails, instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Msg& m) { return os << m.role << ":" << m.content; }

std::vector<Msg> rolesAndTexts(const std::vector<chat::Message>& messages) {
    std::vector<Msg> out;
    for (const auto& m : messages) out.push_back({m.role, m.content});
    return out;
}

// For input that is expected to parse: value() is taken without a check, so a refusal surfaces as
// a failure here. No image collector is passed, so this path covers text alone.
std::vector<Msg> parse(const std::string& input, std::optional<std::string_view> instructions = std::nullopt,
                       const std::vector<chat::Message>& prior = {}) {
    Json parsed = Json::parse(input);
    return rolesAndTexts(responses::parseInput(&parsed, instructions, prior).value());
}

TEST(ResponsesInput, InstructionsReplaceTheEarlierSystemMessage) {
    std::vector<chat::Message> prior = {responses::textMessage("system", "old"), responses::textMessage("user", "u1"),
                                        responses::textMessage("assistant", "a1")};
    // The new system text takes the place of "old" at the front, the other earlier messages keep
    // their order, and the bare string input becomes a user message at the end.
    EXPECT_EQ(parse(R"("hi")", "new", prior),
              (std::vector<Msg>{{"system", "new"}, {"user", "u1"}, {"assistant", "a1"}, {"user", "hi"}}));
    EXPECT_EQ(parse(R"("hi")", std::nullopt, prior),
              (std::vector<Msg>{{"system", "old"}, {"user", "u1"}, {"assistant", "a1"}, {"user", "hi"}}));
    // An empty string as the whole input still makes a user message, unlike a list item with empty
    // content, which is dropped.
    EXPECT_EQ(parse(R"("")", ""), (std::vector<Msg>{{"user", ""}}));  // empty instructions are none
    // Null, a number, an object and an empty list all count as valid input with no messages, not
    // as errors.
    for (const char* nothing : {"null", "3", "{}", "[]"}) EXPECT_TRUE(parse(nothing).empty()) << nothing;
}

TEST(ResponsesInput, MessageItems) {
    // Text parts are joined by a newline and the refusal part is left out, giving "a\nb". An empty
    // part adds no separator, so the second item is "only" and not "\nonly". An item without a
    // type is read as a message, but one whose type is the number 7 is skipped even though its
    // role and content are usable.
    auto messages = parse(R"([
        {"role":"user","content":[{"type":"input_text","text":"a"},{"type":"output_text","text":"b"},{"type":"refusal","text":"x"}]},
        {"role":"user","content":[{"type":"input_text","text":""},{"type":"text","text":"only"}]},
        {"role":"user","content":""},
        {"role":"user","content":[]},
        {"type":"message","role":"developer","content":"kept verbatim"},
        {"type":7,"role":"user","content":"skipped"},
        "not an object",
        {"type":"reasoning","summary":[]},
        {"type":"web_search_call"}])");
    EXPECT_EQ(messages, (std::vector<Msg>{{"user", "a\nb"}, {"user", "only"}, {"developer", "kept verbatim"}}));
}

TEST(ResponsesInput, FunctionCallsAndOutputs) {
    // The first call has no arguments and carries both an id and a call_id. The last output is a
    // list whose text part has no text.
    Json input = Json::parse(R"([
        {"type":"function_call","call_id":"c1","name":"get","id":"ignored"},
        {"type":"function_call","call_id":"c2","name":"put","arguments":"{\"a\":1}"},
        {"type":"function_call_output","call_id":"c1","output":"42"},
        {"type":"function_call_output","call_id":"c2","output":[{"type":"text"}]}])");
    auto messages = responses::parseInput(&input, std::nullopt, {}).value();
    // Each item gives one message, so two calls in a row are not merged into one assistant
    // message. The fatal check also guards the indexing below.
    ASSERT_EQ(messages.size(), 4u);
    ASSERT_TRUE(messages[0].tool_calls && messages[1].tool_calls);
    EXPECT_EQ(messages[0].role, "assistant");
    EXPECT_EQ((*messages[0].tool_calls)[0].arguments, "{}");
    // The call_id is what ties a call to its output, so it must win over the item's own id.
    EXPECT_EQ((*messages[0].tool_calls)[0].id, "c1");
    EXPECT_EQ((*messages[1].tool_calls)[0].arguments, R"({"a":1})");
    EXPECT_EQ(messages[2].role, "tool");
    EXPECT_EQ(messages[2].content, "42");
    EXPECT_EQ(messages[2].tool_call_id, "c1");
    // An output without text keeps its message with empty content, so the call c2 still has an
    // answer.
    EXPECT_EQ(messages[3].content, "");
}

TEST(ResponsesInput, CompactionItemsExpandOrAreDropped) {
    std::vector<chat::Message> conversation = {responses::textMessage("user", "q \"1\""),
                                               responses::textMessage("assistant", ""),
                                               responses::textMessage("tool", "r\xC3\xA9"),
                                               responses::textMessage("assistant", "done")};
    // The assistant message with empty text is not written, so four messages go in and three come
    // out.
    std::string blob = responses::encodeCompactionBlob(conversation);
    // Compares the decoded bytes exactly: key order, escaped quotes and raw UTF-8 are all pinned,
    // and "v" is written as an integer.
    EXPECT_EQ(*base::decodeBase64(blob),
              "{\"v\":1,\"msgs\":[{\"role\":\"user\",\"content\":\"q \\\"1\\\"\"},{\"role\":\"tool\",\"content\":\"r\xC3\xA9\"},"
              "{\"role\":\"assistant\",\"content\":\"done\"}]}");
    auto item = [](const std::string& content) {
        return Json{{"type", "compaction"}, {"encrypted_content", content}};
    };
    // Just the first blob expands. The others fail on their encoding, on version 2, on a version
    // written as the float 1.0, or on an empty message list; each is dropped alone, and the user
    // message after them still arrives.
    Json input = Json::array({item(blob), item("abcdef"), item(base::encodeBase64(R"({"v":2,"msgs":[{"role":"user","content":"x"}]})")),
                              item(base::encodeBase64(R"({"v":1.0,"msgs":[{"role":"user","content":"x"}]})")),
                              item(base::encodeBase64(R"({"v":1,"msgs":[]})")), item("!!!!"),
                              Json{{"role", "user"}, {"content", "after"}}});
    EXPECT_EQ(rolesAndTexts(responses::parseInput(&input, std::nullopt, {}).value()),
              (std::vector<Msg>{{"user", "q \"1\""}, {"tool", "r\xC3\xA9"}, {"assistant", "done"}, {"user", "after"}}));
}

TEST(ResponsesInput, Base64RoundTrip) {
    // Lengths 0 to 4 cover each remainder modulo three, and so each amount of padding. A failed
    // decode is an empty optional, which equals no string, not even the empty one.
    for (std::string s : {"", "a", "ab", "abc", "abcd", "\xff\x00\x80"}) {
        EXPECT_EQ(base::decodeBase64(base::encodeBase64(s)), s);
    }
    EXPECT_EQ(base::encodeBase64("ab"), "YWI=");
    // Padding is accepted only at the end, and the next check shows that it may not be left out:
    // "YWI" is "YWI=" without its last character.
    EXPECT_FALSE(base::decodeBase64("YW=I"));
    EXPECT_FALSE(base::decodeBase64("YWI"));
}

TEST(ResponsesInput, ToolsAndJsonInstruction) {
    // Tools of other types are dropped, a missing description or parameters is filled with an
    // empty value, and "strict" is not passed on. The schema keeps its key order, with "b" before
    // "a".
    EXPECT_EQ(responses::buildToolsJson(Json::parse(R"([{"type":"function","name":"f"},{"type":"web_search"},
        {"type":"function","name":"g","description":"d","strict":true,"parameters":{"type":"object","b":1.5,"a":1e40}}])")),
              R"([{"type":"function","function":{"name":"f","description":"","parameters":{}}},)"
              R"({"type":"function","function":{"name":"g","description":"d","parameters":{"type":"object","b":1.5,"a":1e+40}}}])");
    EXPECT_EQ(responses::buildToolsJson(Json::parse(R"([{"type":"file_search"}])")), "[]");

    std::string plain = responses::buildResponsesJsonInstruction(nullptr, false);
    // The count includes the trailing space, which lets the schema sentence follow directly.
    EXPECT_EQ(plain.size(), 74u);
    EXPECT_EQ(plain, "Respond with valid JSON only. No other text, no markdown, no explanation. ");
    EXPECT_EQ(responses::buildResponsesJsonInstruction(nullptr, true).size(), 245u);
    Json schema = Json::parse(R"({ "type" : "object", "required" : ["x"] })");
    // The schema is written compactly, so the spaces in the parsed text do not reach the prompt.
    EXPECT_EQ(responses::buildResponsesJsonInstruction(&schema, false),
              plain + "Your response MUST conform to this JSON schema:\n" + R"({"type":"object","required":["x"]})");
}

}  // namespace responses_input_test

namespace responses_input_test {

// "input_image" parts, as a string URL or an object with "url", decode into
// the message for a vision model; a model that takes no images skips them.
TEST(ResponsesInput, InputImagesDecodeForVisionModels) {
    // Three bytes per pixel, 192 in all, the size that matches the 8 by 8 passed to the encoder.
    const std::vector<std::uint8_t> rgb(8 * 8 * 3, 30);
    const std::string url = "data:image/png;base64," + base::encodeBase64(*png::encodeRgb(rgb, 8, 8));
    // The first message holds the same image in both accepted shapes plus a text part; the second
    // holds an image and nothing else.
    Json input = Json::parse(R"([{"role":"user","content":[{"type":"input_image","image_url":")" + url +
                             R"("},{"type":"input_image","image_url":{"url":")" + url +
                             R"("}},{"type":"input_text","text":"see"}]},)"
                             R"({"role":"user","content":[{"type":"input_image","image_url":")" + url + R"("}]}])");
    http::RequestImages images{http::ImageOptions{}};
    // Passing the collector is what turns image decoding on; the call further down leaves it out
    // and takes the path for a model without images.
    auto messages = responses::parseInput(&input, std::nullopt, {}, &images);
    ASSERT_TRUE(messages) << messages.error().detail;
    ASSERT_EQ(messages->size(), 2u);
    EXPECT_EQ((*messages)[0].content, "see");
    EXPECT_EQ((*messages)[0].images.size(), 2u);
    EXPECT_EQ((*messages)[1].images.size(), 1u);
    // An image-only message is left out when the model takes no images.
    auto text = responses::parseInput(&input, std::nullopt, {});
    ASSERT_TRUE(text);
    ASSERT_EQ(text->size(), 1u);
    EXPECT_TRUE((*text)[0].images.empty());
}

// An image that gives none refuses the request, named by its place: the
// image's number in its item and the item's number in the input list.
TEST(ResponsesInput, ImagesThatGiveNoneAreRefusedByName) {
    const std::vector<std::uint8_t> rgb(8 * 8 * 3, 30);
    // A valid image put before each bad one, so the expected number 2 shows that images are
    // counted from one and that good ones count too.
    const Json good = {{"type", "input_image"},
                       {"image_url", "data:image/png;base64," + base::encodeBase64(*png::encodeRgb(rgb, 8, 8))}};
    struct Case {
        Json part;
        std::string message;
    } cases[] = {
        {{{"type", "input_image"}, {"image_url", "https://example.invalid/cat.png"}},
         "image 2 of input item 2 is a remote URL: images are sent as data URLs (data:image/png;base64,...): the "
         "server fetches nothing"},
        {{{"type", "input_image"}, {"file_id", "file-1"}},
         "image 2 of input item 2 names a file (file_id): images are sent as data URLs"},
        {{{"type", "input_image"}, {"image_url", 5}}, "image 2 of input item 2 has no image_url: "},
        {{{"type", "input_image"}, {"image_url", "data:image/png;base64,%%%%"}},
         "image 2 of input item 2 has base64 data that does not decode"},
    };
    for (const Case& c : cases) {
        // The plain message is item 1, which makes the item under test number 2 and shows that
        // items without images are counted.
        Json input = Json::array({{{"role", "user"}, {"content", "first"}},
                                  {{"role", "user"}, {"content", Json::array({good, c.part})}}});
        // Made anew for each case, so nothing collected in one can affect the next.
        http::RequestImages images{http::ImageOptions{}};
        auto messages = responses::parseInput(&input, std::nullopt, {}, &images);
        ASSERT_FALSE(messages) << c.part.dump();
        EXPECT_EQ(messages.error().name, "BadImage");
        // Compares just the beginning, so the detail may go on with more explanation after the
        // expected text.
        EXPECT_TRUE(messages.error().detail.starts_with(c.message)) << messages.error().detail;
        // A model without vision leaves the same part out.
        EXPECT_TRUE(responses::parseInput(&input, std::nullopt, {})) << c.part.dump();
    }
}

}  // namespace responses_input_test
