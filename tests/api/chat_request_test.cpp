/*
 * Feeds JSON bodies straight to api::parseChatRequest, with no server involved, and checks the
 * request or the error that comes back. The helpers split the two outcomes: parse() returns the
 * raw result for tests of refusals, parseOk() expects success and unwraps the request. The
 * Defaults passed beside the body stand for the model's settings and decide the fallback values.
 * Setting their image options also switches media parts from being counted to being decoded, which
 * the tests at the end check both ways with the same body.
 */
#include "api/chat_request.h"
#include "base/base64.h"
#include "fixtures/wav_file.h"
#include "vision/png_encoder.h"

#include <gtest/gtest.h>

namespace chat_request_test {

api::ParseResult parse(std::string_view body, api::Defaults defaults = {}) {
    return api::parseChatRequest(body, defaults);
}

// A refused body is reported through EXPECT, as ASSERT cannot be used in a function that returns a
// value. The caller then gets an empty request, and the error's message is in the failure output.
api::ChatRequest parseOk(std::string_view body, api::Defaults defaults = {}) {
    auto r = parse(body, defaults);
    EXPECT_TRUE(r.request) << (r.error ? r.error->message : "");
    return r.request ? *r.request : api::ChatRequest{};
}

// One field without braces, so that tests can put other fields before or after it.
constexpr const char* kUser = R"("messages":[{"role":"user","content":"hi"}])";

TEST(ChatRequest, RefusedBodies) {
    const std::string nMessage =
        "'n' > 1 is not supported: this server returns a single choice per request; omit 'n' or set it to 1";
    // The rows with n as "1" and as true show that the type counts, not just the value: neither is
    // the number one, so both get the message meant for n above 1.
    struct Case {
        std::string body;
        std::string message;
    } cases[] = {
        {"{nope", "Invalid JSON in request body"},
        {"[1,2]", "Request body must be a JSON object"},
        {std::string("{") + kUser + R"(,"n":2})", nMessage},
        {std::string("{") + kUser + R"(,"n":"1"})", nMessage},
        {std::string("{") + kUser + R"(,"n":true})", nMessage},
        {R"({"model":"m"})", "'messages' is a required field"},
        {R"({"messages":"hi"})", "'messages' must be an array"},
        {R"({"messages":[{"role":"user","content":""},{"content":"x"},3]})", "No valid messages found in request"},
        // an image part alone carries no usable content
        {R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"bad"}}]}]})",
         "No valid messages found in request"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.body);
        // Fatal, because the next line dereferences the error.
        ASSERT_TRUE(r.error) << c.body;
        EXPECT_EQ(r.error->message, c.message) << c.body;
    }
    // The forms that mean a single choice: the integer, the same value as a float, and null, which
    // counts as not given.
    for (const char* n : {R"("n":1)", R"("n":1.0)", R"("n":null)"})
        EXPECT_TRUE(parse(std::string("{") + kUser + "," + n + "}").request) << n;
}

TEST(ChatRequest, MessagesKeepWhatTemplatesNeed) {
    auto r = parseOk(R"({"messages":[
        {"role":"user","content":[{"type":"text","text":"first"},{"type":"text","text":"second"}]},
        {"role":"assistant","content":null,"reasoning_content":"hmm",
         "tool_calls":[{"id":"c1","function":{"name":"f","arguments":{"a":1}}},{"id":"c2"}]},
        {"role":"tool","content":"","tool_call_id":"c1"},
        {"role":"user","content":""}]})");
    // Four messages go in and three come out. The empty user message is dropped, while the
    // assistant's null content and the tool's empty content are kept, since those messages carry a
    // tool call and a tool result.
    ASSERT_EQ(r.messages.size(), 3u);
    // With several text parts the last one wins; they are not joined.
    EXPECT_EQ(r.messages[0].content, "second");
    ASSERT_TRUE(r.messages[1].tool_calls);
    // The call "c2" has no function and is left out.
    ASSERT_EQ(r.messages[1].tool_calls->size(), 1u);
    // Arguments are expected as a JSON string; the object given here is replaced by an empty one.
    EXPECT_EQ((*r.messages[1].tool_calls)[0].arguments, "{}");
    EXPECT_EQ(r.messages[1].reasoning_content, "hmm");
    EXPECT_EQ(r.messages[2].role, "tool");
    EXPECT_EQ(r.messages[2].tool_call_id, "c1");
}

