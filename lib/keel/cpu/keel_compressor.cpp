/*
 * Folds each run of ratio tokens into one compressed row, and picks which such rows a query token
 * may attend to. The compressor half stores one token's projections per step in state arrays the
 * caller keeps, so steps must run in position order; the step that ends a window pools that state
 * and then normalises, rotates and rounds the result. The indexer half rotates, transforms and
 * rounds the query's heads, scores the index rows on the worker pool and marks the best in a byte
 * mask. Both halves change the projections they are given in place.
 */
#include "keel/cpu/keel_compressor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "keel/cpu/keel_dsv4_numerics.h"
#include "keel/cpu/keel_lane_dots.h"
#include "keel/cpu/keel_matvec.h"
#include "keel/cpu/keel_norms.h"
#include "keel/cpu/keel_pool.h"
#include "keel/cpu/keel_quants.h"
#include "keel/keel_conventions.h"
#include "keel/keel_variant.h"

namespace {

using u64 = std::uint64_t;

constexpr float kEmptyScore = -1e30f;
// Half of kEmptyScore, so a slot counts as empty by a wide margin rather than by an exact match
// with -1e30.
constexpr float kLiveScore = -5e29f;

float tensorScalar(const keel_model* model, const keel_tensor* t, u64 index) {
    // The bound is on the flat element index, whatever the tensor's shape.
    if (index >= t->n_elements) keel_die("tensor scalar index is out of bounds");
    const std::uint8_t* data = model->base + t->offset;
    if (t->type == KEEL_TYPE_F32) return reinterpret_cast<const float*>(data)[index];
    if (t->type == KEEL_TYPE_F16) return keel_fp16_to_fp32(reinterpret_cast<const std::uint16_t*>(data)[index]);
    // No return follows, so this relies on keel_die not coming back.
    keel_die("unsupported tensor scalar type");
}

float tensorAt2d(const keel_model* model, const keel_tensor* t, u64 column, u64 row) {
    if (t->n_dims != 2 || column >= t->dims[0] || row >= t->dims[1]) keel_die("tensor 2D index is out of bounds");
    // dims[0] is the run of adjacent values: with dims[0] = 256, column 5 of row 2 is element 2 x
    // 256 + 5 = 517.
    return tensorScalar(model, t, row * t->dims[0] + column);
}

// Where one call works: the projections (width each) and the pooled row (dim).
struct CompressorRows {
    float* kv;
    // Gets the position bias added in place, so it no longer holds the bare projection after a
    // step.
    float* score;
    float* pooled;
};

// Ratio 4 projects two halves of dim values per token: one is pooled with the token's own window,
// the other with the window after it. The cast comes before the doubling so that it is done in 64
// bits.
u64 widthOf(const compressor_step& s) { return s.ratio == 4 ? 2 * u64{s.dim} : s.dim; }

// Steps after the projections: bias, store, and on a window's last token
// the pooled, normalised, rotated and rounded row.
int compressorStep(float* out, const keel_engine* engine, const compressor_tensors& t, float* state_kv,
                   float* state_score, const compressor_step& s, const CompressorRows& rows) {
    const keel_model* model = &engine->model;
    const u64 width = widthOf(s), in_window = s.pos % s.ratio;
    // The bias depends on the token's place in its window, not on its absolute position: with
    // ratio 4, positions 2 and 6 both take row 2 of ape.
    for (u64 k = 0; k < width; ++k) rows.score[k] += tensorAt2d(model, t.ape, k, in_window);
    // Ratio 4 keeps eight state rows: 0 to 3 are the previous window and 4 to 7 the current one.
    // Position 6 has in_window 2 and goes to slot 6. Other ratios keep just the current window,
    // from row 0.
    const u64 slot = in_window + (s.ratio == 4 ? 4 : 0);
    std::memcpy(state_kv + slot * width, rows.kv, width * sizeof(float));
    std::memcpy(state_score + slot * width, rows.score, width * sizeof(float));
    // Mid-window steps stop here with out untouched; the 0 tells the caller that no row was
    // produced.
    if (!compressor_closes_window(s.ratio, s.pos)) return 0;
    compressor_pool_decode_state(rows.pooled, state_kv, state_score, s.dim, s.ratio);
    const float inv = keel_rms_inv(rows.pooled, s.dim, keel_active_variant.rms_eps);
    // Checked before the loop so that a short norm tensor stops the process before out is partly
    // written.
    if (t.norm->n_elements < s.dim) keel_die("tensor scalar index is out of bounds");
    for (u64 i = 0; i < s.dim; ++i) out[i] = (tensorScalar(model, t.norm, i) * rows.pooled[i]) * inv;
    const std::uint32_t R = keel_active_variant.n_rot;
    // The row takes the position of its window's first token: ratio 4 closing at pos 7 rotates at
    // 7 + 1 - 4 = 4. The subtraction can't go below zero, since a closed window has at least ratio
    // tokens behind it.
    rope_tail_layer_inplace(out, 1, s.dim, R, s.pos + 1 - s.ratio, s.layer, false);
    // The row's width picks its rounding: attention rows take the FP8 form, indexer rows the
    // Hadamard transform and then FP4. A row of neither width is left as rotated.
    if (s.dim == keel_active_variant.head_dim) {
        dsv4_fp8_kv_quantize_row_inplace_cpu(out, s.dim, R);
    } else if (s.dim == keel_active_variant.indexer_head_dim) {
        if (s.dim != 128) keel_die("DSV4 indexer QAT expects 128-wide indexer rows");
        dsv4_hadamard128_inplace_cpu(out);
        dsv4_fp4_act_quantize_row_inplace_cpu(out, 128);
    }
    if (s.ratio == 4) {
        // The current window becomes the previous one for the next pooling. This has to come after
        // compressor_pool_decode_state, which still needs the old rows 0 to 3. Rows 4 to 7 keep
        // stale values, which the next four steps overwrite before the next pooling reads them.
        std::memcpy(state_kv, state_kv + 4 * width, 4 * width * sizeof(float));
        std::memcpy(state_score, state_score + 4 * width, 4 * width * sizeof(float));
    }
    return 1;
}

// Softmax-weighted mean of n candidates (kv[k], score[k] at stride).
float poolColumn(const float* kv, const float* score, u64 stride, u64 n) {
    float m = kEmptyScore;
    // Subtracting the maximum keeps the exponentials at or below 1, so large scores can't
    // overflow.
    for (u64 k = 0; k < n; ++k) m = std::fmax(m, score[k * stride]);
    // With no live candidate the value is 0 rather than a mean of empty slots. The negated test
    // also catches a maximum that is not above the threshold for any other reason.
    if (!(m > kLiveScore)) return 0.0f;
    float num = 0.0f, den = 0.0f;
    for (u64 k = 0; k < n; ++k) {
        // Equal scores give weights of 1: values 1 and 3 then pool to 4 / 2 = 2. An empty slot
        // beside a live one gets exp of about -1e30, which is 0, and drops out.
        const float e = std::exp(score[k * stride] - m);
        num += e * kv[k * stride];
        den += e;
    }
    return den > 0.0f ? num / den : 0.0f;
}

// Buffers of one indexer selection.
struct IndexerRows {
    // Overwritten by the rotation, transform and rounding, so it must be projected afresh for each
    // selection.
    float* q;        // heads x indexer width
    float* q_t;      // indexer width x keel_lanes_for(heads)
    float* weights;  // heads
    float* scores;   // n_rows
    std::uint32_t* order;  // n_rows
    // One byte per row, 1 for a chosen row and 0 otherwise.
    std::uint8_t* allowed;
};

struct IndexerScoreTask {
    const float* q_t;
    const float* weights;
    const float* rows;
    float* scores;
};

// Rows per piece of the score job, and the fewest rows worth sharing out.
constexpr u64 kIndexerPiece = 16, kIndexerMinRows = 32;

// Row r's score: the weighted sum over heads, in order, of the head's dot with the row (0 if negative).
void indexerScoreWorker(void* ctx, u64 first, u64 end) {
    const auto* t = static_cast<const IndexerScoreTask*>(ctx);
    const u64 IH = keel_active_variant.n_indexer_head, ID = keel_active_variant.indexer_head_dim;
    // Sized for keel_max_lanes; indexerSelect checks the head count against it before the job
    // starts.
    alignas(64) float dots[keel_max_lanes], terms[keel_max_lanes];
    for (u64 r = first; r < end; ++r) {
        keel_lane_dots(dots, t->q_t, keel_lanes_for(IH), t->rows + r * ID, ID);
        keel_positive_products(terms, t->weights, dots, IH);
        float score = 0.0f;
        // Added one by one in head order, because float sums depend on the order and the bits must
        // not change with how rows are shared out.
        for (u64 h = 0; h < IH; ++h) score += terms[h];
        t->scores[r] = score;
    }
}

// Marks the top_k best rows: the higher score first, the lower row on equal
// scores; a row that does not score above -1e30 is never chosen, and when
// fewer than top_k do, row 0 is marked as well (as a pick among none would).
void markBest(const IndexerRows& b, std::uint32_t n_rows, std::uint32_t top_k) {
    // NaN scores fail the comparison below and are dropped too, which the sort order needs to be
    // consistent.
    std::uint32_t candidates = 0;
    for (std::uint32_t r = 0; r < n_rows; ++r)
        if (b.scores[r] > kEmptyScore) b.order[candidates++] = r;
    if (candidates < top_k) {
        // Needs at least one row, which both callers ensure before selecting.
        b.allowed[0] = 1;
        top_k = candidates;
    }
    const float* scores = b.scores;
    // Partitions without a full sort. Ties break on the row index, so the chosen set is fixed:
    // scores 3, 5, 5 give rows 1 and 2 for top_k 2, and row 1 for top_k 1. When top_k equals
    // candidates the call has nothing to do and all candidates are marked.
    std::nth_element(b.order, b.order + top_k, b.order + candidates, [scores](std::uint32_t x, std::uint32_t y) {
        return scores[x] > scores[y] || (scores[x] == scores[y] && x < y);
    });
    for (std::uint32_t k = 0; k < top_k; ++k) b.allowed[b.order[k]] = 1;
}

// Indexer heads per piece of their job: a few microseconds each, so the
// heads are shared out more finely than a lane block.
constexpr u64 kIndexerHeadsPiece = 4;

// Each indexer head of the query: its rotated tail, Hadamard transform and
// FP4 rounding, and its lanes of the transposed query, on the pool in runs
// of kIndexerHeadsPiece heads.
void indexerHeadsWorker(void* ctx, u64 first, u64 end) {
    const auto* t = static_cast<const keel_query_heads*>(ctx);
    const keel_model_variant& v = keel_active_variant;
    const u64 ID = v.indexer_head_dim;
    for (u64 h = first; h < end; ++h) {
        float* head = t->q + h * ID;
        // The same order of steps as compressorStep gives a row of indexer width, so query and
        // rows are compared in the same form.
        keel_rot_table_apply(head, 1, v.indexer_head_dim, t->angles);
        dsv4_hadamard128_inplace_cpu(head);
        dsv4_fp4_act_quantize_row_inplace_cpu(head, ID);
    }
    // Transposes just this piece's heads, after their rounding; other pieces fill the remaining
    // lanes of q_t.
    keel_transpose_queries(t->q_t, t->q, v.n_indexer_head, ID, first, end);
}

// The selection from the projections in b.q (indexer_attn_q_b times the
// low-rank query) and b.weights (indexer_proj times the input).
void indexerSelect(const float* index_rows, std::uint32_t n_rows, std::uint32_t layer_index, std::uint32_t pos,
                   const IndexerRows& b) {
    const keel_model_variant& v = keel_active_variant;
    const std::uint32_t IH = v.n_indexer_head, ID = v.indexer_head_dim;
    if (IH > keel_max_lanes) keel_die("DSV4 indexer has more heads than it takes");
    if (IH > 0 && ID != 128) keel_die("DSV4 indexer QAT expects 128-wide indexer rows");
    // markBest only sets bytes to 1, so the mask has to start from zero.
    std::memset(b.allowed, 0, n_rows);
    keel_rot_table angles;
    keel_rot_table_make(&angles, v.n_rot, pos, layer_index, false);
    keel_query_heads heads{b.q, b.q_t, &angles};
    // Fills q_t, which the score job below reads, so it must finish first.
    keel_parallel_for_pieces(IH, indexerHeadsWorker, &heads, kIndexerHeadsPiece, 2 * kIndexerHeadsPiece);
    const float head_scale = 1.0f / std::sqrt(static_cast<float>(IH * ID));
    // Scales in place, so a second selection on the same weights would scale them twice. With 64
    // heads of 128 the factor is 1 / sqrt(8192), about 0.011.
    for (std::uint32_t h = 0; h < IH; ++h) b.weights[h] *= head_scale;
    IndexerScoreTask task{b.q_t, b.weights, index_rows, b.scores};
    keel_parallel_for_pieces(n_rows, indexerScoreWorker, &task, kIndexerPiece, kIndexerMinRows);
    markBest(b, n_rows, v.indexer_top_k);
}

}  // namespace

