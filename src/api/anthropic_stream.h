#pragma once
// The event stream of POST /v1/messages: message_start, ping, content blocks
// (thinking, text, tool_use) with their deltas, message_delta with the stop
// reason and usage, message_stop. Reasoning is told apart from visible text
// while tokens arrive; with tools the text is held back until it cannot be
// the start of a tool call, and calls are parsed from the whole output.
#include <cstdint>
#include <string_view>

#include "api/anthropic_request.h"
#include "api/generation_plan.h"

namespace api {

// Runs the planned generation and writes the stream. A failed submission is
// answered with an Anthropic error before any stream head; a failure after the
// head went out ends the stream with an "error" event.
base::Result<void> answerMessagesStream(http::Conn& conn, ChatEngine& engine, const ChatRequest& request,
                                        const GenerationPlan& plan);

// One "thinking_delta" content_block_delta for the block.
base::Result<void> emitAnthropicThinkingDelta(http::Conn& conn, std::uint32_t index, std::string_view text);
// One "text_delta" content_block_delta for the block.
base::Result<void> emitAnthropicTextDelta(http::Conn& conn, std::uint32_t index, std::string_view text);
// The "signature_delta" of the block, then its content_block_stop.
base::Result<void> closeAnthropicThinkingBlock(http::Conn& conn, std::uint32_t index);

inline constexpr std::string_view kAnthropicStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n"
    "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: POST, GET, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type, Authorization, x-api-key, anthropic-version\r\n\r\n";

}  // namespace api
