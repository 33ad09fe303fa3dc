#include "keel/cpu/keel_compressor.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "keel/cpu/keel_dsv4_numerics.h"
#include "keel/cpu/keel_matvec.h"
#include "keel/cpu/keel_norms.h"
#include "keel/cpu/keel_quants.h"
#include "keel/keel_conventions.h"
#include "keel/keel_variant.h"

namespace {

using u64 = std::uint64_t;

constexpr float kEmptyScore = -1e30f;
constexpr float kLiveScore = -5e29f;

float tensorScalar(const keel_model* model, const keel_tensor* t, u64 index) {
    if (index >= t->n_elements) keel_die("tensor scalar index is out of bounds");
    const std::uint8_t* data = model->base + t->offset;
    if (t->type == KEEL_TYPE_F32) return reinterpret_cast<const float*>(data)[index];
    if (t->type == KEEL_TYPE_F16) return keel_fp16_to_fp32(reinterpret_cast<const std::uint16_t*>(data)[index]);
    keel_die("unsupported tensor scalar type");
}

float tensorAt2d(const keel_model* model, const keel_tensor* t, u64 column, u64 row) {
    if (t->n_dims != 2 || column >= t->dims[0] || row >= t->dims[1]) keel_die("tensor 2D index is out of bounds");
    return tensorScalar(model, t, row * t->dims[0] + column);
}

// Where one call works: the projections (width each) and the pooled row (dim).
struct CompressorRows {
    float* kv;
    float* score;
    float* pooled;
};

u64 widthOf(const compressor_step& s) { return s.ratio == 4 ? 2 * u64{s.dim} : s.dim; }

bool pairedQ8_0(const compressor_tensors& t) {
    return t.kv->type == KEEL_TYPE_Q8_0 && t.score->type == KEEL_TYPE_Q8_0 && t.kv->n_dims == 2 &&
           t.score->n_dims == 2 && t.kv->dims[0] == t.score->dims[0];
}

// Steps after the projections: bias, store, and on a window's last token
// the pooled, normalised, rotated and rounded row.
int compressorStep(float* out, const keel_engine* engine, const compressor_tensors& t, float* state_kv,
                   float* state_score, const compressor_step& s, const CompressorRows& rows) {
    const keel_model* model = &engine->model;
    const u64 width = widthOf(s), in_window = s.pos % s.ratio;
    for (u64 k = 0; k < width; ++k) rows.score[k] += tensorAt2d(model, t.ape, k, in_window);
    const u64 slot = in_window + (s.ratio == 4 ? 4 : 0);
    std::memcpy(state_kv + slot * width, rows.kv, width * sizeof(float));
    std::memcpy(state_score + slot * width, rows.score, width * sizeof(float));
    if ((s.pos + 1) % s.ratio != 0) return 0;
    compressor_pool_decode_state(rows.pooled, state_kv, state_score, s.dim, s.ratio);
    const float inv = keel_rms_inv(rows.pooled, s.dim, keel_active_variant.rms_eps);
    if (t.norm->n_elements < s.dim) keel_die("tensor scalar index is out of bounds");
    for (u64 i = 0; i < s.dim; ++i) out[i] = (tensorScalar(model, t.norm, i) * rows.pooled[i]) * inv;
    const std::uint32_t R = keel_active_variant.n_rot;
    rope_tail_layer_inplace(out, 1, s.dim, R, s.pos + 1 - s.ratio, s.layer, false);
    if (s.dim == keel_active_variant.head_dim) {
        dsv4_fp8_kv_quantize_row_inplace_cpu(out, s.dim, R);
    } else if (s.dim == keel_active_variant.indexer_head_dim) {
        if (s.dim != 128) keel_die("DSV4 indexer QAT expects 128-wide indexer rows");
        dsv4_hadamard128_inplace_cpu(out);
        dsv4_fp4_act_quantize_row_inplace_cpu(out, 128);
    }
    if (s.ratio == 4) {
        std::memcpy(state_kv, state_kv + 4 * width, 4 * width * sizeof(float));
        std::memcpy(state_score, state_score + 4 * width, 4 * width * sizeof(float));
    }
    return 1;
}

// Softmax-weighted mean of n candidates (kv[k], score[k] at stride).
float poolColumn(const float* kv, const float* score, u64 stride, u64 n) {
    float m = kEmptyScore;
    for (u64 k = 0; k < n; ++k) m = std::fmax(m, score[k * stride]);
    if (!(m > kLiveScore)) return 0.0f;
    float num = 0.0f, den = 0.0f;
    for (u64 k = 0; k < n; ++k) {
        const float e = std::exp(score[k * stride] - m);
        num += e * kv[k * stride];
        den += e;
    }
    return den > 0.0f ? num / den : 0.0f;
}

// Buffers of one indexer selection.
struct IndexerRows {
    float* q;        // heads x indexer width
    float* weights;  // heads
    float* scores;   // n_rows
    std::uint8_t* allowed;
};

template <class Product>
void indexerSelect(const keel_layer_weights* layer, const float* x,
                   const float* q_lora_norm, const float* index_rows, std::uint32_t n_rows, std::uint32_t layer_index,
                   std::uint32_t pos, const IndexerRows& b, Product product) {
    const keel_model_variant& v = keel_active_variant;
    const std::uint32_t IH = v.n_indexer_head, ID = v.indexer_head_dim;
    std::memset(b.allowed, 0, n_rows);
    product(b.q, layer->indexer_attn_q_b, q_lora_norm);
    rope_tail_layer_inplace(b.q, IH, ID, v.n_rot, pos, layer_index, false);
    if (IH > 0 && ID != 128) keel_die("DSV4 indexer QAT expects 128-wide indexer rows");
    for (std::uint32_t h = 0; h < IH; ++h) {
        dsv4_hadamard128_inplace_cpu(b.q + u64{h} * ID);
        dsv4_fp4_act_quantize_row_inplace_cpu(b.q + u64{h} * ID, ID);
    }
    product(b.weights, layer->indexer_proj, x);
    const float head_scale = 1.0f / std::sqrt(static_cast<float>(IH * ID));
    for (std::uint32_t h = 0; h < IH; ++h) b.weights[h] *= head_scale;
    for (std::uint32_t r = 0; r < n_rows; ++r) {
        float score = 0.0f;
        for (std::uint32_t h = 0; h < IH; ++h) {
            float dot = 0.0f;
            for (std::uint32_t i = 0; i < ID; ++i) dot += b.q[u64{h} * ID + i] * index_rows[u64{r} * ID + i];
            score += b.weights[h] * std::fmax(0.0f, dot);
        }
        b.scores[r] = score;
    }
    for (std::uint32_t k = 0; k < v.indexer_top_k; ++k) {
        std::uint32_t best_row = 0;
        float best = kEmptyScore;
        for (std::uint32_t r = 0; r < n_rows; ++r)
            if (b.allowed[r] == 0 && b.scores[r] > best) {
                best = b.scores[r];
                best_row = r;
            }
        b.allowed[best_row] = 1;
    }
}

}  // namespace

