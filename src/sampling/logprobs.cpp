/*
 * Works out log-probabilities from one row of logits by a log-sum-exp in double precision, then
 * ranks just as many ids as are reported.
 */
#include "sampling/logprobs.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace sampling {

LogprobEntry logprobsOfRow(std::span<const float> logits, std::uint32_t token, std::uint32_t count) {
    if (logits.empty()) return {};
    const float top = *std::max_element(logits.begin(), logits.end());
    double sum = 0.0;
    // Subtracting the maximum keeps each exponent at or below zero, so exp cannot overflow: logits
    // 0 and 0 sum to 2, giving -0.693 each.
    for (float l : logits) sum += std::exp(static_cast<double>(l) - top);
    const double lse = top + std::log(sum);
    auto logprob = [&](std::uint32_t id) { return static_cast<float>(logits[id] - lse); };
    std::vector<std::uint32_t> ids(logits.size());
    std::iota(ids.begin(), ids.end(), 0u);
    const auto likelier = [&](std::uint32_t a, std::uint32_t b) {
        return logits[a] != logits[b] ? logits[a] > logits[b] : a < b;
    };
    const std::size_t k = std::min<std::size_t>({count, ids.size(), kMaxLogprobAlternatives});
    std::partial_sort(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(k), ids.end(), likelier);
    LogprobEntry entry;
    // The range test must come first, since logprob indexes unchecked.
    entry.logprob = token < logits.size() ? logprob(token) : kForeignTokenLogprob;
    for (std::size_t i = 0; i < k; ++i) entry.alternatives.push_back({ids[i], logprob(ids[i])});
    return entry;
}

}  // namespace sampling
