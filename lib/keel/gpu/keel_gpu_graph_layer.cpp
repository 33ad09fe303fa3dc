/*
 * Encodes one decoder layer for a single token position: attention first, then the feed-forward
 * part. Attention mixes the streams of hc_cur into one normed row, projects it to query and
 * key/value, stores the key/value row in the layer's raw ring, updates the compressors, attends
 * over raw and compressed rows, and expands the result back into streams in hc_attn_post. The
 * helpers hand data on through the graph's scratch tensors, so they must run in that order. The
 * host-side counters comp_rows and index_rows advance during encoding, and later steps of the same
 * position already use the new values.
 */
#include "keel/gpu/keel_gpu_graph_layer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/switches.h"
#include "keel/gpu/keel_gpu_compressor.h"
#include "keel/gpu/keel_gpu_compressor_pair.h"
#include "keel/gpu/keel_gpu_decode_attention.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_elementwise.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_graph_debug.h"
#include "keel/gpu/keel_gpu_graph_ffn.h"
#include "keel/gpu/keel_gpu_graph_hc.h"
#include "keel/gpu/keel_gpu_graph_ops.h"
#include "keel/gpu/keel_gpu_hc.h"
#include "keel/gpu/keel_gpu_indexed_attention.h"
#include "keel/gpu/keel_gpu_indexer.h"
#include "keel/gpu/keel_gpu_kv_store.h"
#include "keel/gpu/keel_gpu_matmul.h"
#include "keel/gpu/keel_gpu_matmul_variants.h"
#include "keel/gpu/keel_gpu_norms.h"
#include "keel/gpu/keel_gpu_rope.h"
#include "keel/gpu/keel_gpu_shared_expert.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/keel_conventions.h"
#include "keel/keel_gguf.h"
#include "keel/keel_variant.h"
#include "keel/keel_weights.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// The rotary arguments of a layer: compressed layers take the YaRN scaling.
struct Rope {
    // ext and attn are the extrapolation mix and the magnitude factor passed to the rotary
    // kernels; 0 and 1 leave the plain rotation.
    float base, scale, ext, attn;
    u32 n_ctx_orig;
};
// An uncompressed layer returns early with ext 0, attn 1 and n_ctx_orig 0. A compressed one always
// gets n_ctx_orig, but ext and attn change only when the model's scale factor is above 1.
Rope layer_rope(u32 il) {
    const keel_model_variant& v = keel_active_variant;
    Rope r{keel_gpu_layer_rope_freq_base(il), keel_gpu_layer_rope_freq_scale(il), 0.0f, 1.0f, 0};
    if (keel_layer_compress_ratio[il] == 0) return r;
    r.n_ctx_orig = static_cast<u32>(v.n_ctx_orig);
    if (v.rope_scale_factor > 1.0f) {
        r.ext = 1.0f;
        // A scale of 1/16 gives 1 / (1 + 0.1 * ln 16), about 0.783. The test on r.scale keeps the
        // division and the logarithm defined.
        if (r.scale > 0.0f) r.attn = 1.0f / (1.0f + 0.1f * std::log(1.0f / r.scale));
    }
    return r;
}

// Rotates one row of n_head heads in place. The head count is a parameter because queries have
// n_head heads and the key/value row n_head_kv; `inverse` undoes the rotation for the attention
// result and has to be given the same pos and Rope as the forward call.
int rope(keel_gpu_tensor x, u32 n_head, u32 pos, const Rope& r, bool inverse) {
    const keel_model_variant& v = keel_active_variant;
    return keel_gpu_rope_tail_tensor(x, 1, n_head, v.head_dim, v.n_rot, pos, r.n_ctx_orig, inverse ? 1 : 0, r.base, r.scale, r.ext,
                                     r.attn, v.yarn_beta_fast, v.yarn_beta_slow);
}

