#pragma once
// The Responses request's conversation and tools in the chat pipeline's
// terms: input items (messages, function calls and their outputs, compaction
// items) with the instructions and an earlier turn's messages become one
// chat message list; function tools become a chat-completions tools array;
// a JSON text format becomes a system-prompt instruction. Shapes that do not
// fit are dropped silently, except images: one that gives none (a remote
// URL, a file id, data that does not decode) refuses the request.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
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
// admitted to `images`, which then decodes them into the messages (null: the
// model takes no images, and they are skipped). Error: BadImage, whose
// detail is the client's message ("image 1 of input item 2 is a remote URL: ...").
base::Result<std::vector<chat::Message>> parseInput(const Json* input, std::optional<std::string_view> instructions,
                                                    const std::vector<chat::Message>& prior,
                                                    http::RequestImages* images = nullptr);

// Appends at most one message for a message item (role and content required;
// text parts joined by a line feed; "input_image" parts become its images; a
// message with neither text nor images is left out). `number` is the item's
// place in the input list, from 1, as image names give it. `images` admits
// the request's images, leaving their places empty until it decodes them
// (null: they are skipped). Error: BadImage, as above.
base::Result<void> appendMessageItem(std::vector<chat::Message>& messages, const Json& item, std::size_t number = 1,
                                     http::RequestImages* images = nullptr);

// The "call_id" of the first "function_call_output" item of an input array
// that answers no known call (empty when the item has no string "call_id");
// none when every output answers one. Known calls: the tool calls of the
// earlier turn's messages and the "function_call" items of the same input.
std::optional<std::string> unansweredCallId(const Json& input, const std::vector<chat::Message>& prior);

// The function tools as a chat-completions tools array:
// [{"type":"function","function":{"name","description","parameters"}}...].
std::string buildToolsJson(const Json& tools);

// The system-prompt text that asks for JSON output, with the schema when given.
std::string buildResponsesJsonInstruction(const Json* schema, bool toolsOffered);

}  // namespace responses
