#pragma once
// The whole (non-streamed) reply of POST /v1/messages: one "message" object
// with thinking, tool_use and text blocks, the stop reason and usage.
#include <string_view>
#include <vector>

#include "api/anthropic_request.h"
#include "api/generation_plan.h"

namespace api {

// Runs the planned generation and writes the reply. A failed generation is
// answered 500 "api_error" "generation failed", a generation cut by the
// shutdown 500 "Cancelled".
base::Result<void> answerMessagesWhole(http::Conn& conn, ChatEngine& engine, const ChatRequest& request,
                                       const GenerationPlan& plan);

}  // namespace api
