/*
 * Sizes, allocates, resets and frees the GPU tensors of one session's graph, and lets several
 * sessions use one prefill workspace. Allocation zeroes the record, derives the capacities, then
 * builds the tensor groups through one Maker whose first failure stops the rest and leads to a
 * full free. The active model variant and its per-layer compression ratios decide most sizes, so
 * they must be set before sizing and stay the same for a later reset. Ownership of the workspace
 * is a single flag: graphs that alias it copy the handles but never free them, and the record that
 * owns it must outlive them.
 */
#include "keel/gpu/keel_gpu_graph.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/switches.h"
#include "keel/cpu/keel_cpu_state.h"
#include "keel/keel_conventions.h"
#include "keel/keel_weights.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// The exponential of this score is 0 beside any ordinary score, so an unfilled row gets no weight.
// Being finite, it also keeps a softmax over nothing but unfilled rows defined: equal scores give
// equal weights, and the matching kv rows are 0.
constexpr float empty_score = -1e30f;

// The workspace's tensor fields, for release, byte counts and transfer.
std::array<keel_gpu_tensor*, 41> workspace_slots(keel_gpu_graph_workspace& w) {
    // Every tensor field of the workspace has to be here, or it is neither freed nor counted. The
    // array size must match the list: a shorter list would end in null pointers, which the loops
    // over the slots dereference.
    return {&w.batch_tokens,       &w.batch_hc_cur,          &w.batch_hc_next,         &w.batch_hc_rms_scale,
            &w.batch_hc_mix,       &w.batch_hc_split,        &w.batch_attn_x,          &w.batch_attn_norm,
            &w.batch_q_lora,       &w.batch_q_lora_norm,     &w.batch_q,               &w.batch_kv_raw,
            &w.batch_kv,           &w.batch_comp_kv_proj,    &w.batch_comp_score_proj, &w.batch_index_q,
            &w.batch_index_w,      &w.batch_kqv_out,         &w.batch_attn_low,        &w.batch_attn_out,
            &w.batch_attn_group,   &w.batch_attn_group_low,  &w.batch_hc_attn_out,     &w.batch_ffn_x,
            &w.batch_ffn_norm,     &w.batch_shexp_gate,      &w.batch_shexp_up,        &w.batch_shexp_mid,
            &w.batch_shexp_out,    &w.batch_router_logits,   &w.batch_router_probs,    &w.batch_router_selected,
            &w.batch_router_weights, &w.batch_moe_gate,      &w.batch_moe_up,          &w.batch_moe_mid,
            &w.batch_moe_down,     &w.batch_moe_out,         &w.batch_q_f16,           &w.batch_ffn_out,
            &w.prefill_seed_selected};
}

// Tensors made one after another; the first failure makes every later one
// null and the whole allocation fail.
struct Maker {
    // Cleared by the first failure and not set again, so callers can chain many allocations and
    // test it once at the end.
    bool ok = true;
    keel_gpu_tensor make(u64 count, u64 element_bytes) {
        if (!ok) return nullptr;
        keel_gpu_tensor t = keel_gpu_tensor_alloc(count * element_bytes);
        if (t == nullptr) ok = false;
        return t;
    }
    keel_gpu_tensor filled(u64 count, float value) {
        keel_gpu_tensor t = make(count, 4);
        // When the fill fails the tensor is still returned, so it reaches its field in the graph
        // and the common free releases it.
        if (ok && keel_gpu_tensor_fill_f32(t, count, value) == 0) ok = false;
        return t;
    }
    // `offset` and `bytes` are byte counts, unlike the element counts that make() and filled()
    // take.
    keel_gpu_tensor view(keel_gpu_tensor parent, u64 offset, u64 bytes) {
        if (!ok) return nullptr;
        keel_gpu_tensor t = keel_gpu_tensor_view(parent, offset, bytes);
        if (t == nullptr) ok = false;
        return t;
    }
};

// Nulls the handle after the free, so releasing the same field twice does nothing the second time.
void release(keel_gpu_tensor* t) {
    if (*t != nullptr) keel_gpu_tensor_free(*t);
    *t = nullptr;
}

// Reads the second dimension, which is the output width of a weight matrix; a missing or
// one-dimensional tensor gives 0.
u32 rows_of(const keel_tensor* t) { return t != nullptr && t->n_dims >= 2 ? static_cast<u32>(t->dims[1]) : 0; }

}  // namespace

