/*
 * Encodes the attention half of one layer for a batch of n tokens starting at position pos. The HC
 * state is mixed down and normed, projected to q and kv, and the kv rows go into the layer's raw
 * ring. Layers with a compression ratio then add pooled rows to a compressed cache, and at ratio 4
 * also to an indexer cache. Attention reads the raw and compressed rows, and its output is rotated
 * back, projected and expanded into HC form. The steps share workspace tensors and the graph's row
 * counts, so each depends on the ones before it having been encoded.
 */
#include "keel/gpu/keel_gpu_graph_attention_batch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "base/switches.h"

#include "keel/gpu/keel_gpu_compressor.h"
#include "keel/gpu/keel_gpu_compressor_prefill.h"
#include "keel/gpu/keel_gpu_decode_attention.h"
#include "keel/gpu/keel_gpu_elementwise.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_graph_debug.h"
#include "keel/gpu/keel_gpu_graph_hc.h"
#include "keel/gpu/keel_gpu_graph_ops.h"
#include "keel/gpu/keel_gpu_hc.h"
#include "keel/gpu/keel_gpu_indexed_attention.h"
#include "keel/gpu/keel_gpu_indexer.h"
#include "keel/gpu/keel_gpu_kv_store.h"
#include "keel/gpu/keel_gpu_matmul_variants.h"
#include "keel/gpu/keel_gpu_norms.h"
#include "keel/gpu/keel_gpu_prefill_attention.h"
#include "keel/gpu/keel_gpu_rope.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/keel_conventions.h"
#include "keel/keel_gguf.h"
#include "keel/keel_variant.h"
#include "keel/keel_weights.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

using Rope = keel_gpu_layer_rope;
// The last argument picks the direction: false rotates queries, kv rows and indexer queries
// forward, true turns the attention result back.
constexpr auto rope = keel_gpu_graph_rope;


// Views of the first n rows of the workspace tensors this half touches.
struct Rows {
    // Every element is a 4-byte float. The product is taken in 64 bits because a wide row can pass
    // 32 bits: 65536 rows of 16384 values are exactly 2^32 bytes, which would wrap to 0.
    static u64 bytes(u32 n, u64 width) { return 4 * u64{n} * width; }
    // All views start at row 0, so a batch overwrites the rows of the previous one. The q_rank
    // width comes from the graph, while the other widths come from the active variant.
    Rows(const keel_gpu_graph_workspace& w, u32 n, u32 q_rank)
        : hc_cur(w.batch_hc_cur, 0, bytes(n, u64{keel_active_variant.n_hc} * keel_active_variant.n_embd)),
          hc_mix(w.batch_hc_mix, 0, bytes(n, u64{keel_active_variant.n_hc} * (keel_active_variant.n_hc + 2))),
          hc_split(w.batch_hc_split, 0, bytes(n, u64{keel_active_variant.n_hc} * (keel_active_variant.n_hc + 2))),
          attn_x(w.batch_attn_x, 0, bytes(n, keel_active_variant.n_embd)),
          attn_norm(w.batch_attn_norm, 0, bytes(n, keel_active_variant.n_embd)),
          q_lora(w.batch_q_lora, 0, bytes(n, q_rank)),
          q_lora_norm(w.batch_q_lora_norm, 0, bytes(n, q_rank)),
          kv_raw(w.batch_kv_raw, 0, bytes(n, keel_active_variant.head_dim)),
          kv(w.batch_kv, 0, bytes(n, keel_active_variant.head_dim)),
          attn_out(w.batch_attn_out, 0, bytes(n, keel_active_variant.n_embd)),
          hc_attn_out(w.batch_hc_attn_out, 0, bytes(n, u64{keel_active_variant.n_hc} * keel_active_variant.n_embd)) {}
    // Tested once before any encoding; the later steps use the .t handles without looking again,
    // so a view added to the struct belongs in this list too.
    bool ok() const {
        for (const keel_gpu_scoped_view* v : {&hc_cur, &hc_mix, &hc_split, &attn_x, &attn_norm, &q_lora, &q_lora_norm, &kv_raw, &kv,
                                              &attn_out, &hc_attn_out}) {
            if (v->t == nullptr) return false;
        }
        return true;
    }
    keel_gpu_scoped_view hc_cur, hc_mix, hc_split, attn_x, attn_norm, q_lora, q_lora_norm, kv_raw, kv, attn_out, hc_attn_out;
};

// Layer stage timing (a commit, a line and a new batch at each label) when
// the prefill profile asks for this layer, and the query path's steps when
// their own switch does.
struct Stages {
    bool on, q_on;
    u32 il, pos, n;
    // The clock is passed by address to every boundary and carries the time from one to the next.
    // The query steps keep their own, because their marks fall between those of the layer stages.
    double clock = 0.0, q_clock = 0.0;
    bool mark(const char* label) {
        // With timing off this is simply true, so a mark can sit inside the && chains. With it on,
        // a failed boundary stops the layer like any failed encode.
        return !on || keel_gpu_graph_layer_stage_profile_boundary("attn", label, il, pos, n, &clock) != 0;
    }
    bool q_mark(const char* label) { return !q_on || keel_gpu_graph_q_stage_profile_boundary(label, il, pos, n, &q_clock) != 0; }
};

// One compressor of a compressed layer over the batch: its weights, state,
// where its rows land and how wide they are.
struct Compressor {
    const keel_tensor *kv, *gate, *ape, *norm;
    // Owned by the graph and carried from batch to batch: tokens of a window that is still open
    // live here until a later batch closes it.
    keel_gpu_tensor state_kv, state_score;
    u32 row_dim, ratio;
    bool indexer;  // rows Hadamard-transformed and FP4-rounded instead of FP8
};

