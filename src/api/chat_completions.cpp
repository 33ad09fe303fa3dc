#include "api/chat_completions.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "api/chat_objects.h"
#include "api/reply_text.h"
#include "api/sse_framing.h"
#include "api/tokenize_cache.h"
#include "entry/log.h"
#include "http/server_response.h"

namespace api {
namespace {

constexpr std::string_view kRoute = "POST /v1/chat/completions";

std::uint64_t nextCompletionId() {
    static std::atomic<std::uint64_t> counter{static_cast<std::uint64_t>(std::time(nullptr)) * 1000};
    return ++counter;
}

std::uint64_t nowNs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

base::Result<void> badRequest(server::Conn& conn, const BadRequest& error) {
    logging::warn("{} -> 400 ({})", kRoute, error.reason);
    return server::sendErrorResponse(conn, "400 Bad Request", "invalid_request_error", error.message, 400);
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
    logging::info(
        "{} ({} msgs, max_tokens={}, temp={:.2f}, top_p={:.2f}, top_k={}, stream={}, thinking={}, sys={}b, user={}b, "
        "tools={}b, tool_msgs={}) ",
        kRoute, r.messages.size(), r.maxTokens, r.temperature, r.topP, r.topK, r.stream, r.thinking, sys, user,
        r.toolsJson ? r.toolsJson->size() : 0, toolMsgs);
    const std::string& last = r.messages.back().content;
    logging::info("  > \"{}{}\"", std::string_view(last).substr(0, 80), last.size() > 80 ? "..." : "");
}

// Whether the peer has closed its side of the connection.
bool clientGone(server::Conn& conn) {
    pollfd p{conn.fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR)) return true;
    char byte;
    return ::recv(conn.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

struct Prepared {
    ChatRequest request;
    std::vector<std::uint32_t> prompt;
    std::uint64_t formatNs = 0;
    std::uint64_t id = 0;
};

std::string usageWithTimings(const Prepared& p, const scheduler::SlotOutcome& o, std::string_view extra) {
    std::string usage = formatChatUsage(static_cast<std::uint32_t>(p.prompt.size()), o.generatedCount,
                                        o.cachedTokens, extra);
    std::string timings = formatTimingsObject(static_cast<std::uint32_t>(p.prompt.size()), o.cachedTokens,
                                              o.generatedCount, o.prefillNs, o.decodeNs, p.formatNs);
    if (timings.empty()) return R"("usage":)" + usage;
    return R"("usage":)" + usage + R"(,"timings":)" + timings;
}

scheduler::SubmitRequest submitRequestOf(const Prepared& p, std::uint32_t timeoutSeconds) {
    const ChatRequest& r = p.request;
    scheduler::SubmitRequest s;
    s.promptTokens = p.prompt;
    s.sampling.seed = r.seed;
    s.sampling.temperature = r.temperature;
    s.sampling.topP = r.topP;
    s.sampling.topK = r.topK;
    s.sampling.repeatPenalty = r.repeatPenalty;
    s.sampling.presencePenalty = r.presencePenalty;
    s.maxTokens = r.maxTokens;
    s.stallTimeoutNs = std::uint64_t(timeoutSeconds) * 1'000'000'000ULL;
    s.topLogprobs = r.topLogprobs;
    s.reasoningOn = r.thinking;
    s.toolsPresent = r.toolsPresent;
    return s;
}

// ---- whole replies ----

base::Result<void> answerWhole(server::RequestContext& ctx, ChatEngine& engine, Prepared& p, TokenSource& source) {
    ReplyText text(p.request.stop);
    std::vector<std::uint32_t> ids;
    std::optional<std::size_t> stopAt;
    bool failed = false;
    while (true) {
        auto step = source.next(scheduler::kWaitSlice);
        if (step.kind == scheduler::WaitResult::Kind::idle) continue;
        if (step.kind == scheduler::WaitResult::Kind::error) {
            failed = true;
            break;
        }
        if (step.kind == scheduler::WaitResult::Kind::done) break;
        ids.push_back(step.token);
        if ((stopAt = text.appendAndFindStop(text.push(engine.tokenText(step.token))))) {
            source.cancel();
            break;
        }
    }
    if (!stopAt) text.appendAndFindStop(text.flush());
    auto outcome = source.outcome();
    if (failed) {
        logging::err("[chat] generation failed: {}", outcome.errorText.value_or(""));
        return serverError(ctx.conn, "generation failed");
    }
    std::string content = text.whole().substr(0, stopAt.value_or(std::string::npos));
    std::string finish = stopAt ? "stop" : outcome.finishReason;
    std::string logprobs = "null";
    if (p.request.topLogprobs > 0) {
        auto entries = source.takeLogprobs();
        logprobs = formatLogprobsObject([&](std::uint32_t t) { return engine.tokenText(t); }, ids, entries);
    }
    std::string body = fmt::format(
        R"({{"id":"chatcmpl-{}","object":"chat.completion","created":{},"model":{},"system_fingerprint":"vantor","choices":[{{"index":0,"message":{{"role":"assistant","content":{}}},"logprobs":{},"finish_reason":"{}"}}],{}}})",
        p.id, static_cast<long long>(std::time(nullptr)), server::jsonEscape(p.request.model),
        server::jsonEscape(content), logprobs, finish, usageWithTimings(p, outcome, ""));
    return server::sendResponse(ctx.conn, "200 OK", "application/json", body);
}

// ---- streams ----

class Stream {
public:
    Stream(server::Conn& conn, ChatEngine& engine, Prepared& p, TokenSource& source)
        : conn_(conn), engine_(engine), p_(p), source_(source), text_(p.request.stop) {}

    base::Result<void> run() {
        if (auto r = conn_.writeAll(kStreamHead); !r) return r;
        logging::info("[chat] stream start chatcmpl-{}", p_.id);
        Delta role;
        role.role = "assistant";
        role.content = "";
        if (auto r = send(role, std::nullopt); !r) return r;
        auto loop = readLoop();
        if (gone_) return {};
        if (!loop) return loop;
        return finish();
    }

private:
    base::Result<void> send(const Delta& delta, const std::optional<Finish>& finish) {
        return sendSSEChunk(conn_, p_.id, p_.request.model, delta, finish, takeLogprobs());
    }

    std::optional<std::string> takeLogprobs() {
        if (p_.request.topLogprobs == 0) return std::nullopt;
        for (auto& e : source_.takeLogprobs()) entries_.push_back(std::move(e));
        std::size_t ready = std::min(ids_.size(), entries_.size());
        if (ready <= emitted_) return std::nullopt;
        std::span<const std::uint32_t> ids(ids_.data() + emitted_, ready - emitted_);
        std::span<const scheduler::LogprobEntry> entries(entries_.data() + emitted_, ready - emitted_);
        emitted_ = ready;
        return formatLogprobsObject([&](std::uint32_t t) { return engine_.tokenText(t); }, ids, entries);
    }

    base::Result<void> readLoop() {
        while (true) {
            auto step = source_.next(std::chrono::milliseconds(conn_.keepAliveMs));
            if (step.kind == scheduler::WaitResult::Kind::done) return emitPiece(text_.flush());
            if (step.kind == scheduler::WaitResult::Kind::error) {
                failed_ = true;
                return {};
            }
            if (clientGone(conn_)) return disconnect();
            if (step.kind == scheduler::WaitResult::Kind::token) {
                ids_.push_back(step.token);
                if (auto r = emitPiece(text_.push(engine_.tokenText(step.token))); !r) return cancelAfter(r);
                if (stopHit_) {
                    source_.cancel();
                    return {};
                }
            }
            if (auto r = beatStreamKeepalive(conn_); !r) {
                logging::warn("[chat] keepalive write failed; cancelling chatcmpl-{}", p_.id);
                return cancelAfter(r);
            }
        }
    }

    base::Result<void> cancelAfter(base::Result<void> r) {
        source_.cancel();
        return r;
    }

    base::Result<void> disconnect() {
        logging::info("[chat] client disconnected; cancelling chatcmpl-{}", p_.id);
        source_.cancel();
        gone_ = true;
        return {};
    }

    base::Result<void> emitPiece(const std::string& piece) {
        if (piece.empty()) return {};
        if (text_.appendAndFindStop(piece)) {
            stopHit_ = true;
            return {};
        }
        Delta d;
        d.content = piece;
        return send(d, std::nullopt);
    }

    base::Result<void> finish() {
        auto outcome = source_.outcome();
        if (failed_) {
            logging::err("[chat] generation failed: {}", outcome.errorText.value_or(""));
            std::string err = R"({"error":{"message":"generation failed","type":"server_error","param":null,"code":500}})";
            if (auto r = sendSSEData(conn_, err); !r) return r;
            return conn_.writeAll(kStreamDone);
        }
        Finish fin{stopHit_ ? "stop" : outcome.finishReason, stopHit_ ? "" : outcome.finishDetail};
        if (auto r = send(Delta{}, fin); !r) return r;
        if (p_.request.includeUsage) {
            std::string usage = fmt::format(
                R"({{"id":"chatcmpl-{}","object":"chat.completion.chunk","created":{},"model":{},"system_fingerprint":"vantor","choices":[],{}}})",
                p_.id, static_cast<long long>(std::time(nullptr)), server::jsonEscape(p_.request.model),
                usageWithTimings(p_, outcome, ""));
            if (auto r = sendSSEData(conn_, usage); !r) return r;
        }
        return conn_.writeAll(kStreamDone);
    }

    server::Conn& conn_;
    ChatEngine& engine_;
    Prepared& p_;
    TokenSource& source_;
    ReplyText text_;
    std::vector<std::uint32_t> ids_;
    std::vector<scheduler::LogprobEntry> entries_;
    std::size_t emitted_ = 0;
    bool stopHit_ = false;
    bool failed_ = false;
    bool gone_ = false;
};

}  // namespace

base::Result<void> handleChatCompletions(server::RequestContext& ctx, ChatEngine& engine) {
    Defaults defaults;
    defaults.reasoningBudget = ctx.server.config.defaults.reasoningBudget;
    if (ctx.lease) {
        auto summary = ctx.server.backend.summaryOf(*ctx.lease);
        if (summary.config) {
            defaults.modelType = summary.config->modelType;
            defaults.temperature = summary.config->genTemperature;
            defaults.topP = summary.config->genTopP;
            defaults.topK = summary.config->genTopK;
        }
    }
    auto parsed = parseChatRequest(ctx.request.body, defaults);
    if (parsed.error) return badRequest(ctx.conn, *parsed.error);

    Prepared p;
    p.request = std::move(*parsed.request);
    p.id = nextCompletionId();
    logSummary(p.request);

    std::uint64_t started = nowNs();
    auto prompt = cachedFormatChat(engine, p.request);
    p.formatNs = nowNs() - started;
    if (!prompt) {
        logging::err("{} -> 500 (prompt rendering failed: {})", kRoute, prompt.error().name);
        return serverError(ctx.conn, fmt::format("failed to render the prompt: {}", prompt.error().name));
    }
    p.prompt = std::move(*prompt);

    std::uint32_t ctxSize = engine.contextSize();
    if (ctxSize > 0) {
        if (p.prompt.size() > ctxSize) {
            std::string message = fmt::format("Prompt exceeds maximum context length: {} tokens requested, {} available",
                                              p.prompt.size(), ctxSize);
            return badRequest(ctx.conn, BadRequest{message, "prompt exceeds context"});
        }
        std::uint32_t room = ctxSize - static_cast<std::uint32_t>(p.prompt.size());
        p.request.maxTokens = std::max<std::uint32_t>(1, std::min(p.request.maxTokens, room));
    }

    auto source = engine.submit(submitRequestOf(p, ctx.server.config.defaults.timeoutSeconds));
    if (!source) {
        logging::err("{} -> 500 (submit failed: {})", kRoute, source.error().name);
        return serverError(ctx.conn, fmt::format("generation failed: {}", source.error().name));
    }
    if (p.request.stream) return Stream(ctx.conn, engine, p, **source).run();
    return answerWhole(ctx, engine, p, **source);
}

void installChatHandlers(server::Handlers& handlers, EngineFor engineFor) {
    handlers.model[std::string(kRoute)] = [engineFor](server::RequestContext& ctx) -> base::Result<void> {
        auto engine = engineFor(ctx);
        if (!engine) return serverError(ctx.conn, "no text engine for this model");
        return handleChatCompletions(ctx, *engine);
    };
}

}  // namespace api
