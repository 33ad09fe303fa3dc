#include "api/chat_stream.h"

#include <cctype>

#include "api/chat_tools.h"
#include "api/request_diagnostics.h"
#include "api/streaming_token_source.h"
#include "reply/reasoning.h"
#include "base/log_escape.h"
#include "base/logger.h"

namespace api {
namespace {

constexpr std::string_view kStart = "<|start|>";
constexpr std::string_view kMessage = "<|message|>";
constexpr std::string_view kContentThinking = "<|content_thinking|>";
constexpr std::string_view kChannelThought = "<|channel>thought";
constexpr std::string_view kChannelClose = "<channel|>";
constexpr std::string_view kEom = "<|eom|>";
constexpr std::string_view kEndMessage = "<|end_message|>";
constexpr std::string_view kContentText = "<|content_text|>";

std::string_view skipLeading(std::string_view text, std::string_view chars) {
    auto at = text.find_first_not_of(chars);
    return at == std::string_view::npos ? std::string_view() : text.substr(at);
}

std::string_view dropPrefix(std::string_view text, std::string_view prefix) {
    return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

std::string_view cutAt(std::string_view text, std::string_view marker) {
    auto at = text.find(marker);
    return at == std::string_view::npos ? text : text.substr(0, at);
}

// Length of a "<think>" or "<think:LABEL>" opener at the start, 0 when there is none.
std::size_t thinkOpenerLength(std::string_view text) {
    if (text.starts_with("<think>")) return 7;
    if (!text.starts_with("<think:")) return 0;
    std::size_t i = 7;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '-' || text[i] == '_'))
        ++i;
    return i > 7 && i < text.size() && text[i] == '>' ? i + 1 : 0;
}

}  // namespace

ChatStreamText::ChatStreamText(ChatStreamOptions options, StreamEmit emit)
    : opt_(std::move(options)), emit_(std::move(emit)),
      reasoningMode_(opt_.thinking || opt_.promptOpensReasoning) {}

// Line breaks right after an opener and blanks right after a closer are markup
// layout, even when they arrive in later pieces.
base::Result<void> ChatStreamText::send(StreamPart part, std::string_view text) {
    if (part == StreamPart::reasoning && trimReasoningStart_) {
        text = skipLeading(text, "\n");
        trimReasoningStart_ = text.empty();
    }
    if (part == StreamPart::content && trimContentStart_) {
        text = skipLeading(text, "\n ");
        trimContentStart_ = text.empty();
    }
    if (text.empty()) return {};
    return emit_(part, text);
}

base::Result<void> ChatStreamText::piece(std::string_view piece) {
    if (opt_.toolsPresent) return toolPiece(piece);
    if (reasoningMode_) return reasoningPiece(piece);
    return plainPiece(piece);
}

base::Result<void> ChatStreamText::plainPiece(std::string_view piece) {
    if (piece == kStart) {
        harmonyHeader_ = true;
        return {};
    }
    if (harmonyHeader_) {
        if (piece == kMessage) harmonyHeader_ = false;
        return {};
    }
    if (reply::isChannelMarkerToken(piece)) {
        harmonyHeader_ = false;
        return {};
    }
    return send(StreamPart::content, piece);
}

// Decides whether the reasoning buffer begins with an opener; false while it cannot tell yet.
bool ChatStreamText::decideOpener() {
    auto strip = [&](std::size_t length, std::string_view closer) {
        std::size_t end = length;
        while (end < buffer_.size() && buffer_[end] == '\n') ++end;
        buffer_.erase(0, end);
        closer_ = closer;
        openerFound_ = true;
        trimReasoningStart_ = true;
        phase_ = Phase::inside;
        return true;
    };
    if (std::size_t n = thinkOpenerLength(buffer_)) return strip(n, "</think>");
    if (buffer_.size() >= kContentThinking.size() && buffer_.starts_with(kContentThinking))
        return strip(kContentThinking.size(), kEndMessage);
    auto header = reply::vediThinkOpenerAt(buffer_);
    if (header.kind == reply::VediHeaderMatch::Kind::reasoning) return strip(header.body_offset, kEom);
    if (header.kind == reply::VediHeaderMatch::Kind::partial) return false;
    if (buffer_.size() >= kChannelThought.size() && buffer_.starts_with(kChannelThought))
        return strip(kChannelThought.size(), kChannelClose);
    if (buffer_.size() < kChannelThought.size() && kChannelThought.starts_with(buffer_)) return false;
    if (buffer_.size() < 32 && reply::endsWithPartialThinkOpen(buffer_)) return false;
    phase_ = Phase::inside;  // the model began reasoning without an opener
    return true;
}