// A raw-window request below the usable window is raised to it, and none may exceed the context.
// With a window of 128 and a context of 1000, a request of 50 gives raw_cap 128, 300 stays 300,
// and 5000 becomes 1000.
void keel_gpu_graph_size(keel_gpu_graph* g, u32 raw_cap_req, u32 ctx, u32 chunk) {
    const keel_model_variant& v = keel_active_variant;
    // Without a context the raw request stands in for it in all the sizes below.
    const u32 c = ctx != 0 ? ctx : raw_cap_req;
    u32 w0 = std::max<u32>(1, raw_cap_req);
    g->raw_window = std::max<u32>(1, std::min(v.n_swa, c));
    if (w0 < std::min(v.n_swa, c)) w0 = g->raw_window;
    g->raw_cap = std::min(w0, c);
    g->prefill_chunk = std::max<u32>(1, chunk);
    // The smallest non-zero ratio compresses least and so yields the most rows; it sets the
    // capacities that have to suit every compressed layer.
    u32 min_ratio = 0;
    for (u32 l = 0; l < v.n_layer; ++l) {
        const u32 r = keel_layer_compress_ratio[l];
        if (r != 0 && (min_ratio == 0 || r < min_ratio)) min_ratio = r;
    }
    // With no compressed layer the ratio falls back to the context itself, which avoids dividing
    // by 0 and leaves comp_cap_max at 3 for a non-zero context.
    if (min_ratio == 0) min_ratio = std::max<u32>(1, c);
    // Two rows are added to the rounded-down quotient: a context of 4096 at ratio 4 gives 1026
    // rows, and a chunk of 2048 gives 514.
    g->comp_cap_max = c / min_ratio + 2;
    g->prefill_comp_cap = g->prefill_chunk / min_ratio + 2;
    for (u32 l = 0; l < v.n_layer; ++l) {
        const u32 r = keel_layer_compress_ratio[l];
        g->comp_cap[l] = r != 0 ? c / r + 2 : 0;
    }
}

