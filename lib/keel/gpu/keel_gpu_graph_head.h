#pragma once
// The output head of the DeepSeek-V4 graph: the final hyper-connection
// state (hc_cur, n_hc x n_embd) is normalised as one row, projected to n_hc
// mixing weights (sigmoid(pre x scale + base) + hc_eps), reduced to one row
// by those weights, RMS-normalised with output_norm and multiplied by the
// vocabulary matrix (Q4_0, Q8_0 or Q4_K) into `logits`. It only encodes into
// the open batch; the caller commits, waits and reads the logits.
#include <cstdint>

#include "keel/gpu/keel_gpu_graph_ops.h"
#include "keel/gpu/keel_gpu_tensor.h"

struct keel_gpu_graph;
struct keel_gpu_model;
struct keel_tensor;
struct keel_weights;

// Where a head's mixing weights and norm live: the target's own output
// head, or a draft head in the support model.
struct keel_gpu_hc_head {
    const void* map;
    std::uint64_t size;
    const keel_tensor *fn, *scale, *base, *norm;
};

// The head over hc_cur with `head`'s mixing and norm and the vocabulary
// matrix `vocabulary` of the mapping (map, size); false as below.
bool keel_gpu_graph_encode_hc_head(keel_gpu_graph* graph, const keel_gpu_hc_head& head, const void* map, std::uint64_t size,
                                   const keel_tensor* vocabulary, std::uint32_t n_rows_out);

// False as soon as a step fails (no line of its own), also for a
// vocabulary matrix of another type. With the graph's output stage profile
// each of the five stages ends in a "keel: metal layer stage part=output"
// line and a new batch.
bool keel_gpu_graph_encode_output_head(keel_gpu_graph* graph, const void* model_map, std::uint64_t model_size,
                                       const keel_weights* weights, std::uint32_t n_rows_out);

// The head over `streams` (one HC row) instead of hc_cur, which points
// there only while the head is encoded; false for a missing row.
bool keel_gpu_graph_encode_output_head_on(keel_gpu_graph* graph, keel_gpu_model model, const keel_weights* weights,
                                          keel_gpu_tensor streams);

// The vocabulary product of `rows` normed rows (n_embd floats each) into
// `logits` rows (n_vocab floats each), encoded into the open batch. The
// vocabulary matrix must be Q8_0 and `logits` must hold the rows. 2 to 7
// rows run as 8 when both tensors hold 8 rows: the normed rows past
// `rows` are zeroed first (a host write), so those logits rows come out 0.
// False for a missing tensor, a matrix of another type, too small a
// logits tensor or a failed step.
bool keel_gpu_graph_output_logits_rows(const void* model_map, std::uint64_t model_size, const keel_weights* weights, keel_gpu_tensor normed,
                                       keel_gpu_tensor logits, std::uint32_t rows, std::uint32_t n_vocab);

// The most rows one batched output head takes: the graph's batch rows (the
// prefill chunk) and the verify-logits rows, the smaller; 0 without verify
// logits.
std::uint32_t keel_gpu_graph_output_head_batch_capacity(const keel_gpu_graph* graph);

// The output head over the first `rows` rows of the batch HC buffer
// (workspace.batch_hc_cur), each row as the one-row head treats hc_cur,
// into verify-logits rows 0 .. rows - 1. The steps run over all rows at
// once in the batch scratch: plain-norm rows in batch_hc_attn_out, mixes in
// batch_hc_mix, mixing weights in batch_hc_split, reduced rows in
// batch_ffn_x and the normed rows in batch_ffn_norm. A Q8_0 vocabulary
// matrix goes through keel_gpu_graph_output_logits_rows (2 to 7 rows as 8),
// Q4_0 and Q4_K through the dense-quant product. Encodes into the open
// batch; false for no rows, rows past the capacity, a scratch tensor too
// small, another matrix type or a failed step.
bool keel_gpu_graph_encode_output_head_batch(keel_gpu_graph* graph, keel_gpu_model model, const keel_weights* weights,
                                             std::uint32_t rows);