base::Result<void> ChatStreamText::reasoningPiece(std::string_view piece) {
    buffer_.append(piece);
    ++reasoningTokens_;
    if (phase_ == Phase::undecided && (buffer_.size() < 7 || !decideOpener())) return {};

    if (opt_.reasoningBudget >= 0 && !budgetExhausted_ && reasoningTokens_ >= opt_.reasoningBudget) {
        auto r = send(StreamPart::reasoning, buffer_);
        buffer_.clear();
        base::logging::info("  reasoning budget exhausted ({}/{} tokens)", reasoningTokens_, opt_.reasoningBudget);
        budgetExhausted_ = true;
        reasoningMode_ = false;
        return r;
    }

    auto header = reply::vediThinkOpenerAt(buffer_);
    if (header.kind == reply::VediHeaderMatch::Kind::message) return closeReasoning(0, header.body_offset);
    if (closer_ == kEom) {
        if (auto at = buffer_.find(kEom); at != std::string::npos) return closeReasoning(at, kEom.size());
    } else if (closer_ == kEndMessage) {
        if (auto at = buffer_.find(kEndMessage); at != std::string::npos) return closeReasoning(at, kEndMessage.size());
        if (buffer_.starts_with(kContentText)) return closeReasoning(0, kContentText.size());
    } else {
        auto think = reply::indexOfThinkCloseTag(buffer_, 0);
        auto channel = buffer_.find(kChannelClose);
        if (channel != std::string::npos && (!think || channel < think->pos))
            return closeReasoning(channel, kChannelClose.size());
        if (think) return closeReasoning(think->pos, think->len);
    }

    std::size_t hold = reply::partialThinkCloseSuffixLen(buffer_);
    hold += utf8TrailingIncomplete(std::string_view(buffer_).substr(0, buffer_.size() - hold));
    std::size_t ready = buffer_.size() - hold;
    auto r = send(StreamPart::reasoning, std::string_view(buffer_).substr(0, ready));
    buffer_.erase(0, ready);
    return r;
}

base::Result<void> ChatStreamText::closeReasoning(std::size_t at, std::size_t len) {
    bool channelCloser = std::string_view(buffer_).substr(at, len) == kChannelClose;
    std::string after = buffer_.substr(at + len);
    if (auto r = send(StreamPart::reasoning, std::string_view(buffer_).substr(0, at)); !r) return r;
    buffer_.clear();
    closer_ = channelCloser ? kChannelClose : "</think>";
    reasoningMode_ = false;
    trimContentStart_ = true;
    return sendAfterCloser(after);
}

base::Result<void> ChatStreamText::sendAfterCloser(std::string_view after) {
    after = skipLeading(after, "\n ");
    after = after.starts_with("<|channel>\n") ? after.substr(11) : dropPrefix(after, "<|channel>");
    after = dropPrefix(after, "<|message_model|>");
    after = dropPrefix(after, kContentText);
    after = cutAt(after, kEndMessage);
    if (auto start = after.find(kStart); start != std::string_view::npos) {
        auto message = after.find(kMessage, start);
        if (message == std::string_view::npos) {
            harmonyHeader_ = true;
            return {};
        }
        after = after.substr(message + kMessage.size());
    }
    after = cutAt(after, "<|eot|>");
    return send(StreamPart::content, skipLeading(after, "\n "));
}

