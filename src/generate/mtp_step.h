#pragma once
// Multi-token-prediction decoding: the speculative step of a request whose
// model carries its own MTP head. One round plans a depth, lets the head
// draft that many tokens one after another, verifies them with one forward
// pass of the model over the pending token and every draft, keeps the drafts
// the model agrees with (greedy, or by the stochastic acceptance test), cuts
// the sequence back to them, feeds the head the hidden states it needs for the
// next round, adapts the depth and drafts the next round ahead of time.
//
// The head keeps a one-layer cache of its own: during prefill it sees every
// (prompt token t + 1, model hidden state at t) pair, and each round replays
// the pairs of the tokens kept in place of the positions its drafting wrote.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "generate/mtp.h"
#include "generate/mtp_planner.h"
#include "generate/sampling.h"
#include "generate/spec_stats.h"
#include "generate/speculative_step.h"
#include "kv/kv_cache.h"
#include "mx/array.h"

namespace generate {

// The tokens one round proposes, with what verifying, extending and
// dispatching them needs. Arrays are lazy until dispatched or verified.
struct MtpPreDraft {
    std::uint64_t basePos = 0;  // head-cache position of the seed pair (the first draft's input)
    mx::array seedArray;        // int32 [1]: the round's seed token
    std::uint32_t seedToken = 0;
    std::vector<std::uint32_t> draftTokens;  // read back by the verify step
    std::vector<mx::array> draftArrays;      // draft i, int32 [1]
    std::vector<mx::array> draftLogConf;     // the head's log-probability of the first `depth` drafts ([1])
    std::vector<mx::array> draftProbs;       // stochastic drafting: the filtered row [1, V] each draft was drawn from
    bool hasLogConf = false;                 // an extension is possible (maximum > depth)
    bool hasProbs = false;                   // drafts are drawn, not arg-max
    mx::array headHidden;                    // the head's output state of the last drafting step
    std::uint32_t depth = 0, maximum = 0;
    float logThreshold = 0.0f;
    std::uint32_t draftCount = 0;  // drafts the round verifies: depth, or maximum once extended
};

// The kept pairs of the last round the head's cache still lacks: token j
// with the model's hidden state at the position before it.
struct MtpPending {
    mx::array tokens;   // int32 [count]
    mx::array hiddens;  // [1, count, D]
    std::uint32_t count = 0;
    std::uint64_t startPos = 0;  // the head-cache position where they belong
};

// The stochastic acceptance inputs of every position in one graph.
struct MtpBatchedGraph {
    mx::array samples;                   // int32 [n + 1]: the correction at each first-rejection position, then the bonus
    mx::array targetProb;                // float32 [n]: the target's probability of each draft
    std::optional<mx::array> draftProb;  // float32 [n], when the drafts carry probability rows
};

// Target probabilities P [1, n + 1, V] and the n drafts (with the rows they
// were drawn from, or none: one-hot rows) → the graph. Row i of the draw is
// max(P_i - Q_i, 0), or P_i itself where that is all zero; row n is P_n.
// `key` seeds the draw (the process-wide random state when absent).
base::Result<MtpBatchedGraph> mtpBatchedAcceptGraph(const mx::array& P, std::span<const mx::array> drafts,
                                                    std::span<const mx::array> draftProbs, std::uint32_t n,
                                                    const std::optional<mx::array>& key);

class MtpStep : public SpeculativeStep {
public:
    MtpStep(mtp::MtpModel& head, kv::KVCache cache, MtpPlanner planner);
    // Leaves the learned acceptance rates on the head for the next request
    // (after at least 8 rounds, unless the gate tripped).
    ~MtpStep() override;

    // One round; after the runtime gate tripped, one plain step. Errors:
    // SpecDecodeUnsupported (a schema or log-probabilities), MlxArrayDataNull,
    // MlxError and those of the forward passes.
    base::Result<std::optional<StepBlock>> next(Generator& gen) override;
    // Every pass of the last --mtp-history-window prompt tokens (of all of
    // them when 0 or for prompts below 16,386 tokens), and the last pass.
    bool wantsPrefillHidden(std::size_t to, std::size_t promptLength) const override;
    base::Result<void> prefillHidden(Generator& gen, std::span<const std::uint32_t> prompt, std::size_t from,
                                     std::size_t to, const mx::array& hidden) override;

    const MtpPlanner& planner() const { return planner_; }
    bool holdsPreDraft() const { return preDraft_.has_value(); }
    const kv::KVCache& headCache() const { return cache_; }
    // The first prompt position whose pair the head saw.
    std::uint64_t historyStart() const { return historyStart_; }

private:
    SamplingParams draftSampling(const Generator& gen) const;
    MtpPreDraft chainInit(const Generator& gen, const MtpRoundPlan& plan, std::uint32_t seed) const;
    base::Result<void> chainBuild(Generator& gen, MtpPreDraft& chain, std::uint32_t from, std::uint32_t to);
    base::Result<void> chainDispatch(const MtpPreDraft& chain, std::uint32_t from, std::uint32_t to) const;
    base::Result<void> maybePreDraft(Generator& gen);
    base::Result<std::uint32_t> probe(Generator& gen, MtpPreDraft& chain);
    // The drafts kept (before the budget) and the token after them.
    struct Verdict {
        std::uint32_t accepted = 0, kept = 0, next = 0;
    };
    base::Result<Verdict> judge(Generator& gen, const MtpPreDraft& chain, std::uint32_t n, const mx::array& logits);
    base::Result<StepBlock> verify(Generator& gen, MtpPreDraft& chain, std::uint32_t n);
    void lap(Generator& gen, std::uint64_t MtpTrace::*phase);

    mtp::MtpModel* head_;  // the loaded model's; only its acceptance seed is written
    kv::KVCache cache_;
    MtpPlanner planner_;
    std::optional<MtpPending> pending_;
    std::optional<MtpPreDraft> preDraft_;
    mx::array capturedHidden_;  // the model's hidden state at the position that produced the pending token
    std::uint64_t historyStart_ = 0;
    bool historyFed_ = false;
    std::uint64_t rounds_ = 0;
    bool tripped_ = false;
    std::uint64_t traceMark_ = 0;  // end of the last traced phase
    std::uint64_t gapMark_ = 0;    // end of the last traced round, 0 when disarmed
};

// The MTP step of `gen` with the model's head, or none when the model is not
// a native one. Fixes the depth cap (`depth`, or the head's cost profile) and
// the cost record.
base::Result<std::unique_ptr<SpeculativeStep>> makeMtpStep(Generator& gen, mtp::MtpModel& head, std::uint32_t depth);

// Feeds prompt pairs (tokens[i] with hiddens[:, i, :]) through the head into
// its cache from `position` on. Errors: those of the head's forward pass.
base::Result<void> mtpAppendHistory(const mtp::MtpModel& head, transformer::Transformer& trunk, kv::KVCache& cache,
                                    std::span<const std::uint32_t> tokens, const mx::array& hiddens,
                                    std::uint64_t position);

}  // namespace generate
