/*
 * Computes one layer's attention for a run of positions by splitting the work into batched steps
 * around one sequential loop. The projections turn the input streams into normed inputs, queries
 * and K/V rows. positionStage then rotates and rounds them, feeds the compressors in position
 * order, and attends over a private copy of the raw window. That copy holds the cached rows
 * followed by the new ones, so the cache can be updated before the attention runs. The output
 * projection, steering and the HC post step finish in `mid`, using the `post` and `comb` arrays
 * that the first step filled.
 */
#include "keel/cpu/keel_prefill_attention.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/switches.h"
#include "keel/cpu/keel_attention.h"
#include "keel/cpu/keel_attention_batch.h"
#include "keel/cpu/keel_compressor.h"
#include "keel/cpu/keel_dsv4_numerics.h"
#include "keel/cpu/keel_hc.h"
#include "keel/cpu/keel_matmul_batch.h"
#include "keel/cpu/keel_norms.h"
#include "keel/cpu/keel_pool.h"
#include "keel/cpu/keel_scratch.h"
#include "keel/keel_conventions.h"

namespace {

using u64 = std::uint64_t;

constexpr std::uint32_t kDefaultRopeMax = 4096;
constexpr long kMostRopeMax = 65536;
// Attention task rows per piece of the pool: later positions see more
// compressed rows, so the participants take pieces as they finish.
constexpr u64 kAttentionPiece = 8;

// At least one float is allocated even for a count of 0. The values start undefined, and the
// caller frees the array.
float* floats(u64 count) { return static_cast<float*>(xmalloc((count == 0 ? 1 : count) * sizeof(float))); }

// The type is not checked: the tensor must hold 32-bit floats.
const float* f32Of(const keel_model* model, const keel_tensor* t) {
    return reinterpret_cast<const float*>(model->base + t->offset);
}

// The stage's arrays, for n positions: the float arrays kept between stages
// (keel_scratch), the rest freed.
struct Scratch {
    float* pre;
    float* x;
    // `post` and `comb` are written by the HC pre step and needed again by the HC post step at the
    // end, so nothing in between may reuse them.
    float* post;
    float* comb;
    float* qa;
    float* qan;
    float* q;
    float* kvr;
    float* kv;
    float* proj;
    // The arrays from here on are set after the projections; those a layer's ratio does not need
    // stay null.
    float* att = nullptr;
    float* comp_row = nullptr;
    float* index_row = nullptr;
    std::uint32_t* visible = nullptr;
    std::uint8_t* has_mask = nullptr;
    std::uint8_t* mask_bits = nullptr;
    // Bytes in one position's mask row, one bit per compressed row.
    u64 mask_row_bytes = 0;

