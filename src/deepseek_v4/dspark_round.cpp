/*
 * Runs one speculative round on a decode state in two steps and sums up its measurements.
 * dsparkBeginWith saves the row counts and rings, arms the per-token anchors and extends the state
 * by the whole block; dsparkFinish cuts the state back to the last accepted token and disarms
 * them. Both work on the same round object and on the anchors kept in the state, so nothing else
 * may change the state in between. Buffers are rolled back by lowering their row counts, while
 * rings are rewritten from the anchor of the accepted token.
 */
#include "deepseek_v4/dspark_round.h"

#include <new>

#include <fmt/format.h>

#include "base/error_names.h"
#include "base/logger.h"
#include "deepseek_v4/forward_driver.h"
#include "deepseek_v4/try.h"

namespace deepseek_v4 {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t nanosSince(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

// Only the length of the output is kept, not its contents: a rollback just shortens it, which
// relies on the round adding at the end and leaving older values alone.
std::optional<RingCopy> copyOf(const std::optional<CompressorRing>& ring) {
    if (!ring) return std::nullopt;
    return RingCopy{ring->kv, ring->score, ring->output.size()};
}

// A table of `rows` chunk rows whose copy buffers are as long as each
// layer's rings.
DsparkAnchors newAnchors(const DecodeState& state, std::uint64_t rows) {
    DsparkAnchors anchors;
    anchors.rows = rows;
    anchors.stride = state.layers.size();
    anchors.entries.resize(rows * anchors.stride);
    for (std::uint64_t i = 0; i < rows; ++i)
        for (std::size_t l = 0; l < state.layers.size(); ++l) {
            const LayerDecodeState& ls = state.layers[l];
            CompressorSnapshot& entry = anchors.at(i, l);
            if (ls.main_ring) {
                entry.main_kv.resize(ls.main_ring->kv.size());
                entry.main_score.resize(ls.main_ring->score.size());
            }
            if (ls.index_ring) {
                entry.index_kv.resize(ls.index_ring->kv.size());
                entry.index_score.resize(ls.index_ring->score.size());
            }
        }
    return anchors;
}

// Puts a ring back to an anchor's contents and returns the rows its output
// lost since the snapshot was taken, as a row count of `buffer`'s width.
void restoreRing(CompressorRing& ring, const std::vector<float>& kv, const std::vector<float>& score,
                 std::uint64_t output, const RingCopy& before, std::uint64_t rows_before, GpuRows& buffer) {
    ring.kv = kv;
    ring.score = score;
    ring.output.resize(output);
    // The unsigned subtraction needs output to be at least before.output. With a width of 128, 256
    // values at the snapshot and 512 at the anchor give rows_before + 2.
    buffer.rows = rows_before + (output - before.output) / buffer.width;
}

// The state after block token a, from the snapshot and anchor row a.
void rollBack(DecodeState& state, const Dsv4Snapshot& snap, std::uint64_t a) {
    // Block token 0 is the current token, so keeping token a means a + 1 absorbed tokens: from
    // position 100, a = 1 gives 102. Raw and stage rows grow by the same count.
    state.position = snap.position + a + 1;
    for (std::size_t l = 0; l < state.layers.size(); ++l) {
        LayerDecodeState& ls = state.layers[l];
        const LayerSnapshot& before = snap.layers[l];
        ls.raw.rows = before.raw + a + 1;
        const CompressorSnapshot& entry = state.anchors->at(a, l);
        if (ls.main_ring)
            restoreRing(*ls.main_ring, entry.main_kv, entry.main_score, entry.main_output, *before.main_ring,
                        before.compressed, ls.compressed);
        if (ls.index_ring)
            restoreRing(*ls.index_ring, entry.index_kv, entry.index_score, entry.index_output, *before.index_ring,
                        before.indexer, ls.indexer);
    }
    // stage_rows is filled only if main_kv existed at the snapshot, so main_kv must not be created
    // between snapshot and rollback.
    if (state.main_kv)
        for (std::size_t s = 0; s < state.main_kv->stages.size(); ++s)
            state.main_kv->stages[s].rows = snap.stage_rows[s] + a + 1;
}

double millis(std::uint64_t nanos, std::uint64_t count) {
    return count == 0 ? 0.0 : static_cast<double>(nanos) / 1e6 / static_cast<double>(count);
}

}  // namespace

base::Result<Dsv4Snapshot> snapshotOf(const DecodeState& state) {
    try {
        Dsv4Snapshot snap;
        snap.position = state.position;
        for (const LayerDecodeState& ls : state.layers)
            snap.layers.push_back(LayerSnapshot{ls.raw.rows, ls.compressed.rows, ls.indexer.rows,
                                                copyOf(ls.main_ring), copyOf(ls.index_ring)});
        if (state.main_kv)
            for (const GpuRows& rows : state.main_kv->stages) snap.stage_rows.push_back(rows.rows);
        return snap;
    } catch (const std::bad_alloc&) {
        return base::fail(base::errors::kOutOfMemory, "a DSpark snapshot");
    }
}

base::Result<DsparkRound> dsparkBeginWith(Dsv4Model& model, DecodeState& state, std::uint32_t token,
                                          const DsparkDraft& draft) {
    const auto begin = Clock::now();
    DsparkRound round;
    round.profiling = model.dspark_profile.profiling;
    DSV4_ASSIGN(round.snapshot, snapshotOf(state));
    const std::uint64_t b = model.config.dspark_block_size;
    try {
        // A large enough table is reused across rounds. B rows suffice although the chunk may hold
        // B + 1 tokens, because dsparkFinish reads row a only for a < n ≤ B.
        if (!state.anchors || state.anchors->rows < b) state.anchors = newAnchors(state, b);
        round.tokens.assign(draft.tokens.begin(), draft.tokens.begin() + static_cast<std::ptrdiff_t>(draft.drafted + 1));
        round.tokens[0] = token;
    } catch (const std::bad_alloc&) {
        return base::fail(base::errors::kOutOfMemory, "the DSpark anchors");
    }
    state.anchors->armed = true;
    if (round.profiling) {
        // This time also covers building the anchors and copying the tokens.
        round.stats.snapshot_ns = nanosSince(begin);
        round.start = Clock::now();
    }
    round.n = draft.drafted;
    DSV4_ASSIGN(round.logits, extendChunk(model, state, round.tokens));
    return round;
}

base::Result<DsparkAccepted> dsparkFinish(DecodeState& state, DsparkRound& round, std::uint64_t a,
                                          std::uint32_t next) {
    // With a = n the state already stands after the last block token, so there is nothing to undo.
    if (a < round.n) {
        const auto start = Clock::now();
        rollBack(state, round.snapshot, a);
        if (round.profiling) round.stats.rollback_ns = nanosSince(start);
    }
    if (state.anchors) state.anchors->armed = false;
    const std::uint64_t kept = std::min(a, round.n);
    round.stats.accepted = static_cast<std::uint32_t>(kept);
    // The current token counts as committed but not as accepted: n = 5 and a = 2 give 2 accepted,
    // 3 committed and 5 drafted.
    round.stats.committed = static_cast<std::uint32_t>(kept + 1);
    round.stats.drafted = static_cast<std::uint32_t>(round.n);
    // Rollback and disarming are done by now, so an OutOfMemory from here leaves the state at the
    // accepted prefix.
    try {
        DsparkAccepted result;
        result.tokens.assign(round.tokens.begin(), round.tokens.begin() + static_cast<std::ptrdiff_t>(kept + 1));
        result.stats = round.stats;
        result.next = next;
        result.accepted = static_cast<std::uint32_t>(kept);
        return result;
    } catch (const std::bad_alloc&) {
        return base::fail(base::errors::kOutOfMemory, "the accepted DSpark tokens");
    }
}

void dsparkObserve(Dsv4Model& model, const DsparkRoundStats& stats) {
    DsparkProfile& p = model.dspark_profile;
    if (!p.profiling) return;
    ++p.rounds;
    p.draft_ns += stats.draft_ns;
    p.head_phase_ns += stats.head_phase_ns;
    p.snapshot_ns += stats.snapshot_ns;
    p.verify_ns += stats.verify_ns;
    p.head_ns += stats.head_ns;
    p.sync_ns += stats.sync_ns;
    p.rollback_ns += stats.rollback_ns;
    p.accepted += stats.accepted;
    p.committed += stats.committed;
    p.drafted += stats.drafted;
    // The counter was raised above, so the first line appears at round 16; its averages span every
    // round so far, not the last 16.
    if (p.rounds % 16 == 0) base::logging::info("{}", dsparkProfileLine(p));
}

std::string dsparkProfileLine(const DsparkProfile& p) {
    const std::uint64_t n = p.rounds;
    // head_phase_ns, head_ns and sync_ns are left out because the line shows them in brackets as
    // parts of draft and verify; adding them would count that time twice.
    const std::uint64_t total = p.draft_ns + p.snapshot_ns + p.verify_ns + p.rollback_ns;
    const double count = n == 0 ? 1.0 : static_cast<double>(n);
    // Times are per round except the last, which is per committed token: 800 ms over 16 rounds and
    // 40 tokens prints 50.0 ms a round and 20.0 ms/token.
    return fmt::format(
        "[dspark-prof] rounds={} sub/round={:.2f} accepts/round={:.2f} round={:.1f}ms (draft {:.1f} [markov {:.1f}] "
        "snap {:.1f} verify {:.1f} [head {:.1f} sync {:.1f}] rollback {:.1f}) -> {:.1f} ms/token",
        n, static_cast<double>(p.drafted) / count, static_cast<double>(p.accepted) / count, millis(total, n),
        millis(p.draft_ns, n), millis(p.head_phase_ns, n), millis(p.snapshot_ns, n), millis(p.verify_ns, n),
        millis(p.head_ns, n), millis(p.sync_ns, n), millis(p.rollback_ns, n), millis(total, p.committed));
}

}  // namespace deepseek_v4
