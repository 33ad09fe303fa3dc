/*
 * Sends a Messages reply as server-sent events while it is generated. The writer is driven by
 * runStream: open sends the head and message_start, each piece of text goes through the reply
 * splitter, and the splitter calls back into the writer, which opens and closes content blocks as
 * the kind of text changes. Closing flushes the splitter, adds the tool calls and ends with
 * message_delta and message_stop. The open block and the running index are shared by these steps,
 * so events must go out in this order.
 */
#include "api/anthropic_stream.h"

#include <chrono>

#include <fmt/format.h>

#include "api/generation_runner.h"
#include "api/reply_options.h"
#include "api/request_diagnostics.h"
#include "api/sse_events.h"
#include "http/server_response.h"
#include "reply/reply_splitter.h"

namespace api {
namespace {

constexpr std::string_view kPing = R"({"type":"ping"})";

std::uint64_t wallMs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// The JSON string content of a generated text (the escaped literal without its quotes).
std::string escapedContent(std::string_view text) {
    // Lets text be placed inside a literal whose quotes are already in the format string. For a"b
    // the escaped literal is "a\"b", and cutting the first and last characters leaves a\"b.
    std::string quoted = http::jsonEscape(text);
    return quoted.substr(1, quoted.size() - 2);
}

// The reply splitter's parts become content blocks as they come: reasoning a
// thinking block, visible text a text block; a change of part closes the open
// block, and the tool calls found at the end are tool_use blocks.
class MessagesStreamWriter : public StreamWriter {
public:
    // The splitter's callback captures this, so the writer must stay at one address for as long as
    // the splitter is used.
    MessagesStreamWriter(http::Conn& conn, ChatEngine& engine, const ChatRequest& request, const GenerationPlan& plan)
        : conn_(conn), plan_(plan), r_(request),
          splitter_(replySplitterOptions(engine, plan.prompt, replyAskOf(request)),
                    [this](reply::ReplyPart part, std::string_view text) { return emit(part, text); }) {}

    base::Result<void> refused(const base::Error& error) override { return answerSubmitFailure(conn_, error); }

    base::Result<void> open(LogprobPairing&) override {
        // The stream head has to precede the first event. The usage in message_start is
        // preliminary; close() sends the final output count in message_delta.
        if (auto w = conn_.streamBytes(kAnthropicStreamHead); !w) return w;
        logHttpStreamStart("anthropic.messages");
        std::string start = fmt::format(
            R"({{"type":"message_start","message":{{"id":"msg_{}","type":"message","role":"assistant","content":[],"model":{},"stop_reason":null,"stop_sequence":null,"usage":{{"input_tokens":{},"output_tokens":1}}}}}})",
            wallMs(), http::jsonEscape(r_.model), plan_.prompt.size());
        if (auto w = sendAnthropicEvent(conn_, "message_start", start); !w) return w;
        return keepalive();
    }

    base::Result<void> keepalive() override { return sendAnthropicEvent(conn_, "ping", kPing); }

    base::Result<void> text(std::string_view piece, LogprobPairing&) override { return splitter_.piece(piece); }

    base::Result<void> close(const GenerationEnd& end, LogprobPairing&) override {
        // Returned before the splitter is finished, so a cut reply gets neither a stop reason nor
        // message_stop.
        if (end.reason == "cancelled") return std::unexpected(cancelledGeneration());
        // Finishing comes before closing the block, so any text the splitter still hands to emit()
        // lands in a block that is properly ended. The tool calls are known only after this step.
        auto calls = splitter_.finish();
        if (!calls) return std::unexpected(calls.error());
        if (auto w = closeBlock(); !w) return w;
        std::string reason = end.reason;
        if (!calls->empty()) {
            if (auto w = sendToolUses(*calls); !w) return w;
            // As in the whole reply, hitting the token limit outranks the tool calls.
            if (reason != "length") reason = "tool_calls";
        }
        // The index grows with each finished block, so 0 means that nothing was sent. An empty
        // text block then keeps the message's content from being empty.
        if (index_ == 0) {
            if (auto w = openBlock(Block::text); !w) return w;
            if (auto w = closeBlock(); !w) return w;
        }
        std::string_view stopReason = anthropicStopReason(reason, end.stop.has_value());
        // The view may outlive the local reason string because anthropicStopReason returns string
        // literals.
        stopReason_ = stopReason;
        std::string sequence = stopReason == "stop_sequence" ? http::jsonEscape(*end.stop) : "null";
        std::string delta = fmt::format(
            R"({{"type":"message_delta","delta":{{"stop_reason":"{}","stop_sequence":{}}},"usage":{{"output_tokens":{},"cache_read_input_tokens":{}}}}})",
            stopReason, sequence, end.outcome.generatedCount, end.outcome.cachedTokens);
        if (auto w = sendAnthropicEvent(conn_, "message_delta", delta); !w) return w;
        return sendAnthropicEvent(conn_, "message_stop", R"({"type":"message_stop"})");
    }

    // The line names the stop reason the client was sent.
    void logEnd(std::string_view reason, const EndFigures& figures) const override {
        // A disconnect is logged under its own name; other ends use the value close() stored.
        logStreamedEnd(figures, reason == "client_disconnect" ? reason : stopReason_);
    }

