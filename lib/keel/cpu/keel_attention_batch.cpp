#include "keel/cpu/keel_attention_batch.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "keel/cpu/keel_attention.h"
#include "keel/cpu/keel_cpu_isa.h"
#include "keel/cpu/keel_matmul_batch.h"
#include "keel/cpu/keel_pool.h"
#include "keel/cpu/keel_quants.h"
#include "keel/keel_conventions.h"

namespace {

using u64 = std::uint64_t;

// Heads side by side, one per lane. Each lane takes the one-token head's
// float steps in its order (the build fuses no multiply-add), so a lane holds
// that head's bits whatever width the instruction set gives the vector.
constexpr u64 kLanes = 16;
using Lanes = float __attribute__((vector_size(kLanes * sizeof(float))));
// Rows scored at once (independent sums) and values summed at once.
constexpr u64 kRowsAtOnce = 8;
constexpr u64 kValuesAtOnce = 16;
constexpr float kEmptyScore = -1e30f;
constexpr float kLiveScore = -5e29f;

#define KEEL_INLINE [[gnu::always_inline]] inline

// One position's rows in the head's order: the raw window, then the
// compressed rows its mask allows.
struct RowList {
    const float** rows;
    u64 raw;
    u64 count;
};

RowList rowsOf(const attention_prefix_batch_task* t, u64 pos, const float** room) {
    const u64 D = keel_active_variant.head_dim, last = t->before + pos;
    const u64 w = last + 1 < t->window ? last + 1 : t->window;
    RowList list{room, w, 0};
    for (u64 r = 0; r < w; ++r) room[list.count++] = t->kv + (last + 1 - w + r) * D;
    const std::uint32_t visible = t->visible != nullptr ? t->visible[pos] : 0;
    const bool masked = t->mask_bits != nullptr && t->has_mask != nullptr && t->has_mask[pos] != 0;
    const std::uint8_t* bits = masked ? t->mask_bits + pos * t->mask_row_bytes : nullptr;
    for (u64 c = 0; c < visible; ++c)
        if (bits == nullptr || (bits[c / 8] >> (c % 8) & 1u) != 0) room[list.count++] = t->comp + c * D;
    return list;
}

// qT[i x kLanes + l] = value i of head first + l (0 past the last head).
void transposeHeads(float* qT, const float* q, u64 first, u64 heads, u64 D) {
    for (u64 l = 0; l < kLanes; ++l)
        for (u64 i = 0; i < D; ++i) qT[i * kLanes + l] = first + l < heads ? q[(first + l) * D + i] : 0.0f;
}

// scores[r] = scale x (q . row r) in every lane, each sum in the row's
// value order from 0.
template <u64 R>
KEEL_INLINE void scoreRows(Lanes* scores, const float* qT, const float* const* rows, u64 D, float scale) {
    Lanes acc[R];
    for (u64 k = 0; k < R; ++k) acc[k] = Lanes{};
    for (u64 i = 0; i < D; ++i) {
        const Lanes q = *reinterpret_cast<const Lanes*>(qT + i * kLanes);
        for (u64 k = 0; k < R; ++k) acc[k] = acc[k] + q * rows[k][i];
    }
    for (u64 k = 0; k < R; ++k) scores[k] = acc[k] * scale;
}

KEEL_INLINE void scoreAll(Lanes* scores, const float* qT, const RowList& list, u64 D, float scale) {
    u64 r = 0;
    for (; r + kRowsAtOnce <= list.count; r += kRowsAtOnce)
        scoreRows<kRowsAtOnce>(scores + r, qT, list.rows + r, D, scale);
    for (; r < list.count; ++r) scoreRows<1>(scores + r, qT, list.rows + r, D, scale);
}

// The softmax weights in place of the scores, per lane in the head's order:
// the maximum over the sink and every score, the sink's share, then each
// row's. A compressed row whose score is not live adds nothing to its lane:
// the row is flagged in dead and the lane marked 1 in keep. Returns per lane
// 1 / the denominator in inv.
void weigh(float* s, std::uint8_t* dead, float* keep, const RowList& list, const float* sinks, float* inv) {
    std::memset(dead, 0, list.count);
    for (u64 l = 0; l < kLanes; ++l) {
        float m = sinks[l];
        for (u64 r = 0; r < list.count; ++r) m = std::fmax(m, s[r * kLanes + l]);
        float den = std::exp(sinks[l] - m);
        for (u64 r = 0; r < list.count; ++r) {
            float& x = s[r * kLanes + l];
            keep[r * kLanes + l] = 0.0f;
            if (r >= list.raw && !(x > kLiveScore)) {
                dead[r] = 1;
                keep[r * kLanes + l] = 1.0f;
                continue;
            }
            x = std::exp(x - m);
            den += x;
        }
        inv[l] = 1.0f / den;
    }
}

// outT[i x kLanes + l] for values i0 .. i0 + V - 1: the weighted rows summed
// in order from 0, times inv.
template <u64 V>
KEEL_INLINE void sumValues(float* outT, const Lanes* weights, const std::uint8_t* dead, const Lanes* keep,
                           const RowList& list, u64 i0, Lanes inv) {
    Lanes acc[V];
    for (u64 k = 0; k < V; ++k) acc[k] = Lanes{};
    for (u64 r = 0; r < list.count; ++r) {
        const float* row = list.rows[r] + i0;
        const Lanes w = weights[r];
        if (dead[r] == 0) {
            for (u64 k = 0; k < V; ++k) acc[k] = acc[k] + w * row[k];
        } else {
            for (u64 k = 0; k < V; ++k) acc[k] = keep[r] != 0.0f ? acc[k] : acc[k] + w * row[k];
        }
    }
    for (u64 k = 0; k < V; ++k) *reinterpret_cast<Lanes*>(outT + (i0 + k) * kLanes) = acc[k] * inv;
}

// Room of one worker: the transposed queries and outputs, and per row its
// pointer, weights, marks and flag.
struct Room {
    float* qT;
    float* outT;
    Lanes* scores;
    Lanes* keep;
    const float** rows;
    std::uint8_t* dead;
    void* block;
};

Room roomFor(u64 D, u64 most_rows) {
    const u64 lanes_bytes = (2 * D + 2 * most_rows) * sizeof(Lanes);
    const u64 bytes = lanes_bytes + most_rows * (sizeof(float*) + 1);
    auto* block = static_cast<std::uint8_t*>(std::aligned_alloc(sizeof(Lanes), (bytes / sizeof(Lanes) + 1) * sizeof(Lanes)));
    if (block == nullptr) keel_die("out of memory");
    auto* lanes = reinterpret_cast<Lanes*>(block);
    return {reinterpret_cast<float*>(lanes),
            reinterpret_cast<float*>(lanes + D),
            lanes + 2 * D,
            lanes + 2 * D + most_rows,
            reinterpret_cast<const float**>(block + lanes_bytes),
            block + lanes_bytes + most_rows * sizeof(float*),
            block};
}

// Heads first .. first + kLanes - 1 of position pos.
KEEL_INLINE void attendGroup(const attention_prefix_batch_task* t, const Room& room, u64 pos, u64 first,
                             const float* sinks) {
    const keel_model_variant& v = keel_active_variant;
    const u64 D = v.head_dim, NH = v.n_head;
    const RowList list = rowsOf(t, pos, room.rows);
    transposeHeads(room.qT, t->q + pos * NH * D, first, NH, D);
    const float scale = 1.0f / std::sqrt(static_cast<float>(D));
    scoreAll(room.scores, room.qT, list, D, scale);
    float lane_sinks[kLanes], inv[kLanes];
    for (u64 l = 0; l < kLanes; ++l) lane_sinks[l] = first + l < NH ? sinks[first + l] : 0.0f;
    weigh(reinterpret_cast<float*>(room.scores), room.dead, reinterpret_cast<float*>(room.keep), list, lane_sinks,
          inv);
    Lanes inv_lanes;
    std::memcpy(&inv_lanes, inv, sizeof inv_lanes);
    u64 i = 0;
    for (; i + kValuesAtOnce <= D; i += kValuesAtOnce)
        sumValues<kValuesAtOnce>(room.outT, room.scores, room.dead, room.keep, list, i, inv_lanes);
    for (; i < D; ++i) sumValues<1>(room.outT, room.scores, room.dead, room.keep, list, i, inv_lanes);
    float* out = t->out + pos * NH * D;
    for (u64 l = 0; l < kLanes && first + l < NH; ++l)
        for (u64 k = 0; k < D; ++k) out[(first + l) * D + k] = room.outT[k * kLanes + l];
}

KEEL_INLINE void attendRows(const attention_prefix_batch_task* t, u64 start, u64 end) {
    const keel_model_variant& v = keel_active_variant;
    const u64 groups = (v.n_head + kLanes - 1) / kLanes;
    const u64 most = t->visible != nullptr && t->n > 0 ? t->visible[t->n - 1] : 0;
    const Room room = roomFor(v.head_dim, most + t->window);
    const float* sinks = reinterpret_cast<const float*>(t->engine->model.base + t->layer->attn_sinks->offset);
    for (u64 a = start; a < end; ++a) attendGroup(t, room, a / groups, a % groups * kLanes, sinks);
    std::free(room.block);
}

__attribute__((target("avx512f"))) void attendRowsAvx512(const attention_prefix_batch_task* t, u64 start, u64 end) {
    attendRows(t, start, end);
}

__attribute__((target("avx2"))) void attendRowsAvx2(const attention_prefix_batch_task* t, u64 start, u64 end) {
    attendRows(t, start, end);
}

void attendRowsBaseline(const attention_prefix_batch_task* t, u64 start, u64 end) { attendRows(t, start, end); }

}  // namespace

