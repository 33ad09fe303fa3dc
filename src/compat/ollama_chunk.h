#pragma once
// What the Ollama output converter reads of one streamed OpenAI event: the
// counts of "usage", the first choice's finish reason, its delta (content,
// reasoning, whether tool calls came) or its completion text, and an error.
// Events arrive once per token, so the text is read in one pass that checks
// its JSON grammar without building a document.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ollama {

struct Chunk {
    std::optional<std::int64_t> promptTokens;      // usage.prompt_tokens, a non-negative integer
    std::optional<std::int64_t> completionTokens;  // usage.completion_tokens, likewise
    bool choiceIsObject = false;  // "choices" is an array whose first element is an object
    std::optional<std::string> finishReason;
    enum class Delta { absent, object, other } delta = Delta::absent;
    std::string content, reasoning;  // the delta's strings
    std::string text;                // the choice's "text" (a completions event)
    bool toolCalls = false;          // the delta's "tool_calls" is a non-empty array
    bool errorObject = false;        // "error" is an object
    std::optional<std::string> error;  // the "error" string, or the error object's "message"
};

// None when the text is not one JSON object (nothing but blanks after it).
// Strings are taken as they are written: bytes from 0x80 up are not checked as UTF-8.
std::optional<Chunk> readChunk(std::string_view json);

}  // namespace ollama
