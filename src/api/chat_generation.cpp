#include "api/chat_generation.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "api/chat_objects.h"
#include "api/reply_options.h"
#include "api/chat_tools.h"
#include "api/generation_runner.h"
#include "api/request_diagnostics.h"
#include "api/sse_framing.h"
#include "api/streaming_token_source.h"
#include "base/error_names.h"
#include "reply/reply_splitter.h"
#include "base/logger.h"
#include "http/server_response.h"

namespace api {
namespace {

std::string finishDetailsMember(std::string_view reason, std::string_view detail) {
    if (reason == "length" && detail == "repetition_loop") return R"(,"finish_details":{"type":"repetition_loop"})";
    return {};
}

// The finish reason of a reply that carries tool calls: a generation cut
// short keeps its reason ("length", "cancelled"), any other ends in tool calls.
std::string toolCallsFinish(std::string_view slotReason) {
    return slotReason == "length" || slotReason == "cancelled" ? std::string(slotReason) : "tool_calls";
}

// What both chat writers share: the request, the plan and the dialect's error answers.
class ChatReply {
public:
    ChatReply(http::Conn& conn, ChatEngine& engine, const ChatRequest& request, std::uint64_t id,
              const GenerationPlan& plan)
        : conn_(conn), engine_(engine), r_(request), id_(id), plan_(plan) {}

protected:
    base::Result<void> answerRefusal(const base::Error& error) { return answerOpenAiRefusal(conn_, error); }

    std::string usageAndTimings(const scheduler::SlotOutcome& o, std::string_view extra) const {
        auto promptCount = static_cast<std::uint32_t>(plan_.prompt.size());
        std::string out = R"("usage":)" + formatChatUsage(promptCount, o.generatedCount, o.cachedTokens, extra);
        std::string timings = formatTimingsObject(promptCount, o.cachedTokens, o.generatedCount, o.prefillNs,
                                                  o.decodeNs, plan_.prepareNs);
        if (!timings.empty()) out += R"(,"timings":)" + timings;
        return out;
    }

    std::string logprobsOf(std::span<const std::uint32_t> ids, std::span<const scheduler::LogprobEntry> entries) const {
        return formatLogprobsObject([this](std::uint32_t t) { return engine_.tokenText(t); }, ids, entries);
    }

    http::Conn& conn_;
    ChatEngine& engine_;
    const ChatRequest& r_;
    std::uint64_t id_;
    const GenerationPlan& plan_;
};

// ---- streams ----

class ChatStreamWriter : public StreamWriter, ChatReply {
public:
    ChatStreamWriter(http::Conn& conn, ChatEngine& engine, const ChatRequest& request, std::uint64_t id,
                     const GenerationPlan& plan)
        : ChatReply(conn, engine, request, id, plan),
          splitter_(replySplitterOptions(engine, plan.prompt, replyAskOf(request)),
                    [this](reply::ReplyPart part, std::string_view bytes) { return emit(part, bytes); }) {}

    base::Result<void> refused(const base::Error& error) override { return answerRefusal(error); }

    base::Result<void> open(LogprobPairing& logprobs) override {
        logprobs_ = &logprobs;
        if (auto r = conn_.streamBytes(kStreamHead); !r) return r;
        logHttpStreamStart("chat.completions");
        Delta role;
        role.role = "assistant";
        role.content = "";
        return send(role, std::nullopt, takeLogprobs());
    }

    base::Result<void> keepalive() override { return sendStreamKeepalive(conn_); }

    base::Result<void> text(std::string_view text, LogprobPairing&) override { return splitter_.piece(text); }

