#pragma once
// What the DeepSeek-V4 decode FFN does differently under SSD streaming for
// layers whose IQ2_XXS/Q2_K experts come through the streaming cache: the
// CPU router, and the two orders that let the host learn the router's
// picks early. In the overlapped order the shared expert is encoded while
// the picks reach the host (by the asynchronous load, or by a readback
// through the batch's event); in the read-ahead order the picks are read
// back at once, their file ranges advised and their load started before
// the shared expert. Either way the picks become the routed step's
// selection override, and their early load is under way when it runs.
#include <cstdint>

#include "keel/gpu/keel_gpu_graph_async_load.h"
#include "keel/gpu/keel_gpu_graph_ops.h"

struct keel_gpu_graph;
struct keel_layer_weights;

// The streamed layer's experts as the cache sees them: offsets and the
// bytes of one gate (and up) and one down expert.
keel_gpu_stream_expert_layer keel_gpu_graph_stream_expert_layer(keel_gpu_model model, const keel_layer_weights* layer, std::uint32_t il);

// A streaming graph outside quality mode, a layer without a hash table,
// IQ2_XXS gate and up over Q2_K down, 6 of at least 128 experts and none of
// KEEL_METAL_MOE_WRITE_CLAMPED_ACT, KEEL_METAL_DISABLE_ROUTED_PAIR_SWIGLU_FUSION
// and KEEL_METAL_DISABLE_IQ2_SELECTED_EXPERT_VIEWS: the layers the orders
// below serve (`hash_ok` lets a hash-routed layer through).
bool keel_gpu_graph_stream_iq2_layer(const keel_gpu_graph* graph, const keel_layer_weights* layer, bool hash_ok);

// Whether a hash-routed layer's routed step takes its picks from the host:
// a streamed IQ2 layer above (hash routing let through), or Q4_K experts
// on the selected slots (keel_gpu_graph_decode_q4_selected_slots_expected
// over the whole expert tensors).
bool keel_gpu_graph_hash_ids_on_host(const keel_gpu_graph* graph, const keel_layer_weights* layer);
// Such a layer's picks: the token's row of ffn_gate_tid2eid (an I32 table
// of n_expert_used ids a row, else the process ends with
// "ffn_gate_tid2eid.weight has an unexpected layout"; an id outside the
// experts ends it with "hash-selected expert is outside router range")
// becomes the override; on a streaming graph whose expert tensors split
// evenly into experts, the early load of those experts starts. False when
// the override or the load cannot start.
bool keel_gpu_graph_host_hash_ids(const keel_gpu_graph* graph, keel_gpu_model model, const keel_layer_weights* layer, std::uint32_t il,
                                    std::int32_t token);

// Whether the routed step of a Q4_K layer (gate, up and down) takes the
// selected slots: outside quality mode, the Q4 selected paths allowed, 6 of
// at least 128 experts, streaming or both expert tensors (`gate_bytes`,
// `down_bytes` in all) of 2 GiB or more, none of
// KEEL_METAL_MOE_WRITE_CLAMPED_ACT, KEEL_METAL_DISABLE_ROUTED_PAIR_SWIGLU_FUSION
// and KEEL_METAL_DISABLE_Q4_SELECTED_EXPERT_VIEWS; false when the Pro expert
// table covers the layer instead (384 such experts over 2 GiB, the table on).
bool keel_gpu_graph_decode_q4_selected_slots_expected(const keel_gpu_graph* graph, const keel_layer_weights* layer, std::uint64_t gate_bytes,
                                                      std::uint64_t down_bytes);

// A Pro layer of Q4_K experts with KEEL_METAL_PRO_Q4_CPU_ROUTER on, or a
// streamed IQ2 layer above with KEEL_METAL_ENABLE_STREAMING_IQ2_CPU_ROUTER
// set (and its DISABLE twin not).
bool keel_gpu_graph_decode_cpu_router_applicable(const keel_gpu_graph* graph, const keel_layer_weights* layer);
// The router on the CPU: the batch ended, ffn_norm read into the graph's
// host row, the logits by the CPU product of ffn_gate_inp, scores
// sqrt(softplus), the top experts with the selection bias (a hash-routed
// layer: the token's table row, weighted by its scores); logits, scores,
// ids and weights written to the graph's router tensors, a new batch begun
// and the ids set as the routed step's override. With
// KEEL_METAL_STREAMING_IQ2_CPU_ROUTER_PROFILE or
// KEEL_METAL_PRO_Q4_CPU_ROUTER_PROFILE prints "keel: Metal CPU router
// layer=..." with its times. False when a step fails.
bool keel_gpu_graph_decode_cpu_route(keel_gpu_graph* graph, keel_gpu_model model, const keel_layer_weights* layer, std::uint32_t il,
                                     std::int32_t token);

enum class keel_gpu_ffn_order { plain, overlapped, readahead };
// For a routed, GPU-routed, not hash-routed layer: the overlapped order when
// KEEL_METAL_Q4_SELECTED_OVERLAP_SHARED is on and its Q4_K experts take the
// selected slots, or for a streamed IQ2 layer unless KEEL_METAL_DISABLE_STREAMING_SELECTED_SHARED_OVERLAP or
// KEEL_METAL_DISABLE_IQ2_SELECTED_SHARED_OVERLAP; else the read-ahead order
// for such a layer with KEEL_METAL_ENABLE_STREAMING_SELECTED_READAHEAD_SHARED_DELAY
// (its DISABLE twin unset); else plain. Stage profiling and
// KEEL_MOE_REPLAY_SELECTED_IDS keep the plain order.
keel_gpu_ffn_order keel_gpu_graph_decode_ffn_order(const keel_gpu_graph* graph, const keel_layer_weights* layer, bool routed_ok,
                                                   bool cpu_router, bool stage_profile);

// The overlapped order's state between its two halves.
struct keel_gpu_ffn_overlap {
    std::uint64_t event;
    keel_gpu_selected_async_load load;
};
// After the router: the batch's event signalled, for a streamed IQ2 layer
// the asynchronous load started (unless
// KEEL_METAL_DISABLE_STREAMING_SELECTED_ASYNC_LOAD) and the
// batch committed at once (unless ..._ASYNC_EARLY_COMMIT is disabled).
// False when the signal fails.
bool keel_gpu_graph_overlap_begin(keel_gpu_ffn_overlap* overlap, keel_gpu_graph* graph, keel_gpu_model model,
                                  const keel_layer_weights* layer, std::uint32_t il);
// After the shared expert: the picks as the override, their early load
// started; from the asynchronous load when it started (the batch committed
// first), else read back after the event. False when the picks cannot be
// had (an id out of range among them).
bool keel_gpu_graph_overlap_take_ids(keel_gpu_ffn_overlap* overlap, keel_gpu_graph* graph, keel_gpu_model model,
                                     const keel_layer_weights* layer, std::uint32_t il);
// Collects a started asynchronous load that the layer no longer needs.
void keel_gpu_graph_overlap_abandon(keel_gpu_ffn_overlap* overlap);

// The read-ahead order's step after the router: the batch ended and the
// picks read, each distinct pick's three ranges advised ("keel: Metal
// streaming selected readahead expert id <id> is outside 0..<n-1> at layer
// <il>" and false for an id out of range), the picks set as the override,
// their early load started and a new batch begun. With
// KEEL_METAL_STREAMING_SELECTED_READAHEAD_PROFILE prints "keel: Metal
// streaming selected readahead layer=..." with its times.
bool keel_gpu_graph_readahead_take_ids(keel_gpu_graph* graph, keel_gpu_model model, const keel_layer_weights* layer, std::uint32_t il);
