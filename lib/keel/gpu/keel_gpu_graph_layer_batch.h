#pragma once
// One whole DeepSeek-V4 layer for a batch of n prompt tokens at pos: the
// attention half (keel_gpu_graph_attention_batch.h) and the feed-forward
// half (keel_gpu_graph_ffn_batch.h), then the swap of the workspace's
// current and next HC states, so the layer's output is `batch_hc_cur`.
// A layer the layer stage profile selects first ends the open batch and
// opens a new one, so its stages are timed alone.
#include <cstdint>

struct keel_gpu_graph;
struct keel_gpu_model;
struct keel_layer_weights;

// False after "keel: gpu layer <il> attention batch encode failed" or "keel:
// gpu layer <il> ffn batch encode failed"; the open batch then holds partial
// work for the caller to synchronise away, and the states are not swapped.
bool keel_gpu_graph_encode_layer_batch(keel_gpu_graph* graph, keel_gpu_model model, const keel_layer_weights* layer, std::uint32_t il,
                                       std::uint32_t pos, std::uint32_t n);
