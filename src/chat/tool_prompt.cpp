#include "chat/tool_prompt.h"

namespace chat {

void appendToolSystemPrompt(std::string& out, std::string_view toolsJson,
                            std::optional<std::string_view> toolChoice) {
    out += kToolPromptIntro;
    out += toolsJson;
    if (toolChoice) out += *toolChoice;
}

}  // namespace chat
