#pragma once
// Warming the streaming expert cache of a DeepSeek-V4 graph before and
// during prefill: once from a hotlist (the file KEEL_METAL_STREAMING_EXPERT_
// HOTLIST names, else the model's built-in table), and, with
// KEEL_METAL_ENABLE_STREAMING_PREFILL_CACHE_SEED, from the router picks of
// the last prompt tokens of each layer, captured on the GPU into the
// workspace's prefill_seed_selected (64 rows of n_used ids a layer).
//
// The prefill driver calls the hotlist seeding at session creation and at
// the end of every chunk (once the cache holds its preload it does nothing
// more), the capture after each layer's encode inside that layer's command
// batch, and the prefill seeding after a chunk's last layer completed. Any
// false result fails the chunk. Inference thread only.
#include <cstdint>

struct keel_gpu_graph;
struct keel_layer_weights;
struct keel_model;
struct keel_weights;

// Whether a layer's experts go through the streaming cache, so seeding it
// makes sense: a streaming graph without strict verification, all three
// expert tensors, at least 128 experts and one of: IQ2_XXS gate and up over
// Q2_K down with 6 experts a token (and the IQ2 selected-expert path not
// switched off); for GLM, 1..8 experts a token over IQ2_XXS, Q2_K or Q4_K
// throughout (its expert cache not switched off).
bool keel_gpu_graph_seed_layer_expected(const keel_gpu_graph* graph, const keel_layer_weights* layer);

// Seeds the cache from the hotlist: up to the preload (the graph's preload
// cap, else min(budget, 4096) or KEEL_METAL_STREAMING_EXPERT_AUTO_PRELOAD_CAP,
// never above the cache budget or the model's experts) entries, each layer
// that expects seeding loading its list. Without a file (and for a model
// other than GLM 5.2) a cache that already holds the preload is left alone.
// True when done or nothing to do.
bool keel_gpu_graph_seed_from_hotlist(keel_gpu_graph* graph, const keel_model* model, const keel_weights* weights);

// KEEL_METAL_STREAMING_PREFILL_CACHE_SEED_K (1 unless a whole number; 0 is
// off; at most 64 and the chunk's tokens) of a chunk's last router picks of
// `layer`, copied in the open command batch from the batch selections into
// the layer's block of prefill_seed_selected; the count kept in
// prefill_seed_rows. True when done or seeding is off.
bool keel_gpu_graph_capture_prefill_seed(keel_gpu_graph* graph, std::uint32_t layer, std::uint32_t tokens);
// Reads the captured picks back and seeds each layer of first..last (the
// last clamped to the model's) that expects seeding with every captured row
// as one router selection. True when done or seeding is off.
bool keel_gpu_graph_seed_from_prefill(keel_gpu_graph* graph, const keel_model* model, const keel_weights* weights,
                                      std::uint32_t first = 0, std::uint32_t last = UINT32_MAX);
