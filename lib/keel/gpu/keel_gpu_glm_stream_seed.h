#pragma once
// Warming a GLM graph's streaming expert cache from its prefill: with
// KEEL_METAL_ENABLE_STREAMING_PREFILL_CACHE_SEED on a streaming graph, each
// layer's batch router keeps the picks of its last K tokens
// (KEEL_METAL_STREAMING_PREFILL_CACHE_SEED_K: a whole number, at most 64
// and the batch's tokens; 0 off; otherwise 1) in its block of
// prefill_seed_router_selected (64 rows of n_used ids a layer), and after
// the prefill every streamed layer that captured loads those experts into
// the cache, so the decode that follows finds them there. Inference thread
// only.
#include <cstdint>

struct keel_gpu_glm_graph;
struct keel_model;
struct keel_weights;

// After a layer's batch router, in the open command batch: copies the last
// K of `tokens` rows of batch_router_selected to the layer's block, keeps K
// and marks the layer. True when done or capture is off; false when a
// tensor is missing, the layer is past the model's (or 78), n_used is not
// 1..8, or the copy is refused.
bool keel_gpu_glm_capture_prefill_seed(keel_gpu_glm_graph* graph, std::uint32_t layer, std::uint32_t tokens);

// After the prefill, outside a command batch: reads the captures once and
// seeds each marked layer of the slice whose experts go through the cache
// (not the resident prefix, not the strict option) with each captured row.
// With KEEL_METAL_STREAMING_PREFILL_CACHE_SEED_PROFILE it prints "keel: GLM
// streaming prefill expert-cache seed k=<k> layers=<n> rows=<k n> time=<ms> ms".
// True when done or seeding is off.
bool keel_gpu_glm_seed_from_prefill(keel_gpu_glm_graph* graph, const keel_model* model, const keel_weights* weights);