// q_cur (normed and rotated heads) and kv_cur (normed, rotated unless
// ablated, FP8-rounded) from attn_norm; the row stored into the ring. With
// the QKV norm fusion the query and key/value rows are projected together
// (both Q8_0 and the pair allowed) and normed by one kernel; without it the
// key/value row is projected and normed after the query heads. Every form
// runs the same products and norms, so all give the same bits.
bool qkv(keel_gpu_graph* g, keel_gpu_model m, const keel_layer_weights* l, u32 il, u32 pos, const Rope& r, keel_gpu_layer_stages& st) {
    const keel_model_variant& v = keel_active_variant;
    const keel_gpu_decode_switches& sw = keel_gpu_graph_decode_switches();
    const u32 E = v.n_embd, D = v.head_dim, Q = g->q_rank;
    const bool norm_fusion = !sw.no_qkv_norm_fusion;
    // The pair kernel fills q_lora and kv_raw in one product, which is why both matrices must be
    // Q8_0. If a condition fails, the two projections are encoded separately.
    const bool pair = norm_fusion && g->qkv_pair && !sw.no_qkv_pair_proj && l->attn_q_a->type == keel_gguf_q8_0 &&
                      l->attn_kv->type == keel_gguf_q8_0;
    if (pair) {
        if (!keel_gpu_matmul_q8_0_pair_tensor(g->q_lora, g->kv_raw, m.map, m.size, l->attn_q_a->offset, l->attn_kv->offset, E, Q, D,
                                              g->attn_norm, 1)) {
            return false;
        }
    } else if (!keel_gpu_graph_matmul_plain_tensor(g->q_lora, m, l->attn_q_a, E, Q, g->attn_norm, 1)) {
        return false;
    }
    keel_gpu_graph_debug_dump_tensor("q_lora", g->q_lora, Q, il, pos);
    if (norm_fusion) {
        // After the pair kernel kv_raw is already filled; otherwise it has to be projected here,
        // before the joint norm reads it.
        if (!pair && !keel_gpu_graph_matmul_plain_tensor(g->kv_raw, m, l->attn_kv, E, D, g->attn_norm, 1)) return false;
        keel_gpu_graph_debug_dump_tensor("KVraw", g->kv_raw, D, il, pos);
        // One kernel writes q_lora_norm and kv_cur. The first is read again by the indexer's query
        // projection, so it must stay intact until attend is done.
        if (!keel_gpu_dsv4_qkv_rms_norm_rows_tensor(g->q_lora_norm, g->q_lora, m.map, m.size, l->attn_q_a_norm->offset, Q, g->kv_cur,
                                                    g->kv_raw, v.rms_eps, l->attn_kv_a_norm->offset, D, 1)) {
            return false;
        }
        keel_gpu_graph_debug_dump_tensor("q_lora_norm", g->q_lora_norm, Q, il, pos);
        keel_gpu_graph_debug_dump_tensor("KVnorm", g->kv_cur, D, il, pos);
    } else {
        if (!keel_gpu_rms_norm_weight_tensor(g->q_lora_norm, g->q_lora, m.map, m.size, l->attn_q_a_norm->offset, Q, v.rms_eps)) return false;
        keel_gpu_graph_debug_dump_tensor("q_lora_norm", g->q_lora_norm, Q, il, pos);
    }
    const u64 q_width = u64{v.n_head} * D;
    // Expands the low-rank query to the full width of n_head * head_dim, for example 64 heads of
    // 512 to 32768 floats.
    if (!keel_gpu_graph_matmul_dense_quant_abs(g->q_cur, m, l->attn_q_b, l->attn_q_b->offset, Q, q_width, g->q_lora_norm, 1)) return false;
    keel_gpu_graph_debug_dump_tensor("Qraw", g->q_cur, q_width, il, pos);
    // Each head is normed on its own over D floats, and before the rotation.
    if (!keel_gpu_head_rms_norm_tensor(g->q_cur, 1, v.n_head, D, v.rms_eps)) return false;
    keel_gpu_graph_debug_dump_tensor("Qnorm", g->q_cur, q_width, il, pos);
    if (!rope(g->q_cur, v.n_head, pos, r, false) || !st.mark("q_path")) return false;
    keel_gpu_graph_debug_dump_tensor("Qcur", g->q_cur, q_width, il, pos);
    // Without the fusion the key/value work starts only here, so the stage profile counts it under
    // kv_path; with the fusion its projection and norm fall under q_path.
    if (!norm_fusion) {
        if (!keel_gpu_graph_matmul_plain_tensor(g->kv_raw, m, l->attn_kv, E, D, g->attn_norm, 1)) return false;
        keel_gpu_graph_debug_dump_tensor("KVraw", g->kv_raw, D, il, pos);
        if (!keel_gpu_rms_norm_weight_tensor(g->kv_cur, g->kv_raw, m.map, m.size, l->attn_kv_a_norm->offset, D, v.rms_eps)) return false;
        keel_gpu_graph_debug_dump_tensor("KVnorm", g->kv_cur, D, il, pos);
    }
    if (!sw.ablate_kv && !rope(g->kv_cur, v.n_head_kv, pos, r, false)) return false;
    keel_gpu_graph_debug_dump_tensor("KVrope", g->kv_cur, D, il, pos);
    // The ring reuses rows: with raw_cap 128, position 130 lands in row 2 and replaces position 2.
    // raw_cap must not be 0 here.
    const u32 row = pos % g->raw_cap;
    // Both forms round kv_cur and then store it, either in two steps or in one kernel. The stored
    // row has to be the rounded one, since attention reads this position back from the ring.
    const bool stored = sw.no_kv_fusion ? keel_gpu_dsv4_fp8_kv_quantize_tensor(g->kv_cur, 1, D, v.n_rot) &&
                                              keel_gpu_store_raw_kv_tensor(g->raw_kv[il], g->kv_cur, g->raw_cap, row, D)
                                        : keel_gpu_kv_fp8_store_raw_tensor(g->kv_cur, g->raw_kv[il], g->raw_cap, row, D, v.n_rot);
    if (!stored || !st.mark("kv_path")) return false;
    keel_gpu_graph_debug_dump_tensor("KVcur", g->kv_cur, D, il, pos);
    return true;
}

