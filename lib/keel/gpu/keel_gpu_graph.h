#pragma once
// The DeepSeek-V4 graph of one GPU session: every GPU tensor a token's
// decode, the output head and a prefill chunk work on, with the sizes that
// follow from the context, the raw-window request and the prefill chunk.
//
// Per layer the record holds the raw sliding-window KV ring (raw_cap rows
// of head_dim F32, row of position p at p mod raw_cap), and on compressed
// layers the F16 compressed cache with its compressor state pair; ratio-4
// layers also hold the indexer key cache and the indexer's state pair. The
// "score" half of each pair starts at -1e30 so that unfilled rows vanish in
// the softmax pooling. The decode scratch is one token's rows (its names are
// the debug dumps' labels), the head's tensors end in `logits`, and the
// prefill workspace is the batch counterpart sized for `prefill_chunk` rows,
// which several sessions may alias: the engine's holder owns it then.
//
// Everything is allocated when the graph is made, except `ffn_out` and
// `workspace.batch_ffn_out` (made on first use), so decoding allocates
// nothing. One device only: the model-wide tensors are plain fields.
#include <cstdint>

#include "keel/gpu/keel_gpu_dspark_capture.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/keel_variant.h"

struct keel_weights;
struct keel_layer_weights;

// The chunk-sized prefill workspace (rows = prefill_chunk; F32 unless said).
struct keel_gpu_graph_workspace {
    std::uint32_t prefill_chunk;
    std::int32_t embed_tier;
    keel_gpu_tensor batch_tokens;  // int32 ids
    keel_gpu_tensor batch_hc_cur, batch_hc_next, batch_hc_rms_scale;
    keel_gpu_tensor batch_hc_mix, batch_hc_split;
    keel_gpu_tensor batch_attn_x, batch_attn_norm;
    keel_gpu_tensor batch_q_lora, batch_q_lora_norm, batch_q;
    keel_gpu_tensor batch_kv_raw, batch_kv;
    keel_gpu_tensor batch_comp_kv_proj, batch_comp_score_proj;
    keel_gpu_tensor batch_index_q, batch_index_w;
    keel_gpu_tensor batch_kqv_out, batch_attn_low, batch_attn_out;
    keel_gpu_tensor batch_attn_group, batch_attn_group_low;
    keel_gpu_tensor batch_hc_attn_out;
    keel_gpu_tensor batch_ffn_x, batch_ffn_norm;
    keel_gpu_tensor batch_shexp_gate, batch_shexp_up, batch_shexp_mid, batch_shexp_out;
    keel_gpu_tensor batch_router_logits, batch_router_probs;
    keel_gpu_tensor batch_router_selected, batch_router_weights;  // int32, F32
    keel_gpu_tensor batch_moe_gate, batch_moe_up, batch_moe_mid, batch_moe_down, batch_moe_out;
    keel_gpu_tensor batch_q_f16;    // F16 queries of the prefill attention
    keel_gpu_tensor batch_ffn_out;  // made on first use
    bool batch_moe_mid_f16;         // batch_moe_mid holds F16 values
    // The router picks of up to the last 64 tokens of each layer (n_layer
    // blocks of 64 x n_used int32) and how many rows were captured.
    keel_gpu_tensor prefill_seed_selected;
    std::uint32_t prefill_seed_rows;
};

struct keel_gpu_graph {
    // Sizes.
    std::uint32_t raw_cap;
    std::uint32_t raw_window;     // max(1, min(window, ctx))
    std::uint32_t prefill_chunk;  // max(1, chunk)
    std::uint32_t comp_cap[KEEL_MAX_LAYERS];
    std::uint32_t comp_cap_max;
    std::uint32_t prefill_comp_cap;
    // Widths read from the weights.
    std::uint32_t q_rank, n_ff_sh, n_ff, n_vocab_out;
    // Counters: compressed and indexer rows stored so far, draft raw rows.
    std::uint32_t comp_rows[KEEL_MAX_LAYERS];
    std::uint32_t index_rows[KEEL_MAX_LAYERS];
    std::uint32_t spec_raw_rows;