    base::Result<void> fail(const base::Error& error) override {
        // Reported as an event within the stream, not as an HTTP error response.
        std::string data = R"({"type":"error","error":{"type":"api_error","message":)" +
                           http::jsonEscape(clientMessage(error)) + "}}";
        return sendAnthropicEvent(conn_, "error", data);
    }

private:
    enum class Block { none, thinking, text };

    // Reasoning "a" followed by text "b" gives: start of thinking block 0, its delta, signature
    // and stop, then start of text block 1 and its delta. Further text stays in block 1 until the
    // part changes.
    base::Result<void> emit(reply::ReplyPart part, std::string_view text) {
        const Block wanted = part == reply::ReplyPart::reasoning ? Block::thinking : Block::text;
        if (open_ != wanted) {
            if (auto w = closeBlock(); !w) return w;
            if (auto w = openBlock(wanted); !w) return w;
        }
        if (wanted == Block::thinking) return emitAnthropicThinkingDelta(conn_, index_, text);
        return emitAnthropicTextDelta(conn_, index_, text);
    }

    base::Result<void> openBlock(Block block) {
        open_ = block;
        std::string_view body = block == Block::thinking ? R"({"type":"thinking","thinking":"","signature":""})"
                                                         : R"({"type":"text","text":""})";
        return sendAnthropicEvent(
            conn_, "content_block_start",
            fmt::format(R"({{"type":"content_block_start","index":{},"content_block":{}}})", index_, body));
    }

    // Does nothing when no block is open, so callers need not check. The state and the index move
    // on before sending, so a failed send does not lead to the same block being closed twice.
    base::Result<void> closeBlock() {
        if (open_ == Block::none) return {};
        const Block closing = open_;
        open_ = Block::none;
        const std::uint32_t index = index_++;
        if (closing == Block::thinking) return closeAnthropicThinkingBlock(conn_, index);
        return sendAnthropicEvent(conn_, "content_block_stop",
                                  fmt::format(R"({{"type":"content_block_stop","index":{}}})", index));
    }

    // Writes at the current index directly, so no other block may be open; close() sees to that
    // beforehand. All ids share one timestamp and differ by the call's position.
    base::Result<void> sendToolUses(const std::vector<reply::ParsedToolCall>& calls) {
        const std::uint64_t ms = wallMs();
        for (std::size_t k = 0; k < calls.size(); ++k) {
            std::string start = fmt::format(
                R"({{"type":"content_block_start","index":{},"content_block":{{"type":"tool_use","id":"toolu_{}_{}","name":{},"input":{{}}}}}})",
                index_, ms, k, http::jsonEscape(calls[k].name));
            if (auto w = sendAnthropicEvent(conn_, "content_block_start", start); !w) return w;
            // Each call's arguments go out in one delta, as JSON text inside a JSON string:
            // {"x":1} is sent as "{\"x\":1}". The block's start therefore carries an empty input.
            std::string delta = fmt::format(
                R"({{"type":"content_block_delta","index":{},"delta":{{"type":"input_json_delta","partial_json":"{}"}}}})",
                index_, escapedContent(calls[k].arguments));
            if (auto w = sendAnthropicEvent(conn_, "content_block_delta", delta); !w) return w;
            auto stop = fmt::format(R"({{"type":"content_block_stop","index":{}}})", index_);
            if (auto w = sendAnthropicEvent(conn_, "content_block_stop", stop); !w) return w;
            ++index_;
        }
        return {};
    }

    http::Conn& conn_;
    const GenerationPlan& plan_;
    const ChatRequest& r_;
    reply::ReplySplitter splitter_;
    std::string_view stopReason_;
    // Index of the open block, or of the next one when none is open.
    std::uint32_t index_ = 0;
    Block open_ = Block::none;
};

}  // namespace

base::Result<void> emitAnthropicThinkingDelta(http::Conn& conn, std::uint32_t index, std::string_view text) {
    return sendAnthropicEvent(
        conn, "content_block_delta",
        fmt::format(R"({{"type":"content_block_delta","index":{},"delta":{{"type":"thinking_delta","thinking":"{}"}}}})",
                    index, escapedContent(text)));
}

base::Result<void> emitAnthropicTextDelta(http::Conn& conn, std::uint32_t index, std::string_view text) {
    return sendAnthropicEvent(
        conn, "content_block_delta",
        fmt::format(R"({{"type":"content_block_delta","index":{},"delta":{{"type":"text_delta","text":"{}"}}}})",
                    index, escapedContent(text)));
}

// The signature is a delta of the thinking block, so it has to go out before the stop event. If
// sending it fails, the stop is not attempted.
base::Result<void> closeAnthropicThinkingBlock(http::Conn& conn, std::uint32_t index) {
    auto signature = sendAnthropicEvent(
        conn, "content_block_delta",
        fmt::format(R"({{"type":"content_block_delta","index":{},"delta":{{"type":"signature_delta","signature":"vantor-local"}}}})",
                    index));
    if (!signature) return signature;
    return sendAnthropicEvent(conn, "content_block_stop",
                              fmt::format(R"({{"type":"content_block_stop","index":{}}})", index));
}

base::Result<void> answerMessagesStream(http::Conn& conn, ChatEngine& engine, const ChatRequest& request,
                                        const GenerationPlan& plan) {
    MessagesStreamWriter writer(conn, engine, request, plan);
    return runStream(conn, engine, plan, writer);
}

}  // namespace api