    base::Result<void> close(const GenerationEnd& end, LogprobPairing&) override {
        auto calls = splitter_.finish();
        if (!calls) return std::unexpected(calls.error());
        if (auto r = sendToolCalls(*calls); !r) return r;
        std::string reason = end.reason;
        if (!calls->empty() && !end.stop) reason = toolCallsFinish(end.outcome.finishReason);
        finishReason_ = reason;
        if (auto r = send(Delta{}, Finish{reason, end.detail}, takeLogprobs()); !r) return r;
        if (r_.includeUsage) {
            std::string usage = fmt::format(
                R"({{"id":"chatcmpl-{}","object":"chat.completion.chunk","created":{},"model":{},"system_fingerprint":"vantor","choices":[],{}}})",
                id_, static_cast<long long>(std::time(nullptr)), http::jsonEscape(r_.model),
                usageAndTimings(end.outcome, ""));
            if (auto r = sendSSEData(conn_, usage); !r) return r;
        }
        logHttpSseData("[DONE]");
        return conn_.streamBytes(kStreamDone);
    }

    // The line names the finish reason the client was sent.
    void logEnd(std::string_view reason, const EndFigures& figures) const override {
        logStreamedEnd(figures, reason == "client_disconnect" ? reason : std::string_view(finishReason_));
    }

    base::Result<void> fail(const base::Error& error) override {
        std::string data = fmt::format(
            R"({{"error":{{"message":"Internal server error: {}","type":"server_error"}}}})", error.name);
        (void)conn_.event({}, data);
        (void)conn_.streamBytes(kStreamDone);
        return {};
    }

private:
    base::Result<void> send(const Delta& delta, const std::optional<Finish>& finish,
                            const std::optional<std::string>& logprobs) {
        return sendSSEChunk(conn_, id_, r_.model, delta, finish, logprobs);
    }

    base::Result<void> emit(reply::ReplyPart part, std::string_view bytes) {
        Delta d;
        if (part == reply::ReplyPart::reasoning) {
            d.reasoningContent = std::string(bytes);
            return send(d, std::nullopt, std::nullopt);
        }
        d.content = std::string(bytes);
        return send(d, std::nullopt, takeLogprobs());
    }

    std::optional<std::string> takeLogprobs() {
        auto pairs = logprobs_->take();
        if (!pairs) return std::nullopt;
        return logprobsOf(pairs->ids, pairs->entries);
    }

    // One chunk per call; the name and the arguments are escaped as JSON strings.
    base::Result<void> sendToolCalls(const std::vector<reply::ParsedToolCall>& calls) {
        for (std::size_t i = 0; i < calls.size(); ++i) {
            Delta d;
            d.toolCalls = fmt::format(
                R"([{{"index":{},"id":"call_{}_{}","type":"function","function":{{"name":{},"arguments":{}}}}}])", i,
                id_, i, http::jsonEscape(calls[i].name), http::jsonEscape(calls[i].arguments));
            if (auto r = send(d, std::nullopt, takeLogprobs()); !r) return r;
        }
        return {};
    }

    reply::ReplySplitter splitter_;
    LogprobPairing* logprobs_ = nullptr;
    std::string finishReason_;
};

// ---- whole replies ----

std::string reasoningMember(std::string_view reasoning) {
    if (reasoning.empty()) return {};
    return R"(,"reasoning_content":)" + http::jsonEscape(reasoning);
}

class ChatWholeWriter : public WholeWriter, ChatReply {
public:
    using ChatReply::ChatReply;

    base::Result<void> refused(const base::Error& error) override { return answerRefusal(error); }

    base::Result<void> generationFailed() override {
        return answerOpenAiRefusal(conn_, base::Error{"GenerationFailed", ""});
    }

    base::Result<void> reply(const WholeGeneration& g) override {
        auto body = replyBody(g);
        if (!body) return answerRefusal(body.error());
        return http::sendResponse(conn_, "200 OK", "application/json", *body);
    }

private:
    std::string replyHead() const {
        return fmt::format(
            R"({{"id":"chatcmpl-{}","object":"chat.completion","created":{},"model":{},"system_fingerprint":"vantor",)",
            id_, static_cast<long long>(std::time(nullptr)), http::jsonEscape(r_.model));
    }

