/*
 * Runs one token at one position through the graph's slice of layers on the GPU, and through the
 * output head when logits are asked for. keel_gpu_glm_forward_token puts the starting row in
 * g->cur; a layer reads it there and writes g->next, and the two are swapped, so g->cur is the
 * newest row between layers. A Step carries the position and the latest row selection from layer
 * to layer. Attention reads cache rows of earlier positions, so those must have been stored first.
 * The same attention code also serves passes over other caches through
 * keel_gpu_glm_encode_attention_over.
 */
#include "keel/gpu/keel_gpu_glm_forward.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/switches.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_embed.h"
#include "keel/gpu/keel_gpu_glm_ablate.h"
#include "keel/gpu/keel_gpu_glm_dense_attention.h"
#include "keel/gpu/keel_gpu_glm_dump.h"
#include "keel/gpu/keel_gpu_glm_ffn.h"
#include "keel/gpu/keel_gpu_glm_graph.h"
#include "keel/gpu/keel_gpu_glm_head.h"
#include "keel/gpu/keel_gpu_glm_indexed_attention.h"
#include "keel/gpu/keel_gpu_glm_indexer.h"
#include "keel/gpu/keel_gpu_glm_kv.h"
#include "keel/gpu/keel_gpu_glm_stream_maps.h"
#include "keel/gpu/keel_gpu_indexer.h"
#include "keel/gpu/keel_gpu_matmul_variants.h"
#include "keel/gpu/keel_gpu_norms.h"
#include "keel/keel_engine.h"
#include "keel/keel_weights.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

constexpr float indexer_eps = 1e-6f;

void (*flush_note)(u32 layer) = nullptr;

// Returns false in all cases so that a guard can fail in one statement. It serves the checks made
// before this token encodes anything and leaves the command batch as it is.
bool reason(u32 pos, const char* why) {
    if (base::switches().keel_glm_tp_debug) std::fprintf(stderr, "keel: glm forward_token fail pos=%u: %s\n", pos, why);
    return false;
}

using Rope = keel_gpu_glm_rope;

// The selection one indexer layer made for the call's later layers.
struct Selection {
    // Stays false until an indexer layer runs or the caller supplies rows; attention refuses to go
    // on without it.
    bool made = false;
    u32 k = 0;
};

struct Step {
    keel_gpu_glm_graph* g;
    keel_gpu_model model;
    u32 pos;
    Rope rope;
    Selection selection;
    // Set for a pass over other caches and rows than the layer's own.
    const keel_gpu_glm_attention_rows* over = nullptr;
};

keel_gpu_tensor latent_cache(const Step& s, u32 il) { return s.over != nullptr ? s.over->kv_lora_cache : s.g->layer_kv_lora_cache[il]; }
keel_gpu_tensor rope_cache(const Step& s, u32 il) { return s.over != nullptr ? s.over->k_rope_cache : s.g->layer_k_rope_cache[il]; }
keel_gpu_tensor selected_rows(const Step& s) { return s.over != nullptr ? s.over->selected : s.g->indexer_selected; }

