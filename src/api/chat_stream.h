#pragma once
// The text steps of a streamed chat reply: each decoded piece is sorted into
// visible content, reasoning or tool-call markup. Reasoning markers of the
// supported model families are stripped, text is held back while a marker may
// still be forming, the reasoning budget is enforced, and at the end buffered
// tool-call markup becomes tool calls.
//
//   api::ChatStreamText text(options, [&](api::StreamPart part, std::string_view bytes) { ... });
//   for each decoded piece:   text.piece(piece);
//   after the read loop:      text.finishReasoning();
//                             auto calls = text.finishTools();   // with tools only
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "reply/streaming_gates.h"
#include "reply/tool_call_readers.h"

namespace api {

enum class StreamPart { content, reasoning };

// Sends one chunk; a content chunk carries the pending log-probability entries.
using StreamEmit = std::function<base::Result<void>(StreamPart part, std::string_view text)>;
// The first `budget` tokens of a text (re-tokenized with the model's tokenizer).
using TruncateToTokens = std::function<std::string(std::string_view text, std::uint32_t budget)>;

struct ChatStreamOptions {
    bool thinking = false;
    bool promptOpensReasoning = false;
    std::int32_t reasoningBudget = -1;  // negative: none
    bool toolsPresent = false;
    std::string toolsJson;
    bool parallelToolCalls = true;
    TruncateToTokens truncate;
};

class ChatStreamText {
public:
    ChatStreamText(ChatStreamOptions options, StreamEmit emit);

    // One decoded piece (complete UTF-8).
    base::Result<void> piece(std::string_view piece);
    // Leftover reasoning buffer, after the read loop.
    base::Result<void> finishReasoning();
    // With tools: parses the accumulated text; with no calls sends the held text,
    // with calls sends the unsent reasoning and returns the calls (not sent).
    base::Result<std::vector<reply::ParsedToolCall>> finishTools();

private:
    enum class Phase { undecided, inside };

    base::Result<void> plainPiece(std::string_view piece);
    base::Result<void> reasoningPiece(std::string_view piece);
    base::Result<void> toolPiece(std::string_view piece);
    bool decideOpener();
    base::Result<void> closeReasoning(std::size_t at, std::size_t len);
    base::Result<void> sendAfterCloser(std::string_view after);
    base::Result<void> sendUnsentReasoning(std::string_view reasoning, bool budgeted);
    base::Result<void> send(StreamPart part, std::string_view text);

    ChatStreamOptions opt_;
    StreamEmit emit_;

    // reasoning path
    bool reasoningMode_;
    std::string buffer_;
    std::int32_t reasoningTokens_ = 0;
    Phase phase_ = Phase::undecided;
    bool openerFound_ = false;
    std::string closer_ = "</think>";
    bool budgetExhausted_ = false;
    bool harmonyHeader_ = false;
    bool trimReasoningStart_ = false;
    bool trimContentStart_ = false;

    // tool path
    std::string accumulated_;
    std::vector<std::string> pending_;
    std::size_t reasoningSent_ = 0;
    bool gatePassed_ = false;
    reply::ToolGateState toolGate_;
    reply::ThinkGateState thinkGate_;
};

}  // namespace api
