#pragma once
// One conversation message as the request parsers build it, and one tool
// call of an assistant message. The chat formatters read role, content,
// tool_calls, tool_call_id and reasoning_content; images and audio travel
// with the message for the vision and audio encoders.
#include <optional>
#include <string>
#include <vector>

namespace chat {

struct ToolCall {
    std::string id;         // may be empty
    std::string name;       // the function name
    std::string arguments;  // as the client sent them, normally the JSON text of an object
};

struct ImageData {
    std::string bytes;  // the encoded image as received
};

struct AudioData {
    std::string bytes;  // the encoded audio as received
};

struct Message {
    std::string role;
    std::string content;  // empty when the message has no text
    std::optional<std::vector<ToolCall>> tool_calls;
    std::optional<std::string> tool_call_id;
    std::vector<ImageData> images;
    std::vector<AudioData> audio;
    std::optional<std::string> reasoning_content;
};

}  // namespace chat