// Must hold before project, pool or step run, since they read the weights' offsets and types
// without a null test.
bool has_weights(const Compressor& c) { return c.kv != nullptr && c.gate != nullptr && c.ape != nullptr && c.norm != nullptr; }

// At ratio 4 a token's projection is two rows wide: with row_dim 128 it has 256 values, while any
// other ratio gives 128. The state refresh and the per-token views have to use this same width.
u32 proj_width(const Compressor& c) { return c.ratio == 4 ? 2 * c.row_dim : c.row_dim; }

// The batch's kv and score projections of attn_norm.
bool project(keel_gpu_graph* g, keel_gpu_model m, const Compressor& c, keel_gpu_tensor attn_norm, u32 il, u32 n) {
    // Both compressors write their projections to the same two workspace tensors, so one
    // compressor has to finish with them before the other projects. Only the attention compressor
    // reports its failures here; the indexer just returns false.
    const u64 E = keel_active_variant.n_embd, W = proj_width(c);
    const keel_gpu_graph_workspace& w = g->workspace;
    if (!keel_gpu_matmul_f16_tensor(w.batch_comp_kv_proj, m.map, m.size, c.kv->offset, E, W, attn_norm, n)) {
        if (!c.indexer) std::fprintf(stderr, "keel: gpu layer %u attention compressor KV projection failed\n", il);
        return false;
    }
    if (!keel_gpu_matmul_f16_tensor(w.batch_comp_score_proj, m.map, m.size, c.gate->offset, E, W, attn_norm, n)) {
        if (!c.indexer) std::fprintf(stderr, "keel: gpu layer %u attention compressor score projection failed\n", il);
        return false;
    }
    return true;
}

// The pooled rows of whole windows: from an empty state, or (ratio 4,
// resumed) replaying the state's last window first.
bool pool(keel_gpu_graph* g, keel_gpu_model m, const Compressor& c, keel_gpu_tensor out, u32 pos, u32 n, bool replay, const Rope& r) {
    const keel_model_variant& v = keel_active_variant;
    const keel_gpu_graph_workspace& w = g->workspace;
    // Indexer rows skip the FP8 rounding because their caller applies the Hadamard and FP4 step to
    // the pooled rows afterwards.
    const int fp8 = c.indexer ? 0 : 1;
    if (replay) {
        return keel_gpu_compressor_prefill_ratio4_replay_tensor(out, c.state_kv, c.state_score, w.batch_comp_kv_proj, w.batch_comp_score_proj,
                                                                m.map, m.size, c.ape->offset, r.base, r.scale, r.ext, r.attn, v.yarn_beta_fast,
                                                                v.yarn_beta_slow, v.rms_eps, c.ape->type, c.norm->offset, c.norm->type,
                                                                c.row_dim, pos, n, v.n_rot, r.n_ctx_orig, fp8) != 0;
    }
    return keel_gpu_compressor_prefill_tensor(out, c.state_kv, c.state_score, w.batch_comp_kv_proj, w.batch_comp_score_proj, m.map, m.size,
                                              c.ape->offset, r.base, r.scale, r.ext, r.attn, v.yarn_beta_fast, v.yarn_beta_slow, v.rms_eps,
                                              c.ape->type, c.norm->offset, c.norm->type, c.row_dim, c.ratio, pos, n, v.n_rot, r.n_ctx_orig,
                                              fp8) != 0;
}

// Token i's projections into the state, as the decode steps; a closing
// window pools into row 0 of `out`.
bool step(keel_gpu_graph* g, keel_gpu_model m, const Compressor& c, keel_gpu_tensor out, u32 pos, u32 i, const Rope& r) {
    const keel_model_variant& v = keel_active_variant;
    // Bytes of one token's projection: row_dim 128 at ratio 4 gives 4 * 256 = 1024, so token 3 of
    // the batch starts at byte 3072. Using row_dim alone would slice the rows wrongly at ratio 4.
    const u64 row = 4ull * proj_width(c);
    keel_gpu_scoped_view kv(g->workspace.batch_comp_kv_proj, row * i, row), score(g->workspace.batch_comp_score_proj, row * i, row);
    if (kv.t == nullptr || score.t == nullptr) return false;
    // The position passed is the absolute pos + i, which decides where the token falls in its
    // window, while i only picks the projection row within the batch.
    return keel_gpu_compressor_update_tensor(kv.t, score.t, c.state_kv, c.state_score, out, m.map, m.size, c.ape->offset, r.base, r.scale,
                                             r.ext, r.attn, v.yarn_beta_fast, v.yarn_beta_slow, v.rms_eps, c.ape->type, c.norm->offset,
                                             c.norm->type, c.row_dim, c.ratio, pos + i, 0, v.n_rot, r.n_ctx_orig, 0) != 0;
}

// Whether a resumed batch's compressors replay in one pass.
bool aligned(u32 pos, u32 n, u32 ratio) {
    // At ratio 4, pos 8 with n 12 qualifies, but pos 8 with n 10 or pos 6 with n 8 does not, and
    // those go token by token. The callers test pos == 0 first, so neither the alignment nor the
    // switch affects a fresh batch.
    return pos % ratio == 0 && n % ratio == 0 && !base::switches().keel_gpu_no_compressor_prefill_batch;
}

