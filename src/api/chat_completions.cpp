#include "api/chat_completions.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <chrono>

#include <fmt/format.h>

#include "api/chat_generation.h"
#include "api/request_options.h"
#include "api/text_handlers.h"
#include "api/tokenize_cache.h"
#include "constrained/json_schema.h"
#include "base/logger.h"
#include "http/server_response.h"

namespace api {
namespace {

constexpr std::string_view kRoute = "POST /v1/chat/completions";
constexpr double kRepeatGate = 0.01;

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

using server::monotonicNs;

base::Result<void> badRequest(server::Conn& conn, std::string_view message, std::string_view reason) {
    base::logging::warn("{} -> 400 ({})", kRoute, reason);
    return server::sendErrorResponse(conn, "400 Bad Request", "invalid_request_error", message, 400);
}

base::Result<void> serverError(server::Conn& conn, std::string_view message) {
    return server::sendErrorResponse(conn, "500 Internal Server Error", "server_error", message, 500);
}

void logSummary(const ChatRequest& r) {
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
    base::logging::info("  > \"{}{}\"", std::string_view(last).substr(0, 80), last.size() > 80 ? "..." : "");
    if (r.kvQuant) {
        using Scheme = KvOption::Scheme;
        Scheme scheme = r.kvQuant->scheme;
        if (scheme == Scheme::off) base::logging::info("  kv-quant override: off (per-request)");
        else
            base::logging::info("  kv-quant override: {} {}-bit (per-request)", scheme == Scheme::affine ? "affine" : "turboquant",
                          r.kvQuant->bits);
    }
    if (r.droppedMediaParts > 0)
        base::logging::warn("  {} image/audio content part(s) ignored: the model has no vision encoder",
                      r.droppedMediaParts);
}

// Prompt lookup stays off for prompts with almost no repetition, unless the request asked for it.
void repetitionGate(ChatRequest& r, std::span<const std::uint32_t> prompt) {
    if (!r.pld || r.pldExplicit) return;
    double score = ngramRepeatScore(prompt);
    base::logging::info("  spec-gate: ngram-score={:.3f} (threshold={:.3f})", score, kRepeatGate);
    if (score >= kRepeatGate) return;
    base::logging::info("  pld=disabled (ngram-score={:.3f} < gate threshold {:.3f})", score, kRepeatGate);
    r.pld = false;
}

// The response_format schema is compiled so that a broken schema is reported; the
// engines behind the scheduler sample without a token mask, so the prompt
// instruction placed by the request parser is what enforces it.
void prepareGrammar(const ChatRequest& r) {
    if (!r.schema) return;
    if (r.toolsPresent) {
        base::logging::info("[grammar] skipped JSON schema mask while tools are available (tool calls must remain reachable)");
        return;
    }
    constrained::Arena arena;
    auto node = constrained::parseNode(arena, constrained::Json::parse(*r.schema, nullptr, false));
    if (!node) {
        base::logging::warn("[grammar] schema parse failed ({}); falling back to prompt-only enforcement", node.error().name);
        return;
    }
    base::logging::debug("[grammar] schema compiled; engines with a token mask enforce it while sampling");
}

scheduler::SubmitRequest submitRequestOf(const PreparedChat& p, const server::RequestDefaults& d) {
    const ChatRequest& r = p.request;
    scheduler::SubmitRequest s;
    s.promptTokens = p.prompt;
    s.sampling = samplingOf(r);
    if (!r.toolsPresent) s.sampling.schema = r.schema;
    s.maxTokens = r.maxTokens;
    s.stallTimeoutNs = std::uint64_t(d.timeoutSeconds) * 1'000'000'000ULL;
    s.topLogprobs = r.topLogprobs;
    s.promptLookupOn = r.pld && r.topLogprobs == 0 && !r.schema;
    s.pldDraftLen = d.pldDraftLen;
    s.pldKeyLen = d.pldKeyLen;
    s.fusedAttentionOn = r.kvAttn.value_or(false);
    s.reasoningOn = r.thinking;
    s.toolsPresent = r.toolsPresent;
    return s;
}

// The answer to a failed generation: a 500 before the stream head, an error event after it.
base::Result<void> answerFailure(server::Conn& conn, const base::Error& error, bool stream, bool written) {
    if (!written && error.name == base::errors::kShutdown) return server::sendShuttingDown(conn);
    if (!stream) {
        base::logging::err("  -> 500 ({})", error.name);
        if (written) return std::unexpected(error);  // a failed write: the client is gone
        return serverError(conn, error.name);
    }
    base::logging::err("  -> streaming error: {}", error.name);
    if (!written) return serverError(conn, error.name);
    std::string event = fmt::format(
        R"(data: {{"error":{{"message":"Internal server error: {}","type":"server_error"}}}})", error.name);
    conn.stampWrite();
    if (conn.ollamaSink) {
        (void)conn.ollamaSink->feed(event);
        (void)conn.ollamaSink->feed("\n\ndata: [DONE]\n\n");
        return {};
    }
    (void)conn.writeBuffered(event);
    (void)conn.writeAll("\n\ndata: [DONE]\n\n");
    return {};
}

}  // namespace

double ngramRepeatScore(std::span<const std::uint32_t> prompt) {
    if (prompt.size() < 3) return 0;
    std::map<std::array<std::uint32_t, 3>, std::uint32_t> counts;
    for (std::size_t i = 0; i + 2 < prompt.size(); ++i) ++counts[{prompt[i], prompt[i + 1], prompt[i + 2]}];
    auto repeated = std::count_if(counts.begin(), counts.end(), [](const auto& c) { return c.second > 1; });
    return double(repeated) / double(counts.size());
}

base::Result<void> handleChatCompletions(server::RequestContext& ctx, ChatEngine& engine) {
    const server::RequestDefaults& serverDefaults = ctx.server.config.defaults;
    auto parsed = parseChatRequest(ctx.request.body, requestDefaults(ctx));
    if (parsed.error) return badRequest(ctx.conn, parsed.error->message, parsed.error->reason);

    PreparedChat p;
    p.request = std::move(*parsed.request);
    p.id = nextCompletionId();
    ChatRequest& r = p.request;
    logSummary(r);

    std::uint64_t t0 = monotonicNs();
    auto prompt = cachedFormatChat(engine, r);
    p.formatNs = monotonicNs() - t0;
    if (!prompt && prompt.error().name == base::errors::kPromptTooLong)
        return badRequest(ctx.conn, prompt.error().detail, prompt.error().detail);
    if (!prompt) {
        base::logging::err("{} -> 500 (prompt rendering failed: {})", kRoute, prompt.error().name);
        return serverError(ctx.conn, fmt::format("failed to render the prompt: {}", prompt.error().name));
    }
    p.prompt = std::move(*prompt);

    std::uint32_t ctxSize = engine.contextSize();
    if (ctxSize > 0 && p.prompt.size() > ctxSize) {
        return badRequest(ctx.conn, contextOverflowMessage(p.prompt.size(), ctxSize),
                          fmt::format("prompt {} tokens exceeds ctx_size {}", p.prompt.size(), ctxSize));
    }
    if (auto refusal = engine.checkAttentionMemory(p.prompt.size(), r.kvQuant))
        return server::sendErrorResponse(ctx.conn, "400 Bad Request", "invalid_request_error", *refusal, 400);
    r.maxTokens = clampMaxTokens(r.maxTokens, p.prompt.size(), ctxSize);
    base::logging::info("  prompt={} tokens, max_gen={}, ctx={}", p.prompt.size(), r.maxTokens, ctxSize);
    repetitionGate(r, p.prompt);
    prepareGrammar(r);

    p.submit = submitRequestOf(p, serverDefaults);
    if (p.submit.promptLookupOn)
        base::logging::info("  pld=enabled (draft_len={}, key_len={})", p.submit.pldDraftLen, p.submit.pldKeyLen);
    ReplyProgress progress;
    auto done = r.stream ? handleStreamingGeneration(ctx.conn, engine, p, progress)
                         : handleNonStreamingGeneration(ctx.conn, engine, p, progress);
    if (!done) return answerFailure(ctx.conn, done.error(), r.stream, progress.written);
    return done;
}

void installChatHandlers(server::Handlers& handlers, EngineFor engineFor) {
    handlers.model[std::string(kRoute)] = [engineFor](server::RequestContext& ctx) -> base::Result<void> {
        auto engine = engineFor(ctx);
        if (!engine) return serverError(ctx.conn, "no text engine for this model");
        return handleChatCompletions(ctx, *engine);
    };
}

}  // namespace api
