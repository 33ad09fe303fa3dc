#pragma once
// The chat completions writers: an event stream of chat.completion.chunk
// objects, or one chat.completion reply. Both split reasoning from content,
// turn tool markup into tool calls and report usage, timings and
// log-probabilities; the shared runners drive them.
#include <cstdint>
#include <span>
#include <string>

#include "api/chat_engine.h"
#include "api/chat_request.h"
#include "api/generation_plan.h"
#include "base/error.h"
#include "http/server_conn.h"

namespace api {

// Runs the planned generation and writes its reply in the chat dialect. A
// failed submission is answered 503 (shutdown) or 500; a failure after the
// stream head ends the stream with an error event and "data: [DONE]".
base::Result<void> answerChatGeneration(http::Conn& conn, ChatEngine& engine, const ChatRequest& request,
                                        std::uint64_t id, const GenerationPlan& plan);

// The OpenAI-dialect answer to a refused submission: 503 "shutting_down" once
// the server is shutting down, else 500 "server_error" with the error's name.
base::Result<void> answerOpenAiRefusal(http::Conn& conn, const base::Error& error);

// The range [start, end) of tokens whose text covers the visible content inside the whole text.
struct TokenRange {
    std::size_t start = 0;
    std::size_t end = 0;
};
TokenRange contentTokenRange(const ChatEngine& engine, std::span<const std::uint32_t> tokens, std::size_t entries,
                             std::string_view text, std::string_view content);

}  // namespace api
