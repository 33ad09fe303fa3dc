#include "api/anthropic_reply.h"

#include <chrono>

#include <fmt/format.h>

#include "api/chat_objects.h"
#include "api/chat_tools.h"
#include "api/generation_runner.h"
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

class MessagesWholeWriter : public WholeWriter {
public:
    MessagesWholeWriter(http::Conn& conn, ChatEngine& engine, TextTokenizer& tokenizer, const ChatRequest& request,
                        const GenerationPlan& plan)
        : conn_(conn), engine_(engine), tokenizer_(tokenizer), r_(request), plan_(plan) {}

    base::Result<void> refused(const base::Error& error) override { return answerSubmitFailure(conn_, error); }

    base::Result<void> generationFailed() override {
        return http::sendAnthropicError(conn_, "api_error", "generation failed", 500);
    }

    base::Result<void> reply(const WholeGeneration& g) override {
        auto body = replyBody(g);
        if (!body) {
            base::logging::err("  -> 500 ({})", body.error().name);
            return http::sendAnthropicError(conn_, "api_error", clientMessage(body.error()), 500);
        }
        return http::sendResponse(conn_, "200 OK", "application/json", *body);
    }

private:
    base::Result<std::string> replyBody(const WholeGeneration& g) const {
        const scheduler::SlotOutcome& o = g.end.outcome;
        if (o.finishReason == "cancelled") return std::unexpected(cancelledGeneration());
        std::string reason = g.end.reason;
        std::string normalized = reply::normalizeEmbeddedThinkBlocks(g.text).value_or(g.text);
        auto split = reply::splitThinkBlockKeepingMarkup(normalized, promptOpensThink(engine_, plan_.prompt));
        std::string reasoning(reply::trimLeakedToolMarkup(split.reasoning.value_or(std::string_view())));
        reasoning = applyReasoningBudget(engine_, tokenizer_, std::move(reasoning), r_.reasoningBudget);

        std::string blocks;
        if (!reasoning.empty())
            blocks += R"({"type":"thinking","thinking":)" + jsonEscapeLossy(reasoning) + R"(,"signature":"vantor-local"})";
        std::vector<reply::ParsedToolCall> calls;
        if (r_.toolsPresent && r_.toolsJson) {
            auto parsed = parseToolCallsForRequest(split.visible, *r_.toolsJson, r_.parallelToolCalls);
            if (!parsed) return std::unexpected(parsed.error());
            calls = std::move(*parsed);
        }
        if (!calls.empty()) {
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
        std::string_view stopReason = anthropicStopReason(reason, g.end.stop.has_value());
        logWholeEnd(g.figures, calls.empty() ? std::string(stopReason) : fmt::format("tool_use: {}", calls.size()));
        std::string stopJson = stopReason == "stop_sequence" ? http::jsonEscape(*g.end.stop) : "null";
        auto prompt = static_cast<std::uint32_t>(plan_.prompt.size());
        std::string timings =
            formatTimingsObject(prompt, o.cachedTokens, o.generatedCount, o.prefillNs, o.decodeNs, plan_.prepareNs);
        return fmt::format(
            R"({{"id":"msg_{}","type":"message","role":"assistant","content":[{}],"model":{},"stop_reason":"{}","stop_sequence":{},"usage":{{"input_tokens":{},"output_tokens":{},"cache_read_input_tokens":{}}}{}}})",
            wallMs(), blocks, http::jsonEscape(r_.model), stopReason, stopJson, prompt, o.generatedCount,
            o.cachedTokens, timings.empty() ? std::string() : R"(,"timings":)" + timings);
    }

    http::Conn& conn_;
    ChatEngine& engine_;
    TextTokenizer& tokenizer_;
    const ChatRequest& r_;
    const GenerationPlan& plan_;
};

}  // namespace

base::Result<void> answerMessagesWhole(http::Conn& conn, ChatEngine& engine, TextTokenizer& tokenizer,
                                       const ChatRequest& request, const GenerationPlan& plan) {
    MessagesWholeWriter writer(conn, engine, tokenizer, request, plan);
    return runWhole(conn, engine, plan, writer);
}

}  // namespace api