    void release() {
        for (float* p : {pre, x, post, comb, qa, qan, q, kvr, kv, proj, att, comp_row, index_row})
            keel_scratch_give(p);
        for (void* p : {static_cast<void*>(visible), static_cast<void*>(has_mask), static_cast<void*>(mask_bits)})
            std::free(p);
    }
};

// Seconds of the profile lines; reads no clock when off.
struct Clock {
    bool on;
    double mark = 0.0;
    // Returns the time since the previous lap and restarts the count. The first lap has no earlier
    // mark, so its result is meaningless and is dropped.
    double lap() {
        if (!on) return 0.0;
        const double now = now_sec(), since = now - mark;
        mark = now;
        return since;
    }
};

// Sums over one stage. rope_cache takes two spans: the rotation with the rounding, and the later
// storing of the window.
struct LoopTimes {
    double rope_cache = 0.0, compress = 0.0, indexer = 0.0, attn_rows = 0.0, inv_rope = 0.0;
};

// The rotations in one pool pass, or position by position.
bool batchedRope(const prefill_attention_call& call) {
    const base::Switches& sw = base::switches();
    // A limit of 0 keeps the rotations position by position, as the stage has returned already
    // when n is 0.
    return !sw.keel_no_batched_rope && call.n <= keel_batched_rope_max(sw.keel_batched_rope_max);
}

void ropeAll(float* base, std::uint32_t heads, std::uint64_t stride, const prefill_attention_call& call,
             bool inverse) {
    const keel_model_variant& v = keel_active_variant;
    // Item i of the task is position first_pos + i, whose `heads` rows of head_dim values start at
    // base + i * stride.
    rope_tail_batch_task task{base, stride, heads, v.head_dim, v.n_rot, call.first_pos, call.layer_index, inverse};
    keel_parallel_for_min_rows(call.n, rope_tail_batch_worker, &task, keel_batch_min_positions);
}

// Rotates every position's query heads and K/V row (inverse: the attention
// outputs), in one pool pass or position by position.
void rotate(const prefill_attention_call& call, Scratch& s, bool batched_rope, bool inverse) {
    const keel_model_variant& v = keel_active_variant;
    const u64 D = v.head_dim, QW = u64{v.n_head} * D;
    // The inverse turns back only the attention outputs; the K/V rows stay rotated.
    float* heads = inverse ? s.att : s.q;
    if (batched_rope) {
        ropeAll(heads, v.n_head, QW, call, inverse);
        // A position has a single K/V row shared by its query heads, so it is rotated as one head.
        if (!inverse) ropeAll(s.kv, 1, D, call, false);
        return;
    }
    for (std::uint32_t i = 0; i < call.n; ++i) {
        rope_tail_layer_inplace(heads + i * QW, v.n_head, v.head_dim, v.n_rot, call.first_pos + i, call.layer_index,
                                inverse);
        if (!inverse) rope_tail_layer_inplace(s.kv + i * D, 1, v.head_dim, v.n_rot, call.first_pos + i,
                                              call.layer_index, false);
    }
}

// Each K/V row FP8-rounded in place and its half-rounded copy, the row the
// cache stores, at window row before + i.
struct window_rows_task {
    float* kv;
    float* window;
    std::uint64_t before;
};

void windowRowsWorker(void* task, std::uint64_t first, std::uint64_t end) {
    const auto* t = static_cast<const window_rows_task*>(task);
    const keel_model_variant& v = keel_active_variant;
    const u64 D = v.head_dim;
    for (u64 i = first; i < end; ++i) {
        float* kv = t->kv + i * D;
        // FP8 rounding comes first and the half rounding works on its result; swapping them could
        // change the stored bits.
        dsv4_fp8_kv_quantize_row_inplace_cpu(kv, v.head_dim, v.n_rot);
        // Each position has its own window row, so the pool's chunks write without overlap.
        float* dst = t->window + (t->before + i) * D;
        for (u64 k = 0; k < D; ++k) dst[k] = keel_round_to_half(kv[k]);
    }
}

// The cache's raw window after storing the rows one by one: the last
// raw_cap of the window's count rows, oldest first.
void storeWindow(kv_cache_layer* c, const float* window, u64 count) {
    // With raw_cap = 128, 100 rows before and 60 new ones, count is 160: 128 rows are kept, copied
    // from window row 32 on.
    const u64 D = keel_active_variant.head_dim, kept = count < c->raw_cap ? count : c->raw_cap;
    std::memcpy(c->raw_rows, window + (count - kept) * D, kept * D * sizeof(float));
    c->raw_count = static_cast<std::uint32_t>(kept);
    // The kept rows are laid out from row 0, so the oldest is there whatever raw_first was before.
    c->raw_first = 0;
}

// Sets the allowed rows of position i's mask row.
void recordMask(Scratch& s, const kv_cache_layer* c, std::uint32_t i, const std::uint8_t* allowed, std::uint32_t n) {
    // Allocated at the first mask, for all n positions at once and zeroed, so a row not marked
    // below counts as not allowed.
    if (s.mask_bits == nullptr)
        s.mask_bits = reinterpret_cast<std::uint8_t*>(std::memset(xmalloc(n * s.mask_row_bytes + 1), 0,
                                                                  n * s.mask_row_bytes + 1));
    // Tells a position whose mask allows nothing from one that has no mask.
    s.has_mask[i] = 1;
    std::uint8_t* row = s.mask_bits + u64{i} * s.mask_row_bytes;
    // Row 10 sets bit 2 of byte 1. The mask was made for index_count rows but is read up to
    // comp_count, so the two compressors must have emitted equally many.
    for (std::uint32_t k = 0; k < c->comp_count; ++k)
        if (allowed[k] == 1) row[k / 8] |= static_cast<std::uint8_t>(1u << (k % 8));
}

// One compressor of the stage: its tensors and state and, where its products
// batch (F16 or Q8_0 of the expected shape), every position's projections.
struct Compressor {
    compressor_tensors t;
    float* state_kv;
    float* state_score;
    std::uint32_t dim;
    std::uint32_t ratio;
    float* kv = nullptr;  // n x width, or null: projected position by position
    float* score = nullptr;
    float* pooled = nullptr;  // dim values, with kv

