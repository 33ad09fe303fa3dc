#pragma once
// The output head of the GLM graph: the final RMS norm of one hidden row
// (output_norm, the model's epsilon) into the graph's normed row, then the
// vocabulary product into the graph's n_vocab logits, by the generic
// quantised product when the graph streams and by the model-view decode
// product otherwise.
#include <cstdint>

#include "keel/gpu/keel_gpu_graph_ops.h"
#include "keel/gpu/keel_gpu_tensor.h"

struct keel_gpu_glm_graph;
struct keel_weights;

// Encodes the head of `hidden` (n_embd floats) into the open batch.
bool keel_gpu_glm_encode_output_head_from(keel_gpu_glm_graph* graph, keel_gpu_model model, const keel_weights* weights,
                                          keel_gpu_tensor hidden);
// Runs the head of `hidden` in a batch of its own and reads the n_vocab
// logits into `logits`. False for a missing argument or a failed step (a
// failed encoding after a full GPU synchronisation). Unless the hidden-dump
// selector names a layer, the row is dumped (keel_gpu_glm_dump_hidden_row).
bool keel_gpu_glm_forward_output_head(keel_gpu_glm_graph* graph, keel_gpu_model model, const keel_weights* weights, keel_gpu_tensor hidden,
                                      float* logits);
