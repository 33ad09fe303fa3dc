#pragma once
// The expert locality profiler's view of the GLM graph: with the profiler
// on, a routed layer's picks are read back after its router (one token's in
// decode, every row's in a batched prefill) and recorded one token at a
// time at its position. Each readback ends the open command batch (waiting
// for it) and opens a new one; profiled runs are diagnostic runs.
#include <cstdint>

struct keel_gpu_glm_graph;
struct keel_layer_weights;

// One token's picks at `pos`. True when recorded or the profiler is off;
// false after the failed step's line.
bool keel_gpu_glm_profile_router_selection(const keel_gpu_glm_graph* graph, const keel_layer_weights* layer, std::uint32_t il,
                                           std::uint32_t pos);
// A batch's `tokens` rows of picks, row t at position first + t. True when
// recorded or the profiler is off; false after the failed step's line, or
// when the layer, the batch's selection tensors or the row count is wrong.
bool keel_gpu_glm_profile_router_selection_batch(const keel_gpu_glm_graph* graph, const keel_layer_weights* layer, std::uint32_t il,
                                                 std::uint32_t first, std::uint32_t tokens);
