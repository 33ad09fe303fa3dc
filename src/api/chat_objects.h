#pragma once
// JSON objects shared by whole and streamed chat replies: usage, timings and log-probabilities.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "scheduler/engine.h"

namespace api {

// {"prompt_tokens":..,"completion_tokens":..,"total_tokens":..,"prompt_tokens_details":{"cached_tokens":..}<extra>}
std::string formatChatUsage(std::uint32_t prompt, std::uint32_t generated, std::uint32_t cached,
                            std::string_view extra = {});

// The timings object; empty when all three durations are 0.
std::string formatTimingsObject(std::uint32_t prompt, std::uint32_t cached, std::uint32_t generated,
                                std::uint64_t prefillNs, std::uint64_t decodeNs, std::uint64_t formatNs);

using TokenTextFn = std::function<std::string(std::uint32_t)>;

// {"content":[{"token":..,"logprob":..,"bytes":[..],"top_logprobs":[..]},..]} for the first min(ids, entries) tokens.
std::string formatLogprobsObject(const TokenTextFn& tokenText, std::span<const std::uint32_t> ids,
                                 std::span<const scheduler::LogprobEntry> entries);

}  // namespace api
