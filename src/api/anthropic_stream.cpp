#include "api/anthropic_stream.h"

#include <chrono>
#include <cctype>

#include <fmt/format.h>

#include "api/chat_tools.h"
#include "api/generation_runner.h"
#include "api/chat_objects.h"
#include "api/request_diagnostics.h"
#include "api/sse_events.h"
#include "api/streaming_token_source.h"
#include "reply/reasoning.h"
#include "reply/streaming_gates.h"
#include "base/log_escape.h"
#include "base/logger.h"
#include "http/server_response.h"

namespace api {
namespace {

constexpr std::string_view kPing = R"({"type":"ping"})";
constexpr std::string_view kThinkCloser = "</think>";

std::uint64_t wallMs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// The JSON string content of a generated text (the lossily escaped literal without its quotes).
std::string escapedContent(std::string_view text) {
    std::string quoted = jsonEscapeLossy(text);
    return quoted.substr(1, quoted.size() - 2);
}

std::string_view trimBlank(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

void skipLineFeeds(std::string& s) {
    std::size_t n = 0;
    while (n < s.size() && s[n] == '\n') ++n;
    s.erase(0, n);
}

void skipLineFeedsAndSpaces(std::string& s) {
    std::size_t n = 0;
    while (n < s.size() && (s[n] == '\n' || s[n] == ' ')) ++n;
    s.erase(0, n);
}

bool dropPrefix(std::string& s, std::string_view prefix) {
    if (!s.starts_with(prefix)) return false;
    s.erase(0, prefix.size());
    return true;
}

void cutAt(std::string& s, std::string_view marker) {
    if (auto at = s.find(marker); at != std::string::npos) s.resize(at);
}

// Length of a "<think>" or "<think:LABEL>" opener at the start of the text, 0 when there is none.
std::size_t thinkOpenerLength(std::string_view s) {
    if (s.starts_with("<think>")) return 7;
    if (!s.starts_with("<think:")) return 0;
    std::size_t i = 7;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '-' || s[i] == '_')) ++i;
    return i > 7 && i < s.size() && s[i] == '>' ? i + 1 : 0;
}

struct Closer {
    std::size_t pos = 0;
    std::size_t len = 0;
};

class MessagesStreamWriter : public StreamWriter {
public:
    MessagesStreamWriter(http::Conn& conn, ChatEngine& engine, const ChatRequest& request, const GenerationPlan& plan)
        : conn_(conn), engine_(engine), plan_(plan), r_(request) {}

    base::Result<void> refused(const base::Error& error) override { return answerSubmitFailure(conn_, error); }

    base::Result<void> open(LogprobPairing&) override {
        if (auto w = conn_.streamBytes(kAnthropicStreamHead); !w) return w;
        logHttpStreamStart("anthropic.messages");
        std::string start = fmt::format(
            R"({{"type":"message_start","message":{{"id":"msg_{}","type":"message","role":"assistant","content":[],"model":{},"stop_reason":null,"stop_sequence":null,"usage":{{"input_tokens":{},"output_tokens":1}}}}}})",
            wallMs(), http::jsonEscape(r_.model), plan_.prompt.size());
        if (auto w = sendAnthropicEvent(conn_, "message_start", start); !w) return w;
        if (auto w = keepalive(); !w) return w;
        promptOpens_ = promptOpensThink(engine_, plan_.prompt);
        thinkingPhase_ = r_.thinking || promptOpens_;
        return {};
    }

    base::Result<void> keepalive() override { return sendAnthropicEvent(conn_, "ping", kPing); }

    base::Result<void> text(std::string_view piece, LogprobPairing&) override {
        if (r_.toolsPresent) return toolPiece(std::string(piece));
        if (!thinkingPhase_) return textModePiece(std::string(piece));
        return thinkingPiece(std::string(piece));
    }

    base::Result<void> close(const GenerationEnd& end, LogprobPairing&) override {
        if (end.reason == "cancelled") return std::unexpected(cancelledGeneration());
        return closeStream(end);
    }

    // The line names the stop reason the client was sent.
    void logEnd(std::string_view reason, const EndFigures& figures) const override {
        logStreamedEnd(figures, reason == "client_disconnect" ? reason : stopReason_);
    }