// One compressor of a compressed layer: its weights and state, and where the
// row its window closes lands (row `row` of `out`, `row_dim` wide).
struct Compressor {
    // The attention compressor writes to row 0 of the one-row scratch comp_out and is committed
    // afterwards; the indexer's writes straight to its next free row in index_k.
    const keel_tensor *kv, *gate, *ape, *norm;
    keel_gpu_tensor state_kv, state_score, out;
    u32 row_dim, ratio, row;
};

// Both projections must be F16 and map n_embd inputs to `width` outputs, because the paired kernel
// runs them with one shared shape. ape and norm need only be present: their types are handed on to
// the update kernel.
bool paired_f16(const Compressor& c, u64 width) {
    const u64 E = keel_active_variant.n_embd;
    const auto ok = [&](const keel_tensor* t) { return t != nullptr && t->type == keel_gguf_f16 && t->dims[0] == E && t->dims[1] == width; };
    return ok(c.kv) && ok(c.gate) && c.ape != nullptr && c.norm != nullptr;
}

// The projections of attn_norm into the state and, when the window closes,
// the pooled, normed and rotated row. The projections are one paired
// product (with the state store when that kernel is on), or two under
// KEEL_METAL_DISABLE_COMPRESSOR_PAIR_PROJ.
bool compress(keel_gpu_graph* g, keel_gpu_model m, const Compressor& c, u32 pos, const Rope& r, keel_gpu_layer_stages& st,
              const char* proj_stage, const char* update_stage) {
    const keel_model_variant& v = keel_active_variant;
    // Ratio-4 compressors project to twice the row width, so a row_dim of 128 gives 256 outputs;
    // the other ratios project to row_dim itself.
    const u32 width = c.ratio == 4 ? 2 * c.row_dim : c.row_dim;
    // Stays 0 unless the storing kernel ran. The value goes on to the update call, which thereby
    // learns whether the projections are already in the state.
    int stored = 0;
    if (base::switches().keel_gpu_no_compressor_pair_proj) {
        if (!keel_gpu_matmul_f16_tensor(g->comp_kv_proj, m.map, m.size, c.kv->offset, v.n_embd, width, g->attn_norm, 1) ||
            !keel_gpu_matmul_f16_tensor(g->comp_score_proj, m.map, m.size, c.gate->offset, v.n_embd, width, g->attn_norm, 1)) {
            return false;
        }
    } else {
        // Three outcomes: negative is a failure, positive means projected and stored, and 0 means
        // the kernel did not do the work, so the plain paired product has to run instead.
        stored = keel_gpu_matmul_f16_pair_compressor_store_tensor(g->comp_kv_proj, g->comp_score_proj, c.state_kv, c.state_score, m.map,
                                                                  m.size, c.kv->offset, c.gate->offset, c.ape->offset, c.ape->type,
                                                                  v.n_embd, width, g->attn_norm, c.ratio, pos);
        if (stored < 0) return false;
        if (stored == 0 && !keel_gpu_matmul_f16_pair_tensor(g->comp_kv_proj, g->comp_score_proj, m.map, m.size, c.kv->offset,
                                                            c.gate->offset, v.n_embd, width, g->attn_norm, 1)) {
            return false;
        }
    }
    if (!st.mark(proj_stage)) return false;
    // Runs at every position, not just when a window closes, because the state has to take in each
    // row of the window. c.row is the output row for the position that closes it.
    return keel_gpu_compressor_update_tensor(g->comp_kv_proj, g->comp_score_proj, c.state_kv, c.state_score, c.out, m.map, m.size,
                                             c.ape->offset, r.base, r.scale, r.ext, r.attn, v.yarn_beta_fast, v.yarn_beta_slow, v.rms_eps,
                                             c.ape->type, c.norm->offset, c.norm->type, c.row_dim, c.ratio, pos, c.row, v.n_rot,
                                             r.n_ctx_orig, stored) != 0 &&
           st.mark(update_stage);
}

