#include "keel/cpu/keel_experts.h"

#include <atomic>

#include "keel/cpu/keel_matvec.h"
#include "keel/cpu/keel_pool.h"
#include "keel/cpu/keel_swiglu.h"
#include "keel/keel_conventions.h"
#include "keel/keel_variant.h"

namespace {

// The products hand their rows out in claims that shrink as the call goes
// (keel_parallel_for_shrinking): on a busy machine a worker can lose its
// core for a time slice and the cores run at rates that differ by up to
// twice, so a fixed share would hold the call up for the slowest, and the
// last claims are a grain of rows, which every participant finishes at about
// the same time. Rows per grain, of the gate/up product and of the
// accumulation: a few microseconds of work.
constexpr std::uint64_t kMidGrain = 32, kAccumGrain = 16;

using u64 = std::uint64_t;

struct experts_mid_q8_0_task {
    float* mid;
    const std::uint8_t* gate[KEEL_MAX_SLOTS];
    const std::uint8_t* up[KEEL_MAX_SLOTS];
    const std::int8_t* xq;
    const float* xd;
    float weights[KEEL_MAX_SLOTS];
    float clamp;
    u64 n_in;
    u64 rows;
    u64 n_blocks;
    u64 gate_row_bytes[KEEL_MAX_SLOTS];
    u64 up_row_bytes[KEEL_MAX_SLOTS];
};

struct experts_mid_task {
    float* mid;
    const std::uint8_t* gate[KEEL_MAX_SLOTS];
    const std::uint8_t* up[KEEL_MAX_SLOTS];
    const block_q8_K* act;
    float weights[KEEL_MAX_SLOTS];
    float clamp;
    u64 n_in;
    u64 rows;
    u64 gate_row_bytes[KEEL_MAX_SLOTS];
    u64 up_row_bytes[KEEL_MAX_SLOTS];
    std::uint32_t gate_type;
    std::uint32_t up_type;
};

struct experts_accum_q8_0_task {
    float* out;
    const std::uint8_t* down[KEEL_MAX_SLOTS];
    const std::int8_t* mq[KEEL_MAX_SLOTS];
    const float* md[KEEL_MAX_SLOTS];
    u64 n_in;
    u64 down_row_bytes[KEEL_MAX_SLOTS];
    u64 n_blocks;
    int count;
};

struct experts_accum_task {
    float* out;
    const std::uint8_t* down[KEEL_MAX_SLOTS];
    const block_q8_K* act[KEEL_MAX_SLOTS];
    u64 n_in;
    u64 n_out;
    u64 down_row_bytes[KEEL_MAX_SLOTS];
    std::uint32_t type;
    int count;
    float* partials;  // slot after slot, n_out each, when the job runs slot by slot
};

// Where a one-token accumulation of up to kPartialRows output rows keeps
// each slot's row dots, so its job can hand out runs of one expert's rows;
// one call at a time holds it (a call that finds it held, one nested in
// another job's rows, accumulates row by row instead).
constexpr u64 kPartialRows = 8192;
struct SlotPartials {
    std::atomic<bool> held{false};
    alignas(64) float values[KEEL_MAX_SLOTS * kPartialRows];
};
SlotPartials g_partials;

// The checks' wording of one weight type.
struct TypeWords {
    const char* wrong;
    const char* mismatch;
    const char* unaligned;
    u64 block;
};

TypeWords wordsOf(std::uint32_t type) {
    switch (type) {
        case KEEL_TYPE_Q8_0:
            return {"expected Q8_0 expert tensors", "paired Q8_0 expert tensors do not match",
                    "Q8_0 expert row is not QK8_0 aligned", QK8_0};
        case KEEL_TYPE_Q8_K:
            return {"expected Q8_K expert tensors", "paired Q8_K expert tensors do not match",
                    "Q8_K expert row is not QK_K aligned", QK_K};
        case KEEL_TYPE_Q2_K:
            return {"expected Q2_K expert tensors", "paired Q2_K expert tensors do not match",
                    "Q2_K expert row is not QK_K aligned", QK_K};
        case KEEL_TYPE_Q4_K:
            return {"expected Q4_K expert tensors", "paired Q4_K expert tensors do not match",
                    "Q4_K expert row is not QK_K aligned", QK_K};
        case KEEL_TYPE_Q5_K:
        case KEEL_TYPE_Q6_K:
            return {"expected Q5_K/Q6_K expert tensors", "paired Q5_K/Q6_K expert tensors do not match",
                    "Q5_K/Q6_K expert row is not QK_K aligned", QK_K};
        default:
            return {"expected IQ2_XXS expert tensors", "paired IQ2_XXS expert tensors do not match",
                    "IQ2_XXS expert row is not QK_K aligned", QK_K};
    }
}

bool isQ5Q6(std::uint32_t type) { return type == KEEL_TYPE_Q5_K || type == KEEL_TYPE_Q6_K; }

void requireCount(int count) {
    if (count < 1 || count > static_cast<int>(keel_active_variant.n_expert_used) || count > KEEL_MAX_SLOTS)
        keel_die("unexpected routed expert count");
}

void requireExpertTensor(const keel_tensor* t, std::int32_t id) {
    if (t->n_dims != 3) keel_die("expected a 3D expert tensor");
    if (id < 0 || static_cast<u64>(id) >= t->dims[2]) keel_die("expert id is outside expert tensor");
}

const std::uint8_t* expertData(const keel_model* model, const keel_tensor* t, std::int32_t id, u64 row_bytes) {
    return model->base + t->offset + static_cast<u64>(id) * t->dims[1] * row_bytes;
}

// The common part of a mid product's setup, once the types are known good:
// count, shapes, per-slot addresses and weights, then the row alignment.
template <class Task>
void setupMid(Task& task, const keel_model* model, const keel_tensor* gate, const keel_tensor* up,
              const std::int32_t* ids, const float* weights, int count, float clamp, const TypeWords& words) {
    requireCount(count);
    requireExpertTensor(gate, ids[0]);
    requireExpertTensor(up, ids[0]);
    if (gate->dims[0] != up->dims[0] || gate->dims[1] != up->dims[1]) keel_die(words.mismatch);
    const u64 gate_bytes = keel_row_bytes(gate->type, gate->dims[0]);
    const u64 up_bytes = keel_row_bytes(up->type, up->dims[0]);
    for (int s = 0; s < count; ++s) {
        if (ids[s] < 0 || static_cast<u64>(ids[s]) >= gate->dims[2] || static_cast<u64>(ids[s]) >= up->dims[2])
            keel_die("expert id is outside expert tensor");
        task.gate[s] = expertData(model, gate, ids[s], gate_bytes);
        task.up[s] = expertData(model, up, ids[s], up_bytes);
        task.gate_row_bytes[s] = gate_bytes;
        task.up_row_bytes[s] = up_bytes;
        task.weights[s] = weights[s];
    }
    if (gate->dims[0] % words.block != 0) keel_die(words.unaligned);
    task.clamp = clamp;
    task.n_in = gate->dims[0];
    task.rows = gate->dims[1];
}

void q8_0MidWorker(void* ctx, u64 first, u64 end) {
    const auto* t = static_cast<const experts_mid_q8_0_task*>(ctx);
    for (u64 a = first; a < end; ++a) {
        const u64 s = a / t->rows, r = a - s * t->rows;
        float g, u;
        dot_q8_0_row_pair(reinterpret_cast<const block_q8_0*>(t->gate[s] + r * t->gate_row_bytes[s]),
                          reinterpret_cast<const block_q8_0*>(t->up[s] + r * t->up_row_bytes[s]), t->xq, t->xd, t->n_in,
                          t->n_blocks, &g, &u);
        t->mid[a] = keel_swiglu_routed(g, u, t->clamp, t->weights[s]);
    }
}

// Gate and up of one task row, by the dot of each K-quant family.
using MidDot = void (*)(const experts_mid_task* t, const void* gate, const void* up, float* g, float* u);

void q8KPair(const experts_mid_task* t, const void* gate, const void* up, float* g, float* u) {
    keel_vec_dot_q8_K_pair_q8_K(static_cast<int>(t->n_in), g, u, gate, up, t->act);
}
void iq2xxsPair(const experts_mid_task* t, const void* gate, const void* up, float* g, float* u) {
    keel_vec_dot_iq2_xxs_pair_q8_K(static_cast<int>(t->n_in), g, u, gate, up, t->act);
}
void q2KPair(const experts_mid_task* t, const void* gate, const void* up, float* g, float* u) {
    keel_vec_dot_q2_K_q8_K(static_cast<int>(t->n_in), g, gate, t->act);
    keel_vec_dot_q2_K_q8_K(static_cast<int>(t->n_in), u, up, t->act);
}
void q4KPair(const experts_mid_task* t, const void* gate, const void* up, float* g, float* u) {
    keel_vec_dot_q4_K_q8_K(static_cast<int>(t->n_in), g, gate, t->act);
    keel_vec_dot_q4_K_q8_K(static_cast<int>(t->n_in), u, up, t->act);
}
void q5Q6KPair(const experts_mid_task* t, const void* gate, const void* up, float* g, float* u) {
    keel_vec_dot_q5_q6_K_q8_K(t->gate_type, static_cast<int>(t->n_in), g, gate, t->act);
    keel_vec_dot_q5_q6_K_q8_K(t->up_type, static_cast<int>(t->n_in), u, up, t->act);
}

// How far ahead of the row it works on a worker asks for its next rows:
// with every core streaming, the hardware prefetcher alone leaves the
// loads waiting on memory.
constexpr u64 kPrefetchBytes = 2048;

// Rows ahead of the current one that cover kPrefetchBytes.
u64 rowsAhead(u64 row_bytes) { return (kPrefetchBytes + row_bytes - 1) / row_bytes; }

template <MidDot Dot>
void kMidWorker(void* ctx, u64 first, u64 end) {
    const auto* t = static_cast<const experts_mid_task*>(ctx);
    const u64 ahead = rowsAhead(t->gate_row_bytes[0]);
    for (u64 a = first; a < end; ++a) {
        if (a + ahead < end) {
            const u64 s = (a + ahead) / t->rows, r = a + ahead - s * t->rows;
            keel_prefetch_weights<3>(t->gate[s] + r * t->gate_row_bytes[s], t->gate_row_bytes[s]);
            keel_prefetch_weights<3>(t->up[s] + r * t->up_row_bytes[s], t->up_row_bytes[s]);
        }
        const u64 s = a / t->rows, r = a - s * t->rows;
        float g, u;
        Dot(t, t->gate[s] + r * t->gate_row_bytes[s], t->up[s] + r * t->up_row_bytes[s], &g, &u);
        t->mid[a] = keel_swiglu_routed(g, u, t->clamp, t->weights[s]);
    }
}

// The accumulations run slot by slot over the worker's rows, so each reads
// one expert's rows as one long stream (a row at a time from every expert
// would interleave short runs of six streams, more than the hardware
// prefetcher follows); each row still sums its slots in slot order.
void q8_0AccumWorker(void* ctx, u64 first, u64 end) {
    const auto* t = static_cast<const experts_accum_q8_0_task*>(ctx);
    for (u64 r = first; r < end; ++r) t->out[r] = 0.0f;
    for (int s = 0; s < t->count; ++s)
        for (u64 r = first; r < end; ++r)
            t->out[r] += dot_q8_0_row(reinterpret_cast<const block_q8_0*>(t->down[s] + r * t->down_row_bytes[s]),
                                      t->mq[s], t->md[s], t->n_in, t->n_blocks);
}

// One down row against one slot's Q8_K intermediate, by type.
float kRowDot(std::uint32_t type, int n, const void* w, const block_q8_K* act) {
    float v;
    switch (type) {
        case KEEL_TYPE_Q8_K: return keel_vec_dot_q8_K_q8_K(n, w, act);
        case KEEL_TYPE_IQ2_XXS: return keel_vec_dot_iq2_xxs_q8_K(n, w, act);
        case KEEL_TYPE_Q2_K: keel_vec_dot_q2_K_q8_K(n, &v, w, act); return v;
        case KEEL_TYPE_Q4_K: return keel_vec_dot_q4_K_q8_K(n, &v, w, act);
        default: keel_vec_dot_q5_q6_K_q8_K(type, n, &v, w, act); return v;
    }
}

void kAccumWorker(void* ctx, u64 first, u64 end) {
    const auto* t = static_cast<const experts_accum_task*>(ctx);
    const int n = static_cast<int>(t->n_in);
    for (u64 r = first; r < end; ++r) t->out[r] = 0.0f;
    for (int s = 0; s < t->count; ++s)
        for (u64 r = first; r < end; ++r) t->out[r] += kRowDot(t->type, n, t->down[s] + r * t->down_row_bytes[s], t->act[s]);
}

// Task rows a = s x n_out + r: the dot of slot s's down row r, into the
// partials. A run of task rows reads one expert's rows as one stream (or two
// at a slot's end), which the hardware prefetcher follows further than the
// short runs of every slot that a run of output rows reads.
void kSlotDotsWorker(void* ctx, u64 first, u64 end) {
    const auto* t = static_cast<const experts_accum_task*>(ctx);
    const int n = static_cast<int>(t->n_in);
    const u64 ahead = rowsAhead(t->down_row_bytes[0]);
    for (u64 a = first; a < end; ++a) {
        if (a + ahead < end) {
            const u64 s = (a + ahead) / t->n_out, r = a + ahead - s * t->n_out;
            keel_prefetch_weights<3>(t->down[s] + r * t->down_row_bytes[s], t->down_row_bytes[s]);
        }
        const u64 s = a / t->n_out, r = a - s * t->n_out;
        t->partials[a] = kRowDot(t->type, n, t->down[s] + r * t->down_row_bytes[s], t->act[s]);
    }
}

// Each output row's slot dots summed from 0 in slot order, as kAccumWorker adds them.
void sumSlotPartials(const experts_accum_task& t) {
    for (u64 r = 0; r < t.n_out; ++r) {
        float sum = 0.0f;
        for (int s = 0; s < t.count; ++s) sum += t.partials[static_cast<u64>(s) * t.n_out + r];
        t.out[r] = sum;
    }
}

// The accumulation's setup after the type check: count, rank, ids, addresses, alignment.
template <class Task>
u64 setupAccum(Task& task, const keel_model* model, const keel_tensor* down, const std::int32_t* ids, int count,
               const TypeWords& words) {
    requireCount(count);
    if (down->n_dims != 3) keel_die("expected a 3D expert tensor");
    const u64 row_bytes = keel_row_bytes(down->type, down->dims[0]);
    for (int s = 0; s < count; ++s) {
        if (ids[s] < 0 || static_cast<u64>(ids[s]) >= down->dims[2]) keel_die("expert id is outside expert tensor");
        task.down[s] = expertData(model, down, ids[s], row_bytes);
        task.down_row_bytes[s] = row_bytes;
    }
    if (down->dims[0] % words.block != 0) keel_die(words.unaligned);
    task.n_in = down->dims[0];
    task.count = count;
    return down->dims[1];
}

void runKAccum(float* out, const keel_model* model, const keel_tensor* down, const block_q8_K* act,
               const std::int32_t* ids, int count) {
    experts_accum_task task{};
    task.out = out;
    task.type = down->type;
    const u64 n_out = setupAccum(task, model, down, ids, count, wordsOf(down->type));
    task.n_out = n_out;
    for (int s = 0; s < count; ++s) task.act[s] = act + static_cast<u64>(s) * task.n_in / QK_K;
    if (n_out > kPartialRows || g_partials.held.exchange(true, std::memory_order_acquire)) {
        keel_parallel_for_shrinking(n_out, kAccumWorker, &task, kAccumGrain, keel_parallel_min_rows);
        return;
    }
    task.partials = g_partials.values;
    keel_parallel_for_shrinking(static_cast<u64>(count) * n_out, kSlotDotsWorker, &task, kAccumGrain,
                                keel_parallel_min_rows);
    sumSlotPartials(task);
    g_partials.held.store(false, std::memory_order_release);
}

}  // namespace