std::uint64_t attention_prefix_batch_rows(std::uint32_t n) {
    return u64{n} * ((keel_active_variant.n_head + kLanes - 1) / kLanes);
}

void layer_attention_prefix_batch_worker(void* task, std::uint64_t start, std::uint64_t end) {
    const auto* t = static_cast<const attention_prefix_batch_task*>(task);
    switch (keel_cpu_isa_current()) {
        case keel_cpu_isa::avx512:
            attendRowsAvx512(t, start, end);
            return;
        case keel_cpu_isa::avx2:
            attendRowsAvx2(t, start, end);
            return;
        default:
            attendRowsBaseline(t, start, end);
    }
}

namespace {

// out (count x n_embd) for count positions of att: their head groups
// quantized, the grouped rows into low (count x low rank), then the dense
// product.
void groupedOutPass(float* out, const keel_engine* engine, const keel_layer_weights* layer, const float* att,
                    std::uint64_t count, float* low, std::int8_t* xq, float* xd) {
    const keel_model_variant& v = keel_active_variant;
    const keel_tensor* a = layer->attn_output_a;
    const u64 W = u64{v.head_dim} * v.n_head / keel_attn_out_groups, nb = (W + QK8_0 - 1) / QK8_0;
    const u64 rows = count * keel_attn_out_groups;
    quantize_q8_0_rows_task quantize{att, xq, xd, W, nb};
    keel_parallel_for_min_rows(rows, quantize_q8_0_batch_worker, &quantize,
                               keel_batch_min_positions * keel_attn_out_groups);
    std::uint8_t* xu = keel_q8_0_biased_quants(xq, W, rows * nb * QK8_0);
    matmul_q8_0_grouped_batch_task task{low, engine->model.base + a->offset, xq, xd, count, keel_attn_out_groups,
                                        W,   nb,                             keel_attn_out_group_rows, xu};
    keel_product_rows(keel_attn_out_low_rank, matmul_q8_0_grouped_batch_worker, &task, keel_parallel_min_rows);
    std::free(xu);
    matmul_q8_0_batch(out, engine, layer->attn_output_b, low, count);
}

}  // namespace