TEST(ChatRequest, SamplingAndLimits) {
    auto r = parseOk(std::string("{") + kUser +
                     R"(,"max_tokens":null,"max_completion_tokens":7,"temperature":5,"top_p":-1,"top_k":5000,)"
                     R"("frequency_penalty":0.5,"seed":9,"logprobs":true,"top_logprobs":50})");
    EXPECT_EQ(r.maxTokens, api::kUnlimitedTokens);  // a present max_tokens hides max_completion_tokens
    // Values out of range are pulled to the nearest limit instead of refused: temperature 5
    // becomes 2, top_p -1 becomes 0 and top_k 5000 becomes 1000.
    EXPECT_FLOAT_EQ(r.temperature, 2.0f);
    EXPECT_FLOAT_EQ(r.topP, 0.0f);
    EXPECT_EQ(r.topK, 1000u);
    // A frequency penalty of 0.5 is turned into a repeat penalty of 1 + 0.5.
    EXPECT_FLOAT_EQ(r.repeatPenalty, 1.5f);
    EXPECT_EQ(r.seed, 9u);
    EXPECT_EQ(r.topLogprobs, 20u);

    api::Defaults d;
    d.temperature = 0.3f;
    d.topK = 40;
    auto fallback = parseOk(std::string("{") + kUser + R"(,"max_completion_tokens":7,"top_k":-3,"logprobs":false,"top_logprobs":5})", d);
    // Without a max_tokens field the newer name is used.
    EXPECT_EQ(fallback.maxTokens, 7u);
    EXPECT_FLOAT_EQ(fallback.temperature, 0.3f);
    EXPECT_EQ(fallback.topK, 0u);  // a negative value is an answer, not a reason to fall back
    // top_logprobs has no effect while logprobs is false; with logprobs true and no count, the
    // next check expects 1.
    EXPECT_EQ(fallback.topLogprobs, 0u);
    EXPECT_EQ(parseOk(std::string("{") + kUser + R"(,"logprobs":true})").topLogprobs, 1u);
    // A negative limit is treated like null, as no limit.
    EXPECT_EQ(parseOk(std::string("{") + kUser + R"(,"max_tokens":-5})").maxTokens, api::kUnlimitedTokens);
}

TEST(ChatRequest, ToolsComeFromTheRawBody) {
    // The "]" inside a string must not be taken for the end of the array when the raw text is cut
    // out.
    std::string tools = R"([{"type":"function","function":{"name":"get","parameters":{"a":"]"}}}])";
    auto r = parseOk(R"({"tools":)" + tools + R"(,"tool_choice":{"function":{"name":"get"}},)" + kUser + "}");
    EXPECT_TRUE(r.toolsPresent);
    // The tools are kept character for character as the client wrote them, not written out again
    // from the parsed JSON.
    EXPECT_EQ(r.toolsJson, tools);
    // A forced function becomes a sentence of instruction, with the line break it starts with.
    EXPECT_EQ(r.toolChoice, "\nYou MUST call the function \"get\". Do not respond with text.");

    auto none = parseOk(R"({"tools":)" + tools + R"(,"tool_choice":"none",)" + kUser + "}");
    // "none" removes the tools from the request altogether, so later steps see a request without
    // any.
    EXPECT_FALSE(none.toolsPresent);
    EXPECT_FALSE(none.toolsJson);

    // The first quoted "tools" is a message content: the raw text after it is no array.
    auto shadowed = parseOk(R"({"messages":[{"role":"user","content":"tools"}],"tools":)" + tools + "}");
    EXPECT_TRUE(shadowed.toolsPresent);
    EXPECT_FALSE(shadowed.toolsJson);
    EXPECT_TRUE(parseOk(R"({"parallel_tool_calls":false,"tools":[],)" + std::string(kUser) + "}").parallelToolCalls == false);
}

TEST(ChatRequest, ResponseFormatAddsTheJsonInstruction) {
    auto merged = parseOk(R"({"messages":[{"role":"system","content":"S"},{"role":"user","content":"q"}],)"
                          R"("response_format":{"type":"json_object"}})");
    ASSERT_EQ(merged.messages.size(), 2u);
    EXPECT_EQ(merged.messages[0].content.substr(0, 3), "S\n\n");
    // 3 for "S" and the blank line, 137 for the instruction. The exact length pins its wording, so
    // a change to the text has to change this number.
    EXPECT_EQ(merged.messages[0].content.size(), 3u + 137u);
    // "json_object" brings no schema, so one that accepts every object is put in its place.
    EXPECT_EQ(merged.schema, R"({"type":"object","additionalProperties":true})");

    auto inserted = parseOk(std::string("{") + kUser +
                            R"(,"response_format":{"type":"json_schema","json_schema":{"schema":{"type":"array"}}}})");
    // With no system message to extend, a new one is placed in front of the user's.
    ASSERT_EQ(inserted.messages.size(), 2u);
    EXPECT_EQ(inserted.messages[0].role, "system");
    EXPECT_NE(inserted.messages[0].content.find("conform to this JSON schema:\n{\"type\":\"array\"}"), std::string::npos);
}

