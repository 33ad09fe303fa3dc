/*
 * Answers a non-streamed Messages request with a single JSON object. A writer is handed to
 * runWhole, which reports back a refused submission, a failed generation or a finished one. For a
 * finished one, the generated pieces are split into reasoning, visible text and tool calls, turned
 * into content blocks in that order, and joined with the stop reason and token counts. The writer
 * holds references, so the connection, engine, request and plan must outlive it.
 */
#include "api/anthropic_reply.h"

#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/chat_objects.h"
#include "api/reply_options.h"
#include "api/generation_runner.h"
#include "api/streaming_token_source.h"
#include "reply/reply_splitter.h"
#include "base/logger.h"
#include "http/server_response.h"

namespace api {
namespace {

std::uint64_t wallMs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

class MessagesWholeWriter : public WholeWriter {
public:
    MessagesWholeWriter(http::Conn& conn, ChatEngine& engine, const ChatRequest& request, const GenerationPlan& plan)
        : conn_(conn), engine_(engine), r_(request), plan_(plan) {}

    base::Result<void> refused(const base::Error& error) override { return answerSubmitFailure(conn_, error); }

    base::Result<void> generationFailed() override {
        return http::sendAnthropicError(conn_, "api_error", "generation failed", 500);
    }

    // The body is built in full before a byte is sent, so a failure while splitting can still
    // become a 500.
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
        // Leaving as an error makes reply() answer 500 with the detail text, so a cut answer does
        // not look like a finished message.
        if (g.end.reason == "cancelled") return std::unexpected(cancelledGeneration());
        std::string reason = g.end.reason;
        auto split = reply::splitPieces(replySplitterOptions(engine_, plan_.prompt, replyAskOf(r_)), g.pieces);
        if (!split) return std::unexpected(split.error());

        // The blocks a stream of the same reply sends, in its order.
        std::vector<std::string> blocks;
        if (!split->reasoning.empty())
            blocks.push_back(R"({"type":"thinking","thinking":)" + http::jsonEscape(split->reasoning) +
                             R"(,"signature":"vantor-local"})");
        // The second condition keeps the content array from being empty: with no reasoning and no
        // calls, a text block goes out even if its text is "". Reasoning alone gets no text block.
        if (!split->content.empty() || (blocks.empty() && split->calls.empty()))
            blocks.push_back(R"({"type":"text","text":)" + http::jsonEscape(split->content) + "}");
        // The position k keeps ids apart when several calls fall in the same millisecond. The
        // arguments go in unescaped as the value of "input", so they must already be JSON text.
        for (std::size_t k = 0; k < split->calls.size(); ++k)
            blocks.push_back(fmt::format(R"({{"type":"tool_use","id":"toolu_{}_{}","name":{},"input":{}}})", wallMs(), k,
                                         http::jsonEscape(split->calls[k].name), split->calls[k].arguments));
        const auto& calls = split->calls;
        // Calls turn the reason into "tool_calls", but "length" stays: a reply that hit the token
        // limit after one complete call reports "max_tokens", not "tool_use".
        if (!calls.empty() && reason != "length") reason = "tool_calls";
        std::string_view stopReason = anthropicStopReason(reason, g.end.stop.has_value());
        logWholeEnd(g.figures, calls.empty() ? std::string(stopReason) : fmt::format("tool_use: {}", calls.size()));
        // Reading the stop sequence is valid here because "stop_sequence" is returned only when
        // has_value() was passed in as true.
        std::string stopJson = stopReason == "stop_sequence" ? http::jsonEscape(*g.end.stop) : "null";
        auto prompt = static_cast<std::uint32_t>(plan_.prompt.size());
        std::string timings =
            formatTimingsObject(prompt, o.cachedTokens, o.generatedCount, o.prefillNs, o.decodeNs, plan_.prepareNs);
        // Doubled braces are fmt's escape for literal ones. The timings bring their own leading
        // comma, so an empty timings string leaves the object well formed.
        return fmt::format(
            R"({{"id":"msg_{}","type":"message","role":"assistant","content":[{}],"model":{},"stop_reason":"{}","stop_sequence":{},"usage":{{"input_tokens":{},"output_tokens":{},"cache_read_input_tokens":{}}}{}}})",
            wallMs(), fmt::join(blocks, ","), http::jsonEscape(r_.model), stopReason, stopJson, prompt, o.generatedCount,
            o.cachedTokens, timings.empty() ? std::string() : R"(,"timings":)" + timings);
    }

    http::Conn& conn_;
    ChatEngine& engine_;
    const ChatRequest& r_;
    const GenerationPlan& plan_;
};

}  // namespace

base::Result<void> answerMessagesWhole(http::Conn& conn, ChatEngine& engine, const ChatRequest& request,
                                       const GenerationPlan& plan) {
    MessagesWholeWriter writer(conn, engine, request, plan);
    return runWhole(conn, engine, plan, writer);
}

}  // namespace api
