#include "compat/responses_stream.h"

#include "api/chat_generation.h"
#include "api/request_diagnostics.h"
#include "api/sse_framing.h"
#include "api/streaming_token_source.h"
#include "base/logger.h"
#include "reply/reasoning.h"

namespace responses {
namespace {

constexpr std::string_view kThink = "<think>";
constexpr std::string_view kContentThinking = "<|content_thinking|>";
constexpr std::string_view kChannelThought = "<|channel>thought";
constexpr std::string_view kContentText = "<|content_text|>";
constexpr std::string_view kEndMessage = "<|end_message|>";
constexpr std::size_t kHeldBack = 9;

void trimLeading(std::string& s, std::string_view chars) { s.erase(0, s.find_first_not_of(chars)); }

bool dropPrefix(std::string& s, std::string_view prefix) {
    if (!s.starts_with(prefix)) return false;
    s.erase(0, prefix.size());
    return true;
}

struct Closer {
    std::size_t pos = 0;
    std::size_t len = 0;
};

}  // namespace

bool ReasoningSplitter::handleOpener() {
    auto opened = [this](std::string_view opener) {
        buffer_.erase(0, opener.size());
        prefixHandled_ = true;
        reasoningLead_ = true;
        return true;
    };
    if (buffer_.starts_with(kThink)) return opened(kThink);
    if (buffer_.size() >= kContentThinking.size() && buffer_.starts_with(kContentThinking)) {
        channelStyle_ = true;
        return opened(kContentThinking);
    }
    if (buffer_.size() > 16 && buffer_.starts_with(kChannelThought)) return opened(kChannelThought);
    if (buffer_.size() <= 16 && kChannelThought.starts_with(buffer_)) return false;
    prefixHandled_ = true;  // no opener
    return true;
}

base::Result<void> ReasoningSplitter::piece(std::string_view text) {
    if (!thinking_) {
        if (reply::isChannelMarkerToken(text)) return {};
        if (answerLead_) {
            text.remove_prefix(std::min(text.size(), text.find_first_not_of("\n ")));
            if (text.empty()) return {};
            answerLead_ = false;
        }
        return answer_(text);
    }
    buffer_ += text;
    return split();
}

base::Result<void> ReasoningSplitter::split() {
    if (!prefixHandled_ && buffer_.size() >= kThink.size() && !handleOpener()) return {};
    if (reasoningLead_) {
        trimLeading(buffer_, "\n");
        reasoningLead_ = buffer_.empty();
    }
    std::optional<Closer> closer;
    if (buffer_.size() >= kContentText.size() && buffer_.starts_with(kContentText)) {
        closer = Closer{0, kContentText.size()};
    } else if (channelStyle_) {
        if (auto at = buffer_.find(kEndMessage); at != std::string::npos) closer = Closer{at, kEndMessage.size()};
    } else {
        auto think = buffer_.find("</think>");
        auto channel = buffer_.find("<channel|>");
        if (think != std::string::npos && think <= channel) closer = Closer{think, 8};
        else if (channel != std::string::npos) closer = Closer{channel, 10};
    }
    if (!closer) {
        if (!prefixHandled_ || buffer_.size() <= kHeldBack) return {};
        std::size_t cut = buffer_.size() - kHeldBack;
        // A character is never split between two deltas.
        while (cut > 0 && (static_cast<unsigned char>(buffer_[cut]) & 0xC0) == 0x80) --cut;
        if (cut == 0) return {};
        auto sent = reasoning_(std::string_view(buffer_).substr(0, cut));
        buffer_.erase(0, cut);
        return sent;
    }
    if (closer->pos > 0)
        if (auto w = reasoning_(std::string_view(buffer_).substr(0, closer->pos)); !w) return w;
    std::string rest = buffer_.substr(closer->pos + closer->len);
    buffer_.clear();
    thinking_ = false;
    trimLeading(rest, "\n ");
    if (!dropPrefix(rest, "<|channel>\n")) dropPrefix(rest, "<|channel>");
    dropPrefix(rest, "<|message_model|>");
    dropPrefix(rest, kContentText);
    if (auto end = rest.find(kEndMessage); end != std::string::npos) rest.resize(end);
    trimLeading(rest, "\n ");
    answerLead_ = rest.empty();
    if (rest.empty()) return {};
    return answer_(rest);
}

base::Result<void> ReasoningSplitter::finish() {
    if (!thinking_ || buffer_.empty()) return {};
    auto sent = reasoning_(buffer_);
    buffer_.clear();
    return sent;
}

ResponsesStreamWriter::ResponsesStreamWriter(http::Conn& conn, const api::ChatEngine& engine, const Turn& turn)
    : conn_(conn), engine_(engine), turn_(turn),
      splitter_(turn.settings.reasoningRequested || api::promptOpensThink(engine, turn.prompt),
                [this](std::string_view t) { return sendReasoning(t); },
                [this](std::string_view t) { return sendAnswer(t); }) {}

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
    if (turn_.settings.toolsInForce) return {};  // the whole output is written after the generation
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
    if (!turn_.settings.toolsInForce)
        if (auto w = splitter_.finish(); !w) return w;
    // A stream reports no prefix-cache or timing figures of its own.
    GenerationResult result;
    result.text = end.text;
    result.finishReason = end.reason;
    result.promptTokens = static_cast<std::uint32_t>(turn_.prompt.size());
    result.generatedTokens = end.outcome.generatedCount;
    return completeTurn(conn_, engine_, turn_, result, live_, &events_);
}

base::Result<void> ResponsesStreamWriter::fail(const base::Error& error) { return std::unexpected(error); }

}  // namespace responses
