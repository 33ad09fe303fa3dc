/*
 * Sorts the decoded pieces of a model reply into reasoning and visible content, and passes both on
 * through send(), which also records them. With tools present, text is accumulated and two
 * streaming gates decide when it may go out. Without tools, a reply starts on the reasoning route,
 * which buffers until an opener is found or ruled out, and changes to the plain route once the
 * block closes or the reply proves to be plain text. finish() must follow the last piece, because
 * held text and tool calls come out there. A callback error goes straight back to the caller.
 */
#include "reply/reply_splitter.h"

#include <cctype>

#include "base/logger.h"
#include "base/text.h"
#include "base/utf8.h"
#include "reply/reasoning.h"

namespace reply {
namespace {

constexpr std::string_view kStart = "<|start|>";
constexpr std::string_view kMessage = "<|message|>";
constexpr std::string_view kContentThinking = "<|content_thinking|>";
constexpr std::string_view kChannelThought = "<|channel>thought";
constexpr std::string_view kChannelClose = "<channel|>";
constexpr std::string_view kEom = "<|eom|>";
constexpr std::string_view kEndMessage = "<|end_message|>";
constexpr std::string_view kContentText = "<|content_text|>";

std::string_view dropPrefix(std::string_view text, std::string_view prefix) {
    return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

std::string_view cutAt(std::string_view text, std::string_view marker) {
    auto at = text.find(marker);
    return at == std::string_view::npos ? text : text.substr(0, at);
}

// Whether a text may be the start of a reasoning opener: after blanks, markup begins.
bool mayOpen(std::string_view text) {
    std::string_view start = base::trimLeft(text, base::kSpaceTabCrLf);
    return start.empty() || start.front() == '<';
}

// Length of a "<think>" or "<think:LABEL>" opener at the start, 0 when there is none.
std::size_t thinkOpenerLength(std::string_view text) {
    if (text.starts_with("<think>")) return 7;
    if (!text.starts_with("<think:")) return 0;
    std::size_t i = 7;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '-' || text[i] == '_'))
        ++i;
    // For "<think:ab>" the loop stops at 9, where '>' stands, so the length is 10. An empty label
    // ("<think:>") and an unfinished tag ("<think:ab") both give 0.
    return i > 7 && i < text.size() && text[i] == '>' ? i + 1 : 0;
}

}  // namespace

ReplySplitter::ReplySplitter(SplitterOptions options, PartEmit emit)
    : opt_(std::move(options)), emit_(std::move(emit)) {}

// Leading blanks are dropped while the part has sent nothing. Trailing blanks of reasoning wait in
// p.blanks and go out in front of the next reasoning text: "a " followed by "b" is emitted as "a"
// and then " b". Content keeps its trailing blanks.
base::Result<void> ReplySplitter::send(ReplyPart part, std::string_view text) {
    const bool reasoning = part == ReplyPart::reasoning;
    PartText& p = parts_[reasoning ? 1 : 0];
    if (p.sent.empty()) text = base::trimLeft(text, base::kSpaceTabCrLf);
    std::size_t keep = text.size();
    if (reasoning) {
        keep = base::trimRight(text, base::kSpaceTabCrLf).size();
        if (keep == 0 && !p.sent.empty()) p.blanks.append(text);
    }
    if (keep == 0) return {};
    std::string out = std::move(p.blanks);
    out.append(text.substr(0, keep));
    p.blanks = std::string(text.substr(keep));
    if (reasoning) out = withinBudget(std::move(out));
    if (out.empty()) return {};
    // Recorded before emitting, so content() and reasoning() include text whose emit failed.
    p.sent += out;
    return emit_(part, out);
}

// The part of a reasoning text the budget still allows; once it is spent, nothing.
std::string ReplySplitter::withinBudget(std::string text) {
    if (opt_.reasoningBudget < 0 || !opt_.countTokens || !opt_.truncate) return text;
    const auto budget = static_cast<std::size_t>(opt_.reasoningBudget);
    if (budgetExhausted_) return {};
    const std::size_t tokens = opt_.countTokens(text);
    // With a budget of 10 and 8 tokens used, a chunk of 2 fits whole. A chunk of 5 is cut to its
    // first 2 tokens, and later chunks yield nothing.
    if (reasoningTokens_ + tokens <= budget) {
        reasoningTokens_ += tokens;
        return text;
    }
    budgetExhausted_ = true;
    base::logging::info("  reasoning budget exhausted ({}/{} tokens)", budget, budget);
    std::string allowed = opt_.truncate(text, static_cast<std::uint32_t>(budget - reasoningTokens_));
    reasoningTokens_ = budget;
    return allowed;
}