// The attention compressor: pooled rows FP8-rounded in comp_out, then
// committed to the layer's F16 cache; comp_rows follows.
bool attention_compressor(keel_gpu_graph* g, keel_gpu_model m, const keel_layer_weights* l, keel_gpu_tensor attn_norm, u32 il, u32 pos,
                          u32 n, const Rope& r, Stages& st) {
    // This ratio may be any nonzero value from the layer table; only the value 4 brings the
    // doubled projections, the replay and the state refresh.
    const u32 ratio = keel_layer_compress_ratio[il], D = keel_active_variant.head_dim;
    const Compressor c{l->attn_compressor_kv, l->attn_compressor_gate, l->attn_compressor_ape, l->attn_compressor_norm,
                       g->comp_state_kv[il], g->comp_state_score[il], D, ratio, false};
    if (!has_weights(c)) {
        std::fprintf(stderr, "keel: Metal layer-major prefill needs attention compressor weights\n");
        return false;
    }
    if (!project(g, m, c, attn_norm, il, n)) return false;
    keel_gpu_graph_debug_dump_tensor("attn_comp_kv_raw", g->workspace.batch_comp_kv_proj, u64{n} * proj_width(c), il, pos);
    keel_gpu_graph_debug_dump_tensor("attn_comp_score_raw", g->workspace.batch_comp_score_proj, u64{n} * proj_width(c), il, pos);
    if (pos == 0 || aligned(pos, n, ratio)) {
        // A fresh batch writes the cache from row 0.
        const u32 k = n / ratio, first = pos == 0 ? 0 : g->comp_rows[il];
        // The sum is taken in 64 bits so it cannot wrap below the limit. For a fresh batch of 10
        // tokens at ratio 4, k is 2 and first is 0, and the two tokens left over add no row.
        if (u64{first} + k > g->comp_cap[il]) {
            std::fprintf(stderr, pos == 0 ? "keel: Metal layer-major compressed KV cache capacity exceeded at layer %u\n"
                                          : "keel: Metal graph compressed KV cache capacity exceeded at layer %u\n",
                         il);
            return false;
        }
        // A second limit, apart from the cache's: the pooled rows all pass through comp_out before
        // the commit, so k must fit the staging tensor even when the cache has room.
        if (k > g->prefill_comp_cap) {
            std::fprintf(stderr, "keel: Metal graph compressed KV staging capacity exceeded at layer %u\n", il);
            return false;
        }
        if (g->comp_out == nullptr) {
            std::fprintf(stderr, "keel: gpu layer %u attention compressor target creation failed\n", il);
            std::fprintf(stderr, "keel: gpu layer %u attention compressor prefill failed\n", il);
            return false;
        }
        // Runs even when k is 0, as with a fresh batch of 3 tokens at ratio 4, because the state
        // still has to take in the tokens of the open window.
        if (!pool(g, m, c, g->comp_out, pos, n, pos != 0 && ratio == 4, r)) {
            std::fprintf(stderr, "keel: gpu layer %u attention compressor prefill failed\n", il);
            return false;
        }
        if (!st.mark("compressor_prefill")) return false;
        if (k != 0) {
            keel_gpu_graph_debug_dump_tensor("KVcompress", g->comp_out, u64{k} * D, il, pos);
            if (!keel_gpu_graph_commit_attn_comp_stage(g, il, first, k) || !st.mark("compressor_commit")) return false;
        }
        // A batch ending on a window boundary leaves its last window as
        // the overlap of the next; an unaligned end keeps the pooled state.
        if (ratio == 4 && (pos + n) % 4 == 0) {
            if (!keel_gpu_graph_refresh_ratio4_compressor_state(g, m, c.state_kv, c.state_score, c.kv, c.gate, c.ape, D, proj_width(c), pos, n) ||
                !st.mark("compressor_refresh")) {
                return false;
            }
        }
        // Set rather than incremented: first is 0 for a fresh batch, so the count restarts and
        // rows from an earlier sequence no longer count.
        g->comp_rows[il] = first + k;
    } else {
        // The path for a resumed batch that does not start and end on window boundaries, or when
        // one-pass pooling is switched off. It leaves the state as token-by-token decoding would,
        // at the cost of one update per token.
        for (u32 i = 0; i < n; ++i) {
            // True on the last token of a window. At ratio 4, a batch of positions 6 to 10 emits
            // once, at position 7; positions 8 to 10 stay in the state. Capacity matters only
            // then, since other tokens add no row.
            const bool emit = (pos + i + 1) % ratio == 0;
            if (emit && g->comp_rows[il] >= g->comp_cap[il]) {
                std::fprintf(stderr, "keel: Metal graph compressed KV cache capacity exceeded at layer %u\n", il);
                return false;
            }
            if (!step(g, m, c, g->comp_out, pos, i, r)) return false;
            if (emit) {
                // The stepped row is rounded here, where the one-pass path had pool do it. It must
                // also be committed before the loop goes on, because the next closing window
                // writes row 0 of comp_out again.
                if (!keel_gpu_dsv4_fp8_kv_quantize_tensor(g->comp_out, 1, D, keel_active_variant.n_rot) ||
                    !keel_gpu_graph_commit_attn_comp_stage(g, il, g->comp_rows[il], 1)) {
                    return false;
                }
                ++g->comp_rows[il];
            }
        }
    }
    keel_gpu_graph_debug_dump_tensor("attn_state_kv", c.state_kv, keel_gpu_tensor_bytes(c.state_kv) / 4, il, pos);
    keel_gpu_graph_debug_dump_tensor("attn_state_score", c.state_score, keel_gpu_tensor_bytes(c.state_score) / 4, il, pos);
    return true;
}