std::uint64_t keel_row_bytes(std::uint32_t type, std::uint64_t width) {
    const keel_type_info* info = tensor_type_info(type);
    if (info == nullptr || info->block_elements == 0) return 0;
    return (width + info->block_elements - 1) / info->block_elements * info->block_bytes;
}

void matvec_q8_0_experts_mid_prequant(float* mid, const keel_model* model, const keel_tensor* gate,
                                      const keel_tensor* up, const std::int8_t* xq, const float* xd,
                                      const std::int32_t* ids, const float* weights, float clamp, int count) {
    const TypeWords words = wordsOf(KEEL_TYPE_Q8_0);
    if (gate->type != KEEL_TYPE_Q8_0 || up->type != KEEL_TYPE_Q8_0) keel_die(words.wrong);
    experts_mid_q8_0_task task{};
    setupMid(task, model, gate, up, ids, weights, count, clamp, words);
    task.mid = mid;
    task.xq = xq;
    task.xd = xd;
    task.n_blocks = task.n_in / QK8_0;
    keel_parallel_for_shrinking(static_cast<u64>(count) * task.rows, q8_0MidWorker, &task, kMidGrain,
                                keel_parallel_min_rows);
}

void matvec_q8_k_experts_mid_prequant(float* mid, const keel_model* model, const keel_tensor* gate,
                                      const keel_tensor* up, const block_q8_K* act, const std::int32_t* ids,
                                      const float* weights, int count, float clamp) {
    const TypeWords words = wordsOf(KEEL_TYPE_Q8_K);
    if (gate->type != KEEL_TYPE_Q8_K || up->type != KEEL_TYPE_Q8_K) keel_die(words.wrong);
    experts_mid_task task{};
    setupMid(task, model, gate, up, ids, weights, count, clamp, words);
    task.mid = mid;
    task.act = act;
    keel_parallel_for_shrinking(static_cast<u64>(count) * task.rows, kMidWorker<q8KPair>, &task, kMidGrain,
                                keel_parallel_min_rows);
}

