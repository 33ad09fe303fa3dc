/*
 * Turns raw logits into a chosen token's log-probability and a short sorted list of alternatives.
 * firstTokenLogprobs cuts the last position out of a [1, L, V] result and passes that row to
 * computeLogprobs. There the array work is built and evaluated inside one capture, and only then
 * are the buffers read on the host to fill and sort the entries.
 */
#include "generate/logprobs.h"

#include <algorithm>

#include "mx/ops.h"

namespace generate {

base::Result<LogprobResult> computeLogprobs(const mx::array& logits, std::uint32_t token, std::uint32_t count) {
    const int vocab = logits.shape(-1);
    const int k = static_cast<int>(std::min<std::uint32_t>({count, static_cast<std::uint32_t>(vocab),
                                                             sampling::kMaxLogprobAlternatives}));
    struct Picked {
        mx::array logprobs, indices, values;
    };
    auto picked = mx::capture([&] {
        mx::array lp = mx::astype(mx::log(mx::softmax(mx::astype(logits, mx::float32), -1, true)), mx::float32);
        lp = mx::reshape(lp, {vocab});
        // Partitioning the negated values puts the k largest log-probabilities in the first k
        // places, but in no set order, which is why the entries are sorted at the end. A count of
        // 0 would give index -1, hence the clamp.
        mx::array order = mx::argpartition(mx::negative(lp), vocab == 0 ? 0 : std::max(k - 1, 0), -1);
        mx::array indices = mx::slice(order, {0}, {k});
        mx::array values = mx::take(lp, indices, 0);
        mx::eval({lp, indices, values});
        return Picked{lp, indices, values};
    });
    if (!picked) return std::unexpected(picked.error());

    LogprobResult result;
    result.present = true;
    // The bounds test comes before the read, so an id past the vocabulary gets the constant and
    // never indexes the buffer.
    result.chosen = token < static_cast<std::uint32_t>(vocab) ? picked->logprobs.data<float>()[token]
                                                              : sampling::kForeignTokenLogprob;
    const std::uint32_t* ids = picked->indices.data<std::uint32_t>();
    const float* values = picked->values.data<float>();
    result.entries.reserve(static_cast<std::size_t>(k));
    for (int i = 0; i < k; ++i)
        if (ids[i] < static_cast<std::uint32_t>(vocab)) result.entries.push_back({ids[i], values[i]});
    std::stable_sort(result.entries.begin(), result.entries.end(), [](const LogprobEntry& a, const LogprobEntry& b) {
        return a.logprob != b.logprob ? a.logprob > b.logprob : a.token < b.token;
    });
    return result;
}

base::Result<LogprobResult> firstTokenLogprobs(const mx::array& logits, std::uint32_t token, std::uint32_t count) {
    if (count == 0 || logits.ndim() != 3) return LogprobResult{};
    auto last = mx::capture([&] {
        const int L = logits.shape(1), V = logits.shape(2);
        return mx::reshape(mx::slice(logits, {0, L - 1, 0}, {1, L, V}), {1, V});
    });
    if (!last) return std::unexpected(last.error());
    return computeLogprobs(*last, token, count);
}

}  // namespace generate
