#pragma once
// The GLM graph of one GPU session: the GPU tensors one slice of a GLM
// model's normal layers (normally all of them) works on, sized for the
// session's context. GLM attends through a compact latent cache: per layer
// one F16 latent row (kv_lora values) and one F16 rotary key tail (n_rot
// values) per position, and on indexer layers one F16 indexer key row;
// attention reads the rows the indexer selects. The decode scratch is one
// token's rows, the batch tensors are `batch_rows` rows for the prefill.
//
// Everything is allocated when the graph is made, so decoding allocates
// nothing. The weights are checked first: every layout fault names the
// first bad part and nothing is allocated; allocation failures are all
// named ("keel: GLM Metal graph could not allocate g-><field>"), then
// everything is released.
#include <cstdint>

#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/keel_variant.h"

struct keel_engine;
struct keel_tensor;
struct keel_weights;

// One copy of the graph's per-token scratch: the rows, projections, router
// and FFN scratch a layer works on (keel_gpu_glm_working_sets.cpp names them).
inline constexpr std::uint32_t keel_gpu_glm_working_set_tensors = 29, keel_gpu_glm_tiers = 16;
struct keel_gpu_glm_working_set {
    keel_gpu_tensor t[keel_gpu_glm_working_set_tensors];
};

struct keel_gpu_glm_graph {
    // Sizes.
    std::uint32_t ctx, work_cap;
    std::uint32_t normal_layers, first, last, slice_layers;
    std::uint64_t q_width, nope_width, v_width, kv_a_rows, ffn_width, ffn_mid_width;
    std::uint32_t compact_rows, prefill_chunk, score_rows, indexer_layers;
    // Flags.
    bool has_embedding, has_output, ssd_streaming, strict, iq2_experts, full_attention;
    // Under SSD streaming: whether the static decode map (every layer's
    // decode spans, keel_gpu_glm_stream_maps.h) is the installed model map.
    // Every other map clears it.
    bool static_decode_map_ready;
    // The prefill's router picks kept for seeding the streaming cache
    // (keel_gpu_glm_stream_seed.h): rows in prefill_seed_router_selected,
    // and which layers captured them.
    std::uint32_t prefill_seed_rows;
    bool prefill_seed_captured[KEEL_MAX_LAYERS];

    // One token's decode scratch (F32 unless said).
    keel_gpu_tensor cur, next, attn_norm, q_rank, q_rank_norm, q;
    keel_gpu_tensor indexer_k, indexer_q, indexer_weights, indexer_scores, indexer_selected;  // selected: int32
    keel_gpu_tensor qk_low, attn_partial_lora, attn_partial_ms;
    keel_gpu_tensor kv_raw, kv_norm, k_nope, value, heads;
    keel_gpu_tensor attn_out, after_attn, ffn_norm, ffn_gate, ffn_up, ffn_mid;
    keel_gpu_tensor routed_gate, routed_up, routed_down;  // IQ2_XXS experts only
    keel_gpu_tensor ffn_out, ffn_sum;
    keel_gpu_tensor router_logits, router_probs, router_selected, router_weights;  // selected: int32
    keel_gpu_tensor output_norm, logits;

    // The batch tensors (batch_rows rows).
    keel_gpu_tensor batch_router_logits, batch_router_probs, batch_router_selected, batch_router_weights;
    keel_gpu_tensor prefill_seed_router_selected, prefill_tokens;
    keel_gpu_tensor batch_cur, batch_next, batch_attn_norm, batch_q_rank, batch_q_rank_norm, batch_q;
    keel_gpu_tensor batch_indexer_k, batch_indexer_q, batch_indexer_weights, batch_indexer_scores, batch_indexer_selected;
    keel_gpu_tensor batch_qk_low, batch_attn_lora;
    keel_gpu_tensor batch_kv_raw, batch_kv_norm, batch_k_nope, batch_value, batch_heads;
    keel_gpu_tensor batch_attn_out, batch_after_attn, batch_ffn_norm, batch_ffn_gate, batch_ffn_up;
    keel_gpu_tensor batch_shared_mid, batch_ffn_mid, batch_routed_gate, batch_routed_up, batch_routed_down, batch_ffn_out;

    // The final hidden rows of a two-token verification (2 x n_embd F32).
    keel_gpu_tensor verify_rows;

