#include "api/chat_generation.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "api/chat_objects.h"
#include "api/chat_stream.h"
#include "api/chat_tools.h"
#include "api/reply_text.h"
#include "api/request_diagnostics.h"
#include "api/sse_framing.h"
#include "api/streaming_token_source.h"
#include "reply/reasoning.h"
#include "base/logger.h"
#include "http/server_response.h"

namespace api {
namespace {

using server::monotonicNs;

std::string finishDetailsMember(std::string_view reason, std::string_view detail) {
    if (reason == "length" && detail == "repetition_loop") return R"(,"finish_details":{"type":"repetition_loop"})";
    return {};
}

// The finish reason of a reply that carries tool calls: a generation cut
// short keeps its reason ("length", "cancelled"), any other ends in tool calls.
std::string toolCallsFinish(std::string_view slotReason) {
    return slotReason == "length" || slotReason == "cancelled" ? std::string(slotReason) : "tool_calls";
}

std::string usageAndTimings(const PreparedChat& p, const scheduler::SlotOutcome& o, std::string_view extra) {
    auto promptCount = static_cast<std::uint32_t>(p.prompt.size());
    std::string out = R"("usage":)" + formatChatUsage(promptCount, o.generatedCount, o.cachedTokens, extra);
    std::string timings =
        formatTimingsObject(promptCount, o.cachedTokens, o.generatedCount, o.prefillNs, o.decodeNs, p.formatNs);
    if (!timings.empty()) out += R"(,"timings":)" + timings;
    return out;
}

std::string bracketOf(const PreparedChat& p, const scheduler::SlotOutcome& o) {
    return formatPerfBracket(static_cast<std::uint32_t>(p.prompt.size()), o.cachedTokens, o.generatedCount,
                             o.prefillNs, o.decodeNs);
}

// The first `budget` tokens of a text.
std::string firstTokens(const ChatEngine& engine, std::string_view text, std::uint32_t budget) {
    auto ids = engine.encodeText(text);
    if (ids.size() <= budget) return std::string(text);
    std::string out;
    for (std::size_t i = 0; i < budget; ++i) out += engine.tokenText(ids[i]);
    return out;
}

// ---- streams ----

class Stream {
public:
    Stream(server::Conn& conn, ChatEngine& engine, const PreparedChat& p, TokenSource& source)
        : conn_(conn), engine_(engine), p_(p), tokens_(source, std::chrono::milliseconds(conn.keepAliveMs)),
          text_(p.request.stop),
          chat_(streamOptions(), [this](StreamPart part, std::string_view bytes) { return emit(part, bytes); }) {}

    base::Result<void> run(ReplyProgress& progress) {
        progress.written = true;
        if (auto r = writeHead(); !r) return r;
        logHttpStreamStart("chat.completions");
        Delta role;
        role.role = "assistant";
        role.content = "";
        if (auto r = send(role, std::nullopt, takeLogprobs()); !r) return r;
        if (auto r = readLoop(); !r) return r;
        tokens_.finalize();
        if (gone_) {
            logEnd("client_disconnect");
            return {};
        }
        return finish();
    }

private:
    ChatStreamOptions streamOptions() const {
        const ChatRequest& r = p_.request;
        ChatStreamOptions o;
        o.thinking = r.thinking;
        o.promptOpensReasoning = promptOpensThink(engine_, p_.prompt);
        o.reasoningBudget = r.reasoningBudget;
        o.toolsPresent = r.toolsPresent;
        o.toolsJson = r.toolsJson.value_or("");
        o.parallelToolCalls = r.parallelToolCalls;
        const ChatEngine& engine = engine_;
        o.truncate = [&engine](std::string_view text, std::uint32_t budget) { return firstTokens(engine, text, budget); };
        return o;
    }

    base::Result<void> writeHead() {
        conn_.stampWrite();
        if (conn_.ollamaSink) return conn_.ollamaSink->feed(kStreamHead);
        return conn_.writeAll(kStreamHead);
    }

    base::Result<void> send(const Delta& delta, const std::optional<Finish>& finish,
                            const std::optional<std::string>& logprobs) {
        return sendSSEChunk(conn_, p_.id, p_.request.model, delta, finish, logprobs);
    }