    base::Result<void> fail(const base::Error& error) override {
        std::string data = R"({"type":"error","error":{"type":"api_error","message":)" +
                           http::jsonEscape(clientMessage(error)) + "}}";
        return sendAnthropicEvent(conn_, "error", data);
    }

private:
    base::Result<void> toolPiece(const std::string& piece) {
        full_ += piece;
        pending_.push_back(piece);
        if (reply::streamShouldBufferForTools(full_, toolGate_)) return {};
        auto verdict = reply::streamThinkGateScan(full_, r_.thinking, gateDone_, promptOpens_, thinkGate_);
        if (verdict == reply::ThinkGateVerdict::pass) {
            for (const auto& p : pending_)
                if (!reply::isChannelMarkerToken(p))
                    if (auto w = sendText(p); !w) return w;
            pending_.clear();
        } else if (verdict == reply::ThinkGateVerdict::split) {
            auto split = reply::splitThinkBlockKeepingMarkup(full_, promptOpens_);
            std::string reasoning(reply::trimLeakedToolMarkup(split.reasoning.value_or(std::string_view())));
            std::string visible(reply::trimLeakedToolMarkup(split.visible));
            if (auto w = wholeThinkingBlock(reasoning); !w) return w;
            if (!visible.empty())
                if (auto w = sendText(visible); !w) return w;
            full_.clear();
            pending_.clear();
            thinkGate_ = {};
            toolGate_ = {};
            gateDone_ = true;
        }
        return {};
    }

    base::Result<void> textModePiece(const std::string& piece) {
        if (piece == "<|start|>") {
            header_ = true;
        } else if (header_) {
            if (piece == "<|message|>") header_ = false;
        } else if (reply::isChannelMarkerToken(piece)) {
            header_ = false;
        } else {
            return sendText(piece);
        }
        return {};
    }

    // Recognises a reasoning opener at the start of the buffer; false while undecided.
    bool recogniseOpener() {
        if (std::size_t n = thinkOpenerLength(buffer_)) {
            buffer_.erase(0, n);
            skipLineFeeds(buffer_);
            return true;
        }
        if (buffer_.size() >= 20 && dropPrefix(buffer_, "<|content_thinking|>")) {
            skipLineFeeds(buffer_);
            closer_ = "<|end_message|>";
            return true;
        }
        if (buffer_.size() >= 17 && dropPrefix(buffer_, "<|channel>thought")) {
            skipLineFeeds(buffer_);
            closer_ = "<channel|>";
            return true;
        }
        auto header = reply::vediThinkOpenerAt(buffer_);
        if (header.kind == reply::VediHeaderMatch::Kind::reasoning) {
            buffer_.erase(0, header.body_offset);
            skipLineFeeds(buffer_);
            closer_ = "<|eom|>";
            return true;
        }
        constexpr std::string_view kChannelThought = "<|channel>thought";
        bool undecided = header.kind == reply::VediHeaderMatch::Kind::partial ||
                         (buffer_.size() <= 16 && kChannelThought.starts_with(buffer_)) ||
                         (buffer_.size() < 32 && reply::endsWithPartialThinkOpen(buffer_));
        return !undecided;
    }

    std::optional<Closer> findCloser() const {
        auto header = reply::vediThinkOpenerAt(buffer_);
        if (header.kind == reply::VediHeaderMatch::Kind::message) return Closer{0, header.body_offset};
        if (closer_ == "<|eom|>")
            if (auto at = buffer_.find("<|eom|>"); at != std::string::npos) return Closer{at, 7};
        if (buffer_.size() >= 16 && buffer_.starts_with("<|content_text|>")) return Closer{0, 16};
        if (closer_ == "<|end_message|>")
            if (auto at = buffer_.find("<|end_message|>"); at != std::string::npos) return Closer{at, 15};
        auto tag = reply::indexOfThinkCloseTag(buffer_, 0);
        auto channel = buffer_.find("<channel|>");
        if (tag && (channel == std::string::npos || tag->pos <= channel)) return Closer{tag->pos, tag->len};
        if (channel != std::string::npos) return Closer{channel, 10};
        return std::nullopt;
    }