base::Result<void> ReplySplitter::piece(std::string_view piece) {
    if (opt_.toolsPresent) return toolPiece(piece);
    if (reasoningMode_) return reasoningPiece(piece);
    return plainPiece(piece);
}

// Markers are compared with the whole piece, so one that arrives joined to other text is not
// recognised here. From kStart up to and including kMessage, pieces are header and are discarded.
base::Result<void> ReplySplitter::plainPiece(std::string_view piece) {
    if (piece == kStart) {
        harmonyHeader_ = true;
        return {};
    }
    if (harmonyHeader_) {
        if (piece == kMessage) harmonyHeader_ = false;
        return {};
    }
    if (isChannelMarkerToken(piece)) {
        harmonyHeader_ = false;
        return {};
    }
    return send(ReplyPart::content, piece);
}

// Decides whether the reasoning buffer begins with an opener; false while it cannot tell yet.
bool ReplySplitter::decideOpener() {
    // Removes the opener with the line feeds after it and records which closer ends this kind of
    // block. Line feeds arriving later are trimmed by send().
    auto strip = [&](std::size_t length, std::string_view closer) {
        std::size_t end = length;
        while (end < buffer_.size() && buffer_[end] == '\n') ++end;
        buffer_.erase(0, end);
        closer_ = closer;
        openerFound_ = true;
        phase_ = Phase::inside;
        return true;
    };
    if (std::size_t n = thinkOpenerLength(buffer_)) return strip(n, "</think>");
    if (buffer_.size() >= kContentThinking.size() && buffer_.starts_with(kContentThinking))
        return strip(kContentThinking.size(), kEndMessage);
    auto header = vediThinkOpenerAt(buffer_);
    if (header.kind == VediHeaderMatch::Kind::reasoning) return strip(header.body_offset, kEom);
    if (header.kind == VediHeaderMatch::Kind::partial) return false;
    if (buffer_.size() >= kChannelThought.size() && buffer_.starts_with(kChannelThought))
        return strip(kChannelThought.size(), kChannelClose);
    if (buffer_.size() < kChannelThought.size() && kChannelThought.starts_with(buffer_)) return false;
    // A tail such as "<think:ab" may still grow into an opener. The wait is bounded: from 32 bytes
    // on, the decision is made without it.
    if (buffer_.size() < 32 && endsWithPartialThinkOpen(buffer_)) return false;
    phase_ = Phase::inside;  // the model began reasoning without an opener
    return true;
}

