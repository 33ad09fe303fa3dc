/*
 * Turns logits into token ids by running them through a fixed chain of filters and then taking an
 * argmax or a random draw. drawnLogits holds that chain for both the single and the batched
 * sampler, which keeps their results the same. The batched sampler filters compatible rows as one
 * stack, then gathers every non-greedy row into one categorical call and puts the tokens back in
 * request order. The loop check at the end is separate: it reads plain token ids and builds no
 * array operations.
 */
#include "generate/sampling.h"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <vector>

#include "mx/ops.h"
#include "mx/random.h"

namespace generate {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// The mask fitted to a vocabulary of `vocab` entries: missing ids are not
// masked, extra entries are dropped.
mx::array fitMask(const mx::array& mask, int vocab) {
    // For example, a mask of 100 entries against 128 logits gains 28 false entries, so the ids it
    // does not know stay available.
    const int have = mask.shape(0);
    if (have == vocab) return mask;
    if (have > vocab) return mx::slice(mask, {0}, {vocab});
    return mx::concatenate({mask, mx::zeros({vocab - have}, mx::bool_)}, 0);
}

mx::array lastPosition(const mx::array& logits) {
    if (logits.ndim() == 3) {
        const int L = logits.shape(1);
        return mx::reshape(mx::slice(logits, {0, L - 1, 0}, {logits.shape(0), L, logits.shape(2)}),
                           {logits.shape(0), logits.shape(2)});
    }
    return logits;
}

}  // namespace

base::Result<mx::array> applyTopK(const mx::array& logits, std::uint32_t k) {
    return mx::capture([&] {
        const int vocab = logits.shape(-1);
        if (k == 0 || k >= static_cast<std::uint32_t>(vocab)) return logits;
        // topk promises no order among its k values, so their minimum serves as the k-th largest.
        // For logits 1, 3, 3, 2 and k = 1 the threshold is 3 and both threes survive.
        mx::array threshold = mx::min(mx::topk(logits, static_cast<int>(k), -1), -1, true);
        return mx::where(mx::greater_equal(logits, threshold), logits, mx::array(kNegInf, logits.dtype()));
    });
}

base::Result<mx::array> applyTopP(const mx::array& logits, float p) {
    return mx::capture([&] {
        mx::array sorted = mx::sort(logits, -1);
        // The sort is ascending, so mass accumulates from the least likely token up, and what lies
        // above 1 - p is the wanted top. Probabilities 0.1, 0.2, 0.7 with p = 0.8 accumulate to
        // 0.1, 0.3, 1.0; those above 0.2 are the last two, and the smaller one's logit becomes the
        // threshold. The sum runs in float32 because half precision would lose small
        // probabilities.
        mx::array mass = mx::cumsum(mx::softmax(mx::astype(sorted, mx::float32), -1, true), -1);
        // Rejected entries become +infinity so that the minimum below ignores them.
        mx::array candidates = mx::where(mx::greater(mass, mx::array(1.0f - p)), sorted,
                                         mx::array(std::numeric_limits<float>::infinity(), sorted.dtype()));
        mx::array threshold = mx::min(candidates, -1, true);
        return mx::where(mx::greater_equal(logits, threshold), logits, mx::array(kNegInf, logits.dtype()));
    });
}

mx::array applySuppressMask(const mx::array& logits, const SamplingParams& sampling) {
    if (!sampling.hasSuppressMask) return logits;
    return mx::where(fitMask(sampling.suppressMask, logits.shape(-1)), mx::array(kNegInf), logits);
}