// The indexer's queries and head weights, and its key compressor's rows
// (Hadamard-transformed, FP4-rounded) in index_k; index_rows follows.
bool indexer(keel_gpu_graph* g, keel_gpu_model m, const keel_layer_weights* l, const Rows& rows, u32 il, u32 pos, u32 n, const Rope& r) {
    const keel_model_variant& v = keel_active_variant;
    const u32 I = v.indexer_head_dim, IH = v.n_indexer_head;
    const Compressor c{l->indexer_compressor_kv, l->indexer_compressor_gate, l->indexer_compressor_ape, l->indexer_compressor_norm,
                       g->index_state_kv[il], g->index_state_score[il], I, 4, true};
    const keel_gpu_graph_workspace& w = g->workspace;
    if (!has_weights(c) || l->indexer_attn_q_b == nullptr || l->indexer_proj == nullptr) {
        std::fprintf(stderr, "keel: Metal layer-major prefill needs indexer weights\n");
        return false;
    }
    if (!project(g, m, c, rows.attn_norm.t, il, n)) return false;
    keel_gpu_graph_debug_dump_tensor("indexer_comp_kv_raw", w.batch_comp_kv_proj, u64{n} * 2 * I, il, pos);
    keel_gpu_graph_debug_dump_tensor("indexer_comp_score_raw", w.batch_comp_score_proj, u64{n} * 2 * I, il, pos);
    // The queries start from the normed low-rank q that qkv left in the workspace, so qkv has to
    // come first. They get the same rotation positions as the main queries, and the Hadamard and
    // FP4 step treats every head of every token as its own row, n * IH in all.
    if (!keel_gpu_graph_matmul_plain_tensor(w.batch_index_q, m, l->indexer_attn_q_b, g->q_rank, u64{IH} * I, rows.q_lora_norm.t, n) ||
        !rope(w.batch_index_q, n, IH, I, pos, r, false) || !keel_gpu_dsv4_indexer_qat_tensor(w.batch_index_q, n * IH, I) ||
        !keel_gpu_graph_matmul_plain_tensor(w.batch_index_w, m, l->indexer_proj, v.n_embd, IH, rows.attn_norm.t, n)) {
        return false;
    }
    const u64 key_row = 4ull * I;
    if (pos == 0 || aligned(pos, n, 4)) {
        const u32 k = n / 4, first = pos == 0 ? 0 : g->index_rows[il];
        if (u64{first} + k > g->comp_cap[il]) {
            std::fprintf(stderr, pos == 0 ? "keel: Metal layer-major indexer cache capacity exceeded at layer %u\n"
                                          : "keel: Metal graph indexer compressed KV cache capacity exceeded at layer %u\n",
                         il);
            return false;
        }
        // Pooled rows go straight into the key cache, without the staging tensor the attention
        // compressor uses. k is 0 only for a fresh batch of fewer than 4 tokens; the view then
        // still covers one row rather than none, so that pool can run and fill the state.
        keel_gpu_scoped_view out(g->index_k[il], key_row * first, key_row * std::max<u32>(k, 1));
        if (out.t == nullptr || !pool(g, m, c, out.t, pos, n, pos != 0, r)) return false;
        // Only the k rows just pooled are transformed. Rows from earlier batches already were, and
        // a second pass would change them.
        if (k != 0 && !keel_gpu_dsv4_indexer_qat_tensor(out.t, k, I)) return false;
        if ((pos + n) % 4 == 0 &&
            !keel_gpu_graph_refresh_ratio4_compressor_state(g, m, c.state_kv, c.state_score, c.kv, c.gate, c.ape, I, 2 * I, pos, n)) {
            return false;
        }
        g->index_rows[il] = first + k;
    } else {
        for (u32 i = 0; i < n; ++i) {
            const bool emit = (pos + i + 1) % 4 == 0;
            if (emit && g->index_rows[il] >= g->comp_cap[il]) {
                std::fprintf(stderr, "keel: Metal graph indexer compressed KV cache capacity exceeded at layer %u\n", il);
                return false;
            }
            // A target view is needed for every token, though only a closing window writes to it.
            // With the cache full at 256 of 256 rows, a token that closes nothing gets row 255 as
            // a stand-by target; one that would close a window was already refused above.
            keel_gpu_scoped_view out(g->index_k[il], key_row * std::min(g->index_rows[il], g->comp_cap[il] - 1), key_row);
            if (out.t == nullptr || !step(g, m, c, out.t, pos, i, r)) return false;
            if (emit) {
                if (!keel_gpu_dsv4_indexer_qat_tensor(out.t, 1, I)) return false;
                ++g->index_rows[il];
            }
        }
    }
    keel_gpu_graph_debug_dump_tensor("indexer_KVcompress", g->index_k[il], u64{g->index_rows[il]} * I, il, pos);
    keel_gpu_graph_debug_dump_tensor("indexer_state_kv", c.state_kv, keel_gpu_tensor_bytes(c.state_kv) / 4, il, pos);
    keel_gpu_graph_debug_dump_tensor("indexer_state_score", c.state_score, keel_gpu_tensor_bytes(c.state_score) / 4, il, pos);
    return true;
}

// The indexer's stage timing (a commit, a line and a new batch at each
// label) when the graph was made with it.
struct IndexerStages {
    bool on;
    u32 il, pos, n, comp_rows;
    double clock = 0.0;
    bool mark(const char* label) {
        return !on || keel_gpu_graph_indexer_stage_profile_boundary(label, il, pos, n, comp_rows, &clock) != 0;
    }
};

