#pragma once
// The log-probability record of one generated token (the chosen token's value
// and the likeliest alternatives at its position), as every engine hands it
// out, and its computation from one row of raw logits held on the host (an
// engine whose runtime gives its logits as plain floats).
//
//   auto entry = sampling::logprobsOfRow(session.logits(), token, topLogprobs);
#include <cstdint>
#include <span>
#include <vector>

namespace sampling {

// The most alternatives a token's record holds.
inline constexpr std::uint32_t kMaxLogprobAlternatives = 20;
// The value reported for a chosen id outside the vocabulary.
inline constexpr float kForeignTokenLogprob = -100.0f;

struct LogprobEntry {
    struct Alternative {
        std::uint32_t token = 0;
        float logprob = 0.0f;
    };
    std::vector<Alternative> alternatives;
    float logprob = 0.0f;
};

// The chosen token's log-probability and the `count` likeliest tokens' (at
// most kMaxLogprobAlternatives; most likely first, equal values by ascending
// id) under the softmax of the raw logits; an empty record for no logits.
LogprobEntry logprobsOfRow(std::span<const float> logits, std::uint32_t token, std::uint32_t count);

}  // namespace sampling
