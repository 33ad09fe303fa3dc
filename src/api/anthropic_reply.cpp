#include "api/anthropic_reply.h"

#include <chrono>

#include <fmt/format.h>

#include "api/chat_objects.h"
#include "api/chat_tools.h"
#include "api/chat_generation.h"
#include "api/sse_events.h"
#include "api/streaming_token_source.h"
#include "reply/reasoning.h"
#include "base/logger.h"
#include "http/server_response.h"

namespace api {
namespace {

std::uint64_t wallMs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// The reasoning cut to the first `budget` tokens when it is longer.
std::string applyReasoningBudget(ChatEngine& engine, TextTokenizer& tokenizer, std::string reasoning,
                                 std::int32_t budget) {
    if (budget < 0 || reasoning.empty()) return reasoning;
    auto ids = engine.encodeText(reasoning);
    if (ids.size() <= static_cast<std::size_t>(budget)) return reasoning;
    auto cut = tokenizer.detokenize(std::span<const std::uint32_t>(ids.data(), static_cast<std::size_t>(budget)));
    return cut ? *cut : reasoning;
}

// The earliest stop sequence in the text: (position, sequence).
std::optional<std::pair<std::size_t, std::string>> earliestStop(std::string_view text,
                                                                const std::vector<std::string>& stops) {
    std::optional<std::pair<std::size_t, std::string>> at;
    for (const auto& s : stops) {
        if (s.empty()) continue;
        auto pos = text.find(s);
        if (pos != std::string_view::npos && (!at || pos < at->first)) at = std::make_pair(pos, s);
    }
    return at;
}

}  // namespace

base::Result<void> handleAnthropicNonStreaming(server::Conn& conn, ChatEngine& engine, TextTokenizer& tokenizer,
                                               const MessagesTurn& turn) {
    const ChatRequest& r = turn.request.chat;
    std::int64_t started = server::monotonicMs();
    auto submitted = engine.submit(submitRequestOf(turn));
    if (!submitted) return answerSubmitFailure(conn, submitted.error());
    TokenSource& source = **submitted;
    auto read = readWholeTokens(conn.fd(), source);
    if (read.end == WholeTokens::End::failed) {
        base::logging::err("  -> 500 (generation failed)");
        return server::sendAnthropicError(conn, "api_error", "generation failed", 500);
    }
    if (read.end == WholeTokens::End::clientGone) return {};
    const std::vector<std::uint32_t>& ids = read.ids;
    auto o = source.outcome();
    std::string text;
    for (std::uint32_t id : ids) text += engine.tokenText(id);
    // An unfinished character at the end is dropped, as the stream drops it.
    text.resize(text.size() - utf8TrailingIncomplete(text));
    std::string reason = o.finishReason;
    if (reason == "cancelled") return std::unexpected(cancelledGeneration());
    std::optional<std::string> stopSequence;
    if (auto stop = earliestStop(text, r.stop)) {
        text.resize(stop->first);
        reason = "stop";
        stopSequence = stop->second;
    }
    std::string normalized = reply::normalizeEmbeddedThinkBlocks(text).value_or(text);
    std::int64_t generationMs = server::monotonicMs() - started;

    auto split = reply::splitThinkBlockKeepingMarkup(normalized, promptOpensThink(engine, turn.prompt));
    std::string reasoning(reply::trimLeakedToolMarkup(split.reasoning.value_or(std::string_view())));
    reasoning = applyReasoningBudget(engine, tokenizer, std::move(reasoning), r.reasoningBudget);

    auto prompt = static_cast<std::uint32_t>(turn.prompt.size());
    std::string perf = formatPerfBracket(prompt, o.cachedTokens, o.generatedCount, o.prefillNs, o.decodeNs);
    std::string blocks;
    if (!reasoning.empty())
        blocks += R"({"type":"thinking","thinking":)" + jsonEscapeLossy(reasoning) + R"(,"signature":"vantor-local"})";
    std::vector<reply::ParsedToolCall> calls;
    if (r.toolsPresent && r.toolsJson) {
        auto parsed = parseToolCallsForRequest(split.visible, *r.toolsJson, r.parallelToolCalls);
        if (!parsed) return std::unexpected(parsed.error());
        calls = std::move(*parsed);
    }
    if (!calls.empty()) {
        base::logging::info("  <- {}+{} tokens ({}ms) [{}] [tool_use: {}]", prompt, o.generatedCount, generationMs, perf,
                      calls.size());
        for (std::size_t k = 0; k < calls.size(); ++k) {
            if (!blocks.empty()) blocks += ',';
            blocks += fmt::format(R"({{"type":"tool_use","id":"toolu_{}_{}","name":{},"input":{}}})", wallMs(), k,
                                  jsonEscapeLossy(calls[k].name), calls[k].arguments);
        }
        if (reason != "length") reason = "tool_calls";
    } else {
        if (!blocks.empty()) blocks += ',';
        blocks += R"({"type":"text","text":)" + jsonEscapeLossy(reply::trimLeakedToolMarkup(split.visible)) + "}";
    }
    std::string_view stopReason = anthropicStopReason(reason, stopSequence.has_value());
    std::string stopJson = stopReason == "stop_sequence" ? server::jsonEscape(*stopSequence) : "null";
    base::logging::info("  <- {}+{} tokens ({}ms) [{}] [{}]", prompt, o.generatedCount, generationMs, perf, stopReason);

    std::string timings =
        formatTimingsObject(prompt, o.cachedTokens, o.generatedCount, o.prefillNs, o.decodeNs, turn.prepareNs);
    std::string body = fmt::format(
        R"({{"id":"msg_{}","type":"message","role":"assistant","content":[{}],"model":{},"stop_reason":"{}","stop_sequence":{},"usage":{{"input_tokens":{},"output_tokens":{},"cache_read_input_tokens":{}}}{}}})",
        wallMs(), blocks, server::jsonEscape(r.model), stopReason, stopJson, prompt, o.generatedCount,
        o.cachedTokens, timings.empty() ? std::string() : R"(,"timings":)" + timings);
    return server::sendResponse(conn, "200 OK", "application/json", body);
}

}  // namespace api