// Each token's top-k of the indexer rows it sees, into index_topk.
bool select_rows(keel_gpu_graph* g, u32 il, u32 pos, u32 n, IndexerStages& st) {
    const keel_model_variant& v = keel_active_variant;
    const keel_gpu_graph_workspace& w = g->workspace;
    const u32 n_comp = g->index_rows[il], I = v.indexer_head_dim, IH = v.n_indexer_head;
    // Scales the scores by the square root of the total query width: 4 heads of 64 values give 1 /
    // sqrt(256) = 0.0625.
    const float scale = 1.0f / std::sqrt(static_cast<float>(IH * I));
    // The scores form n rows of n_comp values, one per token and indexer row. A resumed batch
    // passes pos as well, since how many rows a token may see depends on its absolute position;
    // the final 4 is the number of tokens behind each row.
    const int scored = pos == 0 ? keel_gpu_indexer_scores_prefill_tensor(g->index_scores, w.batch_index_q, w.batch_index_w, g->index_k[il],
                                                                         n_comp, n, IH, I, scale, 4)
                                : keel_gpu_indexer_scores_decode_batch_tensor(g->index_scores, w.batch_index_q, w.batch_index_w,
                                                                              g->index_k[il], n_comp, n, pos, IH, scale, I, 4);
    if (!scored || !st.mark("score")) return false;
    keel_gpu_graph_debug_dump_tensor("indexer_scores", g->index_scores, u64{n} * n_comp, il, pos);
    // The chosen numbers are indexer rows, but attend_rows uses them to address comp_kv. That
    // works because row i of both caches was pooled from the same window.
    if (!keel_gpu_indexer_topk_tensor(g->index_topk, g->index_scores, n_comp, n, v.indexer_top_k) || !st.mark("topk")) return false;
    keel_gpu_graph_debug_dump_i32_tensor("indexer_topk", g->index_topk, u64{n} * v.indexer_top_k, il, pos);
    return true;
}

// batch_kqv_out: each token over its window's raw rows and the compressed
// rows it sees, all of them or (`sparse`) the indexer's top-k.
bool attend_rows(keel_gpu_graph* g, keel_gpu_model m, const keel_layer_weights* l, const Rows& rows, u32 il, u32 pos, u32 n, bool sparse) {
    const keel_model_variant& v = keel_active_variant;
    const keel_gpu_graph_workspace& w = g->workspace;
    const u32 ratio = keel_layer_compress_ratio[il], D = v.head_dim, H = v.n_head, window = g->raw_window;
    const u64 sinks = l->attn_sinks->offset;
    const u32 n_comp = g->comp_rows[il];
    // A fresh batch attends over its own kv rows in the workspace instead of the ring. It may be
    // longer than the ring, which then keeps only the tail, so the early tokens would not find
    // their rows there.
    if (pos == 0) {
        if (sparse) {
            // The arguments describe the workspace rows as a ring: position 0, n rows in a
            // capacity of n, starting at slot 0. The same kernel can thus serve fresh and resumed
            // batches.
            return keel_gpu_attention_indexed_mixed_batch_heads_tensor(w.batch_kqv_out, m.map, m.size, sinks, w.batch_q, rows.kv.t,
                                                                       g->comp_kv[il], true, g->index_topk, n, 0, n, n, 0, n_comp,
                                                                       v.indexer_top_k, window, ratio, H, D) != 0;
        }
        // A fresh batch shorter than one window has produced no compressed row, so it falls
        // through to the raw-only call below.
        if (n_comp != 0) {
            return keel_gpu_attention_prefill_static_mixed_heads_tensor(w.batch_kqv_out, m.map, m.size, sinks, w.batch_q, rows.kv.t,
                                                                        g->comp_kv[il], true, n, n_comp, window, ratio, H, D) != 0;
        }
        return keel_gpu_attention_prefill_raw_heads_tensor(w.batch_kqv_out, m.map, m.size, sinks, w.batch_q, rows.kv.t, n, window, H, D) !=
               0;
    }
    // The batch's own rows are already in the ring, as qkv stored them, so the span ends at the
    // last token of this batch and not at pos.
    const keel_gpu_raw_span span = keel_gpu_graph_batch_raw_span(window, pos, n, g->raw_cap);
    if (sparse) {
        return keel_gpu_attention_indexed_mixed_batch_heads_tensor(w.batch_kqv_out, m.map, m.size, sinks, w.batch_q, g->raw_kv[il],
                                                                   g->comp_kv[il], true, g->index_topk, n, pos, span.rows, g->raw_cap,
                                                                   span.start, n_comp, v.indexer_top_k, window, ratio, H, D) != 0;
    }
    if (ratio == 0 || n_comp == 0) {
        return keel_gpu_attention_decode_raw_batch_heads_tensor(w.batch_kqv_out, m.map, m.size, sinks, w.batch_q, g->raw_kv[il], n, pos,
                                                                span.rows, g->raw_cap, span.start, window, H, D) != 0;
    }
    return keel_gpu_attention_decode_mixed_batch_heads_tensor(w.batch_kqv_out, m.map, m.size, sinks, w.batch_q, g->raw_kv[il],
                                                              g->comp_kv[il], true, nullptr, false, n, pos, span.rows, g->raw_cap,
                                                              span.start, n_comp, window, ratio, H, D) != 0;
}