namespace {

// Makes each layer's caches by its ratio: 0 gets the raw ring alone, any other ratio adds the
// compressed cache and its state pair, and ratio 4 adds the indexer's as well. Handles not made
// here stay null from the zeroed record.
void make_attention_state(keel_gpu_graph* g, Maker& m) {
    const keel_model_variant& v = keel_active_variant;
    // The indexer's state has the shape of a ratio-4 compressor state, 8 rows of two heads' width,
    // but with the indexer's head size. The reset must use this same count.
    const u64 idx_state = 8ull * 2 * v.indexer_head_dim;
    for (u32 l = 0; l < v.n_layer; ++l) {
        const u32 r = keel_layer_compress_ratio[l];
        g->raw_kv[l] = m.make(u64{g->raw_cap} * v.head_dim, 4);
        if (r == 0) continue;
        const keel_gpu_state_shape s = keel_gpu_graph_comp_state_shape(r);
        // Two bytes an element, since this cache is F16 while the raw ring and the indexer keys
        // are F32.
        g->comp_kv[l] = m.make(u64{g->comp_cap[l]} * v.head_dim, 2);
        g->comp_state_kv[l] = m.filled(s.rows * s.width, 0.0f);
        g->comp_state_score[l] = m.filled(s.rows * s.width, empty_score);
        // The snapshots have the size and starting values of the live pair, so the two can stand
        // in for each other; a graph that is not speculative skips them.
        for (int k = 0; g->speculative && k < 2; ++k) {
            g->comp_state_kv_snap[k][l] = m.filled(s.rows * s.width, 0.0f);
            g->comp_state_score_snap[k][l] = m.filled(s.rows * s.width, empty_score);
        }
        if (r != 4) continue;
        g->index_k[l] = m.make(u64{g->comp_cap[l]} * v.indexer_head_dim, 4);
        g->index_state_kv[l] = m.filled(idx_state, 0.0f);
        g->index_state_score[l] = m.filled(idx_state, empty_score);
        for (int k = 0; g->speculative && k < 2; ++k) {
            g->index_state_kv_snap[k][l] = m.filled(idx_state, 0.0f);
            g->index_state_score_snap[k][l] = m.filled(idx_state, empty_score);
        }
    }
}

void make_decode_scratch(keel_gpu_graph* g, Maker& m) {
    const keel_model_variant& v = keel_active_variant;
    const u64 E = v.n_embd, H = v.n_hc, D = v.head_dim;
    // Twice the larger of the two head sizes, so one projection buffer can hold a row of either
    // the attention compressor or the indexer. With head sizes 128 and 64 that is 256 floats.
    const u64 proj = 2 * std::max<u64>(D, v.indexer_head_dim);
    g->comp_kv_proj = m.make(proj, 4);
    g->comp_score_proj = m.make(proj, 4);
    g->comp_out = m.make(u64{g->prefill_comp_cap} * D, 4);
    g->index_q = m.make(u64{v.n_indexer_head} * v.indexer_head_dim, 4);
    g->index_w = m.make(v.n_indexer_head, 4);
    // The score and top-k buffers are sized for a whole chunk rather than one token: each chunk
    // row has room for a score against every compressed row of the layer with the most.
    g->index_scores = m.make(u64{g->prefill_chunk} * g->comp_cap_max, 4);
    g->index_scores2 = m.make(u64{g->prefill_chunk} * g->comp_cap_max, 4);
    // At least one id a row, so a variant with a top-k of 0 does not ask for an empty tensor.
    g->index_topk = m.make(u64{g->prefill_chunk} * std::max<u32>(1, v.indexer_top_k), 4);
    g->kqv_back = m.make(u64{v.n_head} * D, 4);
    g->attn_low = m.make(u64{v.n_out_group} * v.out_lora_rank, 4);
    g->attn_out = m.make(E, 4);
    g->hc_attn_post = m.make(H * E, 4);
    g->hc_ffn_pre = m.make(E, 4);
    g->ffn_norm = m.make(E, 4);
    g->shexp_gate = m.make(g->n_ff_sh, 4);
    g->shexp_up = m.make(g->n_ff_sh, 4);
    g->shexp_mid = m.make(g->n_ff_sh, 4);
    g->shexp_out = m.make(E, 4);
    g->moe_logits = m.make(v.n_expert, 4);
    g->moe_probs = m.make(v.n_expert, 4);
    g->moe_topk = m.make(v.n_expert_used, 4);
    g->moe_weights = m.make(v.n_expert_used, 4);
    g->moe_gate = m.make(u64{v.n_expert_used} * g->n_ff, 4);
    g->moe_up = m.make(u64{v.n_expert_used} * g->n_ff, 4);
    g->moe_mid = m.make(u64{v.n_expert_used} * g->n_ff, 4);
    g->moe_down = m.make(u64{v.n_expert_used} * E, 4);
    g->moe_out = m.make(E, 4);
    g->hc_next = m.make(H * E, 4);
}

void make_decode_head(keel_gpu_graph* g, Maker& m) {
    const keel_model_variant& v = keel_active_variant;
    // The split holds H pre weights, H post weights and an H x H matrix, hence (H + 2) * H floats.
    const u64 E = v.n_embd, H = v.n_hc, mix = (H + 2) * H, D = v.head_dim;
    g->hc_cur = m.make(H * E, 4);
    g->hc_norm = m.make(H * E, 4);
    g->hc_mixes = m.make(mix, 4);
    g->hc_split = m.make(mix, 4);
    // Three views cut the split into its parts by byte offset. With H = 4 the tensor has 96 bytes:
    // pre weights at 0 to 15, post weights at 16 to 31, and the matrix at 32 to 95. They own no
    // storage, so hc_split has to exist before them and be released after them.
    g->hc_pre_w = m.view(g->hc_split, 0, 4 * H);
    g->hc_post_w = m.view(g->hc_split, 4 * H, 4 * H);
    g->hc_comb = m.view(g->hc_split, 8 * H, 4 * H * H);
    g->hc_pre = m.make(E, 4);
    g->attn_norm = m.make(E, 4);
    g->q_lora = m.make(g->q_rank, 4);
    g->q_lora_norm = m.make(g->q_rank, 4);
    g->q_cur = m.make(u64{v.n_head} * D, 4);
    g->kv_raw = m.make(D, 4);
    g->kv_cur = m.make(D, 4);
}

void make_output_and_drafts(keel_gpu_graph* g, Maker& m) {
    const keel_model_variant& v = keel_active_variant;
    const u64 E = v.n_embd, H = v.n_hc;
    g->out_hc_pre = m.make(H, 4);
    g->out_hc_weights = m.make(H, 4);
    g->out_hc_sum = m.make(E, 4);
    g->out_norm = m.make(E, 4);
    g->logits = m.make(g->n_vocab_out, 4);
    // The draft and verification tensors below stay null on a graph that is not speculative, so
    // code using them has to check that flag first.
    if (!g->speculative) return;
    for (keel_gpu_tensor& t : g->spec_embd) t = m.make(E, 4);
    for (keel_gpu_tensor& t : g->spec_hc) t = m.make(H * E, 4);
    g->spec_raw_kv = m.make(u64{g->raw_cap} * v.head_dim, 4);
    g->verify_logits = m.make(16ull * v.n_vocab, 4);
    g->verify_tops = m.make(16, 4);
}

void make_workspace(keel_gpu_graph* g, Maker& m) {
    const keel_model_variant& v = keel_active_variant;
    keel_gpu_graph_workspace& w = g->workspace;
    const u64 R = g->prefill_chunk, E = v.n_embd, H = v.n_hc, mix = (H + 2) * H, D = v.head_dim;
    const u64 proj = 2 * std::max<u64>(D, v.indexer_head_dim), used = v.n_expert_used;
    // Sizes a tensor as one row's elements times the chunk, F32 unless another element size is
    // given.
    auto rows = [&](u64 per_row, u64 element = 4) { return m.make(R * per_row, element); };
    // Kept inside the workspace because a graph that aliases it may have a smaller chunk of its
    // own; this is the capacity a sharing request is checked against.
    w.prefill_chunk = g->prefill_chunk;
    w.embed_tier = 0;
    w.batch_tokens = rows(1);
    w.batch_hc_cur = rows(H * E);
    w.batch_hc_next = rows(H * E);
    w.batch_hc_rms_scale = rows(H * E);
    w.batch_hc_mix = rows(mix);
    w.batch_hc_split = rows(mix);
    w.batch_attn_x = rows(E);
    w.batch_attn_norm = rows(E);
    w.batch_q_lora = rows(g->q_rank);
    w.batch_q_lora_norm = rows(g->q_rank);
    w.batch_q = rows(u64{v.n_head} * D);
    w.batch_kv_raw = rows(D);
    w.batch_kv = rows(D);
    w.batch_comp_kv_proj = rows(proj);
    w.batch_comp_score_proj = rows(proj);
    w.batch_index_q = rows(u64{v.n_indexer_head} * v.indexer_head_dim);
    w.batch_index_w = rows(v.n_indexer_head);
    w.batch_kqv_out = rows(u64{v.n_head} * D);
    w.batch_attn_low = rows(u64{v.n_out_group} * v.out_lora_rank);
    w.batch_attn_out = rows(E);
    // One output group's heads for each row: 64 heads in 8 groups give 8 head widths. The max
    // keeps a group count of 0 from dividing by zero.
    w.batch_attn_group = rows(D * (v.n_head / std::max<u32>(1, v.n_out_group)));
    w.batch_attn_group_low = rows(v.out_lora_rank);
    w.batch_hc_attn_out = rows(H * E);
    w.batch_ffn_x = rows(E);
    w.batch_ffn_norm = rows(E);
    w.batch_shexp_gate = rows(g->n_ff_sh);
    w.batch_shexp_up = rows(g->n_ff_sh);
    w.batch_shexp_mid = rows(g->n_ff_sh);
    w.batch_shexp_out = rows(E);
    w.batch_router_logits = rows(v.n_expert);
    w.batch_router_probs = rows(v.n_expert);
    w.batch_router_selected = rows(used);
    w.batch_router_weights = rows(used);
    w.batch_moe_gate = rows(used * g->n_ff);
    w.batch_moe_up = rows(used * g->n_ff);
    w.batch_moe_mid = rows(used * g->n_ff);
    w.batch_moe_down = rows(used * E);
    w.batch_moe_out = rows(E);
    w.batch_q_f16 = rows(u64{v.n_head} * D, 2);
    // This one does not grow with the chunk: it has 64 rows of picks for each layer whatever the
    // chunk size.
    w.prefill_seed_selected = m.make(u64{v.n_layer} * 64 * used, 4);
}

}  // namespace