base::Result<void> ChatStreamText::toolPiece(std::string_view piece) {
    accumulated_.append(piece);
    pending_.emplace_back(piece);
    if (reply::streamShouldBufferForTools(accumulated_, toolGate_)) return {};
    bool promptOpen = opt_.promptOpensReasoning && !gatePassed_;
    switch (reply::streamThinkGateScan(accumulated_, opt_.thinking, gatePassed_, opt_.promptOpensReasoning, thinkGate_)) {
    case reply::ThinkGateVerdict::pass:
        for (const std::string& p : pending_)
            if (!reply::isChannelMarkerToken(p))
                if (auto r = send(StreamPart::content, p); !r) return r;
        pending_.clear();
        return {};
    case reply::ThinkGateVerdict::hold: {
        if (opt_.reasoningBudget >= 0) return {};
        auto split = reply::splitThinkBlock(accumulated_, promptOpen);
        return sendUnsentReasoning(split.reasoning.value_or(""), false);
    }
    case reply::ThinkGateVerdict::split: {
        auto split = reply::splitThinkBlock(accumulated_, promptOpen);
        if (auto r = sendUnsentReasoning(split.reasoning.value_or(""), opt_.reasoningBudget >= 0); !r) return r;
        if (auto r = send(StreamPart::content, split.visible); !r) return r;
        accumulated_.clear();
        pending_.clear();
        reasoningSent_ = 0;
        gatePassed_ = true;
        toolGate_ = {};
        thinkGate_ = {};
        return {};
    }
    }
    return {};
}

base::Result<void> ChatStreamText::sendUnsentReasoning(std::string_view reasoning, bool budgeted) {
    if (reasoning.size() <= reasoningSent_) return {};
    std::string_view unsent = reasoning.substr(reasoningSent_);
    reasoningSent_ = reasoning.size();
    if (!budgeted || !opt_.truncate) return send(StreamPart::reasoning, unsent);
    return send(StreamPart::reasoning, opt_.truncate(unsent, static_cast<std::uint32_t>(opt_.reasoningBudget)));
}

base::Result<void> ChatStreamText::finishReasoning() {
    if (buffer_.empty()) return {};
    bool begun = openerFound_ || opt_.promptOpensReasoning;
    StreamPart part = opt_.thinking && begun ? StreamPart::reasoning : StreamPart::content;
    auto r = send(part, buffer_);
    buffer_.clear();
    return r;
}

base::Result<std::vector<reply::ParsedToolCall>> ChatStreamText::finishTools() {
    base::logging::debug("  checking {} bytes of streamed text for tool calls", accumulated_.size());
    base::logging::debug("  raw generated text before tool parse ({}b): {}", accumulated_.size(),
                         base::logging::escaped(std::string_view(accumulated_).substr(0, 4000)));
    dumpRawToolText(opt_.toolsJson, accumulated_);
    auto normalized = reply::normalizeEmbeddedThinkBlocks(accumulated_);
    std::string_view text = normalized ? std::string_view(*normalized) : std::string_view(accumulated_);
    auto calls = parseToolCallsForRequest(text, opt_.toolsJson, opt_.parallelToolCalls);
    if (!calls) return calls;
    bool promptOpen = opt_.promptOpensReasoning && !gatePassed_;
    bool budgeted = opt_.reasoningBudget >= 0;
    // The reasoning sent so far is counted in the whole accumulated text.
    auto split = reply::splitThinkBlock(text, promptOpen);
    if (auto r = sendUnsentReasoning(split.reasoning.value_or(""), budgeted); !r) return std::unexpected(r.error());
    if (!calls->empty()) return calls;
    // No call: the pieces still held back are visible text after all.
    std::string joined;
    for (const std::string& p : pending_) joined += p;
    auto joinedNormal = reply::normalizeEmbeddedThinkBlocks(joined);
    std::string_view held = joinedNormal ? std::string_view(*joinedNormal) : std::string_view(joined);
    if (auto r = send(StreamPart::content, reply::splitThinkBlock(held, promptOpen).visible); !r)
        return std::unexpected(r.error());
    return calls;
}

}  // namespace api
