#pragma once
// A DSpark verification round on the DeepSeek-V4 decode state: the state is
// snapshotted, the current token and the drafts run as one chunk with
// logits at every row while the compressor rings are recorded after every
// row, and the state is rolled back to the accepted prefix. The caller
// (the generator's DSpark step) chooses how many drafts to accept.
//
//   auto round = deepseek_v4::dsparkBeginWith(model, state, t, draft);
//   ... choose a and next from round->logits [n + 1, V] ...
//   auto kept = deepseek_v4::dsparkFinish(state, *round, a, next);
//   deepseek_v4::dsparkObserve(model, stats);   // with the caller's timings
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "deepseek_v4/dspark_stages.h"
#include "deepseek_v4/dsv4_model.h"
#include "mx/array.h"

namespace deepseek_v4 {

// The state before a round and the chunk's outcome.
struct DsparkRound {
    std::chrono::steady_clock::time_point start;  // verification start, while profiling
    Dsv4Snapshot snapshot;
    mx::array logits;  // [n + 1, V]: row i predicts the token after block token i
    std::uint64_t n = 0;
    DsparkRoundStats stats;
    std::vector<std::uint32_t> tokens;  // the current token, then the n drafts
    bool profiling = false;
};

// The committed part of a round: block tokens 0 … a, the next token and a.
struct DsparkAccepted {
    std::vector<std::uint32_t> tokens;
    DsparkRoundStats stats;
    std::uint32_t next = 0;
    std::uint32_t accepted = 0;
};

// The position, per-layer row counts and ring contents, and stage row
// counts of the state. Errors: OutOfMemory.
base::Result<Dsv4Snapshot> snapshotOf(const DecodeState& state);

// Snapshots the state, makes sure the anchors hold B rows and arms them,
// and runs the current token and the draft's tokens as one verification
// chunk. Errors: OutOfMemory and those of extendChunk (which leaves the
// state advanced and the anchors armed).
base::Result<DsparkRound> dsparkBeginWith(Dsv4Model& model, DecodeState& state, std::uint32_t token,
                                          const DsparkDraft& draft);

// Keeps the current token and the first a drafts (a ≤ n): with a < n the
// position, raw, compressed, indexer and stage row counts and the rings go
// back to their state after block token a. Disarms the anchors. Errors:
// OutOfMemory.
base::Result<DsparkAccepted> dsparkFinish(DecodeState& state, DsparkRound& round, std::uint64_t a,
                                          std::uint32_t next);

// Adds a round to the model's profile while profiling and logs the
// averages line every 16 rounds.
void dsparkObserve(Dsv4Model& model, const DsparkRoundStats& stats);

// "[dspark-prof] rounds=… ms/token": the profile's averages per round.
std::string dsparkProfileLine(const DsparkProfile& profile);

}  // namespace deepseek_v4