// Takes projections already in kv and score, each widthOf(step) values; pooled is working room for
// step.dim values. Returns 1 when out holds a new row and 0 otherwise.
int compressor_decode_projected(float* out, const keel_engine* engine, const compressor_tensors& t, float* kv,
                                float* score, float* state_kv, float* state_score, const compressor_step& step,
                                float* pooled) {
    if (widthOf(step) > 2 * u64{keel_active_variant.head_dim})
        keel_die("compressor scratch width is outside the fixed model layout");
    return compressorStep(out, engine, t, state_kv, state_score, step, {kv, score, pooled});
}

int compressor_decode_one(float* out, const keel_engine* engine, const compressor_tensors& t, const float* x,
                          float* state_kv, float* state_score, const compressor_step& step) {
    const u64 width = widthOf(step);
    auto* kv = static_cast<float*>(xmalloc(width * sizeof(float)));
    auto* score = static_cast<float*>(xmalloc(width * sizeof(float)));
    auto* pooled = static_cast<float*>(xmalloc(u64{step.dim} * sizeof(float)));
    matvec_any(kv, &engine->model, t.kv, x);
    matvec_any(score, &engine->model, t.score, x);
    const int emitted = compressorStep(out, engine, t, state_kv, state_score, step, {kv, score, pooled});
    std::free(kv);
    std::free(score);
    std::free(pooled);
    return emitted;
}