    base::Result<std::string> replyBody(const WholeGeneration& g) const {
        const scheduler::SlotOutcome& o = g.end.outcome;
        const std::string& finish = g.end.reason;
        auto split = reply::splitPieces(replySplitterOptions(engine_, plan_.prompt, replyAskOf(r_)), g.pieces);
        if (!split) return std::unexpected(split.error());
        const std::string content = split->content.empty() ? "null" : http::jsonEscape(split->content);
        if (!split->calls.empty()) {
            logWholeEnd(g.figures, fmt::format("tool_calls: {}", split->calls.size()));
            std::string reason = toolCallsFinish(finish);
            return replyHead() + R"("choices":[{"index":0,"message":{"role":"assistant","content":)" + content +
                   reasoningMember(split->reasoning) + R"(,"tool_calls":)" + toolCallsJson(split->calls, id_) +
                   R"(},"finish_reason":")" + reason + "\"" + finishDetailsMember(reason, o.finishDetail) + "}]," +
                   usageAndTimings(o, "") + "}";
        }
        logWholeEnd(g.figures, finish);
        std::string logprobs = "null";
        if (!g.logprobs.empty()) {
            auto range = contentTokenRange(engine_, g.ids, g.logprobs.size(), g.text, split->content);
            logprobs = logprobsOf(std::span<const std::uint32_t>(g.ids).subspan(range.start, range.end - range.start),
                                  std::span<const scheduler::LogprobEntry>(g.logprobs)
                                      .subspan(range.start, range.end - range.start));
        }
        std::string usageExtra;
        if (!split->reasoning.empty())
            usageExtra = fmt::format(R"(,"completion_tokens_details":{{"reasoning_tokens":{}}})",
                                     engine_.encodeText(split->reasoning).size());
        return replyHead() + R"("choices":[{"index":0,"message":{"role":"assistant","content":)" +
               http::jsonEscape(split->content) + reasoningMember(split->reasoning) + R"(},"logprobs":)" + logprobs +
               R"(,"finish_reason":")" + finish + "\"" + finishDetailsMember(finish, o.finishDetail) + "}]," +
               usageAndTimings(o, usageExtra) + "}";
    }
};

}  // namespace

base::Result<void> answerOpenAiRefusal(http::Conn& conn, const base::Error& error) {
    if (error.name == base::errors::kShutdown) return http::sendShuttingDown(conn);
    base::logging::err("  -> 500 ({})", error.name);
    return http::sendErrorResponse(conn, "500 Internal Server Error", "server_error", error.name, 500);
}

base::Result<void> answerChatGeneration(http::Conn& conn, ChatEngine& engine, const ChatRequest& request,
                                        std::uint64_t id, const GenerationPlan& plan) {
    if (plan.stream) {
        ChatStreamWriter writer(conn, engine, request, id, plan);
        return runStream(conn, engine, plan, writer);
    }
    ChatWholeWriter writer(conn, engine, request, id, plan);
    return runWhole(conn, engine, plan, writer);
}

TokenRange contentTokenRange(const ChatEngine& engine, std::span<const std::uint32_t> tokens, std::size_t entries,
                             std::string_view text, std::string_view content) {
    std::size_t n = std::min(tokens.size(), entries);
    if (content.empty() || n == 0) return {0, 0};
    std::size_t offset;
    if (content.data() >= text.data() && content.data() + content.size() <= text.data() + text.size()) {
        offset = static_cast<std::size_t>(content.data() - text.data());
    } else {
        offset = text.find(content);
        if (offset == std::string_view::npos) return {0, n};
    }
    std::size_t start = n, end = n, bytes = 0;
    bool started = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (bytes >= offset + content.size()) {
            end = i;
            break;
        }
        bytes += engine.tokenText(tokens[i]).size();
        if (!started && bytes > offset) {
            start = i;
            started = true;
        }
    }
    start = std::min(start, n);
    end = std::min(std::max(end, start), n);
    return {start, end};
}

}  // namespace api
