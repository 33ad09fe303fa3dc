#pragma once
// The output head of the DeepSeek-V4 graph: the final hyper-connection
// state (hc_cur, n_hc x n_embd) is normalised as one row, projected to n_hc
// mixing weights (sigmoid(pre x scale + base) + hc_eps), reduced to one row
// by those weights, RMS-normalised with output_norm and multiplied by the
// vocabulary matrix (Q4_0, Q8_0 or Q4_K) into `logits`. It only encodes into
// the open batch; the caller commits, waits and reads the logits.
#include <cstdint>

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