// The attention compressor (its closed rows FP8-rounded and committed to
// the F16 cache) and, on ratio-4 layers, the indexer's key compressor (its
// rows Hadamard-transformed and FP4-rounded in place); *indexed is cleared
// when the indexer's compressor is skipped.
bool compressors(keel_gpu_graph* g, keel_gpu_model m, const keel_layer_weights* l, u32 il, u32 pos, const Rope& r,
                 keel_gpu_layer_stages& st, bool* indexed) {
    const keel_model_variant& v = keel_active_variant;
    const u32 ratio = keel_layer_compress_ratio[il], D = v.head_dim;
    // With ratio 4, positions 3, 7 and 11 each close a window and emit a row. The caller skips
    // uncompressed layers, whose ratio of 0 would make this a division by zero.
    const bool emit = (pos + 1) % ratio == 0;
    const Compressor attn{l->attn_compressor_kv, l->attn_compressor_gate, l->attn_compressor_ape, l->attn_compressor_norm,
                          g->comp_state_kv[il], g->comp_state_score[il], g->comp_out, D, ratio, 0};
    if (!paired_f16(attn, ratio == 4 ? 2ull * D : D)) {
        std::fprintf(stderr, "keel: Metal graph compressor expects paired F16 compressor projections\n");
        return false;
    }
    // comp_rows is both the number of rows held and the index of the next free one. The check
    // comes before any compressor work, so a full cache fails with the state still as it was.
    if (emit && g->comp_rows[il] >= g->comp_cap[il]) {
        std::fprintf(stderr, "keel: Metal graph compressed KV cache capacity exceeded at layer %u\n", il);
        return false;
    }
    if (!compress(g, m, attn, pos, r, st, "compressor_proj", "compressor_update")) return false;
    if (emit) {
        // comp_out is rounded before the commit, so that the cache receives the rounded row.
        if (!keel_gpu_dsv4_fp8_kv_quantize_tensor(g->comp_out, 1, D, v.n_rot)) return false;
        keel_gpu_graph_debug_dump_tensor("KVcompress", g->comp_out, D, il, pos);
        if (!st.mark("compressor_quantize") || !keel_gpu_graph_commit_attn_comp_stage(g, il, g->comp_rows[il], 1) ||
            !st.mark("compressor_commit")) {
            return false;
        }
        // Counted only once the commit is encoded. attend reads comp_rows later in the same
        // position, so it already sees the row that closed here.
        ++g->comp_rows[il];
    }
    // For other ratios *indexed was false from the start and needs no change.
    if (ratio != 4) return true;
    const u32 I = v.indexer_head_dim;
    const Compressor index{l->indexer_compressor_kv, l->indexer_compressor_gate, l->indexer_compressor_ape, l->indexer_compressor_norm,
                           g->index_state_kv[il], g->index_state_score[il], g->index_k[il], I, 4, g->index_rows[il]};
    // Unlike the attention compressor, a mismatch here does not fail the layer: with *indexed
    // cleared, attention reads every compressed row instead of a pick.
    if (!paired_f16(index, 2ull * I)) {
        std::fprintf(stderr, "keel: Metal graph indexer compressor expects paired F16 projections\n");
        *indexed = false;
        return true;
    }
    // The indexer's keys share the capacity comp_cap with the attention rows, and a full cache
    // again only drops the pick.
    if (emit && g->index_rows[il] >= g->comp_cap[il]) {
        std::fprintf(stderr, "keel: Metal graph indexer compressed KV cache capacity exceeded at layer %u\n", il);
        *indexed = false;
        return true;
    }
    if (!compress(g, m, index, pos, r, st, "indexer_compressor_proj", "indexer_compressor_update")) return false;
    if (!emit) return true;
    // Views just the new key: with I = 128 and 5 rows held, it starts at byte 2560 and is 512
    // bytes long. Earlier keys were transformed when they were emitted and must not go through it
    // twice.
    keel_gpu_scoped_view row(g->index_k[il], 4ull * I * g->index_rows[il], 4ull * I);
    if (row.t == nullptr || !keel_gpu_dsv4_indexer_qat_tensor(row.t, 1, I) || !st.mark("indexer_compressor_qat")) return false;
    // Advanced last, since the view above still needs the old count as the index of the new row.
    ++g->index_rows[il];
    return true;
}

