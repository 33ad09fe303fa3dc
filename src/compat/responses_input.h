#pragma once
// The Responses request's conversation and tools in the chat pipeline's
// terms: input items (messages, function calls and their outputs, compaction
// items) with the instructions and an earlier turn's messages become one
// chat message list; function tools become a chat-completions tools array;
// a JSON text format becomes a system-prompt instruction. Shapes that do not
// fit are dropped silently.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/message.h"
#include "compat/responses_output_items.h"
#include "vision/image_content.h"

namespace responses {

// A message of a role and a text only.
chat::Message textMessage(std::string role, std::string content);

// Instructions (absent or empty: none) first as a system message, then the
// earlier turn's messages (without its system message when instructions are
// given), then what `input` holds (a string: one user message; an array: its
// items; anything else: nothing). `input` may be null. Image parts are
// decoded with `images`, the image options of the model (none: the model
// takes no images, and they are skipped).
std::vector<chat::Message> parseInput(const Json* input, std::optional<std::string_view> instructions,
                                      const std::vector<chat::Message>& prior,
                                      const std::optional<http::ImageOptions>& images = std::nullopt);

// Appends at most one message for a message item (role and content required;
// text parts joined by a line feed; "input_image" parts that decode become
// its images; a message with neither text nor images is left out).
// `images` decodes the request's images (null: they are skipped).
void appendMessageItem(std::vector<chat::Message>& messages, const Json& item, http::RequestImages* images = nullptr);

// The function tools as a chat-completions tools array:
// [{"type":"function","function":{"name","description","parameters"}}...].
std::string buildToolsJson(const Json& tools);

// The system-prompt text that asks for JSON output, with the schema when given.
std::string buildResponsesJsonInstruction(const Json* schema, bool toolsOffered);

}  // namespace responses