void matvec_experts_mid_prequant(float* mid, const keel_model* model, const keel_tensor* gate, const keel_tensor* up,
                                 const block_q8_K* act, const std::int32_t* ids, const float* weights, int count,
                                 float clamp) {
    keel_row_fn worker;
    switch (gate->type) {
        case KEEL_TYPE_Q2_K: worker = kMidWorker<q2KPair>; break;
        case KEEL_TYPE_Q4_K: worker = kMidWorker<q4KPair>; break;
        case KEEL_TYPE_Q5_K:
        case KEEL_TYPE_Q6_K: worker = kMidWorker<q5Q6KPair>; break;
        case KEEL_TYPE_IQ2_XXS: worker = kMidWorker<iq2xxsPair>; break;
        default: keel_die("unsupported gate/up expert tensor type");
    }
    const TypeWords words = wordsOf(gate->type);
    if (up->type != gate->type && !(isQ5Q6(gate->type) && isQ5Q6(up->type))) keel_die(words.wrong);
    experts_mid_task task{};
    setupMid(task, model, gate, up, ids, weights, count, clamp, words);
    task.mid = mid;
    task.act = act;
    task.gate_type = gate->type;
    task.up_type = up->type;
    keel_parallel_for_shrinking(static_cast<u64>(count) * task.rows, worker, &task, kMidGrain, keel_parallel_min_rows);
}

