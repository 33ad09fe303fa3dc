/*
 * Carries a chunk of prompt rows through a slice of layers on the GPU, one layer at a time, and
 * can finish with the output head on the last row. The entry point validates the call, fills
 * batch_cur, then per layer encodes attention and the feed-forward half and swaps batch_cur with
 * batch_next. Inside attention, the chunk's keys and latents are stored before anything scores or
 * reads them, and a layer without an indexer reuses the selection kept in Chunk. Streaming and
 * chunk size decide where batches are committed. Once GPU work has begun, errors leave through
 * fail.
 */
#include "keel/gpu/keel_gpu_glm_prefill.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <utility>
#include <vector>

#include "base/switches.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_elementwise.h"
#include "keel/gpu/keel_gpu_embed.h"
#include "keel/gpu/keel_gpu_glm_dense_attention.h"
#include "keel/gpu/keel_gpu_glm_dump.h"
#include "keel/gpu/keel_gpu_glm_ffn_batch.h"
#include "keel/gpu/keel_gpu_glm_forward.h"
#include "keel/gpu/keel_gpu_glm_graph.h"
#include "keel/gpu/keel_gpu_glm_head.h"
#include "keel/gpu/keel_gpu_glm_indexed_attention.h"
#include "keel/gpu/keel_gpu_glm_indexer.h"
#include "keel/gpu/keel_gpu_glm_kv.h"
#include "keel/gpu/keel_gpu_glm_stream_maps.h"
#include "keel/gpu/keel_gpu_glm_stream_seed.h"
#include "keel/gpu/keel_gpu_graph_debug.h"
#include "keel/gpu/keel_gpu_graph_decode.h"
#include "keel/gpu/keel_gpu_indexer.h"
#include "keel/gpu/keel_gpu_matmul_variants.h"
#include "keel/gpu/keel_gpu_modes.h"
#include "keel/gpu/keel_gpu_norms.h"
#include "keel/keel_conventions.h"
#include "keel/keel_engine.h"
#include "keel/keel_weights.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Shared by the chunk's key store and the warm-up row, so both normalise indexer keys alike.
constexpr float indexer_eps = 1e-6f;
// Row limit of one attention dispatch: a chunk of 5,000 rows runs as 2,048, 2,048 and 904.
constexpr u32 attention_block = 2048;

// One hook for the whole process; the layer loop calls it only for big chunks without streaming.
void (*commit_note)(u32 layer) = nullptr;

// One chunk's call: the graph, the model, where the chunk sits and the
// selection its last indexer layer made.
struct Chunk {
    // Borrowed, not owned. The batch tensors are reached through this pointer each time because
    // the layer loop swaps two of them.
    keel_gpu_glm_graph* g;
    keel_gpu_model model;
    u32 pos, n;
    keel_gpu_glm_rope rope;
    // Set by the first indexer layer and never cleared during the call, which is what lets the
    // layers after it attend over the same batch_indexer_selected.
    bool selected = false;
    // Positions selected per row, and also the row stride of batch_indexer_selected: attend must
    // slice with the value select wrote with.
    u32 k = 0;
    // Strict comparison: with a top-k of 100, a chunk ending at exactly 100 is still causal and
    // one ending at 101 is not. One answer holds for the whole chunk because entry_ok refuses a
    // chunk that crosses top-k.
    bool past_top() const { return keel_active_variant.indexer_top_k < pos + n; }
};

keel_gpu_glm_stages layer_stages(const Chunk& c, u32 il) {
    // The clock is read only when profiling is on for this layer; otherwise the start time is 0.
    const bool on = keel_gpu_graph_layer_stage_profile_enabled(il);
    return {on, "glm_indexed_attn", il, c.pos, on ? now_sec() : 0.0, c.n};
}

