#include "keel/cpu/keel_experts_batch.h"

#include <algorithm>
#include <memory>

#include "keel/cpu/keel_experts.h"
#include "keel/cpu/keel_matvec.h"
#include "keel/cpu/keel_pool.h"
#include "keel/cpu/keel_scratch.h"
#include "keel/cpu/keel_swiglu.h"
#include "keel/keel_conventions.h"

namespace {

using u64 = std::uint64_t;

// Rows per piece of the products (keel_parallel_for_pieces): an expert's
// rows cost as many row dots as it has tokens, so fixed shares would also
// be uneven.
constexpr u64 kPiece = 64;

// One weight row against up to KEEL_ROW_TOKENS activation rows.
using TokensDot = void (*)(int n, const void* w, const block_q8_K* const* ys, int count, float* out);

// Up to KEEL_ROW_GROUP consecutive weight rows, row_bytes apart, against up
// to KEEL_ROW_TOKENS activation rows: out[r x count + t].
using RowsDot = void (*)(int n, const void* w, u64 row_bytes, int rows, const block_q8_K* const* ys, int count,
                         float* out);

// An expert's gate and up rows (each matrix's rows its row bytes apart)
// against the same activation rows.
using GateUpRowsDot = void (*)(int n, const void* gate, const void* up, u64 gate_row_bytes, u64 up_row_bytes,
                               int rows, const block_q8_K* const* ys, int count, float* g, float* u);

void q8KTokens(int n, const void* w, const block_q8_K* const* ys, int count, float* out) {
    for (int t = 0; t < count; ++t) out[t] = keel_vec_dot_q8_K_q8_K(n, w, ys[t]);
}

template <std::uint32_t Type>
void q5Q6KTokens(int n, const void* w, const block_q8_K* const* ys, int count, float* out) {
    for (int t = 0; t < count; ++t) keel_vec_dot_q5_q6_K_q8_K(Type, n, out + t, w, ys[t]);
}

// The rows one at a time, for the types without a many-row form.
template <TokensDot Dot>
void rowByRow(int n, const void* w, u64 row_bytes, int rows, const block_q8_K* const* ys, int count, float* out) {
    for (int r = 0; r < rows; ++r) Dot(n, static_cast<const std::uint8_t*>(w) + r * row_bytes, ys, count, out + r * count);
}

void q2KRows(int n, const void* w, u64, int rows, const block_q8_K* const* ys, int count, float* out) {
    keel_vec_dot_q2_K_q8_K_rows_tokens(n, w, rows, ys, count, out);
}

void q4KRows(int n, const void* w, u64, int rows, const block_q8_K* const* ys, int count, float* out) {
    keel_vec_dot_q4_K_q8_K_rows_tokens(n, w, rows, ys, count, out);
}

// The two matrices one after the other, for the types without a paired
// form (Q5_K and Q6_K may pair).
template <RowsDot GateDot, RowsDot UpDot = GateDot>
void eachMatrix(int n, const void* gate, const void* up, u64 gate_row_bytes, u64 up_row_bytes, int rows,
                const block_q8_K* const* ys, int count, float* g, float* u) {
    GateDot(n, gate, gate_row_bytes, rows, ys, count, g);
    UpDot(n, up, up_row_bytes, rows, ys, count, u);
}

constexpr RowsDot kQ5KRows = rowByRow<q5Q6KTokens<KEEL_TYPE_Q5_K>>;
constexpr RowsDot kQ6KRows = rowByRow<q5Q6KTokens<KEEL_TYPE_Q6_K>>;

void iq2xxsGateUp(int n, const void* gate, const void* up, u64, u64, int rows, const block_q8_K* const* ys, int count,
                  float* g, float* u) {
    keel_vec_dot_iq2_xxs_pair_q8_K_tokens(n, gate, up, rows, ys, count, g, u);
}

// Activation bytes of a span of pairs: a task's rows take one span at a
// time, so its pairs' rows stay in the core's second-level cache while every
// row group of the task passes over them.
constexpr u64 kSpanBytes = u64{384} << 10;

// Pairs of a span, a multiple of KEEL_ROW_TOKENS, for activation rows of
// row_blocks blocks.
std::uint32_t spanPairs(u64 row_blocks) {
    const u64 pairs = kSpanBytes / (row_blocks * sizeof(block_q8_K)) / KEEL_ROW_TOKENS * KEEL_ROW_TOKENS;
    return static_cast<std::uint32_t>(std::max<u64>(pairs, KEEL_ROW_TOKENS));
}

// The pairs [from, to) of the sorted order, KEEL_ROW_TOKENS at a time:
// f(first index into sorted, count, the pairs' activation rows).
template <class Task, class F>
void forPairGroups(const Task* t, std::uint32_t from, std::uint32_t to, const block_q8_K* act, u64 stride,
                   bool by_token, F f) {
    const block_q8_K* ys[KEEL_ROW_TOKENS];
    for (std::uint32_t i = from; i < to; i += KEEL_ROW_TOKENS) {
        const int count = static_cast<int>(std::min<u64>(KEEL_ROW_TOKENS, to - i));
        for (int k = 0; k < count; ++k) {
            const std::uint32_t p = t->sorted[i + k];
            ys[k] = act + (by_token ? t->pairs[p].token : p) * stride;
        }
        f(i, count, ys);
    }
}

// The rows of a group are taken block by block, which the hardware
// prefetcher does not follow ahead: while one group runs (its tokens' dots
// take microseconds), the next group's rows are asked for into the core's
// second-level cache.
template <class Task>
void prefetchMidGroup(const Task* t, u64 a, u64 end) {
    if (a >= end) return;
    const u64 v = a / t->rows, r = a - v * t->rows;
    const u64 rows = std::min<u64>({KEEL_ROW_GROUP, end - a, t->rows - r});
    const std::uint32_t e = t->active[v];
    keel_prefetch_weights<2>(t->gate[e] + r * t->gate_row_bytes[e], rows * t->gate_row_bytes[e]);
    keel_prefetch_weights<2>(t->up[e] + r * t->up_row_bytes[e], rows * t->up_row_bytes[e]);
}

// Task rows go to the products KEEL_ROW_GROUP consecutive rows of one
// expert at a time, over one span of the expert's pairs at a time.
template <GateUpRowsDot Dot>
void kMid(void* task, u64 first, u64 end) {
    const auto* t = static_cast<const batch_experts_mid_task*>(task);
    const int n = static_cast<int>(t->n_in);
    for (u64 a = first; a < end;) {
        const u64 v = a / t->rows, stop = std::min<u64>(end, (v + 1) * t->rows);
        const std::uint32_t e = t->active[v], span = spanPairs(t->act_row_blocks);
        for (std::uint32_t from = t->offsets[e]; from < t->offsets[e + 1]; from += span) {
            const std::uint32_t to = std::min(from + span, t->offsets[e + 1]);
            for (u64 b = a; b < stop;) {
                const u64 r = b - v * t->rows;
                const int rows = static_cast<int>(std::min<u64>(KEEL_ROW_GROUP, stop - b));
                if (from == t->offsets[e]) prefetchMidGroup(t, b + static_cast<u64>(rows), stop);
                const std::uint8_t* gate = t->gate[e] + r * t->gate_row_bytes[e];
                const std::uint8_t* up = t->up[e] + r * t->up_row_bytes[e];
                forPairGroups(t, from, to, t->act, t->act_row_blocks, true,
                              [&](std::uint32_t i, int count, const block_q8_K* const* ys) {
                                  constexpr int kGroup = KEEL_ROW_GROUP * KEEL_ROW_TOKENS;
                                  float g[kGroup], u[kGroup], w[kGroup], mid[kGroup];
                                  Dot(n, gate, up, t->gate_row_bytes[e], t->up_row_bytes[e], rows, ys, count, g, u);
                                  for (int k = 0; k < count; ++k) w[k] = t->weights[t->sorted[i + k]];
                                  for (int j = 1; j < rows; ++j) std::copy_n(w, count, w + j * count);
                                  keel_swiglu_routed_rows(g, u, w, rows * count, t->clamp, mid);
                                  for (int k = 0; k < count; ++k) {
                                      float* out = t->mid + t->sorted[i + k] * t->rows + r;
                                      for (int j = 0; j < rows; ++j) out[j] = mid[j * count + k];
                                  }
                              });
                b += static_cast<u64>(rows);
            }
        }
        a = stop;
    }
}

// Output rows [first, end) of every token from the pairs' dots: each
// token's slots summed from 0 in slot order, as the one-token accumulation
// adds them.
template <class Task>
void sumPairDots(const Task* t, u64 first, u64 end) {
    const u64 n_pairs = u64{t->n_tokens} * t->used;
    for (std::uint32_t tok = 0; tok < t->n_tokens; ++tok)
        for (u64 r = first; r < end; ++r) {
            const float* dots = t->dots + r * n_pairs + u64{tok} * t->used;
            float sum = 0.0f;
            for (std::uint32_t s = 0; s < t->used; ++s) sum += dots[s];
            t->out[tok * t->out_stride + r] = sum;
        }
}

// Each pair's down dots go to t->dots, one output row's pairs side by side,
// and are summed per token at the end.
template <RowsDot Dot>
void kAccum(void* task, u64 first, u64 end) {
    const auto* t = static_cast<const batch_experts_accum_task*>(task);
    const int n = static_cast<int>(t->n_in);
    const u64 n_pairs = u64{t->n_tokens} * t->used;
    // Experts outermost, then one span of the expert's pairs at a time, so
    // the span's activations stay in the cache over the task's rows, taken
    // KEEL_ROW_GROUP at a time.
    for (std::uint32_t v = 0; v < t->n_active; ++v) {
        const std::uint32_t e = t->active[v], span = spanPairs(t->act_row_blocks);
        for (std::uint32_t from = t->offsets[e]; from < t->offsets[e + 1]; from += span) {
            const std::uint32_t to = std::min(from + span, t->offsets[e + 1]);
            for (u64 r = first; r < end; r += KEEL_ROW_GROUP) {
                const int rows = static_cast<int>(std::min<u64>(KEEL_ROW_GROUP, end - r));
                const std::uint8_t* row = t->down[e] + r * t->down_row_bytes[e];
                // The next group's rows, as prefetchMidGroup asks for them.
                const u64 next = r + KEEL_ROW_GROUP;
                if (next < end && from == t->offsets[e])
                    keel_prefetch_weights<2>(t->down[e] + next * t->down_row_bytes[e],
                                             std::min<u64>(KEEL_ROW_GROUP, end - next) * t->down_row_bytes[e]);
                forPairGroups(t, from, to, t->act, t->act_row_blocks, false,
                              [&](std::uint32_t i, int count, const block_q8_K* const* ys) {
                                  float d[KEEL_ROW_GROUP * KEEL_ROW_TOKENS];
                                  Dot(n, row, t->down_row_bytes[e], rows, ys, count, d);
                                  for (int j = 0; j < rows; ++j) {
                                      float* row_dots = t->dots + (r + j) * n_pairs;
                                      for (int k = 0; k < count; ++k) row_dots[t->sorted[i + k]] = d[j * count + k];
                                  }
                              });
            }
        }
    }
    sumPairDots(t, first, end);
}

bool batchType(std::uint32_t type) {
    switch (type) {
        case KEEL_TYPE_Q8_0:
        case KEEL_TYPE_Q8_K:
        case KEEL_TYPE_IQ2_XXS:
        case KEEL_TYPE_Q2_K:
        case KEEL_TYPE_Q4_K:
        case KEEL_TYPE_Q5_K:
        case KEEL_TYPE_Q6_K: return true;
        default: return false;
    }
}

bool isQ5Q6(std::uint32_t type) { return type == KEEL_TYPE_Q5_K || type == KEEL_TYPE_Q6_K; }

// Gate and up of one type, or Q5_K and Q6_K in either order.
keel_row_fn midWorker(std::uint32_t gate, std::uint32_t up) {
    if (isQ5Q6(gate)) {
        if (gate == KEEL_TYPE_Q5_K)
            return up == KEEL_TYPE_Q5_K ? kMid<eachMatrix<kQ5KRows>> : kMid<eachMatrix<kQ5KRows, kQ6KRows>>;
        return up == KEEL_TYPE_Q6_K ? kMid<eachMatrix<kQ6KRows>> : kMid<eachMatrix<kQ6KRows, kQ5KRows>>;
    }
    switch (gate) {
        case KEEL_TYPE_Q8_K: return matvec_q8_k_batch_mid_worker;
        case KEEL_TYPE_IQ2_XXS: return matvec_iq2_xxs_batch_mid_worker;
        case KEEL_TYPE_Q2_K: return matvec_q2_k_batch_mid_worker;
        default: return matvec_q4_k_batch_mid_worker;
    }
}

keel_row_fn accumWorker(std::uint32_t type) {
    switch (type) {
        case KEEL_TYPE_Q8_K: return matvec_q8_k_batch_accum_rows_worker;
        case KEEL_TYPE_IQ2_XXS: return matvec_iq2_xxs_batch_accum_rows_worker;
        case KEEL_TYPE_Q2_K: return matvec_q2_k_batch_accum_rows_worker;
        case KEEL_TYPE_Q5_K: return kAccum<kQ5KRows>;
        case KEEL_TYPE_Q6_K: return kAccum<kQ6KRows>;
        default: return matvec_q4_k_batch_accum_rows_worker;
    }
}

// Start and row stride of every active expert's matrix.
void expertTables(const std::uint8_t** start, u64* row_bytes, const keel_model* model, const keel_tensor* t,
                  const expert_batch_routing& routing) {
    const u64 bytes = keel_row_bytes(t->type, t->dims[0]);
    for (std::uint32_t e : routing.active) {
        start[e] = model->base + t->offset + u64{e} * t->dims[1] * bytes;
        row_bytes[e] = bytes;
    }
}

// The activations of `rows` float rows of n values, in the form a weight type
// takes.
// Not zeroed: the quantizing writes every value.
struct Activations {
    keel_block<std::int8_t> q;
    keel_block<float> d;
    keel_block<block_q8_K> k;
};

Activations quantizeRows(std::uint32_t type, const float* x, u64 rows, u64 n) {
    Activations a;
    if (type == KEEL_TYPE_Q8_0) {
        a.q = keel_block_of<std::int8_t>(rows * n);
        a.d = keel_block_of<float>(rows * n / QK8_0);
        for (u64 i = 0; i < rows; ++i)
            keel_quantize_row_q8_0(x + i * n, a.q.get() + i * n, a.d.get() + i * n / QK8_0, n);
        return a;
    }
    a.k = keel_block_of<block_q8_K>(rows * n / QK_K);
    quantize_rows_q8_k_task task{x, reinterpret_cast<std::uint8_t*>(a.k.get()), n, n / QK_K * sizeof(block_q8_K)};
    keel_parallel_for_min_rows(rows, quantize_mid_pairs_worker, &task, 1);
    return a;
}

template <class Task>
void setGrouping(Task& t, const expert_batch_routing& routing) {
    t.pairs = routing.pairs.data();
    t.sorted = routing.sorted.data();
    t.offsets = routing.offsets.data();
    t.active = routing.active.data();
}

// The fields a mid task of either form shares.
template <class Task>
void setMid(Task& t, float* mid, const keel_model* model, const keel_tensor* gate, const keel_tensor* up,
            const expert_batch_routing& routing, float clamp) {
    setGrouping(t, routing);
    t.mid = mid;
    t.weights = routing.weights.data();
    t.clamp = clamp;
    t.n_in = gate->dims[0];
    t.rows = gate->dims[1];
    expertTables(t.gate, t.gate_row_bytes, model, gate, routing);
    expertTables(t.up, t.up_row_bytes, model, up, routing);
}

template <class Task>
void setAccum(Task& t, float* out, u64 out_stride, const keel_model* model, const keel_tensor* down,
              const expert_batch_routing& routing, std::uint32_t n_tokens) {
    setGrouping(t, routing);
    t.out = out;
    t.n_active = static_cast<std::uint32_t>(routing.active.size());
    t.n_tokens = n_tokens;
    t.used = n_tokens == 0 ? 0 : static_cast<std::uint32_t>(routing.pairs.size() / n_tokens);
    t.n_in = down->dims[0];
    t.out_stride = out_stride;
    expertTables(t.down, t.down_row_bytes, model, down, routing);
}

}  // namespace