// The indexer's selection when the layer holds more compressed rows than
// top-k, then the attention.
bool attend(keel_gpu_graph* g, keel_gpu_model m, const keel_layer_weights* l, const Rows& rows, u32 il, u32 pos, u32 n) {
    // With no more rows than top-k a selection would keep them all, so scoring is skipped: at a
    // top-k of 512, 512 rows are attended in full and 513 go through the indexer. Only layers of
    // ratio 4 have indexer rows to score.
    const bool sparse = keel_layer_compress_ratio[il] == 4 && g->comp_rows[il] > keel_active_variant.indexer_top_k;
    IndexerStages st{sparse && g->indexer_stage_profile, il, pos, n, g->comp_rows[il]};
    if (st.on) st.mark(nullptr);
    if (sparse && !select_rows(g, il, pos, n, st)) return false;
    return attend_rows(g, m, l, rows, il, pos, n, sparse) && st.mark("attention");
}

// The batch's rows into the ring: all of them from `pos`, or of a fresh
// batch longer than the ring only its last raw_cap rows.
bool store_raw(keel_gpu_graph* g, keel_gpu_tensor kv, u32 il, u32 pos, u32 n) {
    const u32 D = keel_active_variant.head_dim, R = g->raw_cap;
    // With a ring of 8 rows and a fresh batch of 10, skip is 2: rows 2 to 9 are stored at
    // positions pos + 2 onward. Storing all 10 would send two rows of one batch to the same slot.
    // A resumed batch never skips, because the entry point refuses one longer than the ring.
    const u32 skip = n > R ? n - R : 0;
    keel_gpu_scoped_view tail(kv, 4ull * D * skip, 4ull * D * (n - skip));
    return tail.t != nullptr && keel_gpu_store_raw_kv_batch_tensor(g->raw_kv[il], tail.t, R, pos + skip, n - skip, D) != 0;
}

// q (normed, rotated heads) and kv (normed, rotated, FP8-rounded rows).
bool qkv(keel_gpu_graph* g, keel_gpu_model m, const keel_layer_weights* l, const Rows& rows, u32 il, u32 pos, u32 n, const Rope& r,
         Stages& st) {
    const keel_model_variant& v = keel_active_variant;
    const keel_gpu_graph_workspace& w = g->workspace;
    const u32 E = v.n_embd, D = v.head_dim, Q = g->q_rank;
    const u64 q_width = u64{v.n_head} * D;
    // Fusion norms q and kv in a single call, so the kv projection moves ahead of it. The values
    // take the same route either way, but the kv work is then timed under q_a_norm instead of
    // kv_path.
    const bool fused = !keel_gpu_graph_decode_switches().no_qkv_norm_fusion;
    if (!keel_gpu_graph_matmul_dense_quant_tensor(rows.q_lora.t, m, l->attn_q_a, E, Q, rows.attn_norm.t, n) || !st.q_mark("q_a")) return false;
    keel_gpu_graph_debug_dump_tensor("q_lora", rows.q_lora.t, u64{n} * Q, il, pos);
    if (fused) {
        if (!keel_gpu_graph_matmul_dense_quant_tensor(rows.kv_raw.t, m, l->attn_kv, E, D, rows.attn_norm.t, n)) return false;
        keel_gpu_graph_debug_dump_tensor("KVraw", rows.kv_raw.t, u64{n} * D, il, pos);
        // Needs both raw projections encoded beforehand. The normed low-rank q stays in the
        // workspace after this function, for the indexer to read.
        if (!keel_gpu_dsv4_qkv_rms_norm_rows_tensor(rows.q_lora_norm.t, rows.q_lora.t, m.map, m.size, l->attn_q_a_norm->offset, Q,
                                                    rows.kv.t, rows.kv_raw.t, v.rms_eps, l->attn_kv_a_norm->offset, D, n)) {
            return false;
        }
        keel_gpu_graph_debug_dump_tensor("KVnorm", rows.kv.t, u64{n} * D, il, pos);
    } else if (!keel_gpu_rms_norm_weight_rows_tensor(rows.q_lora_norm.t, rows.q_lora.t, m.map, m.size, l->attn_q_a_norm->offset, Q, n,
                                                     v.rms_eps)) {
        return false;
    }
    keel_gpu_graph_debug_dump_tensor("q_lora_norm", rows.q_lora_norm.t, u64{n} * Q, il, pos);
    if (!st.q_mark("q_a_norm") || !keel_gpu_graph_matmul_dense_quant_tensor(w.batch_q, m, l->attn_q_b, Q, q_width, rows.q_lora_norm.t, n) ||
        !st.q_mark("q_b")) {
        return false;
    }
    keel_gpu_graph_debug_dump_tensor("Qraw", w.batch_q, n * q_width, il, pos);
    if (!keel_gpu_head_rms_norm_tensor(w.batch_q, n, v.n_head, D, v.rms_eps) || !st.q_mark("head_norm")) return false;
    keel_gpu_graph_debug_dump_tensor("Qnorm", w.batch_q, n * q_width, il, pos);
    if (!rope(w.batch_q, n, v.n_head, D, pos, r, false) || !st.q_mark("rope")) return false;
    keel_gpu_graph_debug_dump_tensor("Qcur", w.batch_q, n * q_width, il, pos);
    if (!st.mark("q_path")) return false;
    if (!fused) {
        if (!keel_gpu_graph_matmul_dense_quant_tensor(rows.kv_raw.t, m, l->attn_kv, E, D, rows.attn_norm.t, n) ||
            !keel_gpu_rms_norm_weight_rows_tensor(rows.kv.t, rows.kv_raw.t, m.map, m.size, l->attn_kv_a_norm->offset, D, n, v.rms_eps)) {
            return false;
        }
        keel_gpu_graph_debug_dump_tensor("KVraw", rows.kv_raw.t, u64{n} * D, il, pos);
        keel_gpu_graph_debug_dump_tensor("KVnorm", rows.kv.t, u64{n} * D, il, pos);
    }
    // Both branches arrive here with normed rows in kv, and rotation and rounding then work on
    // them in place. Rounding comes after the rotation so that the ring and a fresh batch's
    // attention see the same final values.
    if (!rope(rows.kv.t, n, v.n_head_kv, D, pos, r, false)) return false;
    keel_gpu_graph_debug_dump_tensor("KVrope", rows.kv.t, u64{n} * D, il, pos);
    if (!keel_gpu_dsv4_fp8_kv_quantize_tensor(rows.kv.t, n, D, v.n_rot)) return false;
    keel_gpu_graph_debug_dump_tensor("KVcur", rows.kv.t, u64{n} * D, il, pos);
    if (!store_raw(g, rows.kv.t, il, pos, n) || !st.mark("kv_path")) {
        std::fprintf(stderr, "keel: gpu layer %u raw KV batch store failed\n", il);
        return false;
    }
    keel_gpu_graph_debug_dump_tensor("raw_cache", g->raw_kv[il], u64{g->raw_cap} * D, il, pos);
    return true;
}