keel_gpu_state_shape keel_gpu_graph_comp_state_shape(u32 ratio) {
    const u64 D = keel_active_variant.head_dim;
    if (ratio == 4) return {8, 2 * D};
    // Ratio 0 would give a state of no rows, so the callers skip uncompressed layers before
    // asking.
    return {ratio, D};
}

bool keel_gpu_graph_alloc_raw_cap(keel_gpu_graph* g, const keel_weights* weights, const keel_layer_weights* first_layer,
                                  u32 raw_cap_req, u32 ctx, u32 chunk, bool speculative, const keel_gpu_graph* shared) {
    // A zeroed record makes every handle null, which is what lets the free below work on a
    // half-built graph. Anything the record held before is forgotten, so it must not be a live
    // graph.
    std::memset(g, 0, sizeof *g);
    // Set before anything can fail, so a failed aliasing graph does not free the tensors of the
    // record it shares.
    g->owns_prefill_workspace = shared == nullptr;
    g->speculative = speculative;
    g->host_embd = static_cast<float*>(xmalloc(sizeof(float) * keel_active_variant.n_embd));
    const base::Switches& s = base::switches();
    g->shared_gate_up_fusion = !s.keel_gpu_no_shared_gate_up_fusion;
    // Having a value at all turns this profile on, whatever the value is.
    g->decode_stage_profile = s.keel_gpu_decode_stage_profile.has_value();
    g->indexer_stage_profile = s.keel_gpu_indexer_stage_profile;
    g->output_stage_profile = s.keel_gpu_output_stage_profile;
    g->qkv_pair = !s.keel_gpu_no_qkv_pair;
    // These widths come from the first layer and are used for the whole graph, so they have to be
    // read before any tensor is made.
    g->q_rank = rows_of(first_layer->attn_q_a);
    g->n_ff_sh = rows_of(first_layer->ffn_gate_shexp);
    g->n_ff = rows_of(first_layer->ffn_gate_exps);
    g->n_vocab_out = rows_of(weights->output);
    keel_gpu_graph_size(g, raw_cap_req, ctx, chunk);

    Maker m;
    make_decode_head(g, m);
    make_attention_state(g, m);
    make_decode_scratch(g, m);
    make_output_and_drafts(g, m);
    if (shared == nullptr) {
        make_workspace(g, m);
    } else if (shared->workspace.prefill_chunk >= g->prefill_chunk && shared->workspace.embed_tier == 0) {
        // Copies handles, not data. Later changes to the handles or flags in either record do not
        // show in the other, though the tensors behind them are the same.
        g->workspace = shared->workspace;
    } else {
        std::fprintf(stderr, "keel: shared prefill workspace is incompatible (capacity %u/%u, embedding tier %d/%d)\n",
                     shared->workspace.prefill_chunk, g->prefill_chunk, shared->workspace.embed_tier, 0);
        m.ok = false;
    }
    // Also catches a shared record whose chunk looks large enough but whose workspace tensors are
    // absent, which the Maker cannot notice.
    if (!m.ok || g->workspace.batch_tokens == nullptr || g->workspace.batch_q_f16 == nullptr ||
        g->workspace.prefill_seed_selected == nullptr) {
        keel_gpu_graph_free(g);
        return false;
    }
    return true;
}