// The latent query rows: q_rank, its norm and the rotated queries.
bool query(Chunk& c, const keel_layer_weights& l, keel_gpu_glm_stages& st) {
    const keel_model_variant& v = keel_active_variant;
    keel_gpu_glm_graph* g = c.g;
    const keel_gpu_glm_rope& r = c.rope;
    const u32 Q = v.q_lora_rank;
    // Each product reads what the one before it wrote, and the first failure stops the chain.
    // batch_q_rank_norm has to stay intact afterwards, since select projects the indexer queries
    // from it.
    return keel_gpu_glm_matmul_rows(g->batch_q_rank, c.model, l.attn_q_a, v.n_embd, Q, g->batch_attn_norm, c.n) &&
           keel_gpu_rms_norm_weight_rows_tensor(g->batch_q_rank_norm, g->batch_q_rank, c.model.map, c.model.size, l.attn_q_a_norm->offset, Q,
                                                c.n, v.rms_eps) != 0 &&
           keel_gpu_glm_matmul_rows(g->batch_q, c.model, l.attn_q_b, Q, g->q_width, g->batch_q_rank_norm, c.n) &&
           keel_gpu_glm_rope_tail_tensor(g->batch_q, c.n, v.n_head, v.key_length_mla, v.n_rot, c.pos, r.n_ctx_orig, r.base, r.scale, r.ext,
                                         r.attn, r.beta_fast, r.beta_slow) != 0 &&
           st.mark("q_path");
}

// The indexer keys of the chunk's rows into the layer's indexer cache.
bool indexer_keys(Chunk& c, const keel_layer_weights& l, u32 il, keel_gpu_glm_stages& st) {
    const keel_model_variant& v = keel_active_variant;
    keel_gpu_glm_graph* g = c.g;
    const keel_gpu_glm_rope& r = c.rope;
    const u32 K = v.indexer_head_dim;
    // The keys come from batch_cur, the layer's input before attn_norm, unlike the latents. They
    // land in cache rows pos..pos+n-1 and must be there before select runs, because the chunk's
    // own rows are among the keys it scores.
    return keel_gpu_glm_matmul_rows(g->batch_indexer_k, c.model, l.indexer_attn_k, v.n_embd, K, g->batch_cur, c.n) &&
           keel_gpu_glm_store_indexer_k_tensor(g->layer_indexer_key_cache[il], g->batch_indexer_k, c.model.map, c.model.size,
                                               l.indexer_k_norm->offset, l.indexer_k_norm_bias->offset, c.pos, c.n, indexer_eps, r.base,
                                               r.scale, r.ext, r.attn, r.beta_fast, r.beta_slow, g->compact_rows, K, v.n_rot, r.n_ctx_orig,
                                               1) != 0 &&
           st.mark("indexer_k");
}

// The latent rows and rotary keys of the chunk into the compact caches.
bool latent(Chunk& c, const keel_layer_weights& l, u32 il, keel_gpu_glm_stages& st) {
    const keel_model_variant& v = keel_active_variant;
    keel_gpu_glm_graph* g = c.g;
    // The row width is taken from the weight itself and handed to the norm and the store, so all
    // three steps agree on the stride.
    const u32 kv_rows = static_cast<u32>(l.attn_kv_a_mqa->dims[1]);
    // The norm writes to a second buffer because the store needs both versions of the rows: the
    // normed ones and the raw ones.
    return keel_gpu_glm_matmul_rows(g->batch_kv_raw, c.model, l.attn_kv_a_mqa, v.n_embd, kv_rows, g->batch_attn_norm, c.n) &&
           keel_gpu_glm_kv_lora_rms_norm_tensor(g->batch_kv_norm, g->batch_kv_raw, c.model.map, c.model.size, l.attn_kv_a_norm->offset, c.n,
                                                kv_rows, v.kv_lora_rank, v.rms_eps) != 0 &&
           keel_gpu_glm_store_compact_kv_tensor(g->layer_kv_lora_cache[il], g->layer_k_rope_cache[il], g->batch_kv_norm, g->batch_kv_raw,
                                                c.pos, c.n, g->compact_rows, kv_rows, v.kv_lora_rank, v.n_rot, 1) != 0 &&
           st.mark("kv_path");
}