expert_batch_routing expert_batch_group(const std::int32_t* ids, const float* weights, std::uint32_t n_tokens,
                                        std::uint32_t used, std::uint32_t n_expert) {
    expert_batch_routing r;
    const std::uint32_t n_pairs = n_tokens * used;
    r.pairs.resize(n_pairs);
    r.weights.assign(weights, weights + n_pairs);
    r.offsets.assign(n_expert + 1, 0);
    for (std::uint32_t p = 0; p < n_pairs; ++p) {
        if (ids[p] < 0 || static_cast<std::uint32_t>(ids[p]) >= n_expert)
            keel_die("expert id is outside expert tensor");
        r.pairs[p] = {p / used, p % used};
        ++r.offsets[ids[p] + 1];
    }
    for (std::uint32_t e = 0; e < n_expert; ++e) {
        if (r.offsets[e + 1] != 0) r.active.push_back(e);
        r.offsets[e + 1] += r.offsets[e];
    }
    r.sorted.resize(n_pairs);
    std::vector<std::uint32_t> fill(r.offsets.begin(), r.offsets.end() - 1);
    for (std::uint32_t p = 0; p < n_pairs; ++p) r.sorted[fill[ids[p]]++] = p;
    return r;
}

void matvec_q8_0_batch_mid_worker(void* task, std::uint64_t first, std::uint64_t end) {
    const auto* t = static_cast<const batch_experts_mid_q8_0_task*>(task);
    for (u64 a = first; a < end; ++a) {
        const u64 v = a / t->rows, r = a - v * t->rows;
        const std::uint32_t e = t->active[v];
        const auto* gate = reinterpret_cast<const block_q8_0*>(t->gate[e] + r * t->gate_row_bytes[e]);
        const auto* up = reinterpret_cast<const block_q8_0*>(t->up[e] + r * t->up_row_bytes[e]);
        for (std::uint32_t i = t->offsets[e]; i < t->offsets[e + 1]; ++i) {
            const std::uint32_t p = t->sorted[i];
            const u64 tok = t->pairs[p].token;
            float g, u;
            dot_q8_0_row_pair(gate, up, t->xq + tok * t->n_blocks * QK8_0, t->xd + tok * t->n_blocks, t->n_in,
                              t->n_blocks, &g, &u);
            t->mid[p * t->rows + r] = keel_swiglu_routed(g, u, t->clamp, t->weights[p]);
        }
    }
}

