#pragma once
// Log-probability of a chosen token and the most likely alternatives at its
// position, from one row of raw logits (before any filtering), on the array
// runtime (the host form and the constants: sampling/logprobs.h).
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "mx/array.h"
#include "sampling/logprobs.h"

namespace generate {

struct LogprobEntry {
    std::uint32_t token = 0;
    float logprob = 0.0f;
};

struct LogprobResult {
    std::vector<LogprobEntry> entries;  // most likely first; equal values by ascending id
    float chosen = 0.0f;                // −100 for an id outside the vocabulary
    bool present = false;
};

// From logits [1, V]: min(count, V, sampling::kMaxLogprobAlternatives) alternatives. Error: MlxError.
base::Result<LogprobResult> computeLogprobs(const mx::array& logits, std::uint32_t token, std::uint32_t count);

// The same for logits [1, L, V] at their last position; an empty result (not
// present) when count is 0 or the logits are not three-dimensional.
base::Result<LogprobResult> firstTokenLogprobs(const mx::array& logits, std::uint32_t token, std::uint32_t count);

}  // namespace generate
