#include "api/generation_preamble.h"

#include "api/tokenize_cache.h"
#include "api/vision_inputs.h"
#include "base/error_names.h"
#include "base/logger.h"
#include "http/server_conn.h"

namespace api {
namespace {

// A prompt that could not be rendered or tokenized: too long for the context
// (the client's fault, said at once), or any other failure (the server's).
PlanRefusal renderRefusal(std::string_view route, const base::Error& error) {
    if (error.name == base::errors::kPromptTooLong) {
        base::logging::warn("{} -> 400 ({})", route, error.detail);
        return PlanRefusal{400, error.name, error.detail};
    }
    return PlanRefusal{500, error.name, error.detail};
}

Prepared planned(std::string_view route, const http::RequestDefaults& defaults, const ChatEngine& engine,
                 std::vector<std::uint32_t> prompt, const PlanRequest& want, std::uint64_t prepareNs) {
    auto plan = planGeneration(route, defaults, engine, std::move(prompt), want);
    if (!plan) return std::unexpected(PlanRefusal{400, plan.error().name, plan.error().detail});
    plan->prepareNs = prepareNs;
    return std::move(*plan);
}

}  // namespace

Prepared prepareChatGeneration(std::string_view route, const http::RequestDefaults& defaults, ChatEngine& engine,
                               const ChatRequest& chat, PlanRequest want) {
    const std::uint64_t started = http::monotonicNs();
    auto prompt = cachedFormatChat(engine, chat);
    const std::uint64_t renderNs = http::monotonicNs() - started;
    if (!prompt) return std::unexpected(renderRefusal(route, prompt.error()));
    want.media = prepareMultimodal(engine, chat.messages, *prompt);
    return planned(route, defaults, engine, std::move(*prompt), want, renderNs);
}

Prepared prepareTextGeneration(std::string_view route, const http::RequestDefaults& defaults, const ChatEngine& engine,
                               base::Result<std::vector<std::uint32_t>> prompt, const PlanRequest& want) {
    if (!prompt) return std::unexpected(renderRefusal(route, prompt.error()));
    return planned(route, defaults, engine, std::move(*prompt), want, 0);
}

}  // namespace api