void matvec_q8_k_batch_mid_worker(void* task, std::uint64_t first, std::uint64_t end) {
    kMid<eachMatrix<rowByRow<q8KTokens>>>(task, first, end);
}
void matvec_iq2_xxs_batch_mid_worker(void* task, std::uint64_t first, std::uint64_t end) {
    kMid<iq2xxsGateUp>(task, first, end);
}
void matvec_q2_k_batch_mid_worker(void* task, std::uint64_t first, std::uint64_t end) {
    kMid<eachMatrix<q2KRows>>(task, first, end);
}
void matvec_q4_k_batch_mid_worker(void* task, std::uint64_t first, std::uint64_t end) {
    kMid<eachMatrix<q4KRows>>(task, first, end);
}

void quantize_mid_pairs_worker(void* task, std::uint64_t first, std::uint64_t end) {
    const auto* t = static_cast<const quantize_rows_q8_k_task*>(task);
    for (u64 a = first; a < end; ++a)
        keel_quantize_row_q8_K(t->src + a * t->n, reinterpret_cast<block_q8_K*>(t->dst + a * t->dst_row_bytes),
                               static_cast<std::int64_t>(t->n));
}

void matvec_q8_0_batch_accum_rows_worker(void* task, std::uint64_t first, std::uint64_t end) {
    const auto* t = static_cast<const batch_experts_accum_q8_0_task*>(task);
    const u64 n_pairs = u64{t->n_tokens} * t->used;
    for (u64 r = first; r < end; ++r)
        for (std::uint32_t v = 0; v < t->n_active; ++v) {
            const std::uint32_t e = t->active[v];
            const auto* row = reinterpret_cast<const block_q8_0*>(t->down[e] + r * t->down_row_bytes[e]);
            for (std::uint32_t i = t->offsets[e]; i < t->offsets[e + 1]; ++i) {
                const std::uint32_t p = t->sorted[i];
                t->dots[r * n_pairs + p] = dot_q8_0_row(row, t->mq + u64{p} * t->n_blocks * QK8_0,
                                                        t->md + u64{p} * t->n_blocks, t->n_in, t->n_blocks);
            }
        }
    sumPairDots(t, first, end);
}