// Below top-k every row selects 0..k-1 (the attention keeps it causal);
// past it each row's top-k of the indexer's scores, scored in blocks of
// the graph's score rows.
bool select(Chunk& c, const keel_layer_weights& l, u32 il, keel_gpu_glm_stages& st) {
    const keel_model_variant& v = keel_active_variant;
    keel_gpu_glm_graph* g = c.g;
    const keel_gpu_glm_rope& r = c.rope;
    // The key count covers all positions up to the chunk's end, including the rows indexer_keys
    // has just stored.
    const u32 K = v.indexer_head_dim, IH = v.n_indexer_head, keys = c.pos + c.n;
    // Below top-k this is the full history: pos 100 and n 50 under a top-k of 2,048 give k = 150.
    // Past it, k is top-k itself.
    c.k = std::min(keys, v.indexer_top_k);
    c.selected = true;
    if (!c.past_top()) {
        // No scoring is needed here, as k already covers all stored positions.
        return keel_gpu_glm_fill_selected_range_batch_tensor(g->batch_indexer_selected, c.n, c.pos, c.k, g->compact_rows) != 0 &&
               st.mark("indexer_range");
    }
    // The queries come from the normed latent rows that query left behind, while the per-head
    // weights come from the raw layer input. Both are made for the whole chunk at once; only the
    // scoring below is cut into blocks.
    if (!keel_gpu_glm_matmul_rows(g->batch_indexer_q, c.model, l.indexer_attn_q_b, v.q_lora_rank, u64{IH} * K, g->batch_q_rank_norm, c.n) ||
        !keel_gpu_glm_indexer_rope_tail_tensor(g->batch_indexer_q, c.n, IH, K, v.n_rot, c.pos, r.n_ctx_orig, r.base, r.scale, r.ext, r.attn,
                                               r.beta_fast, r.beta_slow) ||
        !keel_gpu_matmul_f32_tensor(g->batch_indexer_weights, c.model.map, c.model.size, l.indexer_proj->offset, v.n_embd, IH, g->batch_cur,
                                    c.n) ||
        !st.mark("indexer_q_weights"))
        return false;
    // Scales by the root of the total query width: 4 heads of 16 give 1/sqrt(64) = 0.125.
    const float scale = 1.0f / std::sqrt(static_cast<float>(IH * K));
    // With 10 rows and score_rows 4 the blocks hold 4, 4 and 2 rows. All blocks write the same
    // score tensor, so a block's top-k has to be encoded before the next block's scores.
    // score_rows must not be 0, or the loop would not advance.
    for (u32 first = 0; first < c.n; first += g->score_rows) {
        const u32 rows = std::min(g->score_rows, c.n - first);
        // View offsets and lengths are in bytes: 4 per element, times rows, times row width. The
        // leading 4ull keeps the whole product in 64 bits.
        const keel_gpu_scoped_view q(g->batch_indexer_q, 4ull * first * IH * K, 4ull * rows * IH * K);
        const keel_gpu_scoped_view w(g->batch_indexer_weights, 4ull * first * IH, 4ull * rows * IH);
        const keel_gpu_scoped_view sel(g->batch_indexer_selected, 4ull * first * c.k, 4ull * rows * c.k);
        if (q.t == nullptr || w.t == nullptr || sel.t == nullptr) {
            std::fprintf(stderr, "keel: GLM indexed prefill failed to create indexer score slice views at layer %u token %u\n", il,
                         c.pos + first);
            return false;
        }
        // keys runs to the end of the chunk, so for all but its last row it includes later
        // positions; the position of the block's first row is passed along with it.
        if (!keel_gpu_glm_indexer_scores_batch_tensor(g->batch_indexer_scores, q.t, w.t, g->layer_indexer_key_cache[il], keys, rows,
                                                      c.pos + first, IH, scale, K, 1) ||
            !st.mark("indexer_score") || !keel_gpu_indexer_topk_tensor(sel.t, g->batch_indexer_scores, keys, rows, c.k) ||
            !st.mark("indexer_topk"))
            return false;
    }
    return true;
}