// The indexer's key of row pos, and the selection of this layer.
bool indexer(Step& s, const keel_layer_weights& l, u32 il, keel_gpu_glm_stages& stages) {
    const keel_model_variant& v = keel_active_variant;
    keel_gpu_glm_graph* g = s.g;
    const Rope& r = s.rope;
    const u32 K = v.indexer_head_dim, IH = v.n_indexer_head, top = v.indexer_top_k;
    if (keel_gpu_glm_decode_ablated(keel_glm_ablate_indexer)) {
        // No key stored and no scores: the first min(pos + 1, top-k) rows.
        const u32 k = std::min(s.pos + 1, top);
        s.selection = {true, k};
        return keel_gpu_glm_fill_selected_range_tensor(g->indexer_selected, k) && stages.mark("indexer_fill");
    }
    // The key comes from g->cur, not from the normed row. It is stored before the short-position
    // exit below because later tokens score rows 0 to pos and need this one.
    if (!keel_gpu_glm_matvec(g->indexer_k, s.model, l.indexer_attn_k, v.n_embd, K, g->cur, g->ssd_streaming) ||
        !stages.mark("indexer_k_proj") ||
        !keel_gpu_glm_store_indexer_k_tensor(g->layer_indexer_key_cache[il], g->indexer_k, s.model.map, s.model.size, l.indexer_k_norm->offset,
                                             l.indexer_k_norm_bias->offset, s.pos, 1, indexer_eps, r.base, r.scale, r.ext, r.attn,
                                             r.beta_fast, r.beta_slow, g->compact_rows, K, v.n_rot, r.n_ctx_orig, 1) ||
        !stages.mark("indexer_k_store") || !stages.mark("indexer_k"))
        return false;
    // No more than top rows exist yet, so all of them are selected without scoring. With top at
    // 2,048, position 2,047 selects 2,048 rows and position 2,048 is the first to be scored.
    if (s.pos < top) {
        if (!keel_gpu_glm_fill_selected_range_tensor(g->indexer_selected, s.pos + 1) || !stages.mark("indexer_fill")) return false;
        s.selection = {true, s.pos + 1};
        return true;
    }
    // Divides by the root of the full query width: 32 heads of 128 give 1/64.
    const float scale = 1.0f / std::sqrt(static_cast<float>(IH * K));
    // The query is built from q_rank_norm, which query_norm_and_store must have filled. Scoring
    // covers pos + 1 rows, including the key stored just above, and the top-k step leaves the ids
    // in indexer_selected, where later layers find them.
    if (!keel_gpu_glm_matvec(g->indexer_q, s.model, l.indexer_attn_q_b, v.q_lora_rank, u64{IH} * K, g->q_rank_norm, g->ssd_streaming) ||
        !keel_gpu_glm_indexer_rope_tail_tensor(g->indexer_q, 1, IH, K, v.n_rot, s.pos, r.n_ctx_orig, r.base, r.scale, r.ext, r.attn,
                                               r.beta_fast, r.beta_slow) ||
        !stages.mark("indexer_q") ||
        !keel_gpu_matmul_f32_tensor(g->indexer_weights, s.model.map, s.model.size, l.indexer_proj->offset, v.n_embd, IH, g->cur, 1) ||
        !stages.mark("indexer_weights") ||
        !keel_gpu_glm_indexer_score_one_tensor(g->indexer_scores, g->indexer_q, g->indexer_weights, g->layer_indexer_key_cache[il], s.pos + 1,
                                               IH, K, 1, scale) ||
        !stages.mark("indexer_scores") || !keel_gpu_indexer_topk_tensor(g->indexer_selected, g->indexer_scores, s.pos + 1, 1, top) ||
        !stages.mark("indexer_topk"))
        return false;
    s.selection = {true, top};
    return true;
}

// Attention over the selected rows into heads: the split form for long
// selections, the one-pass form otherwise.
bool attend(Step& s, const keel_layer_weights& l, u32 il) {
    const keel_model_variant& v = keel_active_variant;
    keel_gpu_glm_graph* g = s.g;
    const Rope& r = s.rope;
    const u32 k = s.selection.k, H = v.n_head, L = v.kv_lora_rank, rot = v.n_rot;
    const u32 nope = v.key_length_mla - rot, V = v.value_length_mla;
    const u32 u = keel_gpu_glm_attention_split_rows(k, v.indexer_top_k, H, L, rot);
    if (u != 0) {
        // Rounds up so that a partial block counts: 600 rows in blocks of 32 make 19. The split
        // form also needs two scratch tensors for partial results, which the one-pass form does
        // without.
        const u32 blocks = (k + u - 1) / u;
        return keel_gpu_glm_attention_indexed_decode_split_group8_typed_tensor(
                   g->heads, g->attn_partial_lora, g->attn_partial_ms, g->q, g->qk_low, latent_cache(s, il), rope_cache(s, il), s.model.map,
                   r.base, r.scale, r.ext, r.attn, r.beta_fast, r.beta_slow, s.model.size, l.attn_v_b->offset, l.attn_v_b->type,
                   selected_rows(s), k, 1, g->compact_rows, 1, H, L, nope, rot, V, r.n_ctx_orig, u, blocks) != 0;
    }
    return keel_gpu_glm_attention_indexed_decode_typed_tensor(g->heads, g->q, g->qk_low, latent_cache(s, il), rope_cache(s, il), s.model.map,
                                                              s.model.size, l.attn_v_b->offset, r.base, r.scale, r.ext, r.attn, r.beta_fast,
                                                              r.beta_slow, l.attn_v_b->type, selected_rows(s), k, g->compact_rows, 1, H, L,
                                                              nope, rot, V, r.n_ctx_orig) != 0;
}