// Works on a complete graph, a half-built one and a holder that has only a workspace, because null
// handles are skipped. A graph that aliases a workspace leaves those tensors alone.
void keel_gpu_graph_free(keel_gpu_graph* g) {
    // Views before the tensors they look into.
    release(&g->hc_pre_w);
    release(&g->hc_post_w);
    release(&g->hc_comb);
    // ffn_out and steer_vectors are listed too, although allocation does not make them. A new
    // tensor field has to be added here, because the record is zeroed at the end and its handle
    // would be lost.
    for (keel_gpu_tensor* t : {&g->hc_cur, &g->hc_norm, &g->hc_mixes, &g->hc_split, &g->hc_pre, &g->attn_norm, &g->q_lora,
                               &g->q_lora_norm, &g->q_cur, &g->kv_raw, &g->kv_cur, &g->comp_kv_proj, &g->comp_score_proj,
                               &g->comp_out, &g->index_q, &g->index_w, &g->index_scores, &g->index_scores2, &g->index_topk,
                               &g->kqv_back, &g->attn_low, &g->attn_out, &g->hc_attn_post, &g->hc_ffn_pre, &g->ffn_norm,
                               &g->shexp_gate, &g->shexp_up, &g->shexp_mid, &g->shexp_out, &g->moe_logits, &g->moe_probs,
                               &g->moe_topk, &g->moe_weights, &g->moe_gate, &g->moe_up, &g->moe_mid, &g->moe_down,
                               &g->moe_out, &g->ffn_out, &g->hc_next, &g->out_hc_pre, &g->out_hc_weights, &g->out_hc_sum,
                               &g->out_norm, &g->logits, &g->spec_raw_kv, &g->verify_logits, &g->verify_tops, &g->steer_vectors}) {
        release(t);
    }
    for (keel_gpu_tensor& t : g->spec_embd) release(&t);
    for (keel_gpu_tensor& t : g->spec_hc) release(&t);
    // Goes over the full array length rather than the active model's layers, so the release does
    // not depend on which variant is active.
    for (u32 l = 0; l < KEEL_MAX_LAYERS; ++l) {
        for (keel_gpu_tensor* t : {&g->raw_kv[l], &g->comp_kv[l], &g->comp_state_kv[l], &g->comp_state_score[l], &g->index_k[l],
                                   &g->index_state_kv[l], &g->index_state_score[l]}) {
            release(t);
        }
        for (int k = 0; k < 2; ++k) {
            release(&g->comp_state_kv_snap[k][l]);
            release(&g->comp_state_score_snap[k][l]);
            release(&g->index_state_kv_snap[k][l]);
            release(&g->index_state_score_snap[k][l]);
        }
    }
    if (g->owns_prefill_workspace) {
        for (keel_gpu_tensor* t : workspace_slots(g->workspace)) release(t);
    }
    keel_gpu_graph_free_dspark_capture(g);
    std::free(g->host_embd);
    std::memset(g, 0, sizeof *g);
}

