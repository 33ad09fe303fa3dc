/*
 * Runs one token through a transformer layer on the CPU, turning a hyper-connection state into the
 * next one while adding the token's key/value row to the layer's cache. The decode path hands
 * results from step to step through the scratch struct: batched input products, then query and
 * cache row, then compressed rows and their mask, then attention and the grouped output. That
 * order matters, because cache rows must be stored before attention reads them and the mask
 * depends on rows appended in the same step. The standalone entry points repeat single stages
 * serially with buffers of their own.
 */
#include "keel/cpu/keel_attention.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/switches.h"
#include "keel/cpu/keel_attention_heads.h"
#include "keel/cpu/keel_compressor.h"
#include "keel/cpu/keel_dsv4_numerics.h"
#include "keel/cpu/keel_ffn.h"
#include "keel/cpu/keel_hc.h"
#include "keel/cpu/keel_lane_dots.h"
#include "keel/cpu/keel_matvec.h"
#include "keel/cpu/keel_norms.h"
#include "keel/cpu/keel_pool.h"
#include "keel/cpu/keel_quants.h"
#include "keel/keel_conventions.h"

namespace {

using u64 = std::uint64_t;

// Marks a compressed row that the mask excludes. Real scores are expected to lie far above it.
constexpr float kEmptyScore = -1e30f;
// Sits between the marker and any plausible real score, so a plain comparison separates the two
// without a second look at the mask.
constexpr float kLiveScore = -5e29f;
// Up to this many scores fit on the stack in layer_attention_mixed_one; a larger count goes to the
// heap.
constexpr std::uint32_t kFixedScores = 512;

// Reads tensor data in place, at an offset from the model's base. The type is not checked here, so
// the caller must pass a tensor that holds floats.
const float* f32Of(const keel_model* model, const keel_tensor* t) {
    return reinterpret_cast<const float*>(model->base + t->offset);
}

void requireQ8_0(const keel_tensor* t) {
    if (t->type != KEEL_TYPE_Q8_0 || t->n_dims != 2) keel_die("expected a 2D Q8_0 tensor");
}

// Narrows the general product to Q8_0 weights: a tensor of another type or rank ends the process
// before any output is written.
void q8Product(float* out, const keel_model* model, const keel_tensor* w, const float* x, cpu_decode_scratch* s) {
    requireQ8_0(w);
    matvec_any_decode_scratch(out, model, w, x, s);
}

float dot(const float* a, const float* b, u64 n) {
    float s = 0.0f;
    for (u64 i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

// One head: the sink, the raw rows, then the allowed compressed rows.
void attendHead(float* out, const float* q, float sink, const float* raw, std::uint32_t n_raw, const float* comp,
                std::uint32_t n_comp, const std::uint8_t* allowed, float* scores) {
    const u64 D = keel_active_variant.head_dim;
    // Dividing by the square root of the head width keeps the spread of the dot products
    // independent of that width. The sink is not scaled; it enters as a ready logit.
    const float scale = 1.0f / std::sqrt(static_cast<float>(D));
    // The maximum starts from the sink, so it is defined even with no rows. Subtracting it keeps
    // the exponents at or below zero, which prevents overflow, and makes the largest term exp(0) =
    // 1, so the divisor is at least 1.
    float m = sink;
    for (std::uint32_t r = 0; r < n_raw; ++r) {
        scores[r] = scale * dot(q, raw + r * D, D);
        m = std::fmax(m, scores[r]);
    }
    for (std::uint32_t c = 0; c < n_comp; ++c) {
        float& score = scores[n_raw + c];
        // The marker is written before the mask test, so a skipped row still leaves a defined
        // score for the second pass and does not affect the maximum.
        score = kEmptyScore;
        if (allowed != nullptr && (allowed[c] & 1) == 0) continue;
        score = scale * dot(q, comp + c * D, D);
        m = std::fmax(m, score);
    }
    std::memset(out, 0, D * sizeof(float));
    // The sink adds to the divisor but has no row to add to the output, so it draws weight away
    // from the rows. With a sink of 0 and one row scoring 0, the divisor is 2 and the output is
    // half that row. With no rows the output is all zeros.
    float den = std::exp(sink - m);
    const auto add = [&](const float* row, float score) {
        const float w = std::exp(score - m);
        for (u64 i = 0; i < D; ++i) out[i] += w * row[i];
        den += w;
    };
    for (std::uint32_t r = 0; r < n_raw; ++r) add(raw + r * D, scores[r]);
    for (std::uint32_t c = 0; c < n_comp; ++c)
        if (scores[n_raw + c] > kLiveScore) add(comp + c * D, scores[n_raw + c]);
    const float inv = 1.0f / den;
    for (u64 i = 0; i < D; ++i) out[i] *= inv;
}

// Heads differ in query and sink but read the same rows, as there is one key/value row per token.
// They run one after another, which is why a single scores buffer of n_raw + n_comp values serves
// them all.
void attendAll(float* out, const float* sinks, const float* q, const float* raw, std::uint32_t n_raw,
               const float* comp, std::uint32_t n_comp, const std::uint8_t* allowed, float* scores) {
    const u64 D = keel_active_variant.head_dim;
    for (u64 h = 0; h < keel_active_variant.n_head; ++h)
        attendHead(out + h * D, q + h * D, sinks[h], raw, n_raw, comp, n_comp, allowed, scores);
}

// Values per output group and their Q8_0 blocks; dies on another layout.
struct GroupedLayout {
    // Head width times the heads in one group; also the required input width of the first output
    // matrix.
    u64 values;
    // The values rounded up to whole blocks. With 32 values to a block, 100 values would take 4
    // blocks.
    u64 blocks;
};

GroupedLayout groupedLayout(const keel_tensor* a) {
    const keel_model_variant& v = keel_active_variant;
    const u64 values = u64{v.head_dim} * (v.n_head / keel_attn_out_groups);
    // The input width must match exactly, while the row count may exceed the low rank; groupedLow
    // reads just the first keel_attn_out_low_rank rows.
    if (a->type != KEEL_TYPE_Q8_0 || a->n_dims != 2 || a->dims[0] != values || a->dims[1] < keel_attn_out_low_rank)
        keel_die("grouped Q8_0 tensor has an unexpected layout");
    return {values, (values + QK8_0 - 1) / QK8_0};
}

// Group k of heads into its Q8_0 blocks of xq and xd.
void quantizeGroup(const float* heads, u64 k, const GroupedLayout& g, std::int8_t* xq, float* xd) {
    // Groups start on block boundaries in xq, at a stride of blocks times QK8_0 rather than
    // values, and xd holds one scale per block. The grouped product relies on the same strides.
    keel_quantize_row_q8_0(heads + k * g.values, xq + k * g.blocks * QK8_0, xd + k * g.blocks, g.values);
}

// Each output group of heads on the pool: its heads' inverse rotation, then
// its quantization.
struct GroupInputs {
    // Changed in place: the worker leaves the heads rotated back.
    float* heads;
    // Must be the inverse table for the token's position; it is shared by all pieces and only
    // read.
    const keel_rot_table* angles;
    GroupedLayout g;
    std::int8_t* xq;
    float* xd;
};

// A group touches its own range of heads, xq and xd, so pieces can run at once without locks.
// Rotation has to come first, since the product later reads the quantized copy and would miss a
// rotation applied afterwards.
void groupInputsWorker(void* ctx, u64 first, u64 end) {
    const auto* t = static_cast<const GroupInputs*>(ctx);
    const keel_model_variant& v = keel_active_variant;
    for (u64 k = first; k < end; ++k) {
        keel_rot_table_apply(t->heads + k * t->g.values, v.n_head / keel_attn_out_groups, v.head_dim, t->angles);
        quantizeGroup(t->heads, k, t->g, t->xq, t->xd);
    }
}

// attn_low = the first 8,192 rows of attn_output_a, row r against group r / 1024 of heads.
void groupedLow(float* low, const keel_model* model, const keel_tensor* a, const GroupedLayout& g, std::int8_t* xq,
                float* xd) {
    std::memset(low, 0, keel_attn_out_low_rank * sizeof(float));
    matvec_q8_0_grouped_task task{low, model->base + a->offset, xq, xd, g.values, g.blocks, keel_attn_out_group_rows};
    keel_parallel_for_shrinking(keel_attn_out_low_rank, matvec_q8_0_grouped_worker, &task, matvec_row_grain,
                                keel_parallel_min_rows);
}

// Stage clock of the profile line; reads nothing when off.
struct Stages {
    bool on;
    // Times in seconds for marks 0 to 11. They stay zero when profiling is off.
    double t[12];
    void mark(int i) {
        if (on) t[i] = now_sec();
    }
    // Milliseconds between two marks; both must have been set for the result to mean anything.
    double ms(int a, int b) const { return (t[b] - t[a]) * 1000.0; }
};

// Each head of the query: its RMS norm, its rotated tail and its lanes of
// the transposed query, on the pool in runs of one lane block.
void queryHeadsWorker(void* ctx, u64 first, u64 end) {
    const auto* t = static_cast<const keel_query_heads*>(ctx);
    const keel_model_variant& v = keel_active_variant;
    const u64 D = v.head_dim;
    for (u64 h = first; h < end; ++h) {
        float* head = t->q + h * D;
        // The null weight means a norm without learned scales. It precedes the rotation here, and
        // the transposition waits until the whole run is finished because it copies the final
        // values.
        keel_rms_norm_row(head, head, nullptr, D, v.rms_eps);
        keel_rot_table_apply(head, 1, v.head_dim, t->angles);
    }
    keel_transpose_queries(t->q_t, t->q, v.n_head, D, first, end);
}

// Turns the raw query in Qcur into the transposed form in attn_q_t that attention reads, so
// queryProducts must have run first. Pieces are cut on lane blocks so that two of them do not
// share a block of the transposed buffer. The table lives on this stack frame and is shared by the
// workers.
void prepareQuery(cpu_decode_scratch* s, std::uint32_t pos, std::uint32_t layer_index) {
    keel_rot_table angles;
    keel_rot_table_make(&angles, keel_active_variant.n_rot, pos, layer_index, false);
    keel_query_heads task{s->Qcur, s->attn_q_t, &angles};
    keel_parallel_for_pieces(keel_active_variant.n_head, queryHeadsWorker, &task, keel_lane_block,
                             2 * keel_lane_block);
}

// The products of the normalised input in one pool job: the low-rank
// query, the K/V row, on compressed layers the compressors' projections and
// when the indexer scores this step its head weights.
void inputProducts(const keel_model* model, const keel_layer_weights* L, std::uint32_t ratio, bool indexer,
                   cpu_decode_scratch* s) {
    const keel_model_variant& v = keel_active_variant;
    requireQ8_0(L->attn_q_a);
    requireQ8_0(L->attn_kv);
    // Seven is the largest possible count: two fixed products, two for each of two compressors,
    // and one for the indexer. A ratio-4 layer that scores rows uses all seven, a layer with
    // another nonzero ratio uses four, and a layer without compression uses two.
    matvec_part parts[7] = {{s->q_lora, L->attn_q_a}, {s->KVraw, L->attn_kv}};
    std::uint32_t count = 2;
    // A compressor's projections fill buffers of twice its row width.
    const auto addCompressor = [&](float* kv, float* score, const keel_tensor* kv_w, const keel_tensor* score_w,
                                   u64 row_width) {
        // The second dimension is the number of values a product writes, so this check keeps an
        // oversized tensor from writing past its scratch buffer. It runs before any product
        // starts.
        if (kv_w->dims[1] > 2 * row_width || score_w->dims[1] > 2 * row_width)
            keel_die("compressor scratch width is outside the fixed model layout");
        parts[count++] = {kv, kv_w};
        parts[count++] = {score, score_w};
    };
    if (ratio != 0)
        addCompressor(s->comp_kv_proj, s->comp_score_proj, L->attn_compressor_kv, L->attn_compressor_gate,
                      v.head_dim);
    if (ratio == 4)
        addCompressor(s->index_kv_proj, s->index_score_proj, L->indexer_compressor_kv, L->indexer_compressor_gate,
                      v.indexer_head_dim);
    if (indexer) parts[count++] = {s->indexer_weights, L->indexer_proj};
    matvec_parts_decode_scratch(model, parts, count, s->attn_norm, s);
}

// The products of the normalised low-rank query in one pool job: the query
// and when the indexer scores this step its query.
void queryProducts(const keel_model* model, const keel_layer_weights* L, bool indexer, cpu_decode_scratch* s) {
    requireQ8_0(L->attn_q_b);
    // The indexer's entry is always built, but the count of 1 leaves it out when no rows are
    // scored.
    const matvec_part parts[] = {{s->Qcur, L->attn_q_b}, {s->indexer_q, L->indexer_attn_q_b}};
    matvec_parts_decode_scratch(model, parts, indexer ? 2 : 1, s->q_lora_norm, s);
}

// Steps of the compressed layers: both compressors and the indexer's mask;
// returns the mask (null = all rows allowed).
const std::uint8_t* compressedMemory(const keel_engine* engine, const keel_layer_weights* L, kv_cache_layer* c,
                                     std::uint32_t layer_index, std::uint32_t pos, bool indexer,
                                     cpu_decode_scratch* s, Stages& stages) {
    const keel_model_variant& v = keel_active_variant;
    const compressor_step attn{v.head_dim, c->ratio, layer_index, pos};
    // A true result means this step completed a compressed row, which then has to be appended;
    // otherwise the compressor has just updated its running state. The projections come from
    // inputProducts, so that must have run for this token.
    if (compressor_decode_projected(s->KVcompress, engine,
                                    {L->attn_compressor_kv, L->attn_compressor_gate, L->attn_compressor_ape,
                                     L->attn_compressor_norm},
                                    s->comp_kv_proj, s->comp_score_proj, c->attn_state_kv, c->attn_state_score, attn,
                                    s->comp_pooled))
        keel_append_compressed_row(c->comp_rows, &c->comp_count, c->comp_cap, s->KVcompress, v.head_dim);
    if (c->ratio != 4) {
        // Both marks are set even without an indexer, so the profile line shows close to zero for
        // it instead of a difference against an unset time.
        stages.mark(5);
        stages.mark(6);
        return nullptr;
    }
    const compressor_step index{v.indexer_head_dim, 4, layer_index, pos};
    // The index rows mirror the compressed rows: same ratio, same position and same capacity. The
    // two counts must advance together, because the mask is built over index rows but applied to
    // compressed rows by number. The pooled scratch is reused, which works because the first
    // compressor's row is already stored.
    if (compressor_decode_projected(s->indexer_KVcompress, engine,
                                    {L->indexer_compressor_kv, L->indexer_compressor_gate, L->indexer_compressor_ape,
                                     L->indexer_compressor_norm},
                                    s->index_kv_proj, s->index_score_proj, c->indexer_state_kv,
                                    c->indexer_state_score, index, s->comp_pooled))
        keel_append_compressed_row(c->index_rows, &c->index_count, c->comp_cap, s->indexer_KVcompress,
                                   v.indexer_head_dim);
    stages.mark(5);
    // Scoring follows the append so that a row completed in this step can be chosen too.
    const std::uint8_t* allowed =
        indexer ? indexer_allowed_decode_projected(c->index_rows, c->index_count, layer_index, pos, s) : nullptr;
    stages.mark(6);
    return allowed;
}

}  // namespace

float keel_round_to_half(float f) {
    std::uint32_t x;
    std::memcpy(&x, &f, 4);
    const std::uint32_t sign = (x >> 16) & 0x8000u, abs = x & 0x7fffffffu;
    std::uint16_t h;
    // Infinity keeps its sign, and any NaN becomes one quiet NaN pattern with the sign kept and
    // the payload dropped.
    if (abs >= 0x7f800000u)
        h = static_cast<std::uint16_t>(sign | (abs > 0x7f800000u ? 0x7e00u : 0x7c00u));
    else if (abs >= 0x477ff000u)  // 65520 and above round to infinity
        h = static_cast<std::uint16_t>(sign | 0x7c00u);
    else if (abs < 0x38800000u)  // below 2^-14: a multiple of 2^-24, rounded to nearest even
        h = static_cast<std::uint16_t>(sign | static_cast<std::uint32_t>(std::lrint(std::fabs(f) * 16777216.0f)));
    else
        h = static_cast<std::uint16_t>(sign | ((abs + 0xc8000fffu + ((abs >> 13) & 1u)) >> 13));
    return keel_fp16_to_fp32(h);
}

void keel_append_compressed_row(float* rows, std::uint32_t* count, std::uint32_t cap, const float* row,
                                std::uint64_t width) {
    // Checked before the write, so a full cache is never overrun. The count rises after the row is
    // complete.
    if (*count >= cap) keel_die("compressed KV cache capacity exceeded");
    float* dst = rows + u64{*count} * width;
    for (u64 i = 0; i < width; ++i) dst[i] = keel_round_to_half(row[i]);
    ++*count;
}

// With a capacity of 4, a first slot of 0 and 3 rows, the new row goes to slot 3 and the count
// becomes 4. The next one overwrites slot 0 and the first slot moves to 1, so the oldest row is
// always at raw_first. The capacity must not be zero.
void keel_store_raw_row(kv_cache_layer* c, const float* row, std::uint64_t D) {
    std::uint32_t slot;
    if (c->raw_count < c->raw_cap) {
        slot = (c->raw_first + c->raw_count) % c->raw_cap;
        ++c->raw_count;
    } else {
        slot = c->raw_first;
        c->raw_first = (c->raw_first + 1) % c->raw_cap;
    }
    float* dst = c->raw_rows + u64{slot} * D;
    for (u64 i = 0; i < D; ++i) dst[i] = keel_round_to_half(row[i]);
}

void keel_copy_raw_window(float* dst, const kv_cache_layer* c, std::uint64_t D) {
    // The window may wrap, so it is copied in two runs: from the oldest row to the end of the
    // ring, then the rest from slot 0. With a capacity of 4, a first slot of 1 and 4 rows, that is
    // slots 1 to 3 and then slot 0. Without a wrap the second copy has length zero.
    const u64 first = c->raw_first, head = std::min<u64>(c->raw_count, c->raw_cap - first);
    std::memcpy(dst, c->raw_rows + first * D, head * D * sizeof(float));
    std::memcpy(dst + head * D, c->raw_rows, (c->raw_count - head) * D * sizeof(float));
}

void layer_forward_raw_swa_one(float* out_state, const keel_engine* engine, const keel_layer_weights* L,
                               kv_cache_layer* c, const float* in_state, std::uint32_t layer_index, std::int32_t pos,
                               std::int32_t token, float attn_steer_scale, float ffn_steer_scale,
                               const float* steer_dirs, cpu_decode_scratch* s) {
    const keel_model_variant& v = keel_active_variant;
    const keel_model* model = &engine->model;
    const u64 E = v.n_embd, HC = v.n_hc, D = v.head_dim;
    const std::uint32_t R = v.n_rot, upos = static_cast<std::uint32_t>(pos);
    Stages st{base::switches().keel_decode_profile_detail, {}};
    st.mark(0);
    // The incoming state is needed twice: here for the layer's input and again in hc_post_one,
    // which mixes it with the attention output.
    std::memcpy(s->hc_state_in, in_state, HC * E * sizeof(float));
    // Filled by the pre step and held until the post step of the same half; sized for the largest
    // supported number of connections.
    float post[KEEL_MAX_HC], comb[KEEL_MAX_HC * KEEL_MAX_HC];
    hc_pre_from_state_one_scratch(model, L->hc_attn_fn, L->hc_attn_scale, L->hc_attn_base, s->hc_state_in,
                                  s->attn_cur, post, comb, s->hc_pre_tmp, false);
    st.mark(1);
    keel_rms_norm_row(s->attn_norm, s->attn_cur, f32Of(model, L->attn_norm), E, v.rms_eps);
    // The indexer's projections join the layer's own when it will score rows.
    const bool indexer = c->ratio == 4 && indexer_scores_rows(indexer_rows_after_step(c->index_count, upos));
    inputProducts(model, L, c->ratio, indexer, s);
    keel_rms_norm_row(s->q_lora_norm, s->q_lora, f32Of(model, L->attn_q_a_norm), v.q_lora_rank, v.rms_eps);
    queryProducts(model, L, indexer, s);
    prepareQuery(s, upos, layer_index);
    st.mark(2);
    keel_rms_norm_row(s->KVcur, s->KVraw, f32Of(model, L->attn_kv_a_norm), D, v.rms_eps);
    st.mark(3);
    // Rows enter the cache already rotated for their own position, so later tokens use them as
    // they are. Rotation precedes the rounding, and the store rounds once more to half precision.
    rope_tail_layer_inplace(s->KVcur, 1, v.head_dim, R, upos, layer_index, false);
    dsv4_fp8_kv_quantize_row_inplace_cpu(s->KVcur, v.head_dim, R);
    // Stored before attention runs, so the token also attends to itself.
    keel_store_raw_row(c, s->KVcur, D);
    st.mark(4);
    const std::uint8_t* allowed = nullptr;
    if (c->ratio != 0) {
        allowed = compressedMemory(engine, L, c, layer_index, upos, indexer, s, st);
    } else {
        st.mark(5);
        st.mark(6);
    }
    // The ring is passed with its first slot and capacity, so the raw rows need not be copied into
    // order first. Layers without compression pass a count of zero, whatever the cache holds.
    keel_attend_heads({s->kqv_out, f32Of(model, L->attn_sinks), s->attn_q_t, c->raw_rows, c->comp_rows, allowed,
                       s->attn_scores, s->score_capacity, c->raw_count, c->ratio == 0 ? 0 : c->comp_count,
                       c->raw_first, c->raw_cap});
    st.mark(7);
    const GroupedLayout g = groupedLayout(L->attn_output_a);
    if (keel_attn_out_groups * g.values > s->q8_0_act_capacity) keel_die("CPU decode grouped Q8_0 scratch buffer is too small");
    keel_rot_table angles;
    // The same position as the query's table but with the inverse flag, which undoes the rotation
    // carried over from the key/value rows.
    keel_rot_table_make(&angles, R, upos, layer_index, true);
    GroupInputs inputs{s->kqv_out, &angles, g, s->q8_0_act, s->q8_0_act_scale};
    keel_parallel_for_pieces(keel_attn_out_groups, groupInputsWorker, &inputs, 1, 2);
    st.mark(8);
    groupedLow(s->attn_low, model, L->attn_output_a, g, s->q8_0_act, s->q8_0_act_scale);
    q8Product(s->attn_out, model, L->attn_output_b, s->attn_low, s);
    // steer_dirs holds one direction of n_embd values per layer; a null pointer or a zero scale
    // leaves the output untouched.
    if (steer_dirs != nullptr && attn_steer_scale != 0.0f)
        keel_steer_row(s->attn_out, steer_dirs + u64{layer_index} * E, attn_steer_scale, E);
    st.mark(9);
    hc_post_one(s->hc_attn_post, s->attn_out, s->hc_state_in, post, comb, v.n_embd, v.n_hc);
    st.mark(10);
    // The feed-forward half takes the state after attention as its input and writes the layer's
    // result.
    layer_ffn_one_decode_scratch(out_state, engine, L, s->hc_attn_post, layer_index, token, steer_dirs, s,
                                 ffn_steer_scale);
    if (!st.on) return;
    st.mark(11);
    std::fprintf(stderr,
                 "keel: decode detail layer %u attn hc=%.3f q=%.3f kv=%.3f rope=%.3f compress=%.3f indexer=%.3f "
                 "attn_rows=%.3f inv_rope=%.3f out=%.3f post=%.3f ffn=%.3f total=%.3f ms\n",
                 layer_index, st.ms(0, 1), st.ms(1, 2), st.ms(2, 3), st.ms(3, 4), st.ms(4, 5), st.ms(5, 6),
                 st.ms(6, 7), st.ms(7, 8), st.ms(8, 9), st.ms(9, 10), st.ms(10, 11), st.ms(0, 11));
}

// Serial counterpart of the decode query path, stopping before the rotation, which the caller must
// still apply. The low-rank query is normalised before the second product, and its normalised form
// is handed back as well. Both outputs belong to the caller; the unnormalised intermediate is
// freed here.
void layer_q_projection_with_lora_one(const keel_engine* engine, const keel_layer_weights* L, const float* x,
                                      float* q_out, float* q_lora_norm_out) {
    const keel_model_variant& v = keel_active_variant;
    const keel_model* model = &engine->model;
    auto* q_lora = static_cast<float*>(xmalloc(u64{v.q_lora_rank} * sizeof(float)));
    matvec_q8_0(q_lora, model, L->attn_q_a, x);
    keel_rms_norm_row(q_lora_norm_out, q_lora, f32Of(model, L->attn_q_a_norm), v.q_lora_rank, v.rms_eps);
    matvec_q8_0(q_out, model, L->attn_q_b, q_lora_norm_out);
    const u64 D = v.head_dim;
    for (u64 h = 0; h < v.n_head; ++h) keel_rms_norm_row(q_out + h * D, q_out + h * D, nullptr, D, v.rms_eps);
    std::free(q_lora);
}

void layer_attention_rows_one(float* out, const std::uint8_t* model_base, std::uint64_t sinks_offset, const float* q,
                              const float* rows, std::uint32_t n_rows) {
    // With zero compressed rows neither the row pointer nor the mask is read, so both may be null.
    layer_attention_mixed_one(out, model_base, sinks_offset, q, rows, n_rows, nullptr, 0, nullptr);
}

void layer_attention_mixed_one(float* out, const std::uint8_t* model_base, std::uint64_t sinks_offset, const float* q,
                               const float* raw_rows, std::uint32_t n_raw, const float* comp_rows,
                               std::uint32_t n_comp, const std::uint8_t* allowed) {
    float fixed[kFixedScores];
    // Added in 64 bits so that two large counts cannot wrap and pass as a small buffer. 128 raw
    // and 384 compressed rows make 512 and still fit on the stack; one more row moves to the heap.
    const u64 n = u64{n_raw} + n_comp;
    float* scores = n <= kFixedScores ? fixed : static_cast<float*>(xmalloc(n * sizeof(float)));
    attendAll(out, reinterpret_cast<const float*>(model_base + sinks_offset), q, raw_rows, n_raw, comp_rows, n_comp,
              allowed, scores);
    // The pointer comparison tells which buffer was used, so the stack array is never passed to
    // free.
    if (scores != fixed) std::free(scores);
}

void layer_attention_head_one(float* out, const float* q, float sink, const float* raw_rows, std::uint32_t n_raw,
                              const float* comp_rows, std::uint32_t n_comp, const std::uint8_t* allowed,
                              float* scores) {
    attendHead(out, q, sink, raw_rows, n_raw, comp_rows, n_comp, allowed, scores);
}

// Expects heads whose rotation has already been undone, because unlike the decode path it
// quantizes them as given and leaves them unchanged.
void layer_grouped_out_one(float* out, const keel_engine* engine, const keel_layer_weights* L, const float* heads) {
    const keel_model* model = &engine->model;
    if (L->attn_output_a->type != KEEL_TYPE_Q8_0 || L->attn_output_a->n_dims != 2)
        keel_die("expected a 2D Q8_0 tensor");
    const GroupedLayout g = groupedLayout(L->attn_output_a);
    auto* low = static_cast<float*>(xmalloc(keel_attn_out_low_rank * sizeof(float)));
    // Sized in whole blocks per group, padding included, to match the strides quantizeGroup writes
    // with.
    auto* xq = static_cast<std::int8_t*>(xmalloc(keel_attn_out_groups * g.blocks * QK8_0));
    auto* xd = static_cast<float*>(xmalloc(keel_attn_out_groups * g.blocks * sizeof(float)));
    for (u64 k = 0; k < keel_attn_out_groups; ++k) quantizeGroup(heads, k, g, xq, xd);
    groupedLow(low, model, L->attn_output_a, g, xq, xd);
    matvec_q8_0(out, model, L->attn_output_b, low);
    std::free(low);
    std::free(xq);
    std::free(xd);
}