// Attention in blocks of at most 2,048 rows: the latent result over each
// row's selection (explicit past top-k, causal below), then the value
// projection into the heads.
bool attend(Chunk& c, const keel_layer_weights& l, u32 il, keel_gpu_glm_stages& st) {
    const keel_model_variant& v = keel_active_variant;
    keel_gpu_glm_graph* g = c.g;
    const keel_gpu_glm_rope& r = c.rope;
    // A head's key splits into nope plain dimensions followed by rot rotary ones; the two parts
    // are read from separate caches.
    const u32 H = v.n_head, L = v.kv_lora_rank, rot = v.n_rot, key = v.key_length_mla, nope = key - rot;
    const u64 lora_width = u64{H} * L;
    if (!keel_gpu_flush_encoder()) return false;
    for (u32 first = 0; first < c.n; first += attention_block) {
        const u32 rows = std::min(attention_block, c.n - first), at = c.pos + first;
        // The per-row tensors are cut to this block, while the two caches are passed whole, since
        // a row may attend to any earlier position, including rows of previous blocks.
        const keel_gpu_scoped_view q(g->batch_q, 4ull * first * g->q_width, 4ull * rows * g->q_width);
        const keel_gpu_scoped_view low(g->batch_qk_low, 4ull * first * lora_width, 4ull * rows * lora_width);
        const keel_gpu_scoped_view heads(g->batch_heads, 4ull * first * g->v_width, 4ull * rows * g->v_width);
        const keel_gpu_scoped_view lora(g->batch_attn_lora, 4ull * first * lora_width, 4ull * rows * lora_width);
        // The stride is the k of the last selection, which may have been made by an earlier layer.
        const keel_gpu_scoped_view sel(g->batch_indexer_selected, 4ull * first * c.k, 4ull * rows * c.k);
        if (q.t == nullptr || low.t == nullptr || heads.t == nullptr || lora.t == nullptr || sel.t == nullptr) {
            std::fprintf(stderr, "keel: GLM sliced indexed prefill failed to create attention views at layer %u token %u\n", il, at);
            return false;
        }
        // The causal kernel takes no selection list: it gets the block's first position and k
        // instead. As k equals pos + n on that side, no row's history is cut short.
        const int ok = c.past_top()
                           ? keel_gpu_glm_attention_indexed_batch_lora_valid_tensor(
                                 lora.t, q.t, low.t, g->layer_kv_lora_cache[il], g->layer_k_rope_cache[il], sel.t, rows, c.k, r.base, r.scale,
                                 r.ext, r.attn, r.beta_fast, r.beta_slow, g->compact_rows, 1, H, L, nope, rot, r.n_ctx_orig)
                           : keel_gpu_glm_attention_indexed_batch_lora_causal_tensor(
                                 lora.t, q.t, low.t, g->layer_kv_lora_cache[il], g->layer_k_rope_cache[il], rows, at, c.k, r.base, r.scale,
                                 r.ext, r.attn, r.beta_fast, r.beta_slow, g->compact_rows, 1, H, L, nope, rot, r.n_ctx_orig);
        if (ok == 0) {
            std::fprintf(stderr, "keel: GLM sliced indexed prefill attention-lora failed at layer %u token %u\n", il, at);
            return false;
        }
        if (!st.mark("attention_lora")) return false;
        // Reads the latent rows just written for this block and fills the matching rows of
        // batch_heads, which the output projection in attention later consumes as one tensor.
        if (keel_gpu_glm_value_project_typed_batch_heads_tensor(heads.t, lora.t, c.model.map, c.model.size, l.attn_v_b->offset,
                                                                l.attn_v_b->type, rows, H, L, v.value_length_mla) == 0) {
            std::fprintf(stderr, "keel: GLM sliced indexed prefill value project failed at layer %u token %u\n", il, at);
            return false;
        }
        if (!st.mark("value_project")) return false;
    }
    return keel_gpu_flush_encoder() != 0 && st.mark("attention");
}