int compressor_decode_one_decode_scratch(float* out, const keel_engine* engine, const compressor_tensors& t,
                                         const float* x, float* state_kv, float* state_score,
                                         const compressor_step& step, cpu_decode_scratch* scratch) {
    if (widthOf(step) > 2 * u64{keel_active_variant.head_dim})
        keel_die("compressor scratch width is outside the fixed model layout");
    const keel_model* model = &engine->model;
    if (pairedQ8_0(t)) {
        matvec_q8_0_pair_decode_scratch(scratch->comp_kv_proj, scratch->comp_score_proj, model, t.kv, t.score, x,
                                        scratch);
    } else {
        matvec_any_decode_scratch(scratch->comp_kv_proj, model, t.kv, x, scratch);
        matvec_any_decode_scratch(scratch->comp_score_proj, model, t.score, x, scratch);
    }
    return compressorStep(out, engine, t, state_kv, state_score, step,
                          {scratch->comp_kv_proj, scratch->comp_score_proj, scratch->comp_pooled});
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

int compressor_decode_projected(float* out, const keel_engine* engine, const compressor_tensors& t, float* kv,
                                float* score, float* state_kv, float* state_score, const compressor_step& step) {
    auto* pooled = static_cast<float*>(xmalloc(u64{step.dim} * sizeof(float)));
    const int emitted = compressorStep(out, engine, t, state_kv, state_score, step, {kv, score, pooled});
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
                const u64 at = k * width + (k < 4 ? i : dim + i);
                kv[k] = state_kv[at];
                score[k] = state_score[at];
            }
            out[i] = poolColumn(kv, score, 1, 8);
        }
        return;
    }
    for (u64 i = 0; i < dim; ++i) out[i] = poolColumn(state_kv + i, state_score + i, dim, ratio);
}

const std::uint8_t* indexer_allowed_decode_scratch(const keel_engine* engine, const keel_layer_weights* layer,
                                                   const float* x, const float* q_lora_norm, const float* index_rows,
                                                   std::uint32_t n_rows, std::uint32_t layer_index, std::uint32_t pos,
                                                   cpu_decode_scratch* scratch) {
    if (n_rows == 0) return nullptr;
    if (scratch->index_capacity < n_rows) keel_die("CPU decode indexer scratch buffer is too small");
    if (keel_active_variant.indexer_top_k >= n_rows) return nullptr;
    const IndexerRows rows{scratch->indexer_q, scratch->indexer_weights, scratch->indexer_scores,
                           scratch->indexer_allowed};
    indexerSelect(layer, x, q_lora_norm, index_rows, n_rows, layer_index, pos, rows,
                  [&](float* out, const keel_tensor* w, const float* in) {
                      matvec_any_decode_scratch(out, &engine->model, w, in, scratch);
                  });
    return scratch->indexer_allowed;
}

std::uint8_t* indexer_allowed_decode_one(const keel_engine* engine, const keel_layer_weights* layer, const float* x,
                                         const float* q_lora_norm, const float* index_rows, std::uint32_t n_rows,
                                         std::uint32_t layer_index, std::uint32_t pos) {
    if (n_rows == 0) return nullptr;
    auto* allowed = static_cast<std::uint8_t*>(xmalloc(n_rows));
    if (keel_active_variant.indexer_top_k >= n_rows) {
        std::memset(allowed, 1, n_rows);
        return allowed;
    }
    const keel_model_variant& v = keel_active_variant;
    auto* q = static_cast<float*>(xmalloc(u64{v.n_indexer_head} * v.indexer_head_dim * sizeof(float) + 4));
    auto* weights = static_cast<float*>(xmalloc(u64{v.n_indexer_head} * sizeof(float) + 4));
    auto* scores = static_cast<float*>(xmalloc(u64{n_rows} * sizeof(float)));
    indexerSelect(layer, x, q_lora_norm, index_rows, n_rows, layer_index, pos, {q, weights, scores, allowed},
                  [&](float* out, const keel_tensor* w, const float* in) { matvec_any(out, &engine->model, w, in); });
    std::free(q);
    std::free(weights);
    std::free(scores);
    return allowed;
}