    // Values per projected row: ratio 4 projects to twice dim, the same width as its state slots.
    u64 width() const { return ratio == 4 ? 2 * u64{dim} : dim; }
};

bool batches(const keel_tensor* w, u64 width) {
    return (w->type == KEEL_TYPE_F16 || w->type == KEEL_TYPE_Q8_0) && w->n_dims == 2 &&
           w->dims[0] == keel_active_variant.n_embd && w->dims[1] == width;
}

// A type other than F16 is taken as Q8_0, so the tensor must have passed batches() first.
void product(float* out, const keel_engine* engine, const keel_tensor* w, const float* x, u64 n) {
    if (w->type == KEEL_TYPE_F16)
        matmul_f16_batch(out, engine, w, x, n);
    else
        matmul_q8_0_batch(out, engine, w, x, n);
}

void projectAll(Compressor& k, const keel_engine* engine, const float* x, u64 n) {
    // Both tensors must qualify. Otherwise kv, score and pooled all stay null, and feed() sees the
    // null kv and projects each position itself.
    if (!batches(k.t.kv, k.width()) || !batches(k.t.score, k.width())) return;
    k.kv = floats(n * k.width());
    k.score = floats(n * k.width());
    k.pooled = floats(k.dim);
    product(k.kv, engine, k.t.kv, x, n);
    product(k.score, engine, k.t.score, x, n);
}

// Feeds position i (input x) in; 1 when a row was emitted into out.
int feed(const Compressor& k, float* out, const prefill_attention_call& call, const float* x, std::uint32_t i) {
    // The step carries the absolute position, first_pos + i, while the projected rows are indexed
    // by i alone.
    const compressor_step step{k.dim, k.ratio, call.layer_index, call.first_pos + i};
    if (k.kv == nullptr)
        return compressor_decode_one(out, call.engine, k.t, x, k.state_kv, k.state_score, step);
    return compressor_decode_projected(out, call.engine, k.t, k.kv + i * k.width(), k.score + i * k.width(),
                                       k.state_kv, k.state_score, step, k.pooled);
}

// The compressors and the indexer's choice for position i; returns the
// indexer's mask (freed by the caller) or null.
std::uint8_t* compressedMemory(const prefill_attention_call& call, Scratch& s, const Compressor* k, std::uint32_t i,
                               LoopTimes& times, Clock& clock) {
    const keel_model_variant& v = keel_active_variant;
    kv_cache_layer* c = call.cache;
    const float* x = s.x + u64{i} * v.n_embd;
    // The compressor's state moves on at every position, but a row is appended only when this call
    // emits one.
    if (feed(k[0], s.comp_row, call, x, i))
        keel_append_compressed_row(c->comp_rows, &c->comp_count, c->comp_cap, s.comp_row, v.head_dim);
    if (c->ratio != 4) {
        times.compress += clock.lap();
        return nullptr;
    }
    if (feed(k[1], s.index_row, call, x, i))
        keel_append_compressed_row(c->index_rows, &c->index_count, c->comp_cap, s.index_row, v.indexer_head_dim);
    times.compress += clock.lap();
    // Runs after both appends, so a row emitted at this position is already among those the
    // indexer can choose.
    std::uint8_t* mask = indexer_allowed_decode_one(call.engine, call.layer, x, s.qan + u64{i} * v.q_lora_rank,
                                                    c->index_rows, c->index_count, call.layer_index, call.first_pos + i);
    times.indexer += clock.lap();
    return mask;
}

// The compressors and the indexer's choice, position by position: each
// position's count of visible compressed rows and, on ratio-4 layers, its mask.
void compressLoop(const prefill_attention_call& call, Scratch& s, LoopTimes& times, Clock& clock) {
    const keel_model_variant& v = keel_active_variant;
    const keel_layer_weights* L = call.layer;
    kv_cache_layer* c = call.cache;
    // Without a compressor the visible counts are not filled in, and attendAll passes null for
    // them.
    if (c->ratio == 0) return;
    // The second entry is used only on ratio-4 layers; on others its pointers are never read.
    Compressor k[2] = {
        {{L->attn_compressor_kv, L->attn_compressor_gate, L->attn_compressor_ape, L->attn_compressor_norm},
         c->attn_state_kv, c->attn_state_score, v.head_dim, c->ratio},
        {{L->indexer_compressor_kv, L->indexer_compressor_gate, L->indexer_compressor_ape, L->indexer_compressor_norm},
         c->indexer_state_kv, c->indexer_state_score, v.indexer_head_dim, 4}};
    clock.lap();
    // The projections depend on the inputs alone, so they can be made for all positions before the
    // sequential loop.
    for (int j = 0; j < (c->ratio == 4 ? 2 : 1); ++j) projectAll(k[j], call.engine, s.x, call.n);
    times.compress += clock.lap();
    // Must run in position order: each step reads the compressor state and the rows that earlier
    // positions left.
    for (std::uint32_t i = 0; i < call.n; ++i) {
        std::uint8_t* mask = compressedMemory(call, s, k, i, times, clock);
        // Taken after the append, so a position that emits a row counts that row as visible to
        // itself.
        s.visible[i] = c->comp_count;
        if (mask != nullptr) recordMask(s, c, i, mask, call.n);
        std::free(mask);
        clock.lap();
    }
    // Some of these are null when a compressor was not batched or not used; std::free accepts
    // that.
    for (const Compressor& j : k) {
        std::free(j.kv);
        std::free(j.score);
        std::free(j.pooled);
    }
}

// Every position's attention on the pool over the window rows the cache held
// for it.
void attendAll(const prefill_attention_call& call, Scratch& s, const float* window, u64 before) {
    const kv_cache_layer* c = call.cache;
    // By now comp_rows and the window also hold rows of later positions. The visible counts, the
    // masks, raw_cap and `before` are what tell the worker how much each position may see.
    attention_prefix_batch_task task{s.att,
                                     call.engine,
                                     call.layer,
                                     s.q,
                                     window,
                                     c->comp_rows != nullptr ? c->comp_rows : s.kv,
                                     c->ratio != 0 ? s.visible : nullptr,
                                     s.has_mask,
                                     s.mask_bits,
                                     s.mask_row_bytes,
                                     call.n,
                                     c->raw_cap,
                                     static_cast<std::uint32_t>(before)};
    // A min_rows of 1 sends even a short job to the pool.
    keel_parallel_for_pieces(attention_prefix_batch_rows(call.n), layer_attention_prefix_batch_worker, &task,
                             kAttentionPiece, 1);
}

void positionStage(const prefill_attention_call& call, Scratch& s, LoopTimes& times, Clock& clock) {
    const u64 D = keel_active_variant.head_dim;
    kv_cache_layer* c = call.cache;
    // Read before storeWindow changes raw_count; the attention below still needs the old count.
    const u64 before = c->raw_count;
    float* window = floats((before + call.n) * D);
    // The cached rows go to the front, oldest first, and the new rows follow from index `before`.
    keel_copy_raw_window(window, c, D);
    clock.lap();
    // Decided once so that the forward and the inverse rotation take the same route.
    const bool batched_rope = batchedRope(call);
    rotate(call, s, batched_rope, false);
    // Needs the rotated K/V rows, so it follows rotate().
    window_rows_task rows{s.kv, window, before};
    keel_parallel_for_min_rows(call.n, windowRowsWorker, &rows, keel_batch_min_positions);
    times.rope_cache += clock.lap();
    compressLoop(call, s, times, clock);
    clock.lap();
    // Safe to overwrite the cached rows here, because attendAll reads the private window and not
    // the cache's.
    storeWindow(c, window, before + call.n);
    times.rope_cache += clock.lap();
    attendAll(call, s, window, before);
    times.attn_rows += clock.lap();
    rotate(call, s, batched_rope, true);
    times.inv_rope += clock.lap();
    std::free(window);
}

// The RMS norm of each of `rows` rows of `width` values (weight w or none).
struct norm_rows_task {
    float* out;
    const float* in;
    const float* w;
    std::uint64_t width;
};

// `in` and `out` may be the same array, as they are for the query heads.
void normRowsWorker(void* task, std::uint64_t first, std::uint64_t end) {
    const auto* t = static_cast<const norm_rows_task*>(task);
    for (u64 r = first; r < end; ++r)
        keel_rms_norm_row(t->out + r * t->width, t->in + r * t->width, t->w, t->width, keel_active_variant.rms_eps);
}

// The rows of n positions, rows / n each.
void normRows(float* out, const float* in, const float* w, u64 n, u64 rows, u64 width) {
    norm_rows_task task{out, in, w, width};
    // The threshold is scaled from positions to rows: with 10 positions of 8 heads, rows / n is 8
    // and the minimum is eight times the per-position one. n must not be 0.
    keel_parallel_for_min_rows(rows, normRowsWorker, &task, keel_batch_min_positions * (rows / n));
}

// Steps up to the K/V rows: HC pre and norm, the query, the K/V projection.
void projections(const prefill_attention_call& call, Scratch& s, double* hc_norm, double* q_time, Clock& clock) {
    const keel_model_variant& v = keel_active_variant;
    const keel_model* model = &call.engine->model;
    const keel_layer_weights* L = call.layer;
    const u64 n = call.n, E = v.n_embd, HC = v.n_hc, QR = v.q_lora_rank, D = v.head_dim;
    hc_pre_norm_batch_task pre{model,  L->hc_attn_fn, L->hc_attn_scale, L->hc_attn_base, L->attn_norm,
                               call.in, nullptr,      s.pre,            s.x,             s.post,
                               s.comb,  HC * E,       v.n_hc};
    keel_parallel_for_min_rows(n, hc_pre_norm_batch_worker, &pre, 1);
    *hc_norm = clock.lap();
    // The query goes through a narrow middle: n_embd values to q_lora_rank, a weighted norm, then
    // n_head * head_dim. The normed middle, qan, is kept because the indexer takes it too.
    matmul_q8_0_batch(s.qa, call.engine, L->attn_q_a, s.x, n);
    normRows(s.qan, s.qa, f32Of(model, L->attn_q_a_norm), n, n, QR);
    matmul_q8_0_batch(s.q, call.engine, L->attn_q_b, s.qan, n);
    // Each head's head_dim values are normed on their own, in place and without a weight.
    normRows(s.q, s.q, nullptr, n, n * v.n_head, D);
    *q_time = clock.lap();
    matmul_q8_0_batch(s.kvr, call.engine, L->attn_kv, s.x, n);
    // The time of the K/V step is taken by the caller's next lap.
    normRows(s.kv, s.kvr, f32Of(model, L->attn_kv_a_norm), n, n, D);
}

}  // namespace