// The attention half of layer il: batch_after_attn = batch_cur + attention.
bool attention(Chunk& c, const keel_layer_weights& l, u32 il) {
    const keel_model_variant& v = keel_active_variant;
    keel_gpu_glm_graph* g = c.g;
    const u32 E = v.n_embd, H = v.n_head, L = v.kv_lora_rank, key = v.key_length_mla, nope = key - v.n_rot;
    keel_gpu_glm_stages st = layer_stages(c, il);
    // batch_attn_norm feeds both query and latent, so it comes first. batch_cur is left untouched,
    // because the indexer and the residual sum at the end still need it.
    if (keel_gpu_rms_norm_weight_rows_tensor(g->batch_attn_norm, g->batch_cur, c.model.map, c.model.size, l.attn_norm->offset, E, c.n,
                                             v.rms_eps) == 0 ||
        !st.mark("attn_norm") || !query(c, l, st))
        return false;
    const bool indexer_layer = keel_glm_indexer_layer(il);
    if (indexer_layer && !indexer_keys(c, l, il, st)) return false;
    // Runs for indexer and other layers alike, and ahead of attend, because rows of the chunk
    // attend to one another through the compact caches.
    if (!latent(c, l, il, st)) return false;
    if (indexer_layer && !select(c, l, il, st)) return false;
    // If layer 3 has an indexer and layers 4 and 5 do not, those two attend over layer 3's picks.
    // A slice that reaches this point before any indexer layer has run has nothing to attend over
    // and fails.
    if (!c.selected || !st.mark("indexer_select")) return false;
    // Encoded for the whole chunk before attend slices it. The sum in the last step goes to
    // batch_after_attn, the input of the feed-forward half.
    return keel_gpu_glm_qk_lowrank_typed_batch_tensor(g->batch_qk_low, g->batch_q, c.model.map, c.model.size, l.attn_k_b->offset,
                                                      l.attn_k_b->type, c.n, H, L, nope, key) != 0 &&
           st.mark("qk_low") && attend(c, l, il, st) &&
           keel_gpu_glm_matmul_rows(g->batch_attn_out, c.model, l.attn_output, g->v_width, E, g->batch_heads, c.n) &&
           keel_gpu_add_tensor(g->batch_after_attn, g->batch_cur, g->batch_attn_out, E * c.n) != 0 && st.mark("attn_output");
}

// With the hidden-dump selector naming layer il: every row of the layer's
// output and the router picks of the chunk, between two batches.
bool dump_layer(const Chunk& c, u32 il) {
    if (!keel_gpu_glm_hidden_dump_layer_match(static_cast<int>(il))) return true;
    // The host can read the tensors only once the batch has ended; a new one is opened before
    // returning so that the caller can go on encoding.
    if (!keel_gpu_end_commands()) return false;
    for (u32 row = 0; row < c.n; ++row) keel_gpu_glm_dump_hidden_layer(c.g->batch_next, row, il, c.pos + row);
    // Ids and weights both take 4 bytes per pick, so one byte count serves both dumps.
    const u64 picks = 4ull * c.n * keel_active_variant.n_expert_used;
    keel_gpu_glm_dump_raw_layer(c.g->batch_router_selected, "sel", picks, il, -1);
    keel_gpu_glm_dump_raw_layer(c.g->batch_router_weights, "selw", picks, il, -1);
    return keel_gpu_begin_commands() != 0;
}

// The progress reports of one call.
struct Display {
    keel_gpu_prefill_progress_fn fn;
    void* user;
    u32 base, done, total;
    // Clamps before adding the base: base 100, total 50 and value 60 report 150 of 150. A total of
    // 0 silences the callback.
    void report(u32 value) const {
        if (fn != nullptr && total > 0) fn(user, "prefill_display", base + std::min(value, total), u64{base} + total);
    }
};

// A failed step after the work started.
bool fail() {
    // Waits for the device before the caller gets control back, then clears the full-layer
    // setting, which is global and would otherwise carry over into later work.
    keel_gpu_synchronize();
    keel_gpu_set_glm_streaming_prefill_full_layer(0);
    return false;
}

