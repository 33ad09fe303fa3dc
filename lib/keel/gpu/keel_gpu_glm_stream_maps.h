#pragma once
// The model maps of a GLM graph under SSD streaming. The file stays mapped,
// but only the byte ranges the next piece of GPU work reads are device
// buffers: the token embedding, a layer (its decode spans when its routed
// experts come through the streaming expert cache, else the whole layer),
// the output head, or the static decode map (the token embedding, every
// layer's decode spans and the head at once). Each call installs its spans
// as the model map and clears the graph's static-map record (the static map
// sets it); on a graph that does not stream each does nothing and succeeds.
// With KEEL_METAL_STREAMING_MAP_TRACE on (any value but empty or "0") a
// prefill layer map prints "keel: GLM SSD prefill map layer=<il>
// tokens=<n> mode=<full-prefill|decode-expert-cache|full-layer>".
#include <cstdint>

struct keel_gpu_glm_graph;
struct keel_layer_weights;
struct keel_model;
struct keel_weights;

// "keel: Metal SSD streaming could not build token embedding span" when it
// has none.
bool keel_gpu_glm_stream_map_token(keel_gpu_glm_graph* graph, const keel_model* model, const keel_weights* weights);
// "... could not build output head spans".
bool keel_gpu_glm_stream_map_output(keel_gpu_glm_graph* graph, const keel_model* model, const keel_weights* weights);
// The static decode map (label "static decode"); the record set on success
// unless KEEL_METAL_DISABLE_STREAMING_STATIC_MAP_STATE_CACHE is set.
bool keel_gpu_glm_stream_map_static_decode(keel_gpu_glm_graph* graph, const keel_model* model, const keel_weights* weights);
// One decode layer: a resident-prefix layer and a layer whose experts the
// streaming cache cannot take are mapped whole (label "layer"), any other
// routed layer by its decode spans ("decode layer"); a dense layer whole.
// KEEL_METAL_GLM_STREAMING_DECODE_FULL_LAYER_MAP or
// KEEL_GLM_STREAMING_DECODE_FULL_LAYER_MAP maps every layer whole.
bool keel_gpu_glm_stream_map_decode_layer(keel_gpu_glm_graph* graph, const keel_model* model, const keel_weights* weights,
                                          std::uint32_t layer);
// One layer of a `tokens`-token prefill chunk: the whole layer with
// `full_layer`; otherwise its decode spans for a dense layer, and for a
// routed layer when tokens >= 2, the address-table cache layout holds, its
// gate and down expert sizes are known and the cache holds a token's
// experts of that size; else the whole layer.
bool keel_gpu_glm_stream_map_prefill_layer(keel_gpu_glm_graph* graph, const keel_model* model, const keel_weights* weights,
                                           std::uint32_t layer, std::uint32_t tokens, bool full_layer);
// Whether a `tokens`-token prefill maps whole layers: never without
// streaming or with KEEL_METAL_DISABLE_GLM_STREAMING_PREFILL_FULL_LAYER;
// always with KEEL_METAL_GLM_STREAMING_PREFILL_FULL_LAYER on; else from
// KEEL_METAL_GLM_STREAMING_PREFILL_FULL_LAYER_MIN_TOKENS tokens (64 when
// unset, 0 or not a count).
bool keel_gpu_glm_stream_prefill_full_layer_enabled(bool streaming, std::uint32_t tokens);

// A GLM routed layer among the first keel_glm_full_resident_layers whose
// expert types may stay wholly mapped: its experts are mapped and never go
// through the streaming cache.
bool keel_gpu_glm_stream_resident_prefix_layer(const keel_layer_weights* layer, std::uint32_t il);