void matvec_q8_k_batch_accum_rows_worker(void* task, std::uint64_t first, std::uint64_t end) {
    kAccum<rowByRow<q8KTokens>>(task, first, end);
}
void matvec_iq2_xxs_batch_accum_rows_worker(void* task, std::uint64_t first, std::uint64_t end) {
    kAccum<rowByRow<keel_vec_dot_iq2_xxs_q8_K_tokens>>(task, first, end);
}
void matvec_q2_k_batch_accum_rows_worker(void* task, std::uint64_t first, std::uint64_t end) {
    kAccum<q2KRows>(task, first, end);
}
void matvec_q4_k_batch_accum_rows_worker(void* task, std::uint64_t first, std::uint64_t end) {
    kAccum<q4KRows>(task, first, end);
}

void routed_experts_batch(float* out, std::uint64_t out_stride, const keel_model* model, const keel_tensor* gate,
                          const keel_tensor* up, const keel_tensor* down, const float* x, std::uint32_t n_tokens,
                          const expert_batch_routing& routing, float clamp) {
    if (!batchType(gate->type) || !(up->type == gate->type || (isQ5Q6(gate->type) && isQ5Q6(up->type))))
        keel_die("unsupported gate/up expert tensor type");
    if (!batchType(down->type)) keel_die("unsupported down expert tensor type");
    const u64 n_in = gate->dims[0], rows = gate->dims[1], n_pairs = routing.pairs.size();
    const Activations in = quantizeRows(gate->type, x, n_tokens, n_in);
    // Not zeroed: the mid workers write every value, each first touching its own pages.
    const keel_scratch_array<float> mid = keel_scratch_of<float>(n_pairs * rows);
    const u64 mid_rows = routing.active.size() * rows;
    if (gate->type == KEEL_TYPE_Q8_0) {
        batch_experts_mid_q8_0_task task{};
        setMid(task, mid.get(), model, gate, up, routing, clamp);
        task.xq = in.q.get();
        task.xd = in.d.get();
        task.n_blocks = n_in / QK8_0;
        keel_parallel_for_pieces(mid_rows, matvec_q8_0_batch_mid_worker, &task, kPiece, keel_parallel_min_rows);
    } else {
        batch_experts_mid_task task{};
        setMid(task, mid.get(), model, gate, up, routing, clamp);
        task.act = in.k.get();
        task.act_row_blocks = n_in / QK_K;
        keel_parallel_for_pieces(mid_rows, midWorker(gate->type, up->type), &task, kPiece, keel_parallel_min_rows);
    }
    const Activations m = quantizeRows(down->type, mid.get(), n_pairs, rows);
    // Not zeroed: every pair's dot of every row is written.
    const keel_scratch_array<float> dots = keel_scratch_of<float>(down->dims[1] * n_pairs);
    if (down->type == KEEL_TYPE_Q8_0) {
        batch_experts_accum_q8_0_task task{};
        setAccum(task, out, out_stride, model, down, routing, n_tokens);
        task.dots = dots.get();
        task.mq = m.q.get();
        task.md = m.d.get();
        task.n_blocks = rows / QK8_0;
        keel_parallel_for_pieces(down->dims[1], matvec_q8_0_batch_accum_rows_worker, &task, kPiece, keel_parallel_min_rows);
        return;
    }
    batch_experts_accum_task task{};
    setAccum(task, out, out_stride, model, down, routing, n_tokens);
    task.dots = dots.get();
    task.act = m.k.get();
    task.act_row_blocks = rows / QK_K;
    keel_parallel_for_pieces(down->dims[1], accumWorker(down->type), &task, kPiece, keel_parallel_min_rows);
}