// Lets a layer start the same way whether the previous one left a batch open or, as under
// streaming, ended it.
bool begin_if_needed() { return keel_gpu_commands_active() != 0 || keel_gpu_begin_commands() != 0; }

// Under SSD streaming, before layer il: its spans become the model map
// (keel_gpu_glm_stream_map_prefill_layer), and the routed batch is told
// whether the layer's experts are mapped (the whole layer, or a
// resident-prefix layer whose experts its map holds) or come through the
// streaming expert cache.
bool map_streamed_layer(keel_gpu_glm_graph* g, const keel_engine* engine, const keel_weights* w, u32 il, u32 n, bool full_layer) {
    // The caller has ended its batch by now, so the map changes between batches and not under
    // encoded work.
    if (!keel_gpu_glm_stream_map_prefill_layer(g, &engine->model, w, il, n, full_layer)) return false;
    keel_gpu_set_glm_streaming_prefill_full_layer(full_layer || keel_gpu_glm_stream_resident_prefix_layer(&w->layers[il], il) ? 1 : 0);
    return true;
}

bool entry_ok(const keel_gpu_glm_graph* g, const keel_engine* engine, const keel_weights* w, const std::int32_t* tokens,
              const float* in_hidden, u32 pos, u32 n, const float* logits) {
    const keel_model_variant& v = keel_active_variant;
    if (engine == nullptr || w == nullptr || tokens == nullptr || !keel_gpu_glm_indexed_prefill_batch_available(g)) return false;
    // pos is compared with ctx first, so that ctx - pos cannot wrap. With ctx 100 and pos 90, n 10
    // passes and n 11 is refused.
    if (n == 0 || n > g->prefill_chunk || g->slice_layers == 0 || pos >= g->ctx || n > g->ctx - pos) return false;
    // With a top-k of 100, pos 90 takes n 10 but not n 20, while pos 100 takes either.
    if (pos < v.indexer_top_k && v.indexer_top_k < pos + n) return false;
    // Comes after the span check, which guarantees that pos + n is at most ctx and does not
    // overflow.
    if (!keel_gpu_glm_graph_ensure_compact_cache(g, pos + n)) return false;
    // Ids are checked even when in_hidden replaces the embeddings, since they are uploaded in both
    // cases. The sign is tested before the cast to unsigned.
    for (u32 i = 0; i < n; ++i)
        if (tokens[i] < 0 || static_cast<u32>(tokens[i]) >= v.n_vocab) return false;
    if (in_hidden == nullptr && !g->has_embedding) return false;
    return logits == nullptr || g->has_output;
}

}  // namespace

bool keel_gpu_glm_indexed_prefill_batch_ready(const keel_gpu_glm_graph* g, u32 pos) {
    return keel_gpu_glm_indexed_prefill_batch_available(g) && (!g->full_attention || pos >= g->work_cap);
}