    base::Result<void> thinkingPiece(const std::string& piece) {
        buffer_ += piece;
        ++reasoningTokens_;
        if (!openerSeen_ && buffer_.size() >= 7 && recogniseOpener()) {
            openerSeen_ = true;
            if (!thinkingOpen_)
                if (auto w = startThinking(); !w) return w;
        }
        if (openerSeen_ && r_.reasoningBudget >= 0 && reasoningTokens_ >= std::uint64_t(r_.reasoningBudget)) {
            if (auto w = flushThinking(); !w) return w;
            buffer_.clear();
            thinkingPhase_ = false;
            return {};
        }
        auto closer = findCloser();
        if (!closer) {
            if (!openerSeen_ || !thinkingOpen_) return {};
            std::size_t cut = buffer_.size() - reply::partialThinkCloseSuffixLen(buffer_);
            if (cut < buffer_.size())
                while (cut > 0 && (static_cast<unsigned char>(buffer_[cut]) & 0xC0) == 0x80) --cut;
            if (cut == 0) return {};
            if (auto w = emitAnthropicThinkingDelta(conn_, index_, std::string_view(buffer_).substr(0, cut)); !w)
                return w;
            buffer_.erase(0, cut);
            return {};
        }
        std::string after = buffer_.substr(closer->pos + closer->len);
        buffer_.resize(closer->pos);
        if (auto w = flushThinking(); !w) return w;
        buffer_.clear();
        thinkingPhase_ = false;
        cleanAfterCloser(after);
        if (after.empty()) return {};
        return sendText(after);
    }

    // Markup that may follow a reasoning closer before the answer starts.
    void cleanAfterCloser(std::string& s) {
        skipLineFeedsAndSpaces(s);
        dropPrefix(s, "<|channel>\n");
        dropPrefix(s, "<|channel>");
        dropPrefix(s, "<|message_model|>");
        dropPrefix(s, "<|content_text|>");
        cutAt(s, "<|end_message|>");
        if (s.size() > 8 && s.starts_with("<|start|>")) {
            auto message = s.find("<|message|>");
            if (message == std::string::npos) {
                s.clear();
                header_ = true;
            } else {
                s.erase(0, message + 11);
            }
        }
        cutAt(s, "<|eot|>");
        skipLineFeedsAndSpaces(s);
    }

    // Sends what the buffer holds as reasoning and closes the open thinking block.
    base::Result<void> flushThinking() {
        if (!thinkingOpen_) return {};
        if (!buffer_.empty())
            if (auto w = emitAnthropicThinkingDelta(conn_, index_, buffer_); !w) return w;
        thinkingOpen_ = false;
        auto closed = closeAnthropicThinkingBlock(conn_, index_);
        ++index_;
        return closed;
    }

    base::Result<void> startThinking() {
        if (auto w = closeText(); !w) return w;
        thinkingOpen_ = true;
        return sendAnthropicEvent(conn_, "content_block_start",
                                  fmt::format(R"({{"type":"content_block_start","index":{},"content_block":{{"type":"thinking","thinking":"","signature":""}}}})",
                                              index_));
    }

    // A thinking block sent whole: start, one delta, signature and stop.
    base::Result<void> wholeThinkingBlock(std::string_view reasoning) {
        if (reasoning.empty()) return {};
        if (auto w = startThinking(); !w) return w;
        if (auto w = emitAnthropicThinkingDelta(conn_, index_, reasoning); !w) return w;
        thinkingOpen_ = false;
        auto closed = closeAnthropicThinkingBlock(conn_, index_);
        ++index_;
        return closed;
    }

    base::Result<void> sendText(std::string_view piece) {
        if (!textOpen_) {
            textOpen_ = true;
            auto w = sendAnthropicEvent(
                conn_, "content_block_start",
                fmt::format(R"({{"type":"content_block_start","index":{},"content_block":{{"type":"text","text":""}}}})",
                            index_));
            if (!w) return w;
        }
        return emitAnthropicTextDelta(conn_, index_, piece);
    }

    base::Result<void> closeText() {
        if (!textOpen_) return {};
        textOpen_ = false;
        auto w = sendAnthropicEvent(conn_, "content_block_stop",
                                    fmt::format(R"({{"type":"content_block_stop","index":{}}})", index_));
        ++index_;
        return w;
    }

