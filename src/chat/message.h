#pragma once
// One conversation message as the request parsers build it, and one tool
// call of an assistant message. The chat formatters read role, content,
// tool_calls, tool_call_id and reasoning_content; images and audio travel
// with the message for the vision and audio encoders.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace chat {

struct ToolCall {
    std::string id;         // may be empty
    std::string name;       // the function name
    std::string arguments;  // as the client sent them, normally the JSON text of an object
};

// A decoded image as the vision towers take it: float32 planes (3 × height ×
// width) for fixed-size towers, or, with a patch grid, one row of patch
// values per grid cell (grid_h · grid_w rows).
struct ImageData {
    std::vector<float> pixels;
    std::uint32_t width = 0, height = 0;
    std::uint32_t grid_h = 0, grid_w = 0;  // 0: plain planes
};

struct AudioData {
    std::string bytes;  // mono 32-bit float samples at 16 kHz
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
