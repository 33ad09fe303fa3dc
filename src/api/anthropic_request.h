#pragma once
// POST /v1/messages: the Anthropic Messages body translated into the shared
// chat request (messages, tools in the OpenAI form, sampling, thinking), the
// prompt built and planned, then run with the streamed or the whole writer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/chat_engine.h"
#include "api/chat_request.h"
#include "api/tokenize_endpoints.h"
#include "base/error.h"
#include "http/server.h"

namespace api {

// JSON values keep the members in the order the client wrote them.
using AnthropicJson = nlohmann::ordered_json;

struct AnthropicRequest {
    ChatRequest chat;  // messages, budget, sampling, tools, stop sequences, model name, thinking
    std::optional<bool> enablePld;
    std::optional<bool> enableMtp;  // "enable_mtp" (false for a value that is not true)
};

struct AnthropicParse {
    std::optional<AnthropicRequest> request;
    std::optional<BadRequest> error;
};

AnthropicParse parseAnthropicRequest(std::string_view body, const Defaults& defaults);

// [{"type":"function","function":{"name":..,"description":..,"parameters":<input_schema>}},..]
std::string buildOpenAIToolsJson(const AnthropicJson& tools);

// "stop" with a matched stop sequence gives "stop_sequence", "stop" "end_turn",
// "length" "max_tokens", "tool_calls" "tool_use", anything else "end_turn".
std::string_view anthropicStopReason(std::string_view finishReason, bool stopSequenceMatched);

// The Anthropic error answering a failed submission: 503 once the server is
// shutting down, else 500 with the error's name.
base::Result<void> answerSubmitFailure(http::Conn& conn, const base::Error& error);

// A generation whose slot was cancelled before it ended (the server is
// shutting down): this dialect has no stop reason for a cut answer, so the
// reply is an error ("Cancelled", with the client's message as its detail)
// rather than a message a client would keep as complete.
base::Error cancelledGeneration();

// The message of an error answered to the client: its detail when it has one.
std::string clientMessage(const base::Error& error);

base::Result<void> handleAnthropicMessages(http::RequestContext& ctx, ChatEngine& engine);

}  // namespace api