// Empties the caches by count: the raw, compressed and indexer key rows keep their old contents,
// and the zero counters mark them as not stored. The state pairs are refilled because their
// starting values matter to the pooling. After a false return some layers are reset and others
// not, so the graph is not ready for a prefill.
bool keel_gpu_graph_reset_prefill_state(keel_gpu_graph* g) {
    std::memset(g->comp_rows, 0, sizeof g->comp_rows);
    std::memset(g->index_rows, 0, sizeof g->index_rows);
    g->spec_raw_rows = 0;
    g->dspark_cache.head = g->dspark_cache.start = g->dspark_cache.rows = 0;
    const u64 idx_state = 8ull * 2 * keel_active_variant.indexer_head_dim;
    for (u32 l = 0; l < keel_active_variant.n_layer; ++l) {
        const u32 r = keel_layer_compress_ratio[l];
        if (r == 0) continue;
        const keel_gpu_state_shape s = keel_gpu_graph_comp_state_shape(r);
        if (!keel_gpu_tensor_fill_f32(g->comp_state_kv[l], s.rows * s.width, 0.0f) ||
            !keel_gpu_tensor_fill_f32(g->comp_state_score[l], s.rows * s.width, empty_score)) {
            return false;
        }
        if (r == 4 && (!keel_gpu_tensor_fill_f32(g->index_state_kv[l], idx_state, 0.0f) ||
                       !keel_gpu_tensor_fill_f32(g->index_state_score[l], idx_state, empty_score))) {
            return false;
        }
    }
    return true;
}

u64 keel_gpu_graph_prefill_workspace_bytes(const keel_gpu_graph* g) {
    // A copy of the handles, needed because the slot list takes a mutable workspace and the graph
    // is const.
    keel_gpu_graph_workspace w = g->workspace;
    u64 bytes = 0;
    for (keel_gpu_tensor* t : workspace_slots(w)) {
        if (*t != nullptr) bytes += keel_gpu_tensor_bytes(*t);
    }
    return bytes;
}