    base::Result<void> finishTools(std::string& reason) {
        if (base::logging::enabled(base::logging::Level::debug) && !full_.empty()) {
            base::logging::debug("  raw generated text before tool parse ({}b): {}", full_.size(),
                                 base::logging::escaped(std::string_view(full_).substr(0, 4000)));
            dumpRawToolText(r_.toolsJson.value_or(""), full_);
        }
        std::string normalized = reply::normalizeEmbeddedThinkBlocks(full_).value_or(full_);
        auto parsed = parseToolCallsForRequest(normalized, r_.toolsJson.value_or(""), r_.parallelToolCalls);
        if (!parsed) return std::unexpected(parsed.error());
        const auto& calls = *parsed;
        bool opens = !gateDone_ && promptOpens_;
        if (calls.empty()) {
            std::string joined;
            for (const auto& p : pending_) joined += p;
            std::string norm = reply::normalizeEmbeddedThinkBlocks(joined).value_or(joined);
            auto split = reply::splitThinkBlockKeepingMarkup(norm, opens);
            if (auto w = wholeThinkingBlock(trimBlank(split.reasoning.value_or(std::string_view()))); !w) return w;
            std::string_view visible = trimBlank(split.visible);
            if (!visible.empty()) return sendText(visible);
            return {};
        }
        if (auto w = closeText(); !w) return w;
        auto split = reply::splitThinkBlockKeepingMarkup(normalized, opens);
        if (auto w = wholeThinkingBlock(trimBlank(split.reasoning.value_or(std::string_view()))); !w) return w;
        std::uint64_t ms = wallMs();
        for (std::size_t k = 0; k < calls.size(); ++k) {
            std::string start = fmt::format(
                R"({{"type":"content_block_start","index":{},"content_block":{{"type":"tool_use","id":"toolu_{}_{}","name":{},"input":{{}}}}}})",
                index_, ms, k, jsonEscapeLossy(calls[k].name));
            if (auto w = sendAnthropicEvent(conn_, "content_block_start", start); !w) return w;
            std::string delta = fmt::format(
                R"({{"type":"content_block_delta","index":{},"delta":{{"type":"input_json_delta","partial_json":"{}"}}}})",
                index_, escapedContent(calls[k].arguments));
            if (auto w = sendAnthropicEvent(conn_, "content_block_delta", delta); !w) return w;
            auto stop = fmt::format(R"({{"type":"content_block_stop","index":{}}})", index_);
            if (auto w = sendAnthropicEvent(conn_, "content_block_stop", stop); !w) return w;
            ++index_;
        }
        if (reason != "length") reason = "tool_calls";
        return {};
    }

    base::Result<void> closeStream(const GenerationEnd& end) {
        std::string reason = end.reason;
        if (auto w = flushThinking(); !w) return w;
        // An answer too short to show a reasoning opener, or one that only began
        // like an opener, is visible text: it is sent rather than lost.
        if (thinkingPhase_ && !openerSeen_ && !buffer_.empty())
            if (auto w = sendText(buffer_); !w) return w;
        if (r_.toolsPresent)
            if (auto w = finishTools(reason); !w) return w;
        if (textOpen_) {
            if (auto w = closeText(); !w) return w;
        } else if (index_ == 0) {
            if (auto w = sendAnthropicEvent(
                    conn_, "content_block_start",
                    R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
                !w)
                return w;
            if (auto w = sendAnthropicEvent(conn_, "content_block_stop", R"({"type":"content_block_stop","index":0})");
                !w)
                return w;
        }
        std::string_view stopReason = anthropicStopReason(reason, end.stop.has_value());
        stopReason_ = stopReason;
        std::string sequence = stopReason == "stop_sequence" ? http::jsonEscape(*end.stop) : "null";
        std::string delta = fmt::format(
            R"({{"type":"message_delta","delta":{{"stop_reason":"{}","stop_sequence":{}}},"usage":{{"output_tokens":{},"cache_read_input_tokens":{}}}}})",
            stopReason, sequence, end.outcome.generatedCount, end.outcome.cachedTokens);
        if (auto w = sendAnthropicEvent(conn_, "message_delta", delta); !w) return w;
        return sendAnthropicEvent(conn_, "message_stop", R"({"type":"message_stop"})");
    }

    http::Conn& conn_;
    ChatEngine& engine_;
    const GenerationPlan& plan_;
    const ChatRequest& r_;

    std::string_view stopReason_;
    std::uint32_t index_ = 0;
    bool textOpen_ = false;
    bool thinkingOpen_ = false;
    bool thinkingPhase_ = false;
    bool openerSeen_ = false;
    bool header_ = false;
    bool promptOpens_ = false;
    bool gateDone_ = false;
    std::string buffer_;
    std::string_view closer_ = kThinkCloser;
    std::uint64_t reasoningTokens_ = 0;
    std::string full_;
    std::vector<std::string> pending_;
    reply::ToolGateState toolGate_;
    reply::ThinkGateState thinkGate_;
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