void compressor_pool_decode_state(float* out, const float* state_kv, const float* state_score, std::uint32_t dim,
                                  std::uint32_t ratio) {
    if (ratio == 4) {
        const u64 width = 2 * u64{dim};
        float kv[8], score[8];
        for (u64 i = 0; i < dim; ++i) {
            for (u64 k = 0; k < 8; ++k) {
                // Candidates 0 to 3 take the first half of the previous window's rows, 4 to 7 the
                // second half of the current window's. With dim 128, value 5 reads column 5 of
                // rows 0 to 3 and column 133 of rows 4 to 7.
                const u64 at = k * width + (k < 4 ? i : dim + i);
                kv[k] = state_kv[at];
                score[k] = state_score[at];
            }
            out[i] = poolColumn(kv, score, 1, 8);
        }
        return;
    }
    // Here each column is pooled straight from the state, its candidates dim values apart.
    for (u64 i = 0; i < dim; ++i) out[i] = poolColumn(state_kv + i, state_score + i, dim, ratio);
}

bool compressor_closes_window(std::uint32_t ratio, std::uint32_t pos) { return (pos + 1) % ratio == 0; }

// Selection matters only when there are more rows than top_k; with exactly top_k rows they are all
// attended and nothing is scored.
bool indexer_scores_rows(std::uint32_t n_rows) { return n_rows != 0 && keel_active_variant.indexer_top_k < n_rows; }

