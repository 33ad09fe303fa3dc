#include "keel/cpu/keel_attention_heads.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "keel/cpu/keel_lane_dots.h"
#include "keel/cpu/keel_pool.h"
#include "keel/keel_conventions.h"
#include "keel/keel_variant.h"

namespace {

using u64 = std::uint64_t;

constexpr float kEmptyScore = -1e30f;
constexpr float kLiveScore = -5e29f;
// Rows per piece of the score job (a row costs about a microsecond over 64
// heads of 512), and the fewest rows worth sharing out.
constexpr u64 kScorePiece = 8, kScoreMinRows = 16;

// Parts of the score job that keep their own highest scores (on the stack,
// so the job has at most this many pieces).
constexpr u64 kTopParts = 32;
// Rows per piece of the weight job, and output tiles per piece of the sum
// job: with 64 heads, eight tiles are one value slice of every head group,
// so a piece reads its slice of the rows from memory once.
constexpr u64 kWeightPiece = 16, kTilePiece = 8;

bool attended(const keel_heads_call& c, u64 comp_row) {
    return c.allowed == nullptr || (c.allowed[comp_row] & 1) != 0;
}

const float* rawRow(const keel_heads_call& c, u64 r) {
    return c.raw + (c.raw_first + r) % c.raw_slots * keel_active_variant.head_dim;
}

// What the three jobs share: the call, each score part's highest scores per
// head (NaN where it has none), then each head's highest score (its sink
// included) and the sink's term of its softmax denominator.
struct HeadsTask {
    const keel_heads_call* c;
    u64 score_piece;
    u64 parts;  // score parts of the call, at most kTopParts
    float part_top[kTopParts * keel_max_lanes];
    float top[keel_max_lanes];
    float sink_den[keel_max_lanes];
};

// The scores of `count` rows (their indices in `index`) from their dots, and
// the highest of them in the part's slot.
void storeScores(const keel_heads_call& c, float* top, const u64* index, u64 count, const float* dots, u64 lanes) {
    const u64 D = keel_active_variant.head_dim, NH = keel_active_variant.n_head;
    const float scale = 1.0f / std::sqrt(static_cast<float>(D));
    for (u64 k = 0; k < count; ++k) {
        float* row_scores = c.scores + index[k] * NH;
        for (u64 h = 0; h < NH; ++h) {
            row_scores[h] = scale * dots[k * lanes + h];
            top[h] = std::fmax(top[h], row_scores[h]);
        }
    }
}

// The scores of rows [first, end) for every head, and the highest of them
// that count (the raw rows and the allowed compressed ones) in the part's
// slot; the rows that count go through the lane dots keel_lane_rows at a time.
void scoreWorker(void* ctx, u64 first, u64 end) {
    auto& t = *static_cast<HeadsTask*>(ctx);
    const keel_heads_call& c = *t.c;
    const u64 D = keel_active_variant.head_dim, NH = keel_active_variant.n_head, lanes = keel_lanes_for(NH);
    float* top = t.part_top + first / t.score_piece * NH;
    alignas(64) float dots[keel_lane_rows * keel_max_lanes];
    const float* rows[keel_lane_rows];
    u64 index[keel_lane_rows], count = 0;
    const auto scoreHeld = [&] {
        keel_lane_dots_rows(dots, lanes, c.q_t, lanes, rows, count, D);
        storeScores(c, top, index, count, dots, lanes);
        count = 0;
    };
    for (u64 r = first; r < end; ++r) {
        if (r >= c.n_raw && !attended(c, r - c.n_raw)) {
            for (u64 h = 0; h < NH; ++h) c.scores[r * NH + h] = kEmptyScore;
            continue;
        }
        rows[count] = r < c.n_raw ? rawRow(c, r) : c.comp + (r - c.n_raw) * D;
        index[count++] = r;
        if (count == keel_lane_rows) scoreHeld();
    }
    if (count != 0) scoreHeld();
}

// Each head's highest score: the largest of its sink and the parts' (fmax
// leaves NaN out and picks the same value in any order).
void takeTops(HeadsTask& t) {
    const u64 NH = keel_active_variant.n_head;
    for (u64 h = 0; h < NH; ++h) {
        float m = t.c->sinks[h];
        for (u64 p = 0; p < t.parts; ++p) m = std::fmax(m, t.part_top[p * NH + h]);
        t.top[h] = m;
        t.sink_den[h] = std::exp(t.c->sinks[h] - m);
    }
}

// The scores of rows [first, end) become each head's softmax weights in
// place; a compressed row's score that is not live (an unselected row's
// -1e30 among them) becomes -1, leaving the row out of that head.
void weightWorker(void* ctx, u64 first, u64 end) {
    const auto& t = *static_cast<const HeadsTask*>(ctx);
    const keel_heads_call& c = *t.c;
    const u64 NH = keel_active_variant.n_head;
    for (u64 r = first; r < end; ++r) {
        float* w = c.scores + r * NH;
        if (r < c.n_raw) {
            for (u64 h = 0; h < NH; ++h) w[h] = std::exp(w[h] - t.top[h]);
            continue;
        }
        if (!attended(c, r - c.n_raw)) continue;  // every score is -1e30: negative already
        for (u64 h = 0; h < NH; ++h) w[h] = w[h] > kLiveScore ? std::exp(w[h] - t.top[h]) : -1.0f;
    }
}

// Output tile k: a slice of keel_weighted_width values of keel_weighted_heads
// heads, summed over the raw rows (the ring's two runs in order) and then the
// compressed rows, then divided by each head's denominator.
void tileSums(const HeadsTask& t, u64 k) {
    const keel_heads_call& c = *t.c;
    const u64 D = keel_active_variant.head_dim, NH = keel_active_variant.n_head;
    const u64 groups = (NH + keel_weighted_heads - 1) / keel_weighted_heads;
    const u64 h0 = k % groups * keel_weighted_heads, i0 = k / groups * keel_weighted_width;
    const u64 heads = std::min(keel_weighted_heads, NH - h0), width = std::min(keel_weighted_width, D - i0);
    float* acc = c.out + h0 * D + i0;
    float den[keel_weighted_heads];
    for (u64 h = 0; h < heads; ++h) {
        std::memset(acc + h * D, 0, width * sizeof(float));
        den[h] = t.sink_den[h0 + h];
    }
    const u64 wrap = std::min<u64>(c.n_raw, c.raw_slots - c.raw_first);
    const float* weights = c.scores + h0;
    const keel_weighted_rows runs[] = {
        {c.raw + u64{c.raw_first} * D + i0, D, wrap, weights, NH, nullptr},
        {c.raw + i0, D, c.n_raw - wrap, weights + wrap * NH, NH, nullptr},
        {c.comp + i0, D, c.n_comp, weights + u64{c.n_raw} * NH, NH, c.allowed},
    };
    for (const keel_weighted_rows& run : runs) keel_add_weighted_rows(acc, D, den, heads, width, run);
    for (u64 h = 0; h < heads; ++h) {
        const float inv = 1.0f / den[h];
        for (u64 i = 0; i < width; ++i) acc[h * D + i] *= inv;
    }
}

void tileWorker(void* ctx, u64 first, u64 end) {
    const auto& t = *static_cast<const HeadsTask*>(ctx);
    for (u64 k = first; k < end; ++k) tileSums(t, k);
}

}  // namespace

