#pragma once
// The per-request state of multi-token-prediction decoding, owned by the
// generator (Generator::nextMtp runs one round over it): the head's own
// one-layer cache, the history it still has to replay, the draft chain of
// the next round when it was drafted ahead, the depth planner, counters and
// the round trace.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "generate/mtp.h"
#include "generate/mtp_planner.h"
#include "kv/kv_cache.h"
#include "mx/array.h"

namespace generate {

// The tokens one round proposes, with what verifying, extending and
// dispatching them needs. Arrays are lazy until dispatched or verified.
struct MtpPreDraft {
    std::uint64_t basePos = 0;             // head-cache position of the first draft's input pair
    mx::array seedArray;                   // int32 [1]: the round's seed token
    std::uint32_t seedToken = 0;
    std::vector<std::uint32_t> draftTokens;  // read back by the verify step
    std::vector<mx::array> draftArrays;      // draft i, int32 [1]
    std::vector<mx::array> draftLogConf;     // the head's log-probability of the first `depth` drafts ([1])
    std::vector<mx::array> draftProbs;       // stochastic drafting: the filtered row each draft was drawn from
    bool hasLogConf = false;                 // an extension is possible (maximum > depth)
    bool hasProbs = false;                   // drafts were drawn (not arg-max)
    mx::array headHidden;                    // the head's output state of the last drafting step
    std::uint32_t depth = 0, maximum = 0;
    float logThreshold = 0.0f;
    std::uint32_t draftCount = 0;  // drafts the round verifies: depth, or maximum once extended
};

// The kept pairs of the last round that the head's cache still lacks: token
// j with the trunk hidden state of the position before it.
struct MtpPending {
    mx::array tokens;   // int32 [count]
    mx::array hiddens;  // [1, count, D]
    std::uint32_t count = 0;
    std::uint64_t startPos = 0;  // the head-cache position where they belong
};

// The stochastic acceptance inputs of every position in one graph.
struct MtpBatchedGraph {
    mx::array samples;                   // int32 [n + 1]: the correction at each stop position, then the bonus
    mx::array targetProb;                // float32 [n]: the target's probability of each draft
    std::optional<mx::array> draftProb;  // float32 [n], with draft probability rows
};

// Target probabilities P [1, n + 1, V] and the n drafts (with the rows they
// were drawn from, or none: one-hot rows) → the graph. `key` seeds the
// categorical draw (the process-wide random state when absent). Errors: MlxError.
base::Result<MtpBatchedGraph> mtpBatchedAcceptGraph(const mx::array& P, std::span<const mx::array> drafts,
                                                    std::span<const mx::array> draftProbs, std::uint32_t n,
                                                    const std::optional<mx::array>& key);

// Phase times of MTP rounds (VANTOR_MTP_TRACE), reported every 32 rounds.
struct MtpTrace {
    enum Phase { draft, sync, ext, verify, corr, eval, hist, commit, predraft, gap, kPhases };
    std::uint64_t ns[kPhases] = {};
    std::uint64_t drafted = 0, accepted = 0;
    std::uint32_t rounds = 0, extRounds = 0;
    std::uint64_t mark = 0;     // end of the last phase
    std::uint64_t gapMark = 0;  // end of the last round, 0 when disarmed

    // Start of a round (adds the gap since the last one), end of a phase.
    void begin(std::uint64_t now);
    void lap(Phase phase);
    // End of a round of n drafts (m planned) with k kept: counts it, and
    // every 32 rounds writes the "[mtp-trace]" averages and starts over.
    void roundEnd(std::uint32_t n, std::uint32_t k, std::uint32_t m);
};

struct MtpState {
    MtpState(mtp::MtpModel& head, kv::KVCache cache, MtpPlanner planner)
        : head(&head), cache(std::move(cache)), planner(std::move(planner)) {}
    MtpState(const MtpState&) = delete;
    MtpState& operator=(const MtpState&) = delete;

    mtp::MtpModel* head;  // the loaded model's; only its acceptance seed is written
    kv::KVCache cache;
    MtpPlanner planner;
    std::optional<MtpPending> pending;
    std::optional<MtpPreDraft> preDraft;
    std::uint64_t historyStart = 0;  // first prompt position whose pair the head saw
    std::uint64_t rounds = 0, drafted = 0, accepted = 0, extRounds = 0;
    MtpTrace trace;
};

// Feeds prompt pairs (tokens[i] with hiddens[:, i, :]) through the head into
// its cache from `position` on. Errors: those of the head's forward pass.
base::Result<void> mtpAppendHistory(const mtp::MtpModel& head, transformer::Transformer& trunk, kv::KVCache& cache,
                                    std::span<const std::uint32_t> tokens, const mx::array& hiddens,
                                    std::uint64_t position);

}  // namespace generate