void layer_grouped_out_batch(float* out, const keel_engine* engine, const keel_layer_weights* layer,
                             const float* att, std::uint32_t n) {
    const keel_model_variant& v = keel_active_variant;
    const keel_tensor* a = layer->attn_output_a;
    if (a->type != KEEL_TYPE_Q8_0 || a->n_dims != 2) keel_die("expected a 2D Q8_0 tensor");
    const u64 QW = u64{v.head_dim} * v.n_head, W = QW / keel_attn_out_groups, nb = (W + QK8_0 - 1) / QK8_0;
    if (a->dims[0] != W || a->dims[1] < keel_attn_out_low_rank) keel_die("grouped Q8_0 tensor has an unexpected layout");
    const u64 most = n < keel_batch_pass_tokens ? n : keel_batch_pass_tokens, rows = most * keel_attn_out_groups;
    auto* low = reinterpret_cast<float*>(xmalloc_zeroed(most * keel_attn_out_low_rank));
    auto* xq = static_cast<std::int8_t*>(xmalloc(rows * nb * QK8_0 + 1));
    auto* xd = static_cast<float*>(xmalloc(rows * nb * sizeof(float) + 1));
    for (u64 t0 = 0; t0 < n; t0 += most) {
        const u64 count = n - t0 < most ? n - t0 : most;
        groupedOutPass(out + t0 * v.n_embd, engine, layer, att + t0 * QW, count, low, xq, xd);
    }
    std::free(low);
    std::free(xq);
    std::free(xd);
}