// The query's norm and the compact store of row pos: one fused dispatch,
// or, when the stages are timed, the query norm here and the latent rows
// after the indexer key (store_latent).
bool query_norm_and_store(Step& s, const keel_layer_weights& l, u32 il, bool timed) {
    const keel_model_variant& v = keel_active_variant;
    keel_gpu_glm_graph* g = s.g;
    const u32 kv_rows = static_cast<u32>(l.attn_kv_a_mqa->dims[1]), Q = v.q_lora_rank;
    // When timed, the latent store is left to store_latent, and attention must call that under the
    // same condition, so that the row is stored exactly once.
    if (timed) return keel_gpu_rms_norm_weight_tensor(g->q_rank_norm, g->q_rank, s.model.map, s.model.size, l.attn_q_a_norm->offset, Q, v.rms_eps) != 0;
    // The row for pos has to be in the caches before attend runs, since the selection can include
    // pos itself.
    return keel_gpu_glm_matvec(g->kv_raw, s.model, l.attn_kv_a_mqa, v.n_embd, kv_rows, g->attn_norm, g->ssd_streaming) &&
           keel_gpu_glm_qkv_norm_store_compact_kv_tensor(g->q_rank_norm, g->q_rank, s.model.map, s.model.size, l.attn_q_a_norm->offset, Q,
                                                         latent_cache(s, il), rope_cache(s, il), v.rms_eps, g->kv_raw,
                                                         l.attn_kv_a_norm->offset, s.pos, 1, g->compact_rows, kv_rows, v.kv_lora_rank, v.n_rot,
                                                         1) != 0;
}

bool store_latent(Step& s, const keel_layer_weights& l, u32 il) {
    const keel_model_variant& v = keel_active_variant;
    keel_gpu_glm_graph* g = s.g;
    const u32 kv_rows = static_cast<u32>(l.attn_kv_a_mqa->dims[1]);
    // The store takes both the normed and the raw rows. It uses the same position and caches as
    // the fused form, so timing does not change where the row lands.
    return keel_gpu_glm_matvec(g->kv_raw, s.model, l.attn_kv_a_mqa, v.n_embd, kv_rows, g->attn_norm, g->ssd_streaming) &&
           keel_gpu_glm_kv_lora_rms_norm_tensor(g->kv_norm, g->kv_raw, s.model.map, s.model.size, l.attn_kv_a_norm->offset, 1, kv_rows,
                                                v.kv_lora_rank, v.rms_eps) != 0 &&
           keel_gpu_glm_store_compact_kv_tensor(latent_cache(s, il), rope_cache(s, il), g->kv_norm, g->kv_raw, s.pos, 1, g->compact_rows,
                                                kv_rows, v.kv_lora_rank, v.n_rot, 1) != 0;
}

