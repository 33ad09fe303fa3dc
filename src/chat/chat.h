#pragma once
// From a conversation to a prompt: the model's chat template rendered by the
// template engine (or a built-in format when there is none or it fails),
// then encoded to token ids.
//
//   auto ids = chat::formatChat(tok, messages, config, tools, std::nullopt, false, std::nullopt);
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "chat/chat_config.h"
#include "chat/message.h"
#include "tokenizer/tokenizer.h"

namespace chat {


// Renders the prompt and encodes it (encodePrompt).
base::Result<std::vector<std::uint32_t>> formatChat(const tokenizer::Tokenizer& tok, std::span<const Message> messages,
                                                    const ChatConfig& config, std::optional<std::string_view> tools,
                                                    std::optional<std::string_view> toolChoice, bool enableThinking,
                                                    std::optional<std::string_view> reasoningEffort);

// A rendered prompt encoded, with the BOS id in front when the settings ask
// for it and the prompt does not already begin with it.
std::vector<std::uint32_t> encodePrompt(const tokenizer::Tokenizer& tok, const ChatConfig& config, std::string_view text);

// The prompt text: the model's template through the engine, or a built-in format.
base::Result<std::string> renderChatTemplate(std::span<const Message> messages, const ChatConfig& config,
                                             std::optional<std::string_view> tools,
                                             std::optional<std::string_view> toolChoice, bool enableThinking,
                                             std::optional<std::string_view> reasoningEffort);

// A copy of the conversation for templates that know nothing of tools: the
// tool prompt put into the system message, tool results turned into user
// turns and tool calls into <tool_call> text, as the switches say.
std::vector<Message> synthesizeToolFallbackMessages(std::span<const Message> messages,
                                                    std::optional<std::string_view> tools,
                                                    std::optional<std::string_view> toolChoice, bool injectToolPrompt,
                                                    bool rewriteToolResults, bool rewriteToolCalls);

// The JSON texts handed to the template engine.
std::string messagesJson(std::span<const Message> messages);
std::string extraContextJson(const ChatConfig& config, bool enableThinking,
                             std::optional<std::string_view> reasoningEffort);

}  // namespace chat