mx::array applyPenalties(const mx::array& logits, std::span<const std::uint32_t> generated, float repetitionPenalty,
                         float presencePenalty) {
    if (generated.empty() || (repetitionPenalty == 1.0f && presencePenalty == 0.0f)) return logits;
    const int vocab = logits.shape(-1);
    // One mark per id, so a token generated ten times is penalised as much as one generated once.
    std::vector<std::uint8_t> marks(static_cast<std::size_t>(vocab), 0);
    for (std::uint32_t id : generated)
        if (id < static_cast<std::uint32_t>(vocab)) marks[id] = 1;
    mx::array marked(marks.data(), {1, vocab}, mx::bool_);
    mx::array out = logits;
    if (repetitionPenalty != 1.0f) {
        // The sign decides the operation because dividing a negative logit would raise it. With a
        // penalty of 2, 3.0 becomes 1.5 and -1.0 becomes -2.0, so both get less likely.
        mx::array penalised = mx::where(mx::greater(out, mx::array(0.0f)), mx::multiply(out, mx::array(1.0f / repetitionPenalty)),
                                        mx::multiply(out, mx::array(repetitionPenalty)));
        out = mx::where(marked, penalised, out);
    }
    if (presencePenalty != 0.0f)
        out = mx::subtract(out, mx::multiply(mx::astype(marked, mx::float16), mx::array(presencePenalty)));
    return out;
}

namespace {

// The logits a draw reads: sampleTokenLazy's filters up to the draw itself.
mx::array drawnLogits(const mx::array& logits, const SamplingParams& sampling, std::span<const std::uint32_t> generated) {
    // The order matters: penalties come before the greedy exit so that argmax sees them too, and
    // top-p measures its mass on logits already scaled by temperature and cut by top-k.
    mx::array x = mx::astype(lastPosition(logits), mx::float32);
    x = applySuppressMask(x, sampling);
    if (sampling.hasPenalties()) x = applyPenalties(x, generated, sampling.repetitionPenalty, sampling.presencePenalty);
    // Leaving here also keeps a temperature of 0 out of the division below.
    if (sampling.isGreedy()) return x;
    if (sampling.temperature != 1.0f) x = mx::divide(x, mx::array(sampling.temperature));
    // Shapes are checked above, so the filters cannot fail here; a failure
    // would surface when the token is evaluated.
    if (sampling.topK != 0) x = *applyTopK(x, sampling.topK);
    if (sampling.topP < 1.0f) x = *applyTopP(x, sampling.topP);
    return x;
}

}  // namespace

mx::array sampleTokenLazy(const mx::array& logits, const SamplingParams& sampling,
                          std::span<const std::uint32_t> generated, const std::optional<mx::array>& key) {
    mx::array x = drawnLogits(logits, sampling, generated);
    if (sampling.isGreedy()) return mx::argmax(x, -1);
    return mx::astype(mx::random::categorical(x, -1, key), mx::uint32);
}

namespace {

// What a draw's filters depend on when they are the same for every row: the
// mask (by identity), the temperature and the vocabulary.
struct FilterKey {
    // Equal masks held in different arrays compare as different, which costs an extra stack but
    // never mixes rows. 0 stands for no mask.
    std::uintptr_t mask;
    float temperature;
    int vocab;
    // Rows of different types stay apart, since concatenating them would convert some before
    // filtering.
    mx::Dtype dtype;
    bool operator==(const FilterKey&) const = default;
};

// Draws of one row whose filters act element by element alike, with no
// penalty and no top-k or top-p (which look across the row or at the
// history).
std::optional<FilterKey> stackable(const TokenDraw& d) {
    const SamplingParams& s = *d.sampling;
    if (s.isGreedy() || s.hasPenalties() || s.topK != 0 || s.topP < 1.0f) return std::nullopt;
    // Holds only when the logits are a single row of V values; several positions could not be
    // reshaped to [1, V] later.
    if (d.logits.size() != static_cast<std::size_t>(d.logits.shape(-1))) return std::nullopt;
    return FilterKey{s.hasSuppressMask ? s.suppressMask.id() : 0, s.temperature, d.logits.shape(-1), d.logits.dtype()};
}

}  // namespace