TEST(ChatRequest, ThinkingAndBudget) {
    // A server default of 77 that none of the request values share, so each result shows where it
    // came from: 77 from the default, 512 from the effort "low", -1 from the request itself.
    api::Defaults d;
    d.reasoningBudget = 77;
    auto none = parseOk(std::string("{") + kUser + R"(,"reasoning_effort":"none","enable_thinking":true})", d);
    // The effort "none" does not overrule an explicit enable_thinking, and it sets no budget.
    EXPECT_TRUE(none.thinking);
    EXPECT_EQ(none.reasoningBudget, 77);
    auto low = parseOk(std::string("{") + kUser + R"(,"reasoning_effort":"low"})", d);
    EXPECT_TRUE(low.thinking);
    EXPECT_EQ(low.reasoningBudget, 512);
    EXPECT_EQ(low.reasoningEffort, "low");
    auto off = parseOk(std::string("{") + kUser + R"(,"reasoning_effort":"high","enable_thinking":false,"reasoning_budget_tokens":-1})", d);
    EXPECT_TRUE(off.thinking);  // false defers to the effort
    // An explicit budget wins over the one the effort would bring.
    EXPECT_EQ(off.reasoningBudget, -1);
    EXPECT_FALSE(parseOk(std::string("{") + kUser + "}", d).thinking);
}

}  // namespace chat_request_test

namespace chat_request_test {

// A 20 × 10 PNG as a data URL.
std::string pngUrl() {
    // Three bytes per pixel, all of the same grey; the content is irrelevant, as the tests look at
    // sizes.
    const std::vector<std::uint8_t> rgb(20 * 10 * 3, 200);
    return "data:image/png;base64," + base::encodeBase64(*png::encodeRgb(rgb, 20, 10));
}

// A null format leaves the field out, which the parser reads as raw 32-bit float samples. The
// bytes travel as base64, so zeros in them do no harm as long as the string carries its length.
std::string audioPart(const std::string& bytes, const char* format) {
    std::string part = R"({"type":"input_audio","input_audio":{"data":")" + base::encodeBase64(bytes) + "\"";
    if (format) part += R"(,"format":")" + std::string(format) + "\"";
    return part + "}}";
}

// With the image options of a vision model, image and audio parts decode
// into the message; for any other model they are only counted.
TEST(ChatRequest, MediaPartsDecodeForVisionModels) {
    const std::string body = R"({"messages":[{"role":"user","content":[{"type":"text","text":"look"},)"
                             R"({"type":"image_url","image_url":{"url":")" + pngUrl() + R"("}},)"
                             R"({"type":"input_audio","input_audio":{"data":"AACAPwAAAEA="}},)" +
                             audioPart(fixtures::pcm16Wav(std::vector<float>(160, 0.5f), 8000, 1), "wav") + "]}]}";
    api::Defaults vision;
    // Having image options at all is what makes the parser decode media; their default values are
    // enough.
    vision.imageOptions = http::ImageOptions{};
    api::ChatRequest r = parseOk(body, vision);
    ASSERT_EQ(r.messages.size(), 1u);
    const chat::Message& m = r.messages[0];
    EXPECT_EQ(m.content, "look");
    ASSERT_EQ(m.images.size(), 1u);
    EXPECT_EQ(m.images[0].width, 768u);  // fixed-size towers take 768 × 768 planes
    // Three colour planes of 768 × 768 values, whatever the size of the picture sent.
    EXPECT_EQ(m.images[0].pixels.size(), 3u * 768 * 768);
    // The raw clip and the WAV clip end up in the same list, in the order of their parts.
    ASSERT_EQ(m.audio.size(), 2u);
    EXPECT_EQ(m.audio[0].bytes, std::string("\x00\x00\x80\x3F\x00\x00\x00\x40", 8));  // raw: 1.0, 2.0
    // Four bytes per float sample, so 320 samples are 1280 bytes.
    EXPECT_EQ(m.audio[1].bytes.size(), 320u * 4);  // 160 samples at 8 kHz are 320 at 16 kHz
    EXPECT_EQ(r.droppedMediaParts, 0u);

    api::ChatRequest text = parseOk(body);
    EXPECT_TRUE(text.messages[0].images.empty());
    EXPECT_TRUE(text.messages[0].audio.empty());
    // The same body without image options: one image and two clips are counted, and the text
    // remains.
    EXPECT_EQ(text.droppedMediaParts, 3u);
}