base::Result<void> ReplySplitter::reasoningPiece(std::string_view piece) {
    buffer_.append(piece);
    if (phase_ == Phase::undecided) {
        undecided_.emplace_back(piece);
        const bool asked = opt_.thinking || opt_.promptOpensReasoning;
        // Unasked, only a reply that begins with markup may still open reasoning.
        if (!asked && !mayOpen(buffer_)) return replayAsPlain();
        // The shortest opener, "<think>", has 7 bytes, so a shorter buffer is not judged;
        // finishReasoning() handles a reply that ends before that.
        if (buffer_.size() < 7 || !decideOpener()) return {};
        // decideOpener() also returns true when it rules an opener out. Unasked, that makes the
        // reply plain text; when asked, it streams as reasoning without an opener.
        if (!openerFound_ && !opt_.thinking && !opt_.promptOpensReasoning) return replayAsPlain();
        undecided_.clear();
    }

    // A message header at the front of the buffer starts the answer, so the text after it becomes
    // content.
    auto header = vediThinkOpenerAt(buffer_);
    if (header.kind == VediHeaderMatch::Kind::message) return closeReasoning(0, header.body_offset);
    if (closer_ == kEom) {
        if (auto at = buffer_.find(kEom); at != std::string::npos) return closeReasoning(at, kEom.size());
    } else if (closer_ == kEndMessage) {
        if (auto at = buffer_.find(kEndMessage); at != std::string::npos) return closeReasoning(at, kEndMessage.size());
        if (buffer_.starts_with(kContentText)) return closeReasoning(0, kContentText.size());
    } else {
        // In this branch either closer ends the block, whichever opener began it, and the earlier
        // one wins.
        auto think = indexOfThinkCloseTag(buffer_, 0);
        auto channel = buffer_.find(kChannelClose);
        if (channel != std::string::npos && (!think || channel < think->pos))
            return closeReasoning(channel, kChannelClose.size());
        if (think) return closeReasoning(think->pos, think->len);
    }

    // Bytes that may begin a closer must not go out as reasoning, and a character cut off before
    // them waits for its remaining bytes. With "ab</thi", 5 bytes are held and "ab" is sent.
    std::size_t hold = partialThinkCloseSuffixLen(buffer_);
    hold += base::utf8IncompleteTail(std::string_view(buffer_).substr(0, buffer_.size() - hold));
    const std::size_t ready = buffer_.size() - hold;
    auto sent = send(ReplyPart::reasoning, std::string_view(buffer_).substr(0, ready));
    buffer_.erase(0, ready);
    return sent;
}

// Without an opener, a reply that reasoning was not asked for is plain text, piece by piece.
base::Result<void> ReplySplitter::replayAsPlain() {
    // The pieces are replayed one by one, not as the joined buffer, because plainPiece()
    // recognises a marker only as a whole piece.
    reasoningMode_ = false;
    buffer_.clear();
    std::vector<std::string> pieces = std::move(undecided_);
    for (const std::string& p : pieces)
        if (auto r = plainPiece(p); !r) return r;
    return {};
}

base::Result<void> ReplySplitter::closeReasoning(std::size_t at, std::size_t len) {
    const bool channelCloser = std::string_view(buffer_).substr(at, len) == kChannelClose;
    // Copied, because buffer_ is cleared before this text is used.
    std::string after = buffer_.substr(at + len);
    if (auto r = send(ReplyPart::reasoning, std::string_view(buffer_).substr(0, at)); !r) return r;
    buffer_.clear();
    closer_ = channelCloser ? kChannelClose : "</think>";
    reasoningMode_ = false;
    return sendAfterCloser(after);
}

base::Result<void> ReplySplitter::sendAfterCloser(std::string_view after) {
    after = base::trimLeft(after, "\n ");
    after = after.starts_with("<|channel>\n") ? after.substr(11) : dropPrefix(after, "<|channel>");
    after = dropPrefix(after, "<|message_model|>");
    after = dropPrefix(after, kContentText);
    after = cutAt(after, kEndMessage);
    if (auto start = after.find(kStart); start != std::string_view::npos) {
        auto message = after.find(kMessage, start);
        if (message == std::string_view::npos) {
            // The header is unfinished here, so plainPiece() goes on discarding pieces until
            // kMessage arrives.
            harmonyHeader_ = true;
            return {};
        }
        after = after.substr(message + kMessage.size());
    }
    return send(ReplyPart::content, cutAt(after, "<|eot|>"));
}