    // The next-n head's scratch (keel_gpu_glm_mtp.h), made on first use:
    // its compact caches (F16, compact_rows rows), the concatenation of the
    // normed embedding and hidden row (2 x n_embd F32), the rows it attends
    // (compact_rows int32) and the host copy of its logits (n_vocab).
    keel_gpu_tensor mtp_kv_lora_cache, mtp_k_rope_cache, mtp_concat, mtp_rows;
    float* mtp_logits;
    bool mtp_ready;

    // The compact caches of the slice's layers (F16 rows; the indexer key
    // cache on indexer layers only).
    keel_gpu_tensor layer_kv_lora_cache[KEEL_MAX_LAYERS];
    keel_gpu_tensor layer_k_rope_cache[KEEL_MAX_LAYERS];
    keel_gpu_tensor layer_indexer_key_cache[KEEL_MAX_LAYERS];

    // The per-tier working sets (keel_gpu_glm_working_sets.h) and the
    // per-layer tier map they follow: entry 0 the token embedding's tier,
    // entry 1 + il layer il's. The map exists only when the engine placed
    // layers on several GPU tiers.
    keel_gpu_glm_working_set ws_base, ws_tier[keel_gpu_glm_tiers];
    bool ws_enabled;
    bool has_tier_map;
    std::int32_t tier_map[1 + KEEL_MAX_LAYERS];
};

// The capacities of a graph for `ctx` (0 keeps the work cap at its
// default): work_cap 8,192 when streaming below a context of 65,536, else
// 4,096, held to ctx; compact_rows ctx; prefill_chunk min(ctx, 4,096);
// score_rows so that one batch of indexer scores stays within 256 MiB.
void keel_gpu_glm_graph_size(keel_gpu_glm_graph* graph, std::uint32_t ctx, bool ssd_streaming);

// Checks the weights of layers first..last against the active GLM variant
// and allocates the graph for `ctx` positions. `weights` holds the global
// tensors and the per-layer records; `needs_embedding` and `needs_output`
// say whether the slice runs the token embedding and the output head. The
// memory guard (with `guard_bytes` of streaming transients) refuses before
// anything is checked. False after the failing step's line, the record
// zero and nothing held.
bool keel_gpu_glm_graph_alloc_slice(keel_gpu_glm_graph* graph, const keel_engine* engine, const keel_weights* weights,
                                    std::uint32_t ctx, bool ssd_streaming, bool strict, std::uint64_t guard_bytes,
                                    std::uint32_t first, std::uint32_t last, bool needs_embedding, bool needs_output);
// Releases every tensor and zeroes the record; a null graph is ignored.
void keel_gpu_glm_graph_free(keel_gpu_glm_graph* graph);
// Whether the compact caches hold row `row - 1`: false for a null graph or
// row 0, and after "keel: GLM compact DSA cache capacity ... is smaller
// than required row ..." when they do not.
bool keel_gpu_glm_graph_ensure_compact_cache(const keel_gpu_glm_graph* graph, std::uint32_t row);
// After a prefill: with KEEL_GLM_LOGIT_DUMP naming a file, the first call
// of the process writes the n_vocab logits there as raw F32 and says so;
// a file that cannot be opened is skipped silently.
void keel_gpu_glm_debug_dump_prefill_logits(const float* logits);

// Whether the routed experts of a layer have the GLM layout: gate and up of
// one type (Q2_K, Q4_K, Q5_K or IQ2_XXS) shaped [n_embd, ff_exp, n_expert],
// down (those or Q6_K) shaped [ff_exp, n_embd, n_expert]. Each one's row
// bytes (whole blocks of its first dimension) go to the outputs.
bool keel_gpu_glm_validate_expert_layout(const keel_tensor* gate, const keel_tensor* up, const keel_tensor* down, std::uint64_t* gate_row_bytes,
                                         std::uint64_t* up_row_bytes, std::uint64_t* down_row_bytes);

// Tests: the tier map (1 + n_layer entries) the next allocations take, as
// an engine placing layers on several GPU tiers would give; null: none.
void keel_gpu_glm_graph_set_tier_map_for_testing(const std::int32_t* map, std::uint32_t entries);

// Tests: a predicate on the field name ("g->cur", "g->layer_kv_lora_cache[il]")
// that makes that allocation fail; null restores plain allocation.
void keel_gpu_glm_graph_refuse_alloc_for_testing(bool (*refuse)(const char* name));