// batch_attn_out from the heads (steered when asked), then the HC post.
bool output(keel_gpu_graph* g, keel_gpu_model m, const keel_layer_weights* l, const Rows& rows, u32 il, u32 pos, u32 n) {
    const keel_model_variant& v = keel_active_variant;
    const keel_gpu_graph_workspace& w = g->workspace;
    const u32 E = v.n_embd, groups = v.n_out_group, rank = v.out_lora_rank;
    // Input width of one output group: 64 heads in 8 groups with a head_dim of 512 give 8 * 512 =
    // 4096. Each group is reduced to rank values, so batch_attn_low holds groups * rank values per
    // token.
    const u64 group_in = u64{v.n_head / groups} * v.head_dim;
    if (!keel_gpu_graph_attention_output_dense_quant_batch(rows.attn_out.t, w.batch_attn_low, g, m, l->attn_output_a, l->attn_output_b,
                                                           group_in, rank, groups, E, w.batch_kqv_out, n)) {
        return false;
    }
    keel_gpu_graph_debug_dump_tensor("attn_low", w.batch_attn_low, u64{n} * groups * rank, il, pos);
    keel_gpu_graph_debug_dump_tensor("attn_out", rows.attn_out.t, u64{n} * E, il, pos);
    // Steering acts on the plain output before the HC expansion, so the expanded state is built
    // from the steered values.
    if (g->steer_vectors != nullptr && g->steer_attn_scale != 0.0f &&
        !keel_gpu_directional_steering_project_tensor(rows.attn_out.t, g->steer_vectors, il, E, n, g->steer_attn_scale)) {
        return false;
    }
    // Combines the output with the unmixed input state in hc_cur, using the weights the premix
    // left in hc_split. Neither may be overwritten between the premix and this call.
    if (!keel_gpu_hc_expand_split_tensor(rows.hc_attn_out.t, rows.attn_out.t, rows.hc_cur.t, rows.hc_split.t, E, v.n_hc)) return false;
    keel_gpu_graph_debug_dump_tensor("hc_attn_post", rows.hc_attn_out.t, u64{n} * v.n_hc * E, il, pos);
    return true;
}

}  // namespace

// Projects the HC state to mixing values, turns these into split weights and writes the weighted
// sum to pre_out. When normed comes back true, norm_out is filled as well; otherwise the caller
// still has to run keel_gpu_graph_batch_hc_norm. An early failure leaves normed untouched, so the
// caller sets it first.
int keel_gpu_graph_batch_hc_premix(keel_gpu_graph* g, keel_gpu_model m, const keel_gpu_batch_premix& p, u32 n, bool* normed) {
    const keel_model_variant& v = keel_active_variant;
    const u32 E = v.n_embd, H = v.n_hc;
    const keel_gpu_graph_workspace& w = g->workspace;
    // H * (H + 2) values per token: 24 for an H of 4, or 96 bytes. The Rows views of the same
    // tensors use this size and offset, which is how output finds the split weights.
    const u64 mix_bytes = 4ull * n * H * (H + 2);
    keel_gpu_scoped_view mix(w.batch_hc_mix, 0, mix_bytes), split(w.batch_hc_split, 0, mix_bytes);
    // The last test protects the 32-bit product H * E passed to the projection below.
    if (mix.t == nullptr || split.t == nullptr || p.fn == nullptr || u64{H} * E > 0xffffffffull) return 0;
    if (!keel_gpu_hc_rms_scale_project_f16_tensor(mix.t, w.batch_hc_rms_scale, m.map, m.size, p.fn->offset, H * E, H * (H + 2), p.state,
                                                  v.rms_eps, static_cast<int>(n))) {
        return 0;
    }
    *normed = n > 1 && keel_gpu_graph_decode_hc_norm_fusion(H) && keel_gpu_graph_enable_batch_hc_norm_fusion();
    // Fusion is used only for more than one row and when both of its switches agree; a single
    // token takes the separate route.
    if (*normed) {
        return keel_gpu_hc_split_weighted_sum_norm_tensor(p.pre_out, p.norm_out, split.t, mix.t, p.state, m.map, m.size, p.scale->offset,
                                                          v.hc_eps, v.rms_eps, p.base->offset, p.norm->offset, E, H, v.n_sinkhorn_iter);
    }
    return keel_gpu_graph_decode_hc_pre(p.pre_out, split.t, mix.t, p.state, m, p.scale->offset, p.base->offset);
}

