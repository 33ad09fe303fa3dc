#pragma once
// What every speculative decoder does once the target model has run over the
// pending token and its drafts: turn the target's logits into the filtered
// distribution plain sampling draws from, read single probabilities out of
// it, draw tokens from a row or from the residual max(0, p - q), and judge a
// draft block (how many drafts to keep, and the token after them).
//
//   // logits [1, n + 1, V] of the pass over [pending, d0, ..., d(n-1)]
//   auto verdict = generate::judgeDraft(logits, drafts, sampling, maxTokens, generatedCount, draws);
//   // keep d0 .. d(kept-1); verdict->next becomes the pending token
//
// Greedy verification compares the drafts with the arg-max of each row after
// the suppression mask, so it keeps exactly what plain greedy decoding would
// have produced. Stochastic verification accepts draft i with probability
// min(1, p_i / q_i), q_i being 1 for drafters without probabilities.
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"
#include "generate/sampling.h"
#include "mx/array.h"

namespace generate {

// xoshiro256++, its four state words expanded from one seed with SplitMix64.
class SpecRng {
public:
    explicit SpecRng(std::uint64_t seed = 0);
    std::uint64_t next();
    // A float uniform in [0, 1) (24 random bits).
    float uniform();

private:
    std::uint64_t s_[4];
};

// The random sources of one request's speculative steps: uniform numbers for
// the acceptance tests, and keys for the categorical draws. A seeded request
// carries a key, split at every draw, so its output is reproducible; without
// one the draws use the runtime's process-wide random state.
struct SpecDraws {
    SpecRng rng;
    std::optional<mx::array> key;

    std::optional<mx::array> nextKey();
};

// Logits rows (any rank, vocabulary last) → probabilities of the same shape:
// temperature (unless exactly 1), top-k (unless 0), top-p (below 1), then a
// softmax in single precision. No suppression mask here.
base::Result<mx::array> filteredProbsRows(const mx::array& logits, const SamplingParams& sampling);
// Logits [B, L, V] → probabilities [B, V] of the last position, masked ids at 0.
base::Result<mx::array> probsAtLastPos(const mx::array& logits, const SamplingParams& sampling);
// Logits of any shape (vocabulary last) → probabilities of every row, masked ids at 0.
base::Result<mx::array> probsAllPositions(const mx::array& logits, const SamplingParams& sampling);
// The probability of `token` in a row [1, V].
base::Result<float> probAt(const mx::array& row, std::uint32_t token);
// [1, V] float: 1 at `token`, 0 elsewhere (the draft row of a drafter without probabilities).
base::Result<mx::array> pldOneHotRow(std::uint32_t token, int vocab);
// One index drawn from a row of non-negative weights (they need not sum to one).
base::Result<std::uint32_t> sampleFromProbs(const mx::array& row, const std::optional<mx::array>& key = std::nullopt);
// One index drawn from max(0, p - q). A residual whose weights are all zero
// (p equals q) draws from p instead.
base::Result<std::uint32_t> sampleResidual(const mx::array& p, const mx::array& q,
                                           const std::optional<mx::array>& key = std::nullopt);

// The drafts a step may keep of `accepted`, leaving room in the budget for
// the token after them: 0 when fewer than 2 tokens remain.
std::uint32_t budgetCappedKeep(std::uint32_t accepted, std::uint32_t maxTokens, std::uint32_t generatedCount);

struct DraftVerdict {
    std::uint32_t accepted = 0;  // leading drafts the target agrees with
    std::uint32_t kept = 0;      // the same after the budget cap
    std::uint32_t next = 0;      // the token after the kept drafts
};

// Judges drafts d0 .. d(n-1) against the target's logits [1, n + 1, V] (row
// i predicts the token after position i; row n the one after every draft).
// Greedy when the temperature is at most 0.01; otherwise the stochastic test
// with `draws.rng`, against `draftProbs` [n, V] (the drafter's distribution
// at each draft) or, when absent, one-hot drafts. The token after the kept
// drafts: greedy, the arg-max of its row (the plain sampler at exactly 0.01);
// stochastic, the bonus draw from row n when every draft was kept, otherwise
// the residual draw at the first rejected draft. The budget (`maxTokens`,
// of which `generatedCount` are spent) caps the kept drafts.
base::Result<DraftVerdict> judgeDraft(const mx::array& logits, std::span<const std::uint32_t> drafts,
                                      const SamplingParams& sampling, std::uint32_t maxTokens,
                                      std::uint32_t generatedCount, SpecDraws& draws,
                                      const std::optional<mx::array>& draftProbs = std::nullopt);

}  // namespace generate