std::uint32_t keel_batched_rope_max(const std::optional<std::string>& text) {
    if (!text || text->empty()) return kDefaultRopeMax;
    // A negative number becomes huge when unsigned and so gives the default, while "0" and text
    // without digits give 0, which turns the single pass off.
    const unsigned long value = static_cast<unsigned long>(std::strtol(text->c_str(), nullptr, 10));
    return value <= static_cast<unsigned long>(kMostRopeMax) ? static_cast<std::uint32_t>(value) : kDefaultRopeMax;
}

void prefill_attention_stage(const prefill_attention_call& call) {
    const keel_model_variant& v = keel_active_variant;
    const u64 n = call.n, E = v.n_embd, HC = v.n_hc, D = v.head_dim, QW = u64{v.n_head} * D;
    // Also keeps normRows from dividing by zero.
    if (n == 0) return;
    const bool detail = base::switches().keel_prefill_profile_detail;
    Clock clock{detail};
    clock.lap();
    const double start = clock.mark;
    // The initializers follow the order of Scratch's fields, so a field added or moved there must
    // be matched here.
    Scratch s{keel_scratch_floats(n * E),  keel_scratch_floats(n * E),  keel_scratch_floats(n * HC), keel_scratch_floats(n * HC * HC),
              keel_scratch_floats(n * v.q_lora_rank), keel_scratch_floats(n * v.q_lora_rank), keel_scratch_floats(n * QW),
              keel_scratch_floats(n * D), keel_scratch_floats(n * D), keel_scratch_floats(n * E)};
    double hc_norm = 0.0, q_time = 0.0;
    projections(call, s, &hc_norm, &q_time, clock);
    const double kv_time = clock.lap();
    const double loop_start = clock.mark;
    kv_cache_layer* c = call.cache;
    s.att = keel_scratch_floats(n * QW);
    s.visible = reinterpret_cast<std::uint32_t*>(xmalloc_zeroed(n));
    if (c->ratio == 4) s.has_mask = static_cast<std::uint8_t*>(std::memset(xmalloc(n), 0, n));
    // Rounded up to whole bytes: 1,000 rows take 125 bytes and 1,001 take 126. Sized by the
    // capacity, so the row width stays fixed while the count grows.
    s.mask_row_bytes = (u64{c->comp_cap} + 7) / 8;
    if (c->ratio != 0) s.comp_row = keel_scratch_floats(D);
    if (c->ratio == 4) s.index_row = keel_scratch_floats(v.indexer_head_dim);
    LoopTimes times;
    positionStage(call, s, times, clock);
    const double loop_end = clock.mark;
    layer_grouped_out_batch(s.proj, call.engine, call.layer, s.att, call.n);
    // Steering is applied to the projected output before HC post, so it reaches `mid` through the
    // mixing. Null directions or a scale of 0 leave the rows untouched.
    if (call.steer_dirs != nullptr && call.attn_steer_scale != 0.0f)
        for (u64 i = 0; i < n; ++i)
            keel_steer_row(s.proj + i * E, call.steer_dirs + u64{call.layer_index} * E, call.attn_steer_scale, E);
    // Combines the projected rows with the untouched input streams, using the `post` and `comb`
    // values from the start of the stage.
    hc_post_batch_task post{call.mid, s.proj, call.in, s.post, s.comb, HC * E, v.n_embd, v.n_hc};
    keel_parallel_for_min_rows(n, hc_post_batch_worker, &post, 1);
    if (detail) {
        const double out = clock.lap();
        std::fprintf(stderr,
                     "keel: prefill detail layer %u attn hc_norm=%.3f q=%.3f kv=%.3f token_loop=%.3f out=%.3f "
                     "total=%.3f\n",
                     call.layer_index, hc_norm, q_time, kv_time, loop_end - loop_start, out,
                     clock.mark - start);
        // The per-step line appears only when the detail switch is on as well, since the clock is
        // not read without it.
        if (base::switches().keel_prefill_profile_token)
            std::fprintf(stderr,
                         "keel: prefill token detail layer %u rope_cache=%.3f compress=%.3f indexer=%.3f "
                         "attn_rows=%.3f inv_rope=%.3f\n",
                         call.layer_index, times.rope_cache, times.compress, times.indexer, times.attn_rows,
                         times.inv_rope);
    }
    s.release();
}