// The second half of an unfused premix: reads the pre_out that the premix wrote, so it must be
// encoded after it. Running it after a fused premix would only repeat the norm.
int keel_gpu_graph_batch_hc_norm(keel_gpu_model m, const keel_gpu_batch_premix& p, u32 n) {
    const keel_model_variant& v = keel_active_variant;
    return keel_gpu_rms_norm_weight_rows_tensor(p.norm_out, p.pre_out, m.map, m.size, p.norm->offset, v.n_embd, n, v.rms_eps);
}

// Finds the ring rows a batch needs: a full window for its first token plus the n - 1 tokens after
// it, limited by the rows that exist and by the ring. With window 128, pos 300, n 32 and a ring of
// 256, reach is 159 and start is 332 - 159 = 173, and the span wraps past slot 255 to end at slot
// 75.
keel_gpu_raw_span keel_gpu_graph_batch_raw_span(u32 window, u32 pos, u32 n, u32 raw_cap) {
    const u32 reach = n == 1 ? window : n + window - 1;
    const u32 rows = std::min({reach, pos + n, raw_cap});
    // The sum is 64-bit so that pos + n cannot wrap before the subtraction, and an empty ring
    // gives start 0 instead of a division by zero.
    const u32 start = raw_cap == 0 ? 0 : static_cast<u32>((u64{pos} + n - rows) % raw_cap);
    return {rows, start};
}

// Reads the input state from batch_hc_cur and leaves the result in batch_hc_attn_out, without
// copying it back. False means some step was refused or failed; steps already encoded are not
// undone, and the ring or row counts may have moved on by then.
bool keel_gpu_graph_encode_layer_attention_batch(keel_gpu_graph* g, keel_gpu_model m, const keel_layer_weights* l, u32 il, u32 pos, u32 n) {
    if (g == nullptr || l == nullptr || n == 0 || n > g->prefill_chunk) return false;
    const keel_model_variant& v = keel_active_variant;
    if (il >= v.n_layer) keel_die("DeepSeek4 layer index is outside the loaded model layout");
    // A resumed batch attends through the ring, which must hold all of its own rows at once. A
    // fresh batch is exempt because it reads its rows from the workspace.
    if (pos != 0 && n > g->raw_cap) {
        std::fprintf(stderr, "keel: gpu layer %u resumed attention batch of %u tokens exceeds the %u-row raw ring\n", il, n, g->raw_cap);
        return false;
    }
    const u32 ratio = keel_layer_compress_ratio[il];
    const Rope r = keel_gpu_graph_layer_rope(il);
    Stages st{keel_gpu_graph_layer_stage_profile_enabled(il), base::switches().keel_gpu_q_stage_profile, il, pos, n};
    if (st.on) st.mark(nullptr);
    if (st.q_on) st.q_mark(nullptr);
    const Rows rows(g->workspace, n, g->q_rank);
    if (!rows.ok()) return false;
    const keel_gpu_batch_premix premix{l->hc_attn_fn, l->hc_attn_scale, l->hc_attn_base, l->attn_norm,
                                       rows.hc_cur.t, rows.attn_x.t, rows.attn_norm.t};
    bool normed = false;
    if (!keel_gpu_graph_batch_hc_premix(g, m, premix, n, &normed)) return false;
    keel_gpu_graph_debug_dump_tensor("hc_attn_pre", rows.attn_x.t, u64{n} * v.n_embd, il, pos);
    // The separate norm runs only when the premix did not already write attn_norm. In the fused
    // case the hc_pre stage includes the norm's time.
    if (!st.mark("hc_pre") || (!normed && !keel_gpu_graph_batch_hc_norm(m, premix, n))) return false;
    keel_gpu_graph_debug_dump_tensor("attn_norm", rows.attn_norm.t, u64{n} * v.n_embd, il, pos);
    if (!st.mark("norm") || !st.q_mark("pre_q") || !qkv(g, m, l, rows, il, pos, n, r, st)) return false;
    if (ratio != 0) {
        // The compressors run before the attention because tokens may attend to windows closed
        // within this same batch, and comp_rows has to count those rows by then. The indexer
        // follows the attention compressor, whose projections it overwrites.
        if (!attention_compressor(g, m, l, rows.attn_norm.t, il, pos, n, r, st) || !st.mark("compressor")) return false;
        if (ratio == 4 && (!indexer(g, m, l, rows, il, pos, n, r) || !st.mark("indexer_setup"))) return false;
    }
    if (!attend(g, m, l, rows, il, pos, n) || !st.mark("attention")) return false;
    keel_gpu_graph_debug_dump_tensor("kqv_out", g->workspace.batch_kqv_out, u64{n} * v.n_head * v.head_dim, il, pos);
    // One kv row serves as both key and value, so the values were rotated along with the keys. The
    // heads are turned back at each token's own position before the output projection mixes them.
    if (!rope(g->workspace.batch_kqv_out, n, v.n_head, v.head_dim, pos, r, true) || !st.mark("inv_rope")) return false;
    keel_gpu_graph_debug_dump_tensor("kqv_back", g->workspace.batch_kqv_out, u64{n} * v.n_head * v.head_dim, il, pos);
    if (!output(g, m, l, rows, il, pos, n) || !st.mark("output_proj")) return false;
    // The HC expansion was encoded inside output, so its time falls under output_proj; this mark
    // only closes the sequence.
    return st.mark("hc_post");
}