    // Attention state per layer.
    keel_gpu_tensor raw_kv[KEEL_MAX_LAYERS];
    keel_gpu_tensor comp_kv[KEEL_MAX_LAYERS];  // F16
    keel_gpu_tensor comp_state_kv[KEEL_MAX_LAYERS], comp_state_score[KEEL_MAX_LAYERS];
    keel_gpu_tensor index_k[KEEL_MAX_LAYERS];
    keel_gpu_tensor index_state_kv[KEEL_MAX_LAYERS], index_state_score[KEEL_MAX_LAYERS];
    // Snapshots of the pairs (speculative graphs only): [0] the frontier's
    // saved copy, [1] the state after the first row of a two-row
    // verification, with the counters it held then.
    keel_gpu_tensor comp_state_kv_snap[2][KEEL_MAX_LAYERS], comp_state_score_snap[2][KEEL_MAX_LAYERS];
    keel_gpu_tensor index_state_kv_snap[2][KEEL_MAX_LAYERS], index_state_score_snap[2][KEEL_MAX_LAYERS];
    std::uint32_t comp_rows_prefix1[KEEL_MAX_LAYERS], index_rows_prefix1[KEEL_MAX_LAYERS];
    bool capture_prefix1;  // set only while a two-row verification captures

    // One token's decode scratch.
    keel_gpu_tensor hc_cur, hc_norm, hc_mixes, hc_split;
    keel_gpu_tensor hc_pre_w, hc_post_w, hc_comb;  // views of hc_split
    keel_gpu_tensor hc_pre, attn_norm, q_lora, q_lora_norm, q_cur, kv_raw, kv_cur;
    keel_gpu_tensor comp_kv_proj, comp_score_proj, comp_out;
    keel_gpu_tensor index_q, index_w, index_scores, index_scores2, index_topk;
    keel_gpu_tensor kqv_back, attn_low, attn_out, hc_attn_post;
    keel_gpu_tensor hc_ffn_pre, ffn_norm;
    keel_gpu_tensor shexp_gate, shexp_up, shexp_mid, shexp_out;
    keel_gpu_tensor moe_logits, moe_probs, moe_topk, moe_weights;
    keel_gpu_tensor moe_gate, moe_up, moe_mid, moe_down, moe_out;
    keel_gpu_tensor ffn_out;  // made on first use
    keel_gpu_tensor hc_next;

    // The output head.
    keel_gpu_tensor out_hc_pre, out_hc_weights, out_hc_sum, out_norm, logits;

    // Draft scratch of a speculative graph: three n_embd rows, six HC
    // states, the draft's raw ring, 16 rows of verify logits and their 16
    // int32 top ids.
    keel_gpu_tensor spec_embd[3], spec_hc[6], spec_raw_kv, verify_logits, verify_tops;

    keel_gpu_graph_workspace workspace;
    bool owns_prefill_workspace;

    // DSpark target-hidden capture and draft-cache window (sessions of a
    // DSpark engine; keel_gpu_dspark_capture.h).
    keel_gpu_dspark_capture dspark;
    keel_gpu_dspark_window dspark_cache;

    // Switches and settings.
    bool speculative;
    bool shared_gate_up_fusion;
    bool decode_stage_profile, indexer_stage_profile, output_stage_profile;
    bool qkv_pair;
    bool ssd_streaming;     // copied by the session
    // Expert cache seeding options, copied by the session: strict verification
    // (no layer is seeded), no hotlist seeding, and the most experts hotlist
    // seeding loads (0: chosen from the cache budget).
    bool strict, no_hotlist_seeding;
    std::uint32_t preload_cap;
    std::int32_t power_percent;  // copied by the session, 1..100
    double power_layer_seconds[KEEL_MAX_LAYERS];  // each prefill layer's smoothed time
    double power_step_avg;       // smoothed decode step seconds, 0 before the first
    bool static_decode_map_ready;
    keel_gpu_tensor steer_vectors;  // n_layer x n_embd, or null
    float steer_attn_scale, steer_ffn_scale;
    float* host_embd;  // n_embd floats
};