// The attention half of layer il: ffn_norm and after_attn written.
bool attention(Step& s, const keel_layer_weights& l, u32 il) {
    const keel_model_variant& v = keel_active_variant;
    keel_gpu_glm_graph* g = s.g;
    const Rope& r = s.rope;
    const bool generic = g->ssd_streaming;
    const u64 E = v.n_embd, Q = v.q_lora_rank;
    const u32 H = v.n_head, L = v.kv_lora_rank, rot = v.n_rot, key = v.key_length_mla, nope = key - rot;
    keel_gpu_glm_stages stages = keel_gpu_glm_decode_stages("glm_decode_attn", il, s.pos);
    const bool query = !keel_gpu_glm_decode_ablated(keel_glm_ablate_qpath);
    // The query is projected down to q_rank, normed, then projected up to q and rotated in its
    // tail for this position. The norm sits inside query_norm_and_store, so that call must stand
    // between the two products.
    if (!keel_gpu_rms_norm_weight_tensor(g->attn_norm, g->cur, s.model.map, s.model.size, l.attn_norm->offset, static_cast<u32>(E), v.rms_eps) ||
        !stages.mark("attn_norm") || (query && !keel_gpu_glm_matvec(g->q_rank, s.model, l.attn_q_a, E, Q, g->attn_norm, generic)) ||
        !query_norm_and_store(s, l, il, stages.on) ||
        (query && (!keel_gpu_glm_matvec(g->q, s.model, l.attn_q_b, Q, g->q_width, g->q_rank_norm, generic) ||
                   !keel_gpu_glm_rope_tail_tensor(g->q, 1, H, key, rot, s.pos, r.n_ctx_orig, r.base, r.scale, r.ext, r.attn, r.beta_fast,
                                                  r.beta_slow))) ||
        !stages.mark("q_path"))
        return false;
    // Layers without an indexer reuse the selection the last indexer layer left in the Step. A
    // pass over other caches skips this, having brought its own rows.
    if (s.over == nullptr && keel_glm_indexer_layer(il) && !indexer(s, l, il, stages)) return false;
    if (stages.on && !store_latent(s, l, il)) return false;
    // Unless rows were supplied, a slice whose first layer is not an indexer layer fails here,
    // since nothing has been selected yet.
    if (!s.selection.made || !stages.mark("indexer_select")) return false;
    const bool qk_low = !keel_gpu_glm_decode_ablated(keel_glm_ablate_attn_core | keel_glm_ablate_qk_low);
    const bool core = !keel_gpu_glm_decode_ablated(keel_glm_ablate_attn_core);
    const bool out = !keel_gpu_glm_decode_ablated(keel_glm_ablate_attn_out);
    // With the core left out, heads is filled with zeros so that the output projection does not
    // read an earlier layer's values. The last step adds the residual into after_attn and norms
    // the sum into ffn_norm in one operation; these are the two inputs the feed-forward half
    // takes.
    return (!qk_low || keel_gpu_glm_qk_lowrank_typed_tensor(g->qk_low, g->q, s.model.map, s.model.size, l.attn_k_b->offset,
                                                            l.attn_k_b->type, H, L, nope, key) != 0) &&
           stages.mark("kv_path") && (core ? attend(s, l, il) : keel_gpu_tensor_fill_f32(g->heads, g->v_width, 0.0f) != 0) &&
           stages.mark("attention") &&
           (!out || keel_gpu_glm_matvec(g->attn_out, s.model, l.attn_output, g->v_width, E, g->heads, generic)) &&
           stages.mark("attn_output") &&
           keel_gpu_add_rms_norm_weight_tensor(g->ffn_norm, g->after_attn, g->cur, g->attn_out, s.model.map, s.model.size, l.ffn_norm->offset,
                                               static_cast<u32>(E), v.rms_eps) != 0;
}

bool layer(Step& s, const keel_layer_weights& l, u32 il) {
    keel_gpu_glm_graph* g = s.g;
    if (!attention(s, l, il)) return false;
    keel_gpu_glm_stages stages = keel_gpu_glm_decode_stages("glm_decode_ffn", il, s.pos);
    // The norm was encoded by attention's last step, after its final mark, so its time is booked
    // here.
    if (!stages.mark("ffn_norm")) return false;
    const keel_gpu_glm_ffn_rows rows{g->ffn_gate, g->ffn_up, g->ffn_mid, g->ffn_out, g->ffn_sum};
    if (!keel_gpu_glm_encode_ffn_one(g, s.model, &l, il, g->ffn_norm, g->after_attn, g->next, rows, stages)) return false;
    // Swaps the handles and copies no data. It follows success alone, so after a failed layer
    // g->cur is still that layer's input.
    std::swap(g->cur, g->next);
    return true;
}

// With the hidden-dump selector naming layer il: the batch so far is
// committed, the layer's output row and router picks dumped, a new batch
// opened.
bool dump_layer(const Step& s, u32 il) {
    if (!keel_gpu_glm_hidden_dump_layer_match(static_cast<int>(il))) return true;
    // The batch must end before the host reads the tensors. The layer has already swapped, so
    // g->cur is its output.
    if (!keel_gpu_end_commands()) return false;
    const u64 picks = 4ull * keel_active_variant.n_expert_used;
    keel_gpu_glm_dump_hidden_layer(s.g->cur, 0, il, s.pos);
    keel_gpu_glm_dump_raw_layer(s.g->router_selected, "sel", picks, il, static_cast<int>(s.pos));
    keel_gpu_glm_dump_raw_layer(s.g->router_weights, "selw", picks, il, static_cast<int>(s.pos));
    return keel_gpu_begin_commands() != 0;
}

bool begin_if_needed() { return keel_gpu_commands_active() != 0 || keel_gpu_begin_commands() != 0; }