// accumulated_ is the text since the last split, which the gates judge; pending_ holds those of
// its pieces that have not gone out as content. The tool gate is asked first, and while it buffers
// nothing is sent.
base::Result<void> ReplySplitter::toolPiece(std::string_view piece) {
    accumulated_.append(piece);
    pending_.emplace_back(piece);
    if (streamShouldBufferForTools(accumulated_, toolGate_)) return {};
    const bool promptOpen = opt_.promptOpensReasoning && !gatePassed_;
    switch (streamThinkGateScan(accumulated_, opt_.thinking, gatePassed_, opt_.promptOpensReasoning, thinkGate_)) {
    case ThinkGateVerdict::pass:
        for (const std::string& p : pending_)
            if (!isChannelMarkerToken(p))
                if (auto r = send(ReplyPart::content, p); !r) return r;
        // accumulated_ stays, since the gates need the earlier text to recognise markup that spans
        // pieces.
        pending_.clear();
        return {};
    case ThinkGateVerdict::hold: {
        // With a budget, reasoning waits for the split or the end, so it is counted and cut in one
        // go.
        if (opt_.reasoningBudget >= 0) return {};
        auto split = splitThinkBlock(accumulated_, promptOpen);
        return sendUnsentReasoning(split.reasoning.value_or(""));
    }
    case ThinkGateVerdict::split: {
        auto split = splitThinkBlock(accumulated_, promptOpen);
        if (auto r = sendUnsentReasoning(split.reasoning.value_or("")); !r) return r;
        if (auto r = send(ReplyPart::content, split.visible); !r) return r;
        // These resets belong together: reasoningSent_ and the gate states describe positions in
        // accumulated_, and old offsets would misread the text that follows.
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

// Takes the whole reasoning found so far and sends what lies past reasoningSent_. With "abc"
// already sent and "abcdef" passed, "def" goes out.
base::Result<void> ReplySplitter::sendUnsentReasoning(std::string_view reasoning) {
    if (reasoning.size() <= reasoningSent_) return {};
    std::string_view unsent = reasoning.substr(reasoningSent_);
    reasoningSent_ = reasoning.size();
    return send(ReplyPart::reasoning, unsent);
}

base::Result<void> ReplySplitter::finishReasoning() {
    if (buffer_.empty()) return {};
    const bool asked = opt_.thinking || opt_.promptOpensReasoning;
    if (phase_ == Phase::undecided && !asked) return replayAsPlain();
    // Without an opener, held text is reasoning only if thinking is on and the prompt opened the
    // block. With thinking alone, the reply "Yes" is too short to be decided and is sent as
    // content.
    const ReplyPart part =
        openerFound_ || (opt_.thinking && opt_.promptOpensReasoning) ? ReplyPart::reasoning : ReplyPart::content;
    auto sent = send(part, buffer_);
    buffer_.clear();
    return sent;
}

base::Result<std::vector<ParsedToolCall>> ReplySplitter::finishTools() {
    auto normalized = normalizeEmbeddedThinkBlocks(accumulated_);
    // A view into normalized or accumulated_, so both must stay unchanged until the last use of
    // text.
    std::string_view text = normalized ? std::string_view(*normalized) : std::string_view(accumulated_);
    auto calls = opt_.parseToolCalls ? opt_.parseToolCalls(text) : base::Result<std::vector<ParsedToolCall>>();
    if (!calls) return calls;
    const bool promptOpen = opt_.promptOpensReasoning && !gatePassed_;
    // The reasoning sent so far is counted in the whole accumulated text.
    auto split = splitThinkBlock(text, promptOpen);
    if (auto r = sendUnsentReasoning(split.reasoning.value_or("")); !r) return std::unexpected(r.error());
    if (!calls->empty()) return calls;
    // No call: the pieces still held back are visible text after all.
    std::string joined;
    // Built from pending_, because accumulated_ also contains pieces already sent on a pass
    // verdict.
    for (const std::string& p : pending_) joined += p;
    auto joinedNormal = normalizeEmbeddedThinkBlocks(joined);
    std::string_view held = joinedNormal ? std::string_view(*joinedNormal) : std::string_view(joined);
    if (auto r = send(ReplyPart::content, splitThinkBlock(held, promptOpen).visible); !r)
        return std::unexpected(r.error());
    return calls;
}

base::Result<std::vector<ParsedToolCall>> ReplySplitter::finish() {
    if (auto r = finishReasoning(); !r) return std::unexpected(r.error());
    if (!opt_.toolsPresent) return std::vector<ParsedToolCall>{};
    return finishTools();
}

base::Result<SplitReply> splitPieces(const SplitterOptions& options, std::span<const std::string> pieces) {
    // The callback may ignore its text, because send() collects it in parts_ too.
    ReplySplitter splitter(options, [](ReplyPart, std::string_view) -> base::Result<void> { return {}; });
    for (const std::string& p : pieces)
        if (auto r = splitter.piece(p); !r) return std::unexpected(r.error());
    auto calls = splitter.finish();
    if (!calls) return std::unexpected(calls.error());
    return SplitReply{splitter.content(), splitter.reasoning(), std::move(*calls)};
}

}  // namespace reply