    base::Result<void> emit(StreamPart part, std::string_view bytes) {
        Delta d;
        if (part == StreamPart::reasoning) {
            d.reasoningContent = std::string(bytes);
            return send(d, std::nullopt, std::nullopt);
        }
        d.content = std::string(bytes);
        return send(d, std::nullopt, takeLogprobs());
    }

    std::optional<std::string> takeLogprobs() {
        if (p_.request.topLogprobs == 0) return std::nullopt;
        for (auto& e : tokens_.source().takeLogprobs()) entries_.push_back(std::move(e));
        std::size_t ready = std::min(ids_.size(), entries_.size());
        if (ready <= emitted_) return std::nullopt;
        std::span<const std::uint32_t> ids(ids_.data() + emitted_, ready - emitted_);
        std::span<const scheduler::LogprobEntry> entries(entries_.data() + emitted_, ready - emitted_);
        emitted_ = ready;
        return formatLogprobsObject([&](std::uint32_t t) { return engine_.tokenText(t); }, ids, entries);
    }

    void cancel(std::string_view line) {
        if (!line.empty()) base::logging::info("{}", line);
        tokens_.source().cancel();
        gone_ = true;
    }

    base::Result<void> readLoop() {
        while (true) {
            auto item = tokens_.nextOrIdle();
            if (!item) return std::unexpected(item.error());
            // An unfinished character still held at the end is never sent.
            if (item->kind == StreamItem::Kind::end) return {};
            if (item->kind == StreamItem::Kind::idle) {
                if (peerClosed(conn_.fd())) {
                    cancel("  [cancel] client disconnected while waiting for tokens — cancelling slot");
                    return {};
                }
                if (!sendStreamKeepalive(conn_)) {
                    cancel("  [cancel] keepalive write failed (client disconnected) — cancelling slot");
                    return {};
                }
                continue;
            }
            if (peerClosed(conn_.fd())) {
                cancel("");
                return {};
            }
            ids_.push_back(item->token);
            if (auto r = piece(text_.push(engine_.tokenText(item->token))); !r) return r;
            if (stopHit_) {
                tokens_.source().cancel();
                return {};
            }
            if (!beatStreamKeepalive(conn_)) {
                cancel("  [cancel] keepalive write failed (client disconnected) — cancelling slot");
                return {};
            }
        }
    }

    base::Result<void> piece(const std::string& bytes) {
        if (bytes.empty()) return {};
        if (text_.appendAndFindStop(bytes)) {
            stopHit_ = true;
            return {};
        }
        return chat_.piece(bytes);
    }

    base::Result<void> finish() {
        if (auto r = chat_.finishReasoning(); !r) return r;
        std::string reason = stopHit_ ? "stop" : tokens_.finishReason;
        std::string detail = stopHit_ ? "" : tokens_.finishDetail;
        if (p_.request.toolsPresent) {
            auto calls = chat_.finishTools();
            if (!calls) return std::unexpected(calls.error());
            if (auto r = sendToolCalls(*calls); !r) return r;
            if (!calls->empty() && !stopHit_) reason = toolCallsFinish(tokens_.finishReason);
        }
        if (auto r = send(Delta{}, Finish{reason, detail}, takeLogprobs()); !r) return r;
        auto outcome = tokens_.source().outcome();
        if (p_.request.includeUsage) {
            std::string usage = fmt::format(
                R"({{"id":"chatcmpl-{}","object":"chat.completion.chunk","created":{},"model":{},"system_fingerprint":"vantor","choices":[],{}}})",
                p_.id, static_cast<long long>(std::time(nullptr)), server::jsonEscape(p_.request.model),
                usageAndTimings(p_, outcome, ""));
            if (auto r = sendSSEData(conn_, usage); !r) return r;
        }
        logHttpSseData("[DONE]");
        conn_.stampWrite();
        auto done = conn_.ollamaSink ? conn_.ollamaSink->feed(kStreamDone) : conn_.writeAll(kStreamDone);
        if (!done) return done;
        logEnd(reason);
        return {};
    }

