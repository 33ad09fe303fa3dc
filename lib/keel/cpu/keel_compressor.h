#pragma once
// The compressed memory of DeepSeek-V4 layers for one token. A compressor
// projects each token's normalised attention input into a K/V row and a
// score row (plus a positional bias), keeps them in the layer's state, and
// once `ratio` tokens are in pools them column by column with a softmax of
// the scores, RMS-normalises, rotates (at the window's first position) and
// rounds the pooled row, FP8 for K/V rows of 512 and Hadamard + FP4 for
// indexer rows of 128. Ratio 4 pools 8 tokens (the previous window against
// the first half of the width, the current one against the second half);
// ratio 128 pools 128 disjoint tokens. The indexer scores every compressed
// row against the token and allows the top_k best. Every fault ends the
// process; the scratch forms allocate nothing.
#include <cstdint>

#include "keel/cpu/keel_cpu_state.h"
#include "keel/keel_engine.h"

// The tensors of one compressor: K/V and score projections, the positional
// bias (F16 or F32, [width, ratio]) and the pooled row's norm weight.
struct compressor_tensors {
    const keel_tensor* kv;
    const keel_tensor* score;
    const keel_tensor* ape;
    const keel_tensor* norm;
};

// One compressor call: the pooled row's width (head 512 or indexer 128),
// the ratio (4 or 128), the layer and the token's position.
struct compressor_step {
    std::uint32_t dim;
    std::uint32_t ratio;
    std::uint32_t layer;
    std::uint32_t pos;
};

// Feeds a token into the state from its projections kv and score
// (the row's width each, twice that for ratio 4, made by the caller from the token's
// normalised input; the bias is added to score in place), pooling into
// `pooled` (dim values); 1 and dim values in out when a row is emitted (at
// positions where pos + 1 is a multiple of the ratio), else 0.
int compressor_decode_projected(float* out, const keel_engine* engine, const compressor_tensors& t, float* kv,
                                float* score, float* state_kv, float* state_score, const compressor_step& step,
                                float* pooled);
// The same from token x (n_embd), with buffers of its own.
int compressor_decode_one(float* out, const keel_engine* engine, const compressor_tensors& t, const float* x,
                          float* state_kv, float* state_score, const compressor_step& step);
// Whether the token at pos closes a window of `ratio` tokens (and so emits a row).
bool compressor_closes_window(std::uint32_t ratio, std::uint32_t pos);
// Pools the state into dim values; columns whose scores are all -1e30 pool to 0.
void compressor_pool_decode_state(float* out, const float* state_kv, const float* state_score, std::uint32_t dim,
                                  std::uint32_t ratio);

// The indexer's choice among n_rows compressed rows for the token whose
// normalised input is x and normalised low-rank query q_lora_norm: one byte
// per row, 1 allowed. The scratch form returns scratch->indexer_allowed, or
// null when every row is allowed (n_rows <= top_k, no indexer work); the
// other returns a new mask the caller frees (null for no rows).
const std::uint8_t* indexer_allowed_decode_scratch(const keel_engine* engine, const keel_layer_weights* layer,
                                                   const float* x, const float* q_lora_norm, const float* index_rows,
                                                   std::uint32_t n_rows, std::uint32_t layer_index, std::uint32_t pos,
                                                   cpu_decode_scratch* scratch);
// The scratch form from projections made already: scratch->indexer_q
// (indexer_attn_q_b times q_lora_norm) and scratch->indexer_weights
// (indexer_proj times x), as the decode makes them beside its own products.
const std::uint8_t* indexer_allowed_decode_projected(const float* index_rows, std::uint32_t n_rows,
                                                     std::uint32_t layer_index, std::uint32_t pos,
                                                     cpu_decode_scratch* scratch);
// Whether the indexer scores n_rows compressed rows (more than top_k); the
// rows a ratio-4 layer holding index_count of them has after the step at pos.
bool indexer_scores_rows(std::uint32_t n_rows);
std::uint32_t indexer_rows_after_step(std::uint32_t index_count, std::uint32_t pos);
std::uint8_t* indexer_allowed_decode_one(const keel_engine* engine, const keel_layer_weights* layer, const float* x,
                                         const float* q_lora_norm, const float* index_rows, std::uint32_t n_rows,
                                         std::uint32_t layer_index, std::uint32_t pos);
