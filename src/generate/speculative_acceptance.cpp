#include "generate/speculative_acceptance.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "mx/ops.h"
#include "mx/random.h"

namespace generate {
namespace {

constexpr float kGreedyVerifyTemperature = 0.01f;
constexpr float kMinDraftProb = 1e-12f;

std::uint64_t splitMix64(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// Logits [1, L, V] → row i as [1, 1, V].
mx::array rowOf(const mx::array& logits, int i) {
    return mx::slice(logits, {0, i, 0}, {logits.shape(0), i + 1, logits.shape(2)});
}

// The filters shared by both probability paths, on logits already masked.
mx::array filtered(mx::array x, const SamplingParams& sampling) {
    if (sampling.temperature != 1.0f) x = mx::divide(x, mx::array(sampling.temperature));
    // Shapes are those of the logits, so the filters cannot fail here.
    if (sampling.topK != 0) x = *applyTopK(x, sampling.topK);
    if (sampling.topP < 1.0f) x = *applyTopP(x, sampling.topP);
    return mx::softmax(x, -1, true);
}

// Drafter probability row i ([1, V]) of rows given as [n, V] or [1, n, V].
mx::array draftRow(const mx::array& probs, int i) {
    const int V = probs.shape(-1);
    mx::array rows = mx::reshape(probs, {-1, V});
    return mx::slice(rows, {i, 0}, {i + 1, V});
}

base::Result<DraftVerdict> judgeGreedy(const mx::array& logits, std::span<const std::uint32_t> drafts,
                                       const SamplingParams& sampling, std::uint32_t maxTokens,
                                       std::uint32_t generatedCount, SpecDraws& draws) {
    auto best = mx::capture([&] {
        mx::array rows = applySuppressMask(mx::astype(logits, mx::float32), sampling);
        mx::array ids = mx::astype(mx::reshape(mx::argmax(rows, -1), {-1}), mx::int32);
        ids.eval();
        const std::int32_t* data = ids.data<std::int32_t>();
        return std::vector<std::int32_t>(data, data + ids.size());
    });
    if (!best) return std::unexpected(best.error());
    DraftVerdict v;
    while (v.accepted < drafts.size() && static_cast<std::uint32_t>((*best)[v.accepted]) == drafts[v.accepted])
        ++v.accepted;
    v.kept = budgetCappedKeep(v.accepted, maxTokens, generatedCount);
    if (sampling.isGreedy()) {
        v.next = static_cast<std::uint32_t>((*best)[v.kept]);
        return v;
    }
    // Exactly the greedy limit: the plain sampler, which samples at that temperature.
    auto next = mx::capture([&] {
        return sampleTokenLazy(rowOf(logits, static_cast<int>(v.kept)), sampling, {}, draws.nextKey())
            .item<std::uint32_t>();
    });
    if (!next) return std::unexpected(next.error());
    v.next = *next;
    return v;
}

base::Result<DraftVerdict> judgeStochastic(const mx::array& logits, std::span<const std::uint32_t> drafts,
                                           const SamplingParams& sampling, std::uint32_t maxTokens,
                                           std::uint32_t generatedCount, SpecDraws& draws,
                                           const std::optional<mx::array>& draftProbs) {
    const auto n = static_cast<std::uint32_t>(drafts.size());
    std::vector<mx::array> target;  // the filtered rows judged so far
    DraftVerdict v;
    for (; v.accepted < n; ++v.accepted) {
        const int i = static_cast<int>(v.accepted);
        auto row = probsAtLastPos(rowOf(logits, i), sampling);
        if (!row) return std::unexpected(row.error());
        target.push_back(*row);
        auto p = probAt(*row, drafts[v.accepted]);
        if (!p) return std::unexpected(p.error());
        float ratio = *p;
        if (draftProbs) {
            auto q = probAt(draftRow(*draftProbs, i), drafts[v.accepted]);
            if (!q) return std::unexpected(q.error());
            ratio = *p / std::max(*q, kMinDraftProb);
        }
        if (!(draws.rng.uniform() < std::min(1.0f, ratio))) break;
    }
    v.kept = budgetCappedKeep(v.accepted, maxTokens, generatedCount);
    base::Result<std::uint32_t> next;
    if (v.kept == n) {
        auto bonus = probsAtLastPos(rowOf(logits, static_cast<int>(n)), sampling);
        if (!bonus) return std::unexpected(bonus.error());
        next = sampleFromProbs(*bonus, draws.nextKey());
    } else {
        const int k = static_cast<int>(v.kept);
        auto q = draftProbs ? base::Result<mx::array>(mx::capture([&] { return draftRow(*draftProbs, k); }))
                            : pldOneHotRow(drafts[v.kept], logits.shape(2));
        if (!q) return std::unexpected(q.error());
        next = sampleResidual(target[v.kept], *q, draws.nextKey());
    }
    if (!next) return std::unexpected(next.error());
    v.next = *next;
    return v;
}

}  // namespace

SpecRng::SpecRng(std::uint64_t seed) {
    for (std::uint64_t& word : s_) word = splitMix64(seed);
}

std::uint64_t SpecRng::next() {
    const std::uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

float SpecRng::uniform() { return static_cast<float>(next() >> 40) * 0x1.0p-24f; }

std::optional<mx::array> SpecDraws::nextKey() {
    if (!key) return std::nullopt;
    auto [following, draw] = mx::random::split(*key);
    key = following;
    return draw;
}

base::Result<mx::array> filteredProbsRows(const mx::array& logits, const SamplingParams& sampling) {
    return mx::capture([&] { return filtered(mx::astype(logits, mx::float32), sampling); });
}

base::Result<mx::array> probsAtLastPos(const mx::array& logits, const SamplingParams& sampling) {
    if (logits.ndim() != 3) return base::fail("MlxError", "logits must be [B, L, V]");
    auto last = mx::capture([&] {
        const int B = logits.shape(0), L = logits.shape(1), V = logits.shape(2);
        mx::array x = L == 1 ? logits : mx::slice(logits, {0, L - 1, 0}, {B, L, V});
        return applySuppressMask(mx::astype(mx::reshape(x, {B, V}), mx::float32), sampling);
    });
    if (!last) return last;
    return filteredProbsRows(*last, sampling);
}

base::Result<mx::array> probsAllPositions(const mx::array& logits, const SamplingParams& sampling) {
    auto masked = mx::capture([&] { return applySuppressMask(mx::astype(logits, mx::float32), sampling); });
    if (!masked) return masked;
    return filteredProbsRows(*masked, sampling);
}

base::Result<float> probAt(const mx::array& row, std::uint32_t token) {
    if (token >= static_cast<std::uint32_t>(row.shape(-1))) return base::fail("MlxError", "token id outside the row");
    return mx::capture([&] {
        const int id = static_cast<int>(token);
        mx::array flat = mx::reshape(row, {-1, row.shape(-1)});
        return mx::astype(mx::slice(flat, {0, id}, {1, id + 1}), mx::float32).item<float>();
    });
}

base::Result<mx::array> pldOneHotRow(std::uint32_t token, int vocab) {
    return mx::capture([&] {
        mx::array ids = mx::arange(0, vocab, 1);
        mx::array hot = mx::equal(ids, mx::array(static_cast<std::int32_t>(token)));
        return mx::reshape(mx::astype(hot, mx::float32), {1, vocab});
    });
}

base::Result<std::uint32_t> sampleFromProbs(const mx::array& row, const std::optional<mx::array>& key) {
    return mx::capture([&] {
        mx::array draw = mx::random::categorical(mx::log(mx::astype(row, mx::float32)), -1, key);
        return static_cast<std::uint32_t>(mx::astype(draw, mx::int32).item<std::int32_t>());
    });
}

base::Result<std::uint32_t> sampleResidual(const mx::array& p, const mx::array& q, const std::optional<mx::array>& key) {
    auto residual = mx::capture([&] {
        mx::array r = mx::maximum(mx::subtract(mx::astype(p, mx::float32), mx::astype(q, mx::float32)),
                                  mx::array(0.0f));
        r.eval();
        return std::pair{r, mx::sum(r).item<float>()};
    });
    if (!residual) return std::unexpected(residual.error());
    // All zero only when p equals q: the draft would always have been accepted.
    if (!(residual->second > 0.0f)) return sampleFromProbs(p, key);
    return sampleFromProbs(residual->first, key);
}

std::uint32_t budgetCappedKeep(std::uint32_t accepted, std::uint32_t maxTokens, std::uint32_t generatedCount) {
    const std::uint32_t remaining = maxTokens > generatedCount ? maxTokens - generatedCount : 0;
    return remaining < 2 ? 0 : std::min(accepted, remaining - 1);
}

base::Result<DraftVerdict> judgeDraft(const mx::array& logits, std::span<const std::uint32_t> drafts,
                                      const SamplingParams& sampling, std::uint32_t maxTokens,
                                      std::uint32_t generatedCount, SpecDraws& draws,
                                      const std::optional<mx::array>& draftProbs) {
    if (logits.ndim() != 3 || logits.shape(1) != static_cast<int>(drafts.size()) + 1)
        return base::fail("MlxError", "the verify logits need one row per draft and one more");
    if (sampling.temperature <= kGreedyVerifyTemperature)
        return judgeGreedy(logits, drafts, sampling, maxTokens, generatedCount, draws);
    return judgeStochastic(logits, drafts, sampling, maxTokens, generatedCount, draws, draftProbs);
}

}  // namespace generate