bool keel_gpu_glm_forward_indexed_tokens(keel_gpu_glm_graph* g, const keel_engine* engine, const keel_weights* w, const std::int32_t* tokens,
                                         const float* in_hidden, u32 pos, u32 n, float* out_hidden, float* logits,
                                         keel_gpu_prefill_progress_fn display, void* display_user, u32 display_base, u32 display_done,
                                         u32 display_total) {
    if (!entry_ok(g, engine, w, tokens, in_hidden, pos, n, logits)) return false;
    const keel_model_variant& v = keel_active_variant;
    const Display shown{display, display_user, display_base, display_done, display_total};
    // Only this call's router picks seed the cache.
    g->prefill_seed_rows = 0;
    std::fill(std::begin(g->prefill_seed_captured), std::end(g->prefill_seed_captured), false);
    // A plain false is enough here, as no batch has been opened yet.
    if (!keel_gpu_glm_upload_tokens(g->prefill_tokens, tokens, n)) return false;
    shown.report(display_done);
    const bool streaming = g->ssd_streaming;
    // 300 tokens count as big with logits and as small without; above 2,048 logits make no
    // difference. The mask of 15 picks out the layers whose count is a multiple of 16.
    const bool big = n > 2048 || (n > 8 && logits != nullptr);
    const u32 mask = big ? 15 : ~0u;
    const bool full_layer = keel_gpu_glm_stream_prefill_full_layer_enabled(streaming, n);
    keel_gpu_set_glm_streaming_prefill_full_layer(0);

    Chunk c{g, {engine->model.base, engine->model.size}, pos, n, keel_gpu_glm_model_rope()};
    const u64 rows_bytes = 4ull * n * v.n_embd;
    // Given rows are written by the host before the batch opens. Otherwise the embedding is mapped
    // first, then the batch opens and the lookup is encoded.
    const bool input = in_hidden != nullptr
                           ? keel_gpu_tensor_write(g->batch_cur, 0, in_hidden, rows_bytes) != 0 && begin_if_needed()
                           : keel_gpu_glm_stream_map_token(g, &engine->model, w) && begin_if_needed() &&
                                 keel_gpu_embed_tokens_quant_tensor(g->batch_cur, g->prefill_tokens, c.model.map, c.model.size,
                                                                    w->token_embd->offset, w->token_embd->type, v.n_vocab, n, v.n_embd) != 0;
    // Under streaming the embedding is committed on its own, because the first layer is about to
    // change the model map.
    if (!input || (streaming && !keel_gpu_end_commands())) return fail();
    const bool pending = out_hidden != nullptr || logits != nullptr;
    const auto report_layers = [&](u32 done) {
        // 1,000 tokens and 16 of 40 layers done give 400. The product is taken in 64 bits.
        const u32 progress = done == g->slice_layers ? n : static_cast<u32>(u64{n} * done / g->slice_layers);
        // While rows or logits are still owed, progress stops one short of the total, so a
        // listener does not see completion too early.
        shown.report(std::min(display_done + progress, pending ? display_total - 1 : display_total));
    };
    for (u32 il = g->first; il <= g->last; ++il) {
        const keel_layer_weights& l = w->layers[il];
        if (streaming && !map_streamed_layer(g, engine, w, il, n, full_layer)) return fail();
        // The order follows the buffers: attention fills batch_after_attn, the feed-forward half
        // turns it into batch_next, and the dump reads batch_next, so it must precede the swap.
        if (!begin_if_needed() || !attention(c, l, il) ||
            !keel_gpu_glm_encode_ffn_batch(g, c.model, &l, il, pos, g->batch_after_attn, g->batch_next, n) || !dump_layer(c, il))
            return fail();
        const u32 done = il - g->first + 1;
        const bool last = il == g->last;
        if (streaming) {
            if (!keel_gpu_end_commands()) return fail();
            report_layers(done);
        } else if (big && !(last && display == nullptr)) {
            // Over 40 layers, counts 16 and 32 end the batch, open a new one and report progress;
            // the others flush without reporting. The last layer always flushes, even on a
            // multiple of 16. Without a display it skips this branch and its batch is closed after
            // the loop.
            const bool flushed = last || (done & mask) != 0;
            if (!(flushed ? keel_gpu_flush_commands() != 0 : keel_gpu_end_commands() != 0 && keel_gpu_begin_commands() != 0)) return fail();
            if (commit_note != nullptr) commit_note(il);
            if (!flushed) report_layers(done);
        }
        // The output becomes the next layer's input without a copy. The swap is made in the graph
        // itself, so after the loop the final rows are in batch_cur, whatever the number of
        // layers.
        std::swap(g->batch_cur, g->batch_next);
    }
    keel_gpu_set_glm_streaming_prefill_full_layer(0);
    // The rows must be finished before the host reads them below; under streaming the last layer
    // has already ended its batch.
    if (keel_gpu_commands_active() != 0 && !keel_gpu_end_commands()) return fail();
    if (out_hidden != nullptr && !keel_gpu_tensor_read(g->batch_cur, 0, out_hidden, rows_bytes)) return fail();
    if (logits != nullptr) {
        // Uses the router picks gathered during this call, and runs before the output head is
        // mapped.
        if (!keel_gpu_glm_seed_from_prefill(g, &engine->model, w)) return fail();
        // Only the last row reaches the head: n = 3 and n_embd = 8 give offset 64 and length 32
        // bytes.
        const keel_gpu_scoped_view row(g->batch_cur, 4ull * (n - 1) * v.n_embd, 4ull * v.n_embd);
        if (row.t == nullptr || !keel_gpu_glm_stream_map_output(g, &engine->model, w) ||
            !keel_gpu_glm_forward_output_head(g, c.model, w, row.t, logits))
            return fail();
    }
    shown.report(display_done + n);
    return true;
}