std::vector<mx::array> sampleTokensLazy(std::span<const TokenDraw> draws) {
    std::vector<mx::array> tokens(draws.size()), drawn;
    std::vector<std::optional<mx::array>> keys;
    // drawn, keys and at grow in step: row j of the draw belongs to request at[j]. Stacked rows
    // are added after the single ones, so if requests 0 and 2 stack and 1 uses top-k, at is 1, 0,
    // 2.
    std::vector<std::size_t> at;
    // Draws that filter alike are filtered as one stack of rows (the same
    // values, a few operations for all of them), the others one by one.
    std::vector<std::pair<FilterKey, std::vector<std::size_t>>> stacks;
    for (std::size_t i = 0; i < draws.size(); ++i) {
        const TokenDraw& d = draws[i];
        if (auto key = stackable(d)) {
            auto same = std::find_if(stacks.begin(), stacks.end(), [&](const auto& s) { return s.first == *key; });
            if (same == stacks.end()) stacks.push_back({*key, {i}});
            else same->second.push_back(i);
            continue;
        }
        mx::array x = drawnLogits(d.logits, *d.sampling, d.generated);
        if (d.sampling->isGreedy()) {
            tokens[i] = mx::argmax(x, -1);
            continue;
        }
        // [1, V]: one draw, the one sampleTokenLazy makes with this key.
        drawn.push_back(mx::reshape(x, {1, x.shape(-1)}));
        keys.push_back(d.key);
        at.push_back(i);
    }
    for (const auto& [key, members] : stacks) {
        std::vector<mx::array> rows;
        for (std::size_t i : members) rows.push_back(mx::reshape(draws[i].logits, {1, key.vocab}));
        // The first member's settings can serve the whole stack: the key matches mask and
        // temperature, and stackable has ruled out the other filters. The history is empty for the
        // same reason, as no penalty reads it.
        mx::array x = drawnLogits(rows.size() == 1 ? rows[0] : mx::concatenate(rows, 0), *draws[members[0]].sampling, {});
        for (std::size_t r = 0; r < members.size(); ++r) {
            const int row = static_cast<int>(r);
            drawn.push_back(mx::slice(x, {row, 0}, {row + 1, key.vocab}));
            keys.push_back(draws[members[r]].key);
            at.push_back(members[r]);
        }
    }
    // When every draw was greedy the tokens are already set, and no random operation is built.
    if (drawn.empty()) return tokens;
    mx::array all = mx::random::categorical(drawn, keys);
    for (std::size_t j = 0; j < at.size(); ++j) {
        const int r = static_cast<int>(j);
        tokens[at[j]] = mx::slice(all, {r}, {r + 1});
    }
    return tokens;
}

// Three tests, cheapest first, must all point to a loop: few distinct ids, few distinct runs of
// four, and a second half that adds hardly any new runs. A cycle of 50 different ids passes them
// all, with 50 ids, 50 runs and nothing new in the second half.
bool nearRepeatWindowIsDegenerate(std::span<const std::uint32_t> window) {
    constexpr std::size_t kWindow = 1024;
    if (window.size() != kWindow) return false;
    std::unordered_set<std::uint32_t> distinct(window.begin(), window.end());
    // 122 distinct ids out of 1,024 still count as repetitive, 123 do not.
    if (static_cast<double>(distinct.size()) / kWindow > 0.12) return false;

    constexpr std::uint64_t kPrime = 0x100000001b3ULL;
    // Folds four consecutive ids into one order-dependent number. Different runs could in
    // principle collide and would then count as one.
    auto key = [&](std::size_t i) {
        std::uint64_t h = window[i];
        for (std::size_t j = 1; j < 4; ++j) h = (h * kPrime) ^ window[i + j];
        return h == ~0ULL ? 0ULL : h;
    };
    constexpr std::size_t kGrams = kWindow - 3;
    std::unordered_set<std::uint64_t> all;
    for (std::size_t i = 0; i < kGrams; ++i) all.insert(key(i));
    if (static_cast<double>(all.size()) / kGrams > 0.35) return false;

    std::unordered_set<std::uint64_t> firstHalf;
    // Starts 0 to 508 stay within the first 512 tokens and starts 512 to 1020 within the rest. The
    // three runs that straddle the middle are left out, so neither half borrows tokens from the
    // other.
    for (std::size_t i = 0; i <= 508; ++i) firstHalf.insert(key(i));
    std::unordered_set<std::uint64_t> secondHalf;
    for (std::size_t i = 512; i < kGrams; ++i) secondHalf.insert(key(i));
    if (secondHalf.empty()) return true;
    std::size_t fresh = 0;
    for (std::uint64_t k : secondHalf) fresh += firstHalf.count(k) == 0 ? 1 : 0;
    return static_cast<double>(fresh) / static_cast<double>(secondHalf.size()) <= 0.1;
}

}  // namespace generate
