#pragma once
// Small operations of the GPU graph encoders: a weight times rows through
// the encoder of the weight's GGUF type, the byte size of quantised rows,
// the grouped low-rank attention output in its dense-quant forms, a layer's
// rotary base and scale, the commit of freshly compressed rows into a
// layer's F16 cache, and the ratio-4 compressor state rebuilt from the last
// four rows of a prefill batch. Each reports 1 or 0 and leaves what it
// encoded in the open batch.
#include <cstdint>

#include "keel/gpu/keel_gpu_tensor.h"

struct keel_gpu_graph;
struct keel_tensor;

// The model every weight is read from.
struct keel_gpu_model {
    const void* map;
    std::uint64_t size;
};

// F32, F16, Q4_0, Q4_K and Q8_0 weights; another type prints "keel: Metal
// plain matmul does not support <type name>" and reports 0.
int keel_gpu_graph_matmul_plain_tensor(keel_gpu_tensor out, keel_gpu_model model, const keel_tensor* weight, std::uint64_t in_dim,
                                       std::uint64_t out_dim, keel_gpu_tensor x, std::uint32_t n_tokens);
// Q4_0, Q8_0 and Q4_K only (silently 0 otherwise); the _abs form reads the
// weight's rows from `offset` (a slice of the weight) instead.
int keel_gpu_graph_matmul_dense_quant_tensor(keel_gpu_tensor out, keel_gpu_model model, const keel_tensor* weight,
                                             std::uint64_t in_dim, std::uint64_t out_dim, keel_gpu_tensor x, std::uint32_t n_tokens);
int keel_gpu_graph_matmul_dense_quant_abs(keel_gpu_tensor out, keel_gpu_model model, const keel_tensor* weight, std::uint64_t offset,
                                          std::uint64_t in_dim, std::uint64_t out_dim, keel_gpu_tensor x, std::uint32_t n_tokens);
// ceil(n_cols / block values) x block bytes of a dense-quant weight's row;
// 0 (and *bytes 0) for another type or an overflow.
int keel_gpu_graph_dense_quant_row_bytes(const keel_tensor* weight, std::uint64_t n_cols, std::uint64_t* bytes);
// The low part of one token: `n_groups` groups of `group_in` head values,
// starting at group `first_group` of the weight, each into `rank` values.
int keel_gpu_graph_attention_output_dense_quant_low(keel_gpu_tensor low, keel_gpu_model model, const keel_tensor* wo_a,
                                                    std::uint64_t group_in, std::uint64_t rank, std::uint32_t first_group,
                                                    std::uint32_t n_groups, keel_gpu_tensor heads);
// The whole projection of `n_tokens` rows: heads (n_groups x group_in) to
// low (n_groups x rank) to out (n_embd).
int keel_gpu_graph_attention_output_dense_quant_batch(keel_gpu_tensor out, keel_gpu_tensor low, keel_gpu_graph* graph,
                                                      keel_gpu_model model, const keel_tensor* wo_a, const keel_tensor* wo_b,
                                                      std::uint64_t group_in, std::uint64_t rank, std::uint32_t n_groups,
                                                      std::uint64_t n_embd, keel_gpu_tensor heads, std::uint32_t n_tokens);
// The rotary base and scale of a layer: a compressed DeepSeek-V4 layer takes
// the compressed base (when above 0) and 1 / rope factor (when above 0).
// A layer past the model ends the process.
float keel_gpu_layer_rope_freq_base(std::uint32_t layer);
float keel_gpu_layer_rope_freq_scale(std::uint32_t layer);
// The rotary arguments of a layer: compressed layers take the YaRN scaling
// (the model's original context, and with a rope factor above 1 the
// extrapolation mix and attention factor).
struct keel_gpu_layer_rope {
    float base, scale, ext, attn;
    std::uint32_t n_ctx_orig;
};
keel_gpu_layer_rope keel_gpu_graph_layer_rope(std::uint32_t layer);
// Rotates the rotary tail of `n` rows of `n_head` heads of `head_dim` at
// positions pos.. (inverse undoes it). 1 or 0.
int keel_gpu_graph_rope(keel_gpu_tensor x, std::uint32_t n, std::uint32_t n_head, std::uint32_t head_dim, std::uint32_t pos,
                        const keel_gpu_layer_rope& r, bool inverse);
// Converts `count` staged rows (comp_out from its first row) to F16 into
// the layer's compressed cache from row `first`; 0 when they do not fit.
int keel_gpu_graph_commit_attn_comp_stage(keel_gpu_graph* graph, std::uint32_t layer, std::uint32_t first, std::uint32_t count);
// After a prefill batch of n_tokens rows (from position `pos0`): the
// ratio-4 state rebuilt from the batch's last four normed attention rows;
// 1 without work for fewer than four rows.
int keel_gpu_graph_refresh_ratio4_compressor_state(keel_gpu_graph* graph, keel_gpu_model model, keel_gpu_tensor state_kv,
                                                   keel_gpu_tensor state_score, const keel_tensor* compressor_kv,
                                                   const keel_tensor* compressor_gate, const keel_tensor* compressor_ape,
                                                   std::uint32_t head_dim, std::uint32_t width, std::uint32_t pos0,
                                                   std::uint32_t n_tokens);
