// Reading one streamed OpenAI event: the fields taken, escapes decoded, and
// texts that are no JSON object refused as a whole.
#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "compat/ollama_chunk.h"

namespace ollama_chunk_test {

using nlohmann::literals::operator""_json_pointer;

TEST(OllamaChunk, FieldsAtTheirPlacesOnly) {
    // The adjacent literals join into one event. It has decoys: a content member in a second
    // choice, at the top level and in a nested "choices". Only the one at choices[0].delta may be
    // read.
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
    // A negative count is treated as absent, so the -1 leaves the field empty instead of reaching
    // a total.
    EXPECT_FALSE(chunk->completionTokens);
    EXPECT_FALSE(chunk->error);

    struct Case {
        const char* json;
        ollama::Chunk::Delta delta;
        bool choiceIsObject, toolCalls;
    };
    // A delta that is no object is told apart from a missing one. An empty tool_calls array does
    // not count as calls. When the first choice is 7, the valid second one does not stand in for
    // it, and an object with the key "0" is not taken for an array.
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
    // An error object without a message is still reported as an error, through its own flag.
    EXPECT_TRUE(ollama::readChunk(R"({"error":{"type":"x"}})")->errorObject);
}

TEST(OllamaChunk, RefusesAnythingButOneObject) {
    // Besides broken structure these are the finer JSON rules: no leading zero, digits after a
    // point or exponent, no unpaired surrogate, and no raw tab inside a string.
    for (const char* text : {"", "[1]", "\"s\"", "{", R"({"a":1} {})", R"({"a":1,})", R"({"a" 1})", R"({a:1})",
                             R"({"a":01})", R"({"a":1.})", R"({"a":-})", R"({"a":1e})", R"({"a":tru})",
                             R"({"a":"\q"})", R"({"a":"\ud800"})", R"({"a":"\udc00x"})", R"({"a":"\u12g4"})",
                             "{\"a\":\"tab\there\"}", R"({"a":[1 2]})", R"({"a":"open})"})
        EXPECT_FALSE(ollama::readChunk(text)) << text;
    // Well-formed JSON, refused for its depth alone: the reader limits nesting, and 300 arrays
    // exceed that limit.
    std::string deep = "{\"a\":" + std::string(300, '[') + std::string(300, ']') + "}";
    EXPECT_FALSE(ollama::readChunk(deep));
    for (const char* text : {R"({"a":[1,-0.5e+3,true,false,null,{}]})", "\t{}\r\n", R"({"a":"\u0041\/"})"})
        EXPECT_TRUE(ollama::readChunk(text)) << text;
}

// Damaged events (bytes dropped, doubled or replaced) are refused exactly when
// a full JSON parser refuses them, and what is read agrees with it.
TEST(OllamaChunk, AgreesWithAFullParserOnDamagedEvents) {
    const std::string event =
        R"({"id":"c-1","choices":[{"index":0,"delta":{"content":"a\"b\u00e9","reasoning_content":"r"},)"
        R"("finish_reason":null,"logprobs":[1.5e-3,-2,true]}],"usage":{"prompt_tokens":12,"completion_tokens":3}})";
    // Mostly characters with a meaning in JSON, so that a replacement tends to hit the syntax
    // rather than just change a text.
    const std::string alphabet = "{}[]\":,\\ute0-1.a";
    // The seed is fixed and the sequence of mt19937 is set by the standard, so a failing text
    // comes up again in the next run.
    std::mt19937 random(7);
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text = event;
        // One to three edits. Each removes at most one character, so the text cannot become empty
        // and the modulo by its size stays valid.
        for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
            const std::size_t at = random() % text.size();
            switch (random() % 3) {
                case 0: text.erase(at, 1); break;
                case 1: text.insert(at, 1, text[at]); break;
                default: text[at] = alphabet[random() % alphabet.size()]; break;
            }
        }
        const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
        const bool object = !parsed.is_discarded() && parsed.is_object();
        const auto chunk = ollama::readChunk(text);
        // Checked both ways: accepting what the parser refuses fails just like refusing what it
        // accepts. So few edits cannot reach the nesting limit, the one place where the two may
        // differ.
        ASSERT_EQ(chunk.has_value(), object) << text;
        if (!chunk) continue;
        ++accepted;
        const nlohmann::json content = parsed.value("/choices/0/delta/content"_json_pointer, nlohmann::json());
        // A damaged key or value can leave valid JSON without a content string; the reader must
        // then give an empty text.
        EXPECT_EQ(chunk->content, content.is_string() ? content.get<std::string>() : "") << text;
        const nlohmann::json prompt = parsed.value("/usage/prompt_tokens"_json_pointer, nlohmann::json());
        if (prompt.is_number_integer() && prompt.get<std::int64_t>() >= 0)
            EXPECT_EQ(chunk->promptTokens, prompt.get<std::int64_t>()) << text;
    }
    // Keeps the test from passing on refusals alone, in which case the field comparisons would
    // never have run.
    EXPECT_GT(accepted, 100);
}

}  // namespace ollama_chunk_test