// An image part that gives no image refuses the request with the image's
// name (its number among the message's images, the message's in the list)
// and what to send instead; a model that takes no images only counts it.
TEST(ChatRequest, ImagesThatGiveNoneAreRefusedByName) {
    api::Defaults vision;
    vision.imageOptions = http::ImageOptions{};
    // A system message and a good image come first, so the part under test is the second image of
    // the second message. This shows that numbering starts at 1, that the system message counts,
    // and that the good image does not hide the bad one.
    auto body = [](const std::string& part) {
        return R"({"messages":[{"role":"system","content":"s"},{"role":"user","content":[{"type":"text","text":"look"},)"
               R"({"type":"image_url","image_url":{"url":")" + pngUrl() + R"("}},)" + part + "]}]}";
    };
    const std::string dataUrls = "images are sent as data URLs (data:image/png;base64,...): the server fetches nothing";
    struct Case {
        std::string part, message;
    } cases[] = {
        {R"({"type":"image_url","image_url":{"url":"https://example.invalid/cat.png"}})",
         "image 2 of message 2 is a remote URL: " + dataUrls},
        {R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}})",
         "image 2 of message 2 does not decode as an image (PNG, JPEG, WebP, GIF, BMP, TGA, PSD, HDR, PIC or PNM data)"},
        {R"({"type":"image_url","image_url":{"url":"data:image/png;base64,A"}})",
         "image 2 of message 2 has base64 data that does not decode"},
        {R"({"type":"image_url","image_url":"not an object"})", "image 2 of message 2 has no image_url.url: " + dataUrls},
    };
    for (const Case& c : cases) {
        auto r = parse(body(c.part), vision);
        ASSERT_TRUE(r.error) << c.part;
        EXPECT_EQ(r.error->message, c.message);
        EXPECT_EQ(r.error->reason, "bad image");
        // Without image options the very same body is accepted, and both images are counted, the
        // good one too.
        EXPECT_EQ(parseOk(body(c.part)).droppedMediaParts, 2u);
    }
}

// Audio that does not decode refuses the request with what was wrong; a
// model that takes no media only counts the part.
TEST(ChatRequest, AudioThatDoesNotDecodeIsRefused) {
    api::Defaults vision;
    vision.imageOptions = http::ImageOptions{};
    auto body = [](const std::string& part) {
        return R"({"messages":[{"role":"user","content":[{"type":"text","text":"hear"},)" + part + "]}]}";
    };
    // The length is given explicitly because the bytes are zeros. Eight of them would be two raw
    // samples, but they are too few for a WAV header, so the format named beside them decides the
    // outcome.
    const std::string raw = std::string(8, '\0');
    struct Case {
        std::string part;
        // The beginning of the expected message; the rest is left open.
        std::string start;
    } cases[] = {
        {audioPart("\x01\x02", nullptr), "input_audio without a format is raw 32-bit float samples: 2 bytes"},
        {audioPart(raw, "wav"), "input_audio is not a decodable WAV file: shorter than a WAV header (BadWav)"},
        {audioPart(raw, "mp3"), "input_audio format 'mp3' is not supported"},
        // A few kilobytes at 1 Hz would resample into gigabytes.
        {audioPart(fixtures::pcm16Wav(std::vector<float>(600, 0.1f), 1, 1), "wav"),
         "input_audio is not a decodable WAV file: 1 Hz is below 1000 Hz (UnsupportedWavFormat)"},
    };
    for (const Case& c : cases) {
        auto r = parse(body(c.part), vision);
        ASSERT_TRUE(r.error) << c.part;
        EXPECT_TRUE(r.error->message.starts_with(c.start)) << r.error->message;
        EXPECT_EQ(r.error->reason, "bad input_audio");
        EXPECT_EQ(parseOk(body(c.part)).droppedMediaParts, 1u);
    }
    // The request's clips share one budget of samples: 600,000 frames at 1 kHz
    // are 9,600,000 samples at 16 kHz, once within the 16,777,216, twice past them.
    const std::string slow = audioPart(fixtures::pcm16Wav(std::vector<float>(600000, 0.1f), 1000, 1), "wav");
    EXPECT_TRUE(parse(body(slow), vision).request);
    // After the first clip 16,777,216 - 9,600,000 = 7,177,216 samples are left. The error names
    // that remainder, not the full budget, so the second clip is judged by what the first has
    // used.
    auto twice = parse(body(slow + "," + slow), vision);
    ASSERT_TRUE(twice.error);
    EXPECT_EQ(twice.error->message,
              "input_audio: 9600000 samples at 16000 Hz pass the 7177216 samples a request's clips may hold");
}

}  // namespace chat_request_test