// The indexer's pick of a ratio-4 layer's compressed rows into index_topk:
// the query from q_lora_norm (rotated, Hadamard-transformed and FP4-rounded
// like the keys), the head weights from attn_norm, the scores of every
// indexer row and their top-k. Only once the layer holds more compressed
// rows than the sparse threshold and more indexer rows than the top-k; the
// rows picked (0: attention reads every row), or -1 when an encoder fails.
// The caller asks only on a ratio-4 layer whose indexer compressor ran.
// Weights of another layout skip the pick with their line.
int select_rows(keel_gpu_graph* g, keel_gpu_model m, const keel_layer_weights* l, u32 il, u32 pos, const Rope& r,
                keel_gpu_layer_stages& st) {
    const keel_model_variant& v = keel_active_variant;
    const u32 n_index = g->index_rows[il], IH = v.n_indexer_head, ID = v.indexer_head_dim, K = v.indexer_top_k;
    // Both limits are strict: with a top-k of 512, 512 indexer rows still return 0 and 513 are
    // needed. At or below K a pick would leave nothing out.
    if (g->comp_rows[il] <= keel_gpu_graph_decode_switches().sparse_threshold || n_index <= K) return 0;
    const keel_tensor *q_b = l->indexer_attn_q_b, *proj = l->indexer_proj;
    // The query matrix must take q_rank inputs and give one ID-wide query for each indexer head. A
    // mismatch returns 0 rather than -1, so the layer goes on with full attention.
    if (q_b == nullptr || (q_b->type != keel_gguf_q8_0 && q_b->type != keel_gguf_f16) || q_b->dims[0] != g->q_rank ||
        q_b->dims[1] != u64{IH} * ID) {
        std::fprintf(stderr, "keel: Metal graph indexer q projection expects F16 or Q8_0 weights\n");
        return 0;
    }
    if (proj == nullptr || proj->type != keel_gguf_f16 || proj->dims[0] != v.n_embd || proj->dims[1] != IH) {
        std::fprintf(stderr, "keel: Metal graph indexer weight projection expects F16 weights\n");
        return 0;
    }
    // The chain stops at the first failing step. The query gets the same rotary settings, and the
    // same transform and rounding, as the keys, since the scores compare the two directly.
    const bool ok =
        keel_gpu_graph_matmul_plain_tensor(g->index_q, m, q_b, g->q_rank, u64{IH} * ID, g->q_lora_norm, 1) &&
        keel_gpu_rope_tail_tensor(g->index_q, 1, IH, ID, v.n_rot, pos, r.n_ctx_orig, 0, r.base, r.scale, r.ext, r.attn, v.yarn_beta_fast,
                                  v.yarn_beta_slow) &&
        keel_gpu_dsv4_indexer_qat_tensor(g->index_q, IH, ID) &&
        keel_gpu_matmul_f16_tensor(g->index_w, m.map, m.size, proj->offset, v.n_embd, IH, g->attn_norm, 1) &&
        st.mark_indexer(nullptr, n_index) &&
        keel_gpu_indexer_score_one_tensor(g->index_scores, g->index_q, g->index_w, g->index_k[il], n_index, IH, ID,
                                          1.0f / std::sqrt(static_cast<float>(IH * ID))) &&
        st.mark_indexer("decode_score", n_index) && keel_gpu_indexer_topk_tensor(g->index_topk, g->index_scores, n_index, 1, K) &&
        st.mark_indexer("decode_topk", n_index);
    // n_index is above K at this point, so a successful pick is always K rows.
    return ok ? static_cast<int>(std::min(K, n_index)) : -1;
}

