#pragma once
// The two ways a prepared chat request is answered: an event stream of
// chat.completion.chunk objects, or one chat.completion reply. Both read the
// generation through a TokenSource, split reasoning from content, turn tool
// markup into tool calls and report usage, timings and log-probabilities.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "api/chat_engine.h"
#include "api/chat_request.h"
#include "base/error.h"
#include "http/server_conn.h"

namespace api {

// Everything the pipeline settled before the hand-off.
struct PreparedChat {
    ChatRequest request;                  // maxTokens already clamped to the context
    std::vector<std::uint32_t> prompt;
    std::uint64_t formatNs = 0;           // time spent rendering and tokenizing
    std::uint64_t id = 0;                 // chatcmpl-<id>, call_<id>_<i>
    scheduler::SubmitRequest submit;      // the slot request (prompt spans filled by the caller)
};

// Whether any byte of the answer went out (set before the first write).
struct ReplyProgress {
    bool written = false;
};

// Streams the reply. Errors: a submission error before any byte was written
// (the caller answers 500), GenerationFailed or a write error after the head
// (the caller ends the stream with an error event).
base::Result<void> handleStreamingGeneration(server::Conn& conn, ChatEngine& engine, const PreparedChat& p,
                                             ReplyProgress& progress);

// Writes the whole reply, or the 500 "generation failed" answer when the slot failed.
// Errors: a submission or tool-parse error (nothing written) or a write error.
base::Result<void> handleNonStreamingGeneration(server::Conn& conn, ChatEngine& engine, const PreparedChat& p,
                                                ReplyProgress& progress);

// The range [start, end) of tokens whose text covers the visible content inside the whole text.
struct TokenRange {
    std::size_t start = 0;
    std::size_t end = 0;
};
TokenRange contentTokenRange(const ChatEngine& engine, std::span<const std::uint32_t> tokens, std::size_t entries,
                             std::string_view text, std::string_view content);

// "prefill: <r> tok/s[ (<cached> cached / <prompt> total)], decode: <r> tok/s"
std::string formatPerfBracket(std::uint32_t prompt, std::uint32_t cached, std::uint32_t generated,
                              std::uint64_t prefillNs, std::uint64_t decodeNs);

}  // namespace api
