#pragma once
// The opening every text handler runs once it has read its request: the
// prompt rendered through the chat template (or a plain prompt tokenized),
// its images and audio encoded into it, and the generation planned; or the
// refusal that the dialect answers in its own error shape.
//
//   auto plan = api::prepareChatGeneration(kRoute, defaults, engine, chat, want);
//   if (!plan) return refuse(conn, plan.error());  // an OpenAI, Anthropic or Responses error
//   return runStream(conn, engine, *plan, writer);
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "api/chat_engine.h"
#include "api/chat_request.h"
#include "api/generation_plan.h"
#include "base/error.h"
#include "http/server.h"

namespace api {

// Why no generation was planned.
struct PlanRefusal {
    // 400: the request cannot be served as asked (the message is the
    // client's); 500: the prompt could not be rendered or tokenized.
    int status = 400;
    std::string name;     // PromptTooLong, AttentionMemory, KVHeadDimNotGrouped, or the renderer's error
    std::string message;  // the error's detail
};

using Prepared = std::expected<GenerationPlan, PlanRefusal>;

// A conversation (chat completions, Messages, Responses): rendered through
// the engine's prompt cache (the time it took is the plan's prepareNs), the
// media of its last user message encoded, then planned. A prompt refused
// as too long while it is rendered is logged "<route> -> 400 (<message>)";
// the plan logs its own refusals.
Prepared prepareChatGeneration(std::string_view route, const http::RequestDefaults& defaults, ChatEngine& engine,
                               const ChatRequest& chat, PlanRequest want);

// A prompt already tokenized (completions): the same refusals, then the plan.
Prepared prepareTextGeneration(std::string_view route, const http::RequestDefaults& defaults, const ChatEngine& engine,
                               base::Result<std::vector<std::uint32_t>> prompt, const PlanRequest& want);

}  // namespace api