// The sizes alone (raw_cap, raw_window, prefill_chunk, the compressed
// capacities) for the active model.
void keel_gpu_graph_size(keel_gpu_graph* graph, std::uint32_t raw_cap_req, std::uint32_t ctx, std::uint32_t chunk);
// Sizes and allocates `graph` for a context of `ctx` positions, a raw
// window request of `raw_cap_req` rows and prefill chunks of `chunk` rows,
// reading q_rank, the shared and routed expert widths from `first_layer`
// and the vocabulary rows from `weights`. With `shared` (a record owning a
// workspace of at least this chunk) the workspace handles alias its
// tensors; otherwise the graph makes and owns its own. False (the record
// zero, nothing held) when any tensor or fill fails or the shared
// workspace does not fit, which prints "keel: shared prefill workspace is
// incompatible (capacity <held>/<asked>, embedding tier <held>/<asked>)".
bool keel_gpu_graph_alloc_raw_cap(keel_gpu_graph* graph, const keel_weights* weights, const keel_layer_weights* first_layer,
                                  std::uint32_t raw_cap_req, std::uint32_t ctx, std::uint32_t chunk, bool speculative,
                                  const keel_gpu_graph* shared);
// Releases every tensor (the workspace only while the graph owns it) and
// the host row, then zeroes the record.
void keel_gpu_graph_free(keel_gpu_graph* graph);
// Before a fresh prefill: zeroes the row counters and refills every
// compressor state pair (kv 0, score -1e30); false at the first failed fill.
bool keel_gpu_graph_reset_prefill_state(keel_gpu_graph* graph);
// Bytes of the workspace's tensors (absent ones count 0).
std::uint64_t keel_gpu_graph_prefill_workspace_bytes(const keel_gpu_graph* graph);
// Moves the ownership of `src`'s workspace to `dst` (zeroed first); `src`
// keeps its handles and keeps using them.
void keel_gpu_graph_transfer_prefill_workspace(keel_gpu_graph* dst, keel_gpu_graph* src);
// Makes `workspace.batch_ffn_out` (prefill_chunk x n_embd F32) when it is
// not there yet; false when it cannot be made.
bool keel_gpu_graph_ensure_batch_ffn_out(keel_gpu_graph* graph);
// A session's graph under workspace sharing: with `holder` already holding
// a workspace the graph aliases it; otherwise the graph makes its own,
// completes it with batch_ffn_out ("keel: failed to complete shared prefill
// workspace allocation" when that fails), hands it to `holder` and says so
// in "keel: shared session prefill workspace enabled: cap=..." line.
bool keel_gpu_graph_alloc_shared(keel_gpu_graph* graph, keel_gpu_graph* holder, const keel_weights* weights,
                                 const keel_layer_weights* first_layer, std::uint32_t raw_cap_req, std::uint32_t ctx,
                                 std::uint32_t chunk, bool speculative);
// Loads n_layer x n_embd steering floats from `path` into `steer_vectors`
// and keeps both scales; true at once when both scales are 0.
bool keel_gpu_graph_load_directional_steering(keel_gpu_graph* graph, const char* path, float attn_scale, float ffn_scale);

// The attention compressor's state shape of a layer of `ratio`: rows and
// values a row (ratio 128: 128 x head_dim; ratio 4: 8 x 2 head_dim).
struct keel_gpu_state_shape {
    std::uint64_t rows, width;
};
keel_gpu_state_shape keel_gpu_graph_comp_state_shape(std::uint32_t ratio);