// kqv_back: the heads' attention over the raw window and the compressed
// rows (the indexer's pick of them when it made one), rotated back.
bool attend(keel_gpu_graph* g, keel_gpu_model m, const keel_layer_weights* l, u32 il, u32 pos, u32 n_raw, const Rope& r, bool indexed,
            keel_gpu_layer_stages& st) {
    const keel_model_variant& v = keel_active_variant;
    // A result of 0 is no error: it sends attention down the path that reads every compressed row.
    // Only a negative one fails the layer.
    const int n_sel = indexed ? select_rows(g, m, l, il, pos, r, st) : 0;
    if (n_sel < 0 || (keel_layer_compress_ratio[il] != 0 && !st.mark("compressor_indexer"))) return false;
    // The ring row of the oldest raw position in the window. With raw_cap 8, pos 10 and n_raw 4 it
    // is (10 + 8 - 3) % 8 = 7, so positions 7 to 10 sit in rows 7, 0, 1 and 2. Adding raw_cap
    // first keeps the unsigned subtraction from going below zero when pos is small.
    const u32 raw_start = n_raw == 0 || g->raw_cap == 0 ? 0 : (pos + g->raw_cap - (n_raw - 1) % g->raw_cap) % g->raw_cap;
    const u32 n_comp = g->comp_rows[il];
    // Both forms read the same raw window and write kqv_back. The indexed one also gets pos, the
    // ratio and the list in index_topk; the other gets a null compressed cache while the layer
    // holds no compressed rows.
    const bool attended =
        n_sel > 0 ? keel_gpu_attention_indexed_mixed_batch_heads_tensor(g->kqv_back, m.map, m.size, l->attn_sinks->offset, g->q_cur,
                                                                        g->raw_kv[il], g->comp_kv[il], true, g->index_topk, 1, pos, n_raw,
                                                                        g->raw_cap, raw_start, n_comp, static_cast<u32>(n_sel), 0,
                                                                        keel_layer_compress_ratio[il], v.n_head, v.head_dim)
                  : keel_gpu_attention_decode_heads_tensor(g->kqv_back, m.map, m.size, l->attn_sinks->offset, g->q_cur, g->raw_kv[il], n_raw,
                                                           g->raw_cap, raw_start, n_comp != 0 ? g->comp_kv[il] : nullptr, true, n_comp,
                                                           nullptr, false, v.n_head, v.head_dim);
    // The heads are rotated back in place, with the position and settings that rotated the
    // queries, before output projects them.
    return attended && (n_sel == 0 || st.mark_indexer("decode_attention", g->index_rows[il])) &&
           rope(g->kqv_back, v.n_head, pos, r, true) && st.mark("attn_inv_rope");
}

