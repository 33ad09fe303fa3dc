#pragma once
// The one splitter of a reply's text, for every dialect and for whole and
// streamed replies alike: each decoded piece is sorted into visible content,
// reasoning or tool-call markup. Reasoning markers of the supported model
// families are stripped, text is held back while a marker may still be
// forming, the reasoning budget is enforced, and at the end buffered tool-call
// markup becomes tool calls. A whole reply runs the same pieces through it
// (splitPieces), so it carries exactly the text a stream sends.
//
// A reply that begins with a reasoning opener is reasoning up to its closer,
// whether or not reasoning was asked for. A part's leading blanks are never
// sent; blanks at the end of the reasoning sent so far wait for more
// reasoning (they are dropped when the block ends there). The reasoning
// budget counts the tokens of the reasoning shown: the rest of the block is
// not shown, and the answer after it is.
//
//   reply::ReplySplitter splitter(options, [&](reply::ReplyPart part, std::string_view bytes) { ... });
//   for each decoded piece:   splitter.piece(piece);
//   after the last piece:     auto calls = splitter.finish();   // empty without tools
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "reply/streaming_gates.h"
#include "reply/tool_call_readers.h"

namespace reply {

enum class ReplyPart { content, reasoning };

// Sends one part's text.
using PartEmit = std::function<base::Result<void>(ReplyPart part, std::string_view text)>;
// The first `budget` tokens of a text, and a text's token count (with the model's tokenizer).
using TruncateToTokens = std::function<std::string(std::string_view text, std::uint32_t budget)>;
using CountTokens = std::function<std::size_t(std::string_view text)>;
// The tool calls of the whole text (reasoning included).
using ParseToolCalls = std::function<base::Result<std::vector<ParsedToolCall>>(std::string_view text)>;

struct SplitterOptions {
    bool thinking = false;
    bool promptOpensReasoning = false;
    std::int32_t reasoningBudget = -1;  // negative: none
    bool toolsPresent = false;
    ParseToolCalls parseToolCalls;  // with tools
    TruncateToTokens truncate;      // with a budget
    CountTokens countTokens;        // with a budget
};

class ReplySplitter {
public:
    ReplySplitter(SplitterOptions options, PartEmit emit);

    // One decoded piece (complete UTF-8).
    base::Result<void> piece(std::string_view piece);
    // After the last piece: sends what is still held and, with tools, returns
    // the tool calls (not sent; the held text is sent only when there are none).
    base::Result<std::vector<ParsedToolCall>> finish();

    // Everything sent so far, part by part.
    const std::string& content() const { return parts_[0].sent; }
    const std::string& reasoning() const { return parts_[1].sent; }

private:
    enum class Phase { undecided, inside };

    // What one part has sent and the blanks that wait for more of its text (reasoning only).
    struct PartText {
        std::string sent;
        std::string blanks;
    };

    base::Result<void> plainPiece(std::string_view piece);
    base::Result<void> reasoningPiece(std::string_view piece);
    base::Result<void> toolPiece(std::string_view piece);
    bool decideOpener();
    base::Result<void> replayAsPlain();
    base::Result<void> closeReasoning(std::size_t at, std::size_t len);
    base::Result<void> sendAfterCloser(std::string_view after);
    base::Result<void> sendUnsentReasoning(std::string_view reasoning);
    std::string withinBudget(std::string text);
    base::Result<void> finishReasoning();
    base::Result<std::vector<ParsedToolCall>> finishTools();
    base::Result<void> send(ReplyPart part, std::string_view text);

    SplitterOptions opt_;
    PartEmit emit_;
    PartText parts_[2];

    // reasoning path
    bool reasoningMode_ = true;
    std::string buffer_;
    std::vector<std::string> undecided_;  // the pieces in the buffer while the opener is undecided
    std::size_t reasoningTokens_ = 0;
    Phase phase_ = Phase::undecided;
    bool openerFound_ = false;
    std::string closer_ = "</think>";
    bool budgetExhausted_ = false;
    bool harmonyHeader_ = false;

    // tool path
    std::string accumulated_;
    std::vector<std::string> pending_;
    std::size_t reasoningSent_ = 0;
    bool gatePassed_ = false;
    ToolGateState toolGate_;
    ThinkGateState thinkGate_;
};

// What a whole reply shows: the parts a stream of the same pieces sends, and its tool calls.
struct SplitReply {
    std::string content;
    std::string reasoning;
    std::vector<ParsedToolCall> calls;
};

base::Result<SplitReply> splitPieces(const SplitterOptions& options, std::span<const std::string> pieces);

}  // namespace reply