std::uint32_t indexer_rows_after_step(std::uint32_t index_count, std::uint32_t pos) {
    // Counts the row this step will add: from 1 row, pos 7 gives 2 and pos 6 still gives 1.
    return index_count + (compressor_closes_window(4, pos) ? 1 : 0);
}

const std::uint8_t* indexer_allowed_decode_scratch(const keel_engine* engine, const keel_layer_weights* layer,
                                                   const float* x, const float* q_lora_norm, const float* index_rows,
                                                   std::uint32_t n_rows, std::uint32_t layer_index, std::uint32_t pos,
                                                   cpu_decode_scratch* scratch) {
    // Null means no row is filtered out. Testing here as well as in the projected form avoids two
    // projections that would go unused.
    if (!indexer_scores_rows(n_rows)) return nullptr;
    matvec_any_decode_scratch(scratch->indexer_q, &engine->model, layer->indexer_attn_q_b, q_lora_norm, scratch);
    matvec_any_decode_scratch(scratch->indexer_weights, &engine->model, layer->indexer_proj, x, scratch);
    return indexer_allowed_decode_projected(index_rows, n_rows, layer_index, pos, scratch);
}

const std::uint8_t* indexer_allowed_decode_projected(const float* index_rows, std::uint32_t n_rows,
                                                     std::uint32_t layer_index, std::uint32_t pos,
                                                     cpu_decode_scratch* scratch) {
    if (!indexer_scores_rows(n_rows)) return nullptr;
    if (scratch->index_capacity < n_rows) keel_die("CPU decode indexer scratch buffer is too small");
    const IndexerRows rows{scratch->indexer_q,      scratch->indexer_q_t,  scratch->indexer_weights,
                           scratch->indexer_scores, scratch->indexer_order, scratch->indexer_allowed};
    indexerSelect(index_rows, n_rows, layer_index, pos, rows);
    // The mask lives in scratch: the caller must not free it, and the next selection on the same
    // scratch overwrites it.
    return scratch->indexer_allowed;
}