// attn_out from the attention heads; hc_attn_post from attn_out, fused into
// the second projection when both weights are Q8_0 and no steering applies.
bool output(keel_gpu_graph* g, keel_gpu_model m, const keel_layer_weights* l, u32 il, u32 pos, keel_gpu_layer_stages& st) {
    const keel_model_variant& v = keel_active_variant;
    const u32 E = v.n_embd, H = v.n_hc, groups = v.n_out_group, rank = v.out_lora_rank;
    // The width of one output group: 64 heads in 8 groups of 512-wide heads give 8 * 512 = 4096
    // inputs per group.
    const u64 group_in = u64{v.n_head / groups} * v.head_dim;
    // Steering changes attn_out before it is expanded into the streams. The fused kernel does both
    // at once and leaves no place for that, so active steering rules it out.
    const bool steer = g->steer_vectors != nullptr && g->steer_attn_scale != 0.0f;
    const bool fused = !steer && !keel_gpu_graph_decode_switches().no_attn_out_hc_fusion && l->attn_output_a->type == keel_gguf_q8_0 &&
                       l->attn_output_b->type == keel_gguf_q8_0;
    if (fused) {
        // The grouped low projection fills attn_low; the second kernel then writes attn_out and
        // hc_attn_post together, using the split that the premix left in hc_split.
        if (!keel_gpu_graph_attention_output_dense_quant_low(g->attn_low, m, l->attn_output_a, group_in, rank, 0, groups, g->kqv_back) ||
            !keel_gpu_matmul_q8_0_hc_expand_tensor(g->hc_attn_post, g->attn_out, m.map, m.size, l->attn_output_b->offset,
                                                   u64{groups} * rank, E, g->attn_low, g->hc_cur, g->hc_split, E, H)) {
            return false;
        }
    } else if (!keel_gpu_graph_attention_output_dense_quant_batch(g->attn_out, g->attn_low, g, m, l->attn_output_a, l->attn_output_b,
                                                                  group_in, rank, groups, E, g->kqv_back, 1)) {
        return false;
    }
    // With the fused form the expansion is already encoded here, so its time counts as attn_output
    // and the attn_hc_post stage is left without work.
    if (!st.mark("attn_output")) return false;
    keel_gpu_graph_debug_dump_tensor("attn_low", g->attn_low, u64{groups} * rank, il, pos);
    keel_gpu_graph_debug_dump_tensor("attn_out", g->attn_out, E, il, pos);
    // Works in place on attn_out, after the dump above, so the dumped row is the one before
    // steering.
    if (steer && !keel_gpu_directional_steering_project_tensor(g->attn_out, g->steer_vectors, il, E, 1, g->steer_attn_scale)) return false;
    if (!fused && !keel_gpu_hc_expand_split_tensor(g->hc_attn_post, g->attn_out, g->hc_cur, g->hc_split, E, H)) return false;
    if (!st.mark("attn_hc_post")) return false;
    keel_gpu_graph_debug_dump_tensor("hc_attn_post", g->hc_attn_post, u64{H} * E, il, pos);
    return true;
}

}  // namespace

// Reduces the streams in p.state to one row in p.pre_out and its normed form in p.norm_out. It
// also leaves the split in hc_split, which the caller needs later to expand its result back into
// streams, so no other premix may run in between.
int keel_gpu_graph_decode_hc_premix(keel_gpu_graph* g, keel_gpu_model m, const keel_gpu_premix& p, u32 il, u32 pos,
                                    keel_gpu_layer_stages& st) {
    const keel_model_variant& v = keel_active_variant;
    const u32 E = v.n_embd, H = v.n_hc;
    // Under ablate_hcpre the mixes are not computed and the steps below use whatever hc_mixes
    // already holds. Otherwise the streams are normed as one row and projected to H * (H + 2)
    // values, 24 for H = 4.
    if (!keel_gpu_graph_decode_switches().ablate_hcpre &&
        (!keel_gpu_rms_norm_plain_tensor(g->hc_norm, p.state, H * E, v.rms_eps) ||
         !keel_gpu_graph_matmul_plain_tensor(g->hc_mixes, m, p.fn, u64{H} * E, H * (H + 2), g->hc_norm, 1))) {
        return 0;
    }
    // The fused kernel does split, weighted sum and norm in one go. Both stages are still marked,
    // so the profile has the same stage names in either form.
    if (keel_gpu_graph_decode_hc_norm_fusion(H)) {
        if (!keel_gpu_hc_split_weighted_sum_norm_tensor(p.pre_out, p.norm_out, g->hc_split, g->hc_mixes, p.state, m.map, m.size,
                                                        p.scale->offset, v.hc_eps, v.rms_eps, p.base->offset, p.norm->offset, E, H,
                                                        v.n_sinkhorn_iter) ||
            !keel_gpu_graph_check_hc_norm_fusion(p.name, p.pre_out, p.norm_out, g->hc_mixes, p.state, m, p.scale->offset, p.base->offset,
                                                 p.norm->offset, (u64{pos} << 32) | il) ||
            !st.mark(p.hc_stage) || !st.mark(p.norm_stage)) {
            return 0;
        }
        return 1;
    }
    return keel_gpu_graph_decode_hc_pre(p.pre_out, g->hc_split, g->hc_mixes, p.state, m, p.scale->offset, p.base->offset) &&
                   st.mark(p.hc_stage) &&
                   keel_gpu_rms_norm_weight_tensor(p.norm_out, p.pre_out, m.map, m.size, p.norm->offset, E, v.rms_eps) &&
                   st.mark(p.norm_stage)
               ? 1
               : 0;
}