    // One chunk per call; the name and the arguments are escaped as JSON strings.
    base::Result<void> sendToolCalls(const std::vector<reply::ParsedToolCall>& calls) {
        for (std::size_t i = 0; i < calls.size(); ++i) {
            Delta d;
            d.toolCalls = fmt::format(
                R"([{{"index":{},"id":"call_{}_{}","type":"function","function":{{"name":{},"arguments":{}}}}}])", i,
                p_.id, i, jsonEscapeLossy(calls[i].name), jsonEscapeLossy(calls[i].arguments));
            if (auto r = send(d, std::nullopt, takeLogprobs()); !r) return r;
        }
        return {};
    }

    void logEnd(std::string_view reason) {
        auto o = tokens_.source().outcome();
        base::logging::info("  <- {}+{} tokens streamed [{}] [{}]", p_.prompt.size(), o.generatedCount, reason,
                      bracketOf(p_, o));
    }

    server::Conn& conn_;
    ChatEngine& engine_;
    const PreparedChat& p_;
    StreamingTokenStream tokens_;
    ReplyText text_;
    ChatStreamText chat_;
    std::vector<std::uint32_t> ids_;
    std::vector<scheduler::LogprobEntry> entries_;
    std::size_t emitted_ = 0;
    bool stopHit_ = false;
    bool gone_ = false;
};

// ---- whole replies ----

struct WholeText {
    std::vector<std::uint32_t> ids;
    std::string text;
    std::optional<std::size_t> stopAt;
    bool failed = false;
};

WholeText collect(server::Conn& conn, ChatEngine& engine, const PreparedChat& p, TokenSource& source) {
    WholeText out;
    ReplyText text(p.request.stop);
    while (true) {
        auto step = source.next(scheduler::kWaitSlice);
        if (step.kind == scheduler::WaitResult::Kind::done) break;
        if (step.kind == scheduler::WaitResult::Kind::error) {
            out.failed = true;
            break;
        }
        if (step.kind == scheduler::WaitResult::Kind::idle) {
            if (!peerClosed(conn.fd())) continue;
            base::logging::info("  [cancel] client disconnected while waiting (non-stream) — cancelling slot");
            source.cancel();
            break;
        }
        out.ids.push_back(step.token);
        // Stop strings are searched as the text grows, so the generation ends at the earliest one.
        if ((out.stopAt = text.appendAndFindStop(text.push(engine.tokenText(step.token))))) {
            source.cancel();
            break;
        }
    }
    // An unfinished character still held at the end is dropped, as the stream drops it.
    out.text = text.whole().substr(0, out.stopAt.value_or(std::string::npos));
    return out;
}

std::string reasoningMember(std::string_view reasoning) {
    if (reasoning.empty()) return {};
    return R"(,"reasoning_content":)" + jsonEscapeLossy(reasoning);
}

std::string replyHead(const PreparedChat& p) {
    return fmt::format(R"({{"id":"chatcmpl-{}","object":"chat.completion","created":{},"model":{},"system_fingerprint":"vantor",)",
                       p.id, static_cast<long long>(std::time(nullptr)), server::jsonEscape(p.request.model));
}

}  // namespace

base::Result<void> handleStreamingGeneration(server::Conn& conn, ChatEngine& engine, const PreparedChat& p,
                                             ReplyProgress& progress) {
    auto source = engine.submit(p.submit);
    if (!source) return std::unexpected(source.error());
    return Stream(conn, engine, p, **source).run(progress);
}

base::Result<void> handleNonStreamingGeneration(server::Conn& conn, ChatEngine& engine, const PreparedChat& p,
                                                ReplyProgress& progress) {
    const ChatRequest& r = p.request;
    std::uint64_t start = monotonicNs();
    auto source = engine.submit(p.submit);
    if (!source) return std::unexpected(source.error());
    WholeText whole = collect(conn, engine, p, **source);
    auto o = (*source)->outcome();
    std::vector<scheduler::LogprobEntry> entries = r.topLogprobs > 0 ? (*source)->takeLogprobs()
                                                                      : std::vector<scheduler::LogprobEntry>();
    source->reset();  // hands the slot back
    if (whole.failed) {
        base::logging::err("  -> 500 (GenerationFailed)");
        progress.written = true;
        return server::sendErrorResponse(conn, "500 Internal Server Error", "server_error", "generation failed",
                                         std::nullopt);
    }
    std::string finish = whole.stopAt ? "stop" : o.finishReason;
    auto normalized = reply::normalizeEmbeddedThinkBlocks(whole.text);
    std::string_view text = normalized ? std::string_view(*normalized) : std::string_view(whole.text);
    bool promptOpen = promptOpensThink(engine, p.prompt);
    auto split = reply::splitThinkBlock(text, promptOpen);
    std::string_view reasoning = split.reasoning.value_or("");

    std::optional<std::string> truncated;
    if (r.thinking && r.reasoningBudget >= 0 && !reasoning.empty()) {
        auto ids = engine.encodeText(reasoning);
        auto budget = static_cast<std::uint32_t>(r.reasoningBudget);
        if (ids.size() > budget) {
            truncated = firstTokens(engine, reasoning, budget);
            base::logging::info("  reasoning budget truncated ({}/{} tokens)", budget, ids.size());
        }
    }
    auto elapsedMs = (monotonicNs() - start) / 1'000'000;

    if (r.toolsPresent) {
        base::logging::debug("  checking {} bytes of generated text for tool calls", text.size());
        auto calls = parseToolCallsForRequest(text, r.toolsJson.value_or(""), r.parallelToolCalls);
        if (!calls) return std::unexpected(calls.error());
        if (!calls->empty()) {
            base::logging::info("  <- {}+{} tokens ({}ms) [{}] [tool_calls: {}]", p.prompt.size(), o.generatedCount,
                          elapsedMs, bracketOf(p, o), calls->size());
            std::string reason = toolCallsFinish(finish);
            std::string body = replyHead(p) +
                               R"("choices":[{"index":0,"message":{"role":"assistant","content":null)" +
                               reasoningMember(reasoning) + R"(,"tool_calls":)" + toolCallsJson(*calls, p.id) +
                               R"(},"finish_reason":")" + reason + "\"" + finishDetailsMember(reason, o.finishDetail) +
                               "}]," + usageAndTimings(p, o, "") + "}";
            progress.written = true;
            return server::sendResponse(conn, "200 OK", "application/json", body);
        }
    }