// Under SSD streaming the embedding's spans: the static decode map, installed
// once and kept while no other map replaces it, or with
// KEEL_METAL_DISABLE_STREAMING_STATIC_DECODE_MAP the token embedding alone.
bool map_embedding(keel_gpu_glm_graph* g, const keel_engine* engine, const keel_weights* w) {
    if (!g->ssd_streaming) return true;
    if (base::switches().keel_stream_no_static_decode_map) return keel_gpu_glm_stream_map_token(g, &engine->model, w);
    return g->static_decode_map_ready || keel_gpu_glm_stream_map_static_decode(g, &engine->model, w);
}

bool fail_around(u32 pos, u32 il) {
    // Synchronises the GPU first because work for this token may already be encoded or running.
    keel_gpu_synchronize();
    if (base::switches().keel_glm_tp_debug) std::fprintf(stderr, "keel: glm forward_token fail pos=%u around layer %u\n", pos, il);
    return false;
}

}  // namespace

keel_gpu_glm_rope keel_gpu_glm_model_rope() {
    const keel_model_variant& v = keel_active_variant;
    keel_gpu_glm_rope r{};
    r.base = v.rope_freq_base;
    r.beta_fast = v.yarn_beta_fast;
    r.beta_slow = v.yarn_beta_slow;
    r.n_ctx_orig = static_cast<u32>(std::min<u64>(v.n_ctx_orig, UINT32_MAX));
    return r;
}

u32 keel_gpu_glm_attention_split_rows(u32 k, u32 top_k, u32 n_head, u32 kv_lora, u32 n_rot) {
    const u32 u = k <= 1024 ? 32 : 128;
    // Splitting needs no more blocks than top_k holds in steps of 32: 600 rows make 19 blocks,
    // which passes with top_k at 2,048 (64 allowed) and fails with 512 (16 allowed). The head
    // count, latent rank and rotary width must fit as well. Zero tells attend to use the one-pass
    // form.
    const bool split = k > 512 && top_k <= 2048 && (k + u - 1) / u <= (top_k + 31) / 32 && n_head % 8 == 0 && kv_lora == 512 && n_rot == 64;
    return split ? u : 0;
}

u32 keel_gpu_glm_forward_flush_interval(const keel_gpu_glm_graph* g, bool logits, bool append) {
    // Flushing within the slice is for calls that return logits and end their own batch; an
    // appended token leaves the batch to its caller.
    if (!logits || append) return 0;
    u32 interval = g->compact_rows != 0 ? 4 : 32;
    const std::optional<std::string>& text = base::switches().keel_glm_decode_flush_interval;
    // Text that is not a number reads as 0 and negatives are raised to 0, which switches flushing
    // off.
    if (text && !text->empty()) interval = static_cast<u32>(std::max(0, std::atoi(text->c_str())));
    // At the cap, the sole multiple is the last layer, which the loop skips, so nothing is
    // flushed.
    return std::min(interval, g->slice_layers);
}

