// Reading one streamed OpenAI event: the fields taken, escapes decoded, and
// texts that are no JSON object refused as a whole.
#include <gtest/gtest.h>

#include "compat/ollama_chunk.h"

namespace {

TEST(OllamaChunk, FieldsAtTheirPlacesOnly) {
    auto chunk = ollama::readChunk(
        R"( {"id":"x","choices":[{"delta":{"content":"a\"\\\/\u00e9\ud83d\ude00\n","reasoning_content":"r",)"
        R"("tool_calls":[{"function":{"name":"f"}}]},"finish_reason":"length","text":"t"},)"
        R"({"delta":{"content":"second choice"}}],"usage":{"prompt_tokens":7,"completion_tokens":-1},)"
        R"("content":"top","nested":{"choices":[{"delta":{"content":"deep"}}]}} )");
    ASSERT_TRUE(chunk);
    EXPECT_TRUE(chunk->choiceIsObject);
    EXPECT_EQ(chunk->delta, ollama::Chunk::Delta::object);
    EXPECT_EQ(chunk->content, "a\"\\/\xC3\xA9\xF0\x9F\x98\x80\n");
    EXPECT_EQ(chunk->reasoning, "r");
    EXPECT_TRUE(chunk->toolCalls);
    EXPECT_EQ(chunk->finishReason, "length");
    EXPECT_EQ(chunk->text, "t");
    EXPECT_EQ(chunk->promptTokens, 7);
    EXPECT_FALSE(chunk->completionTokens);
    EXPECT_FALSE(chunk->error);

    struct Case {
        const char* json;
        ollama::Chunk::Delta delta;
        bool choiceIsObject, toolCalls;
    };
    const Case shapes[] = {
        {R"({"choices":[{"delta":"x"}]})", ollama::Chunk::Delta::other, true, false},
        {R"({"choices":[{"delta":{"tool_calls":[]}}]})", ollama::Chunk::Delta::object, true, false},
        {R"({"choices":[7,{"delta":{}}]})", ollama::Chunk::Delta::absent, false, false},
        {R"({"choices":{"0":{"delta":{}}}})", ollama::Chunk::Delta::absent, false, false},
    };
    for (const Case& c : shapes) {
        auto read = ollama::readChunk(c.json);
        ASSERT_TRUE(read) << c.json;
        EXPECT_EQ(read->delta, c.delta) << c.json;
        EXPECT_EQ(read->choiceIsObject, c.choiceIsObject) << c.json;
        EXPECT_EQ(read->toolCalls, c.toolCalls) << c.json;
    }
    EXPECT_EQ(ollama::readChunk(R"({"error":{"message":"boom","type":"server_error"}})")->error, "boom");
    EXPECT_EQ(ollama::readChunk(R"({"error":"flat"})")->error, "flat");
    EXPECT_TRUE(ollama::readChunk(R"({"error":{"type":"x"}})")->errorObject);
}

TEST(OllamaChunk, RefusesAnythingButOneObject) {
    for (const char* text : {"", "[1]", "\"s\"", "{", R"({"a":1} {})", R"({"a":1,})", R"({"a" 1})", R"({a:1})",
                             R"({"a":01})", R"({"a":1.})", R"({"a":-})", R"({"a":1e})", R"({"a":tru})",
                             R"({"a":"\q"})", R"({"a":"\ud800"})", R"({"a":"\udc00x"})", R"({"a":"\u12g4"})",
                             "{\"a\":\"tab\there\"}", R"({"a":[1 2]})", R"({"a":"open})"})
        EXPECT_FALSE(ollama::readChunk(text)) << text;
    std::string deep = "{\"a\":" + std::string(300, '[') + std::string(300, ']') + "}";
    EXPECT_FALSE(ollama::readChunk(deep));
    for (const char* text : {R"({"a":[1,-0.5e+3,true,false,null,{}]})", "\t{}\r\n", R"({"a":"\u0041\/"})"})
        EXPECT_TRUE(ollama::readChunk(text)) << text;
}

}  // namespace
