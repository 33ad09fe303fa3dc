#pragma once
// POST /v1/completions: a raw prompt (no chat template) continued by the
// model, answered as "text_completion" JSON or a stream of
// "text_completion.chunk" events ending in "data: [DONE]".
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/chat_engine.h"
#include "api/chat_objects.h"
#include "api/chat_request.h"
#include "api/tokenize_endpoints.h"
#include "base/error.h"
#include "http/server.h"

namespace api {

struct CompletionRequest {
    std::string prompt;
    std::uint32_t maxTokens = kUnlimitedTokens;
    bool stream = false;
    bool includeUsage = false;
    float temperature = 1.0f;
    float topP = 1.0f;
    std::uint32_t topK = 0;
    float repeatPenalty = 1.0f;
    float presencePenalty = 0.0f;
    std::optional<std::uint64_t> seed;
    std::vector<std::string> stop;
    std::uint32_t logprobs = 0;  // top alternatives per token; 0: none
    std::string model;
    std::optional<bool> enablePld;
    std::optional<bool> enableDrafter;  // "enable_drafter" (a value other than true is false)
    std::optional<bool> enableMtp;  // "enable_mtp" (false for a value that is not true)
};

struct CompletionParse {
    std::optional<CompletionRequest> request;
    std::optional<BadRequest> error;
};

CompletionParse parseCompletionRequest(std::string_view body, const Defaults& defaults);

// The log-probabilities of tokens in the completions form
// {"tokens":[..],"token_logprobs":[..],"top_logprobs":[{..}],"text_offset":[..]};
// `offset` is the byte offset of the first token and is advanced past the last.
std::string formatCompletionsLogprobs(const TokenTextFn& tokenText, std::span<const std::uint32_t> ids,
                                      std::span<const scheduler::LogprobEntry> entries, std::uint64_t& offset);

base::Result<void> handleCompletions(http::RequestContext& ctx, ChatEngine& engine, TextTokenizer& tokenizer);

}  // namespace api