// `dst` is overwritten without releasing anything, so it must hold nothing. Only one of the two
// owns the workspace afterwards; `src` can then be freed without touching it, while `dst` must
// stay until the last user is done.
void keel_gpu_graph_transfer_prefill_workspace(keel_gpu_graph* dst, keel_gpu_graph* src) {
    std::memset(dst, 0, sizeof *dst);
    dst->workspace = src->workspace;
    dst->prefill_chunk = src->workspace.prefill_chunk;
    dst->owns_prefill_workspace = true;
    src->owns_prefill_workspace = false;
}

bool keel_gpu_graph_ensure_batch_ffn_out(keel_gpu_graph* g) {
    keel_gpu_graph_workspace& w = g->workspace;
    // Sized by the workspace's chunk, not the graph's, since an aliased workspace may be larger
    // than this graph asked for.
    if (w.batch_ffn_out == nullptr) w.batch_ffn_out = keel_gpu_tensor_alloc(4ull * w.prefill_chunk * keel_active_variant.n_embd);
    return w.batch_ffn_out != nullptr;
}

bool keel_gpu_graph_alloc_shared(keel_gpu_graph* g, keel_gpu_graph* holder, const keel_weights* weights,
                                 const keel_layer_weights* first_layer, u32 raw_cap_req, u32 ctx, u32 chunk, bool speculative) {
    // The holder's ownership flag tells the first session from the later ones, so a first attempt
    // that fails leaves the holder empty and the next session tries again.
    if (holder->owns_prefill_workspace) {
        return keel_gpu_graph_alloc_raw_cap(g, weights, first_layer, raw_cap_req, ctx, chunk, speculative, holder);
    }
    if (!keel_gpu_graph_alloc_raw_cap(g, weights, first_layer, raw_cap_req, ctx, chunk, speculative, nullptr)) return false;
    // Must come before the handover: later sessions copy the handles as they are then, and a
    // tensor made afterwards by one session would be known to that session's record alone.
    if (!keel_gpu_graph_ensure_batch_ffn_out(g)) {
        std::fprintf(stderr, "keel: failed to complete shared prefill workspace allocation\n");
        keel_gpu_graph_free(g);
        return false;
    }
    // Counted after batch_ffn_out is made, so the printed size includes it.
    const u64 bytes = keel_gpu_graph_prefill_workspace_bytes(g);
    keel_gpu_graph_transfer_prefill_workspace(holder, g);
    std::fprintf(stderr,
                 "keel: shared session prefill workspace enabled: cap=%u, %.2f GiB total GPU memory; each additional session "
                 "aliases this allocation\n",
                 holder->workspace.prefill_chunk, static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
    return true;
}

bool keel_gpu_graph_load_directional_steering(keel_gpu_graph* g, const char* path, float attn_scale, float ffn_scale) {
    // One non-zero scale is enough to need the file; with both at 0 even a given path is not
    // opened.
    if (attn_scale == 0.0f && ffn_scale == 0.0f) return true;
    if (path == nullptr || path[0] == '\0') {
        std::fprintf(stderr, "keel: directional steering needs --dir-steering-file\n");
        return false;
    }
    // One vector of n_embd floats for each layer: 40 layers of 1024 make 40960 floats, or 163840
    // bytes.
    const u64 count = u64{keel_active_variant.n_layer} * keel_active_variant.n_embd;
    auto* host = static_cast<float*>(xmalloc(count * sizeof(float)));
    bool ok = read_f32_binary_file(path, host, count);
    if (ok) {
        g->steer_vectors = keel_gpu_tensor_alloc(count * sizeof(float));
        ok = g->steer_vectors != nullptr && keel_gpu_tensor_write(g->steer_vectors, 0, host, count * sizeof(float)) != 0;
        // A tensor that was made but not written is dropped, so a failed load leaves the handle
        // null.
        if (!ok) release(&g->steer_vectors);
    }
    std::free(host);
    if (!ok) {
        std::fprintf(stderr, "keel: failed to load directional steering vectors from %s\n", path);
        return false;
    }
    // The scales are stored only once the vectors are on the GPU, so a failed load does not change
    // them.
    g->steer_attn_scale = attn_scale;
    g->steer_ffn_scale = ffn_scale;
    std::fprintf(stderr, "keel: directional steering enabled: %s attn=%g ffn=%g\n", path, attn_scale, ffn_scale);
    return true;
}