void keel_attend_heads(const keel_heads_call& call) {
    const u64 NH = keel_active_variant.n_head, D = keel_active_variant.head_dim, rows = u64{call.n_raw} + call.n_comp;
    if (NH > keel_max_lanes) keel_die("CPU decode attention has more heads than it takes");
    if (call.score_rows < rows) keel_die("CPU decode attention score scratch buffer is too small");
    if (call.raw_slots < call.n_raw) keel_die("CPU decode attention window holds fewer rows than it attends");
    HeadsTask t;
    t.c = &call;
    t.score_piece = std::max(kScorePiece, (rows + kTopParts - 1) / kTopParts);
    t.parts = (rows + t.score_piece - 1) / t.score_piece;
    std::fill_n(t.part_top, t.parts * NH, NAN);
    keel_parallel_for_pieces(rows, scoreWorker, &t, t.score_piece, kScoreMinRows);
    takeTops(t);
    keel_parallel_for_pieces(rows, weightWorker, &t, kWeightPiece, kScoreMinRows);
    const u64 tiles = (D + keel_weighted_width - 1) / keel_weighted_width *
                      ((NH + keel_weighted_heads - 1) / keel_weighted_heads);
    keel_parallel_for_pieces(tiles, tileWorker, &t, kTilePiece, 2);
}
