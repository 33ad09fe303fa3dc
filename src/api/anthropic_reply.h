#pragma once
// The whole (non-streamed) reply of POST /v1/messages: one "message" object
// with thinking, tool_use and text blocks, the stop reason and usage.
#include <string_view>
#include <vector>

#include "api/anthropic_request.h"

namespace api {

// Runs the generation and writes the reply. A failed generation is answered
// 500 "api_error" "generation failed"; other errors are returned unanswered.
base::Result<void> handleAnthropicNonStreaming(server::Conn& conn, ChatEngine& engine, TextTokenizer& tokenizer,
                                               const MessagesTurn& turn);

}  // namespace api
