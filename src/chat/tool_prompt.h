#pragma once
// The generic tool-use instruction put into a system prompt, shared by the
// chat formatters and the request handlers.
#include <optional>
#include <string>
#include <string_view>

namespace chat {

// The fixed instruction that opens the tool prompt (246 bytes).
inline constexpr std::string_view kToolPromptIntro =
    "You are a helpful assistant with access to the following functions. To call a function, "
    "respond with a JSON object in the following format:\n<tool_call>\n"
    "{\"name\": \"function_name\", \"arguments\": {\"arg1\": \"value1\"}}\n</tool_call>\n\n"
    "Available functions:\n";

// Appends the tool prompt: the fixed instruction, the tools JSON text and the
// tool-choice text when present, with nothing between them.
void appendToolSystemPrompt(std::string& out, std::string_view toolsJson,
                            std::optional<std::string_view> toolChoice);

}  // namespace chat