std::uint8_t* indexer_allowed_decode_one(const keel_engine* engine, const keel_layer_weights* layer, const float* x,
                                         const float* q_lora_norm, const float* index_rows, std::uint32_t n_rows,
                                         std::uint32_t layer_index, std::uint32_t pos) {
    // Null here means there are no rows at all. When every row fits in top_k, this form returns a
    // mask of ones, where the scratch forms return null. The caller owns the mask and frees it.
    if (n_rows == 0) return nullptr;
    auto* allowed = static_cast<std::uint8_t*>(xmalloc(n_rows));
    if (keel_active_variant.indexer_top_k >= n_rows) {
        std::memset(allowed, 1, n_rows);
        return allowed;
    }
    const keel_model_variant& v = keel_active_variant;
    // The extra 4 bytes keep the request above zero when the model has no indexer heads.
    auto* q = static_cast<float*>(xmalloc(u64{v.n_indexer_head} * v.indexer_head_dim * sizeof(float) + 4));
    auto* q_t =
        static_cast<float*>(xmalloc(keel_lanes_for(v.n_indexer_head) * v.indexer_head_dim * sizeof(float) + 4));
    auto* weights = static_cast<float*>(xmalloc(u64{v.n_indexer_head} * sizeof(float) + 4));
    auto* scores = static_cast<float*>(xmalloc(u64{n_rows} * sizeof(float)));
    auto* order = static_cast<std::uint32_t*>(xmalloc(u64{n_rows} * sizeof(std::uint32_t)));
    matvec_any(q, &engine->model, layer->indexer_attn_q_b, q_lora_norm);
    matvec_any(weights, &engine->model, layer->indexer_proj, x);
    indexerSelect(index_rows, n_rows, layer_index, pos, {q, q_t, weights, scores, order, allowed});
    for (void* p : {static_cast<void*>(q), static_cast<void*>(q_t), static_cast<void*>(weights),
                    static_cast<void*>(scores), static_cast<void*>(order)})
        std::free(p);
    return allowed;
}
