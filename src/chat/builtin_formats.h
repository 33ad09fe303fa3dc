#pragma once
// Prompts written without a template, for models whose folder has none or
// whose template the engine cannot render: ChatML, the Llama-3 header format
// and a Gemma-style turn format. The prompt always ends with an open
// assistant turn.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "chat/chat_config.h"
#include "chat/message.h"

namespace chat {

// ChatML when eos_token holds "<|im_end|>", Llama-3 when the template text
// mentions "start_header_id", Gemma-style otherwise.
std::string fallbackFormatChat(std::span<const Message> messages, const ChatConfig& config,
                               std::optional<std::string_view> tools, std::optional<std::string_view> toolChoice,
                               bool enableThinking);

}  // namespace chat
