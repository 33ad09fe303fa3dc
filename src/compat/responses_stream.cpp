#include "compat/responses_stream.h"

#include "api/chat_generation.h"
#include "api/reply_options.h"
#include "api/request_diagnostics.h"
#include "api/sse_framing.h"
#include "base/logger.h"

namespace responses {

ResponsesStreamWriter::ResponsesStreamWriter(http::Conn& conn, const api::ChatEngine& engine, const Turn& turn)
    : conn_(conn), engine_(engine), turn_(turn),
      splitter_(api::replySplitterOptions(engine, turn.prompt, replyAskOf(turn.settings)),
                [this](reply::ReplyPart part, std::string_view t) {
                    // With tools in force the whole output is written after the generation.
                    if (turn_.settings.toolsInForce) return base::Result<void>();
                    return part == reply::ReplyPart::reasoning ? sendReasoning(t) : sendAnswer(t);
                }) {}

base::Result<void> ResponsesStreamWriter::refused(const base::Error& error) {
    return api::answerOpenAiRefusal(conn_, error);
}

base::Result<void> ResponsesStreamWriter::open(api::LogprobPairing&) {
    if (auto w = conn_.streamBytes(api::kStreamHead); !w) return w;
    api::logHttpStreamStart("responses");
    EnvelopeFigures figures;
    figures.tokenizeNs = turn_.tokenizeNs;
    std::string object =
        buildResponsesEnvelope({turn_.idJson, turn_.modelJson, "in_progress", "[]", false, false}, figures, turn_.echo);
    if (auto w = sendResponsesEvent(conn_, events_, "response.created",
                                    R"({"type":"response.created","response":)" + object + "}");
        !w)
        return w;
    return sendResponsesEvent(conn_, events_, "response.in_progress",
                              R"({"type":"response.in_progress","response":)" + object + "}");
}

void ResponsesStreamWriter::logEnd(std::string_view reason, const api::EndFigures& figures) const {
    if (reason != "client_disconnect") return;
    base::logging::info("  <- {}+{} tokens streamed [client_disconnect]", figures.promptTokens, figures.generatedTokens);
}

base::Result<void> ResponsesStreamWriter::keepalive() { return api::sendStreamKeepalive(conn_); }

base::Result<void> ResponsesStreamWriter::text(std::string_view text, api::LogprobPairing&) {
    return splitter_.piece(text);
}

base::Result<void> ResponsesStreamWriter::sendReasoning(std::string_view text) {
    if (!live_.reasoningStarted) {
        live_.reasoningStarted = true;
        live_.reasoningId = makeId("rs");
        live_.reasoningIndex = nextIndex_;
        if (auto w = emitReasoningStart(conn_, events_, {live_.reasoningIndex, live_.reasoningId}); !w) return w;
    }
    return emitReasoningDelta(conn_, events_, {live_.reasoningIndex, live_.reasoningId}, text);
}

base::Result<void> ResponsesStreamWriter::sendAnswer(std::string_view text) {
    // The reasoning item, when one was opened, is closed by now: the answer comes after it.
    if (live_.reasoningStarted && nextIndex_ == live_.reasoningIndex) ++nextIndex_;
    if (!live_.messageStarted) {
        live_.messageStarted = true;
        live_.messageId = makeId("msg");
        live_.messageIndex = nextIndex_;
        if (auto w = emitMessageStart(conn_, events_, {live_.messageIndex, live_.messageId}); !w) return w;
    }
    return emitMessageDelta(conn_, events_, {live_.messageIndex, live_.messageId}, text);
}

base::Result<void> ResponsesStreamWriter::close(const api::GenerationEnd& end, api::LogprobPairing&) {
    auto calls = splitter_.finish();
    if (!calls) return std::unexpected(calls.error());
    // A stream reports no prefix-cache or timing figures of its own.
    GenerationResult result;
    result.reply = {splitter_.content(), splitter_.reasoning(), std::move(*calls)};
    result.finishReason = end.reason;
    result.promptTokens = static_cast<std::uint32_t>(turn_.prompt.size());
    result.generatedTokens = end.outcome.generatedCount;
    return completeTurn(conn_, engine_, turn_, result, live_, &events_);
}

base::Result<void> ResponsesStreamWriter::fail(const base::Error& error) { return std::unexpected(error); }

}  // namespace responses