// The number of raw rows attention may read, counting the current one. With a window of 128 and a
// larger ring, position 9 gives 10 and position 500 gives 128. An override of 0 means the model's
// own window, and the lower bound of 1 keeps the current row visible.
u32 keel_gpu_graph_decode_raw_rows(u32 window_override, u32 pos, u32 raw_cap) {
    const u32 w = std::max(window_override != 0 ? window_override : keel_active_variant.n_swa, 1u);
    return std::min({w, pos + 1, raw_cap});
}

// Returns 1 with the new streams in hc_attn_post, or 0 at the first failing step. The raw row is
// stored before attend runs, so n_raw has to count the current position. A failure after the
// compressors does not take back the rows they counted.
int keel_gpu_graph_encode_decode_layer_attention(keel_gpu_graph* g, keel_gpu_model m, const keel_layer_weights* l, u32 il, u32 pos,
                                                 u32 n_raw, keel_gpu_layer_stages& st) {
    const keel_model_variant& v = keel_active_variant;
    const Rope r = layer_rope(il);
    const keel_gpu_premix premix{"attn",   "attn_hc_pre", "attn_norm", l->hc_attn_fn, l->hc_attn_scale, l->hc_attn_base,
                                 l->attn_norm, g->hc_cur,  g->hc_pre,  g->attn_norm};
    if (!keel_gpu_graph_decode_hc_premix(g, m, premix, il, pos, st)) return 0;
    keel_gpu_graph_debug_dump_tensor("hc_attn_pre_mixes", g->hc_mixes, v.n_hc * (v.n_hc + 2), il, pos);
    keel_gpu_graph_debug_dump_tensor("hc_attn_pre", g->hc_pre, v.n_embd, il, pos);
    keel_gpu_graph_debug_dump_tensor("attn_norm", g->attn_norm, v.n_embd, il, pos);
    if (!qkv(g, m, l, il, pos, r, st)) return 0;
    // Starts true only on ratio-4 layers, the ones with an indexer; compressors may still clear
    // it.
    bool indexed = keel_layer_compress_ratio[il] == 4;
    if (keel_layer_compress_ratio[il] != 0 && !compressors(g, m, l, il, pos, r, st, &indexed)) return 0;
    if (!attend(g, m, l, il, pos, n_raw, r, indexed, st)) return 0;
    return output(g, m, l, il, pos, st) ? 1 : 0;
}

int keel_gpu_graph_encode_decode_layer(keel_gpu_graph* g, keel_gpu_model m, const keel_layer_weights* l, u32 il, u32 pos, u32 n_raw,
                                       std::int32_t token) {
    // One stage recorder serves both halves, so the feed-forward stages follow on from the last
    // attention stage. If attention fails, the feed-forward part is not encoded.
    keel_gpu_layer_stages st = keel_gpu_graph_decode_stages(g->indexer_stage_profile, il, pos);
    return keel_gpu_graph_encode_decode_layer_attention(g, m, l, il, pos, n_raw, st) &&
                   keel_gpu_graph_encode_decode_ffn(g, m, l, il, pos, token, st)
               ? 1
               : 0;
}
