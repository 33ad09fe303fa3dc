#pragma once
// The reply splitter of a request, set up alike for every dialect and for
// whole and streamed replies: whether reasoning is on or already opened by
// the prompt, the reasoning budget, and the request's tools.
#include <cstdint>
#include <span>
#include <string>

#include "api/chat_engine.h"
#include "reply/reply_splitter.h"

namespace api {

struct ReplyAsk {
    bool thinking = false;
    std::int32_t reasoningBudget = -1;  // negative: none
    bool toolsPresent = false;
    std::string toolsJson;
    bool parallelToolCalls = true;
};

// The engine outlives the options (their truncation re-tokenizes with it).
reply::SplitterOptions replySplitterOptions(const ChatEngine& engine, std::span<const std::uint32_t> prompt,
                                            const ReplyAsk& ask);
// What a chat request (chat completions or Messages) asks of its reply.
ReplyAsk replyAskOf(const ChatRequest& request);

// The first `budget` tokens of a text, re-tokenized with the engine's tokenizer.
std::string firstTokens(const ChatEngine& engine, std::string_view text, std::uint32_t budget);

}  // namespace api
