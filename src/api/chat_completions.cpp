#include "api/chat_completions.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "api/chat_generation.h"
#include "api/generation_preamble.h"
#include "api/request_options.h"
#include "api/text_handlers.h"
#include "base/log_escape.h"
#include "base/logger.h"
#include "http/server_response.h"

namespace api {
namespace {

constexpr std::string_view kRoute = "POST /v1/chat/completions";

std::uint64_t nowMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Wall-clock milliseconds, made unique per process so that two replies never share an id.
std::uint64_t nextCompletionId() {
    static std::atomic<std::uint64_t> last{0};
    std::uint64_t want = nowMs();
    std::uint64_t prev = last.load();
    while (!last.compare_exchange_weak(prev, std::max(want, prev + 1))) {
    }
    return std::max(want, prev + 1);
}

base::Result<void> badRequest(http::Conn& conn, std::string_view message, std::string_view reason) {
    base::logging::warn("{} -> 400 ({})", kRoute, reason);
    return http::sendErrorResponse(conn, "400 Bad Request", "invalid_request_error", message, 400);
}

base::Result<void> serverError(http::Conn& conn, std::string_view message) {
    return http::sendErrorResponse(conn, "500 Internal Server Error", "server_error", message, 500);
}

// The OpenAI error of a refused plan: 400 with its message, or 500 when the prompt could not be rendered.
base::Result<void> refusePlan(http::Conn& conn, const PlanRefusal& refusal) {
    if (refusal.status == 400)
        return http::sendErrorResponse(conn, "400 Bad Request", "invalid_request_error", refusal.message, 400);
    base::logging::err("{} -> 500 (prompt rendering failed: {})", kRoute, refusal.name);
    return serverError(conn, fmt::format("failed to render the prompt: {}", refusal.name));
}

// The request's own log lines: a per-request KV quantization, the permission
// of prompt-lookup decoding, the summary and the head of the last message.
void logSummary(const ChatRequest& r, const http::RequestDefaults& defaults) {
    if (r.kvQuant) {
        using Scheme = KvOption::Scheme;
        Scheme scheme = r.kvQuant->scheme;
        if (scheme == Scheme::off) base::logging::info("  kv-quant override: off (per-request)");
        else
            base::logging::info("  kv-quant override: {} {}-bit (per-request)", scheme == Scheme::affine ? "affine" : "turboquant",
                          r.kvQuant->bits);
    }
    if (r.pld)
        base::logging::info("  pld=enabled (draft_len={}, key_len={})", defaults.speculation.draftLength,
                            defaults.speculation.keyLength);
    std::size_t sys = 0, user = 0, toolMsgs = 0;
    for (const auto& m : r.messages) {
        if (m.role == "system") sys += m.content.size();
        if (m.role == "user") user += m.content.size();
        if (m.role == "tool") ++toolMsgs;
    }
    base::logging::info(
        "{} ({} msgs, max_tokens={}, temp={:.2f}, top_p={:.2f}, top_k={}, stream={}, thinking={}, sys={}b, user={}b, "
        "tools={}b, tool_msgs={}) ",
        kRoute, r.messages.size(), r.maxTokens, r.temperature, r.topP, r.topK, r.stream, r.thinking, sys, user,
        r.toolsJson ? r.toolsJson->size() : 0, toolMsgs);
    const std::string& last = r.messages.back().content;
    base::logging::info("  > \"{}{}\"", base::logging::escaped(std::string_view(last).substr(0, 80)),
                        last.size() > 80 ? "..." : "");
    if (r.droppedMediaParts > 0)
        base::logging::warn("  {} image/audio content part(s) ignored: the model has no vision encoder",
                      r.droppedMediaParts);
}

}  // namespace

base::Result<void> handleChatCompletions(http::RequestContext& ctx, ChatEngine& engine) {
    auto parsed = parseChatRequest(ctx.request.body, requestDefaults(ctx, engine));
    if (parsed.error) return badRequest(ctx.conn, parsed.error->message, parsed.error->reason);
    ChatRequest& r = *parsed.request;
    logSummary(r, ctx.server.config.defaults);

    PlanRequest want = planRequestOf(r);
    want.speculation.logDrafterChoice = true;
    auto plan = prepareChatGeneration(kRoute, ctx.server.config.defaults, engine, r, std::move(want));
    if (!plan) return refusePlan(ctx.conn, plan.error());
    prepareSchemaGrammar(r.schema, r.toolsPresent);
    return answerChatGeneration(ctx.conn, engine, r, nextCompletionId(), *plan);
}

void installChatHandlers(http::Handlers& handlers, EngineFor engineFor) {
    handlers.routes[std::string(kRoute)] = [engineFor](http::RequestContext& ctx) -> base::Result<void> {
        auto engine = engineFor(ctx);
        if (!engine) return serverError(ctx.conn, "no text engine for this model");
        return handleChatCompletions(ctx, *engine);
    };
}

}  // namespace api