    base::logging::info("  <- {}+{} tokens ({}ms) [{}] [{}]", p.prompt.size(), o.generatedCount, elapsedMs, bracketOf(p, o),
                  finish);
    std::string logprobs = "null";
    if (!entries.empty()) {
        auto range = contentTokenRange(engine, whole.ids, entries.size(), text, split.visible);
        logprobs = formatLogprobsObject(
            [&](std::uint32_t t) { return engine.tokenText(t); },
            std::span<const std::uint32_t>(whole.ids).subspan(range.start, range.end - range.start),
            std::span<const scheduler::LogprobEntry>(entries).subspan(range.start, range.end - range.start));
    }
    std::string_view shownReasoning = truncated ? std::string_view(*truncated) : reasoning;
    std::string usageExtra;
    if (!shownReasoning.empty())
        usageExtra = fmt::format(R"(,"completion_tokens_details":{{"reasoning_tokens":{}}})",
                                 engine.encodeText(shownReasoning).size());
    std::string body = replyHead(p) + R"("choices":[{"index":0,"message":{"role":"assistant","content":)" +
                       jsonEscapeLossy(split.visible) + reasoningMember(shownReasoning) + R"(},"logprobs":)" +
                       logprobs + R"(,"finish_reason":")" + finish + "\"" + finishDetailsMember(finish, o.finishDetail) +
                       "}]," + usageAndTimings(p, o, usageExtra) + "}";
    progress.written = true;
    return server::sendResponse(conn, "200 OK", "application/json", body);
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

std::string formatPerfBracket(std::uint32_t prompt, std::uint32_t cached, std::uint32_t generated,
                              std::uint64_t prefillNs, std::uint64_t decodeNs) {
    double prefill = prefillNs ? double(prompt > cached ? prompt - cached : 0) * 1e9 / double(prefillNs) : 0;
    double decode = decodeNs ? double(generated) * 1e9 / double(decodeNs) : 0;
    if (cached == 0) return fmt::format("prefill: {:.1f} tok/s, decode: {:.1f} tok/s", prefill, decode);
    return fmt::format("prefill: {:.1f} tok/s ({} cached / {} total), decode: {:.1f} tok/s", prefill, cached, prompt,
                       decode);
}

}  // namespace api
