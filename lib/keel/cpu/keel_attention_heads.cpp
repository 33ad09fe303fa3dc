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
// Heads that share one pass over the rows (their outputs stay in L1).
constexpr u64 kHeadsPerPass = 4;

bool attended(const keel_heads_call& c, u64 comp_row) {
    return c.allowed == nullptr || (c.allowed[comp_row] & 1) != 0;
}

const float* rawRow(const keel_heads_call& c, u64 r) {
    return c.raw + (c.raw_first + r) % c.raw_slots * keel_active_variant.head_dim;
}

void scoreWorker(void* ctx, u64 first, u64 end) {
    const auto& c = *static_cast<const keel_heads_call*>(ctx);
    const u64 D = keel_active_variant.head_dim, NH = keel_active_variant.n_head, lanes = keel_lanes_for(NH);
    const float scale = 1.0f / std::sqrt(static_cast<float>(D));
    alignas(64) float dots[keel_max_lanes];
    for (u64 r = first; r < end; ++r) {
        float* row_scores = c.scores + r * NH;
        if (r >= c.n_raw && !attended(c, r - c.n_raw)) {
            for (u64 h = 0; h < NH; ++h) row_scores[h] = kEmptyScore;
            continue;
        }
        const float* row = r < c.n_raw ? rawRow(c, r) : c.comp + (r - c.n_raw) * D;
        keel_lane_dots(dots, c.q_t, lanes, row, D);
        for (u64 h = 0; h < NH; ++h) row_scores[h] = scale * dots[h];
    }
}

// Heads [first, end) (at most kHeadsPerPass) in one pass over the rows: each
// row is read once for all of them, and each head's sum still takes the rows
// in order.
void headsPass(const keel_heads_call& c, u64 first, u64 end) {
    const u64 D = keel_active_variant.head_dim, NH = keel_active_variant.n_head;
    const auto score = [&](u64 h, u64 r) { return c.scores[r * NH + h]; };
    float m[kHeadsPerPass], den[kHeadsPerPass];
    for (u64 h = first; h < end; ++h) {
        float& top = m[h - first];
        top = c.sinks[h];
        for (u64 r = 0; r < c.n_raw; ++r) top = std::fmax(top, score(h, r));
        for (u64 k = 0; k < c.n_comp; ++k)
            if (attended(c, k)) top = std::fmax(top, score(h, c.n_raw + k));
        std::memset(c.out + h * D, 0, D * sizeof(float));
        den[h - first] = std::exp(c.sinks[h] - top);
    }
    const auto add = [&](u64 h, const float* row, float s) {
        const float w = std::exp(s - m[h - first]);
        keel_add_scaled_row(c.out + h * D, w, row, D);
        den[h - first] += w;
    };
    for (u64 r = 0; r < c.n_raw; ++r) {
        const float* row = rawRow(c, r);
        for (u64 h = first; h < end; ++h) add(h, row, score(h, r));
    }
    for (u64 k = 0; k < c.n_comp; ++k) {
        const float* row = c.comp + k * D;
        for (u64 h = first; h < end; ++h) {
            const float s = score(h, c.n_raw + k);
            if (s > kLiveScore) add(h, row, s);
        }
    }
    for (u64 h = first; h < end; ++h) {
        float* out = c.out + h * D;
        const float inv = 1.0f / den[h - first];
        for (u64 i = 0; i < D; ++i) out[i] *= inv;
    }
}

void headWorker(void* ctx, u64 first, u64 end) {
    const auto& c = *static_cast<const keel_heads_call*>(ctx);
    for (u64 h = first; h < end; h += kHeadsPerPass) headsPass(c, h, std::min(end, h + kHeadsPerPass));
}

}  // namespace

void keel_attend_heads(const keel_heads_call& call) {
    const u64 NH = keel_active_variant.n_head, rows = u64{call.n_raw} + call.n_comp;
    if (NH > keel_max_lanes) keel_die("CPU decode attention has more heads than it takes");
    if (call.score_rows < rows) keel_die("CPU decode attention score scratch buffer is too small");
    if (call.raw_slots < call.n_raw) keel_die("CPU decode attention window holds fewer rows than it attends");
    keel_parallel_for_pieces(rows, scoreWorker, const_cast<keel_heads_call*>(&call), kScorePiece, kScoreMinRows);
    keel_parallel_for_pieces(NH, headWorker, const_cast<keel_heads_call*>(&call), kHeadsPerPass, 2);
}