bool keel_gpu_glm_forward_token(keel_gpu_glm_graph* g, const keel_engine* engine, const keel_weights* w, std::int32_t token,
                                const float* in_hidden, u32 pos, float* out_hidden, float* logits, bool append) {
    const keel_model_variant& v = keel_active_variant;
    // The token must be valid even when in_hidden replaces its embedding. Append needs a batch the
    // caller has opened, and cannot go with streaming, which ends the batch after each layer.
    if (engine == nullptr || g == nullptr || w == nullptr || token < 0 || static_cast<u32>(token) >= v.n_vocab || g->slice_layers == 0 ||
        pos >= g->ctx || (append && (g->ssd_streaming || keel_gpu_commands_active() == 0)))
        return reason(pos, "arg guard");
    if (in_hidden == nullptr && !g->has_embedding) return reason(pos, "no token embd");
    if (logits != nullptr && !g->has_output) return reason(pos, "no output head");
    if (!keel_gpu_glm_graph_ensure_compact_cache(g, pos + 1)) return reason(pos, "compact cache ensure");
    const bool streaming = g->ssd_streaming;
    const u32 flush = streaming ? 0 : keel_gpu_glm_forward_flush_interval(g, logits != nullptr, append);
    // The selection starts empty for each token, so rows picked at another position are not
    // reused.
    Step s{g, {engine->model.base, engine->model.size}, pos, keel_gpu_glm_model_rope(), {}};

    const u64 row_bytes = 4ull * v.n_embd;
    bool ok = in_hidden != nullptr ? keel_gpu_tensor_write(g->cur, 0, in_hidden, row_bytes) != 0 && begin_if_needed()
                                   : map_embedding(g, engine, w) && begin_if_needed() &&
                                         keel_gpu_embed_token_quant_tensor(g->cur, s.model.map, s.model.size, w->token_embd->offset,
                                                                           w->token_embd->type, v.n_vocab, token, v.n_embd) != 0;
    // When streaming, the embedding runs in a batch of its own so that the next mapping happens
    // with none open.
    if (!ok || (streaming && !keel_gpu_end_commands())) return fail_around(pos, g->first);
    for (u32 il = g->first; il <= g->last; ++il) {
        if (streaming && !g->static_decode_map_ready && !keel_gpu_glm_stream_map_decode_layer(g, &engine->model, w, il))
            return fail_around(pos, il);
        if (!begin_if_needed() || !layer(s, w->layers[il], il) || !dump_layer(s, il)) return fail_around(pos, il);
        if (streaming && !keel_gpu_end_commands()) return fail_around(pos, il);
        // With an interval of 4, layers 0 to 9 flush after 3 and 7. The count is from g->first, so
        // a slice that starts at 10 flushes after 13 and 17. The last layer is left out because
        // the batch is about to end or go on to the head.
        if (flush != 0 && il != g->last && (il + 1 - g->first) % flush == 0) {
            if (!keel_gpu_flush_commands()) return fail_around(pos, il);
            if (flush_note != nullptr) flush_note(il);
        }
    }
    if (logits != nullptr) {
        if (streaming && !g->static_decode_map_ready && !keel_gpu_glm_stream_map_output(g, &engine->model, w)) return fail_around(pos, g->last);
        if (!begin_if_needed() || !keel_gpu_glm_encode_output_head_from(g, s.model, w, g->cur)) return fail_around(pos, g->last);
    }
    // An appended token is just encoded: the batch stays open, and out_hidden and logits are not
    // filled. The caller ends the batch and reads the results.
    if (append) return true;
    // With streaming and no logits the last layer's batch has already ended, hence the test. The
    // reads below must come after this.
    if (keel_gpu_commands_active() != 0 && !keel_gpu_end_commands()) return fail_around(pos, g->last);
    if (out_hidden != nullptr && !keel_gpu_tensor_read(g->cur, 0, out_hidden, row_bytes)) return fail_around(pos, g->last);
    if (logits != nullptr && keel_gpu_glm_hidden_dump_layer() < 0) keel_gpu_glm_dump_hidden_row(g->cur);
    if (logits != nullptr && !keel_gpu_tensor_read(g->logits, 0, logits, 4ull * v.n_vocab)) return fail_around(pos, g->last);
    return true;
}

bool keel_gpu_glm_encode_attention_over(keel_gpu_glm_graph* g, keel_gpu_model model, const keel_layer_weights* l, u32 il, u32 pos,
                                        const keel_gpu_glm_attention_rows& rows) {
    if (g == nullptr || l == nullptr || rows.kv_lora_cache == nullptr || rows.k_rope_cache == nullptr || rows.selected == nullptr ||
        rows.n_selected == 0)
        return false;
    // The selection is marked as made, so attention skips the indexer and takes the supplied rows.
    // The input is g->cur, and the results land in ffn_norm and after_attn.
    Step s{g, model, pos, keel_gpu_glm_model_rope(), {true, rows.n_selected}, &rows};
    return attention(s, *l, il);
}

bool keel_gpu_glm_forward_head_from_row(keel_gpu_glm_graph* g, const keel_engine* engine, const keel_weights* w, const float* row,
                                        float* logits) {
    if (g == nullptr || engine == nullptr || row == nullptr || !g->has_output) return false;
    // Replaces g->cur, so a row that a forward call left there is lost.
    if (keel_gpu_tensor_write(g->cur, 0, row, 4ull * keel_active_variant.n_embd) == 0) return false;
    return keel_gpu_glm_forward_output_head(g, {engine->model.base, engine->model.size}, w, g->cur, logits);
}

void keel_gpu_glm_forward_trace_flushes_for_testing(void (*note)(u32 layer)) { flush_note = note; }