void matvec_q8_0_experts_accum_prequant(float* out, const keel_model* model, const keel_tensor* down,
                                        const std::int8_t* mq, const float* md, const std::int32_t* ids, int count) {
    if (down->type != KEEL_TYPE_Q8_0) keel_die("expected a Q8_0 expert tensor");
    experts_accum_q8_0_task task{};
    task.out = out;
    const u64 n_out = setupAccum(task, model, down, ids, count, wordsOf(KEEL_TYPE_Q8_0));
    task.n_blocks = task.n_in / QK8_0;
    for (int s = 0; s < count; ++s) {
        task.mq[s] = mq + static_cast<u64>(s) * task.n_in;
        task.md[s] = md + static_cast<u64>(s) * task.n_blocks;
    }
    keel_parallel_for_shrinking(n_out, q8_0AccumWorker, &task, kAccumGrain, keel_parallel_min_rows);
}

void matvec_q8_k_experts_accum_prequant(float* out, const keel_model* model, const keel_tensor* down,
                                        const block_q8_K* act, const std::int32_t* ids, int count) {
    if (down->type != KEEL_TYPE_Q8_K) keel_die("expected a Q8_K expert tensor");
    runKAccum(out, model, down, act, ids, count);
}

void matvec_experts_down_accum_prequant(float* out, const keel_model* model, const keel_tensor* down,
                                        const block_q8_K* act, const std::int32_t* ids, int count) {
    switch (down->type) {
        case KEEL_TYPE_Q2_K:
        case KEEL_TYPE_Q4_K:
        case KEEL_TYPE_Q5_K:
        case KEEL_TYPE_Q6_K:
        case KEEL_TYPE_IQ2_XXS: break;
        default: keel_die("unsupported down expert tensor type");
    }
    runKAccum(out, model, down, act, ids, count);
}