bool keel_gpu_glm_forward_tokens(keel_gpu_glm_graph* g, const keel_engine* engine, const keel_weights* w, const std::int32_t* tokens,
                                 const float*, u32 pos, u32 n, float*, float*, keel_gpu_prefill_progress_fn, void*, u32, u32) {
    if (g == nullptr || engine == nullptr || w == nullptr || tokens == nullptr || n == 0 || g->slice_layers == 0 || pos >= g->ctx ||
        n > g->ctx - pos)
        return false;
    // Past the check above, the two refusals differ only in their message: a span of [90,110)
    // under a cap of 100 gets the first one.
    if (u64{pos} + n > g->work_cap) {
        std::fprintf(stderr,
                     "keel: GLM Metal full-attention work cap is %u tokens; requested span [%u,%u) in ctx %u needs compact indexed "
                     "attention\n",
                     g->work_cap, pos, pos + n, g->ctx);
        return false;
    }
    std::fputs("keel: GLM full-attention prefill was requested without an expanded KV cache\n", stderr);
    return false;
}

u32 keel_gpu_glm_resume_prefill_min_tokens() { return keel_gpu_resume_prefill_min_from(base::switches().keel_glm_resume_prefill_min); }

bool keel_gpu_glm_warm_compact_indexer_after_prefill(keel_gpu_glm_graph* g, const keel_engine* engine, const keel_weights* w, u32 n_tokens) {
    if (g == nullptr || engine == nullptr || w == nullptr) return false;
    // At or past the context there is no next position to prepare.
    if (g->compact_rows == 0 || g->indexer_layers == 0 || n_tokens >= g->ctx) return true;
    if (g->indexer_k == nullptr) return false;
    const keel_model_variant& v = keel_active_variant;
    // compact_rows is not 0 here, so the subtraction cannot wrap.
    const u32 K = v.indexer_head_dim, pos = std::min(n_tokens, g->compact_rows - 1);
    const std::vector<float> zero(K, 0.0f);
    // The zero row is written by the host before the batch opens, and the single copy serves all
    // layers in the loop.
    if (!keel_gpu_tensor_write(g->indexer_k, 0, zero.data(), 4ull * K) || !keel_gpu_begin_commands()) return fail();
    const keel_gpu_model m{engine->model.base, engine->model.size};
    const keel_gpu_glm_rope r = keel_gpu_glm_model_rope();
    for (u32 il = g->first; il <= g->last; ++il) {
        if (!keel_glm_indexer_layer(il)) continue;
        const keel_layer_weights& l = w->layers[il];
        // Each layer applies its own norm weight and bias to the shared zero row. The batch is
        // already open, so a missing tensor also leaves through fail.
        if (g->layer_indexer_key_cache[il] == nullptr || l.indexer_k_norm == nullptr || l.indexer_k_norm_bias == nullptr ||
            !keel_gpu_glm_store_indexer_k_tensor(g->layer_indexer_key_cache[il], g->indexer_k, m.map, m.size, l.indexer_k_norm->offset,
                                                 l.indexer_k_norm_bias->offset, pos, 1, indexer_eps, r.base, r.scale, r.ext, r.attn,
                                                 r.beta_fast, r.beta_slow, g->compact_rows, K, v.n_rot, r.n_ctx_orig, 1))
            return fail();
    }
    // fail returns false, so this yields true only when the batch ended properly.
    return keel_gpu_end_commands() != 0 || fail();
}

void keel_gpu_glm_prefill_trace_commits_for_testing(void (*note)(u32 layer)) { commit_note = note; }
