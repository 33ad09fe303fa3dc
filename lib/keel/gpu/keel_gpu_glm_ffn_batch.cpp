/*
 * Encodes the feed-forward half of a layer for a batch of rows as a chain of GPU steps, where the
 * first failure stops the rest and is returned. keel_gpu_glm_encode_ffn_batch writes the normed
 * rows to batch_ffn_norm, then the layer index picks the dense or the sparse route; both read that
 * tensor and add their result to the un-normed input. Intermediates live in scratch tensors of the
 * graph that the next layer overwrites, so the steps must keep their written order.
 */
#include "keel/gpu/keel_gpu_glm_ffn_batch.h"

#include <deque>

#include "keel/gpu/keel_gpu_elementwise.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_glm_graph.h"
#include "keel/gpu/keel_gpu_glm_moe.h"
#include "keel/gpu/keel_gpu_glm_profile.h"
#include "keel/gpu/keel_gpu_glm_router.h"
#include "keel/gpu/keel_gpu_glm_stream_seed.h"
#include "keel/gpu/keel_gpu_graph_debug.h"
#include "keel/gpu/keel_gpu_matmul_variants.h"
#include "keel/gpu/keel_gpu_moe_batch.h"
#include "keel/gpu/keel_gpu_norms.h"
#include "keel/gpu/keel_gpu_shared_expert.h"
#include "keel/keel_conventions.h"
#include "keel/keel_variant.h"
#include "keel/keel_weights.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// No clamp on GLM's SwiGLU.
constexpr float no_clamp = 0.0f;
constexpr u32 max_chunk = 2048;

// Products are formed in 64 bits and tested here before they are passed on as 32-bit counts.
bool fits_u32(u64 v) { return v <= UINT32_MAX; }

// Runs `step(first, rows)` over chunks of n rows; false at the first
// failing chunk.
template <typename Step>
bool over_chunks(u32 n, const Step& step) {
    // The loop has no increment of its own because the step varies. It ends because a non-zero
    // remainder yields at least one row: 2,348 rows run as 2,048, then 288, then 12.
    for (u32 first = 0; first < n;) {
        const u32 rows = keel_gpu_glm_product_chunk_rows(n - first);
        if (!step(first, rows)) return false;
        first += rows;
    }
    return true;
}

// Views of `rows` rows of `width` floats from row `first` of each tensor;
// false when one cannot be made.
struct RowViews {
    // A deque builds the views in place and does not relocate them as it grows, so a view need not
    // be movable.
    std::deque<keel_gpu_scoped_view> views;
    RowViews(u32 first, u32 rows, std::initializer_list<std::pair<keel_gpu_tensor, u64>> parts) {
        // Offset and length are in bytes, four per float, and the 64-bit constant keeps the
        // products from wrapping at 32 bits. Row 2,048 at a width of 100 starts at byte 819,200.
        for (const auto& [t, width] : parts) views.emplace_back(t, 4ull * first * width, 4ull * rows * width);
    }
    bool ok() const {
        for (const keel_gpu_scoped_view& v : views)
            if (v.t == nullptr) return false;
        return true;
    }
    keel_gpu_tensor operator[](std::size_t i) const { return views[i].t; }
};

bool is_q8_0(const keel_tensor* t) { return t != nullptr && t->type == keel_gguf_q8_0; }

// Gate and up products into G and U, then their SwiGLU into A over n rows
// of `width`; or the fused kernels when they take the rows.
bool gate_up_swiglu(keel_gpu_glm_graph* g, keel_gpu_model m, const keel_tensor* gate, const keel_tensor* up, u64 width, keel_gpu_tensor x,
                    keel_gpu_tensor mid, u32 n, keel_gpu_glm_stages& st, const char* fused, const char* products, const char* swiglu) {
    const u64 E = keel_active_variant.n_embd;
    // A false from the fused kernels means fall back, but once they succeed the mark's result is
    // final: a failed mark fails the call and does not start the separate path.
    if (keel_gpu_glm_gate_up_swiglu_q8_0_rows(g->batch_ffn_gate, g->batch_ffn_up, mid, m, gate, up, E, width, x, n)) return st.mark(fused);
    // Both products must precede the SwiGLU, which treats the rows as one flat run of width * n
    // floats. dense_ffn and sparse_ffn test that product before the cast here.
    return keel_gpu_glm_matmul_rows(g->batch_ffn_gate, m, gate, E, width, x, n) &&
           keel_gpu_glm_matmul_rows(g->batch_ffn_up, m, up, E, width, x, n) && st.mark(products) &&
           keel_gpu_swiglu_tensor(mid, g->batch_ffn_gate, g->batch_ffn_up, static_cast<u32>(width * n), no_clamp, 1.0f) != 0 &&
           st.mark(swiglu);
}

bool dense_ffn(keel_gpu_glm_graph* g, keel_gpu_model m, const keel_layer_weights* l, keel_gpu_tensor in, keel_gpu_tensor out, u32 n,
               keel_gpu_glm_stages& st) {
    const u64 E = keel_active_variant.n_embd, W = l->ffn_gate != nullptr ? l->ffn_gate->dims[1] : 0;
    if (W == 0 || !fits_u32(W * n)) return false;
    return gate_up_swiglu(g, m, l->ffn_gate, l->ffn_up, W, g->batch_ffn_norm, g->batch_ffn_mid, n, st, "dense_gate_up_swiglu",
                          "dense_gate_up", "dense_swiglu") &&
           keel_gpu_glm_matmul_rows(g->batch_ffn_out, m, l->ffn_down, W, E, g->batch_ffn_mid, n) && st.mark("dense_down") &&
           keel_gpu_add_tensor(out, in, g->batch_ffn_out, static_cast<u32>(E * n)) != 0 && st.mark("residual");
}

bool sparse_ffn(keel_gpu_glm_graph* g, keel_gpu_model m, const keel_layer_weights* l, u32 il, keel_gpu_tensor in, keel_gpu_tensor out,
                u32 n, keel_gpu_glm_stages& st) {
    const keel_model_variant& v = keel_active_variant;
    const u64 E = v.n_embd, F = v.n_ff_exp;
    // The routed experts need room in the activation scratch for one hidden row per chosen expert:
    // 8 experts of 1,000 floats need a width of 8,000. The first test also covers the 32-bit form
    // of this product in keel_gpu_glm_routed_moe_batch_dispatch.
    if (!fits_u32(u64{v.n_expert_used} * F) || g->ffn_mid_width < u64{v.n_expert_used} * F || !fits_u32(F * n)) return false;
    // batch_attn_out is free once the attention half has added it in.
    const keel_gpu_tensor shared_down = g->batch_attn_out;
    // The picks and weights must be written before profiling, seed capture and the routed experts
    // use them. batch_ffn_out then holds the routed result until the last step, so the shared
    // expert works in batch_shared_mid and puts its projection in another tensor; the final add
    // joins input, routed and shared parts in one operation.
    return keel_gpu_matmul_f32_tensor(g->batch_router_logits, m.map, m.size, l->ffn_gate_inp->offset, E, v.n_expert, g->batch_ffn_norm, n) !=
               0 &&
           keel_gpu_glm_router_select_batch_tensor(g->batch_router_selected, g->batch_router_weights, g->batch_router_probs, m.map, m.size,
                                                   l->exp_probs_b->offset, g->batch_router_logits, v.n_expert, v.expert_weight_scale,
                                                   v.n_expert_used, n) != 0 &&
           st.mark("router") && keel_gpu_glm_profile_router_selection_batch(g, l, il, st.pos, n) &&
           keel_gpu_glm_capture_prefill_seed(g, il, n) &&
           keel_gpu_glm_routed_moe_batch_dispatch(g, m, l, il, g->batch_ffn_out, g->batch_ffn_mid, g->batch_router_selected,
                                                  g->batch_router_weights, g->batch_ffn_norm, n) &&
           st.mark("routed_moe") &&
           gate_up_swiglu(g, m, l->ffn_gate_shexp, l->ffn_up_shexp, F, g->batch_ffn_norm, g->batch_shared_mid, n, st,
                          "shared_gate_up_swiglu", "shared_gate_up", "shared_swiglu") &&
           keel_gpu_glm_matmul_rows(shared_down, m, l->ffn_down_shexp, F, E, g->batch_shared_mid, n) && st.mark("shared_down") &&
           keel_gpu_add3_tensor(out, in, g->batch_ffn_out, shared_down, static_cast<u32>(E * n)) != 0 && st.mark("residual");
}

}  // namespace

u32 keel_gpu_glm_product_chunk_rows(u32 remaining) {
    if (remaining > max_chunk) return max_chunk;
    if (remaining < 256) return remaining;
    // With 300 rows the tail is 12, so 288 run now and 12 next time; with 310 the tail is 22 and
    // the rows stay together.
    const u32 tail = remaining % 32;
    return tail >= 1 && tail <= 16 ? remaining - tail : remaining;
}

bool keel_gpu_glm_matmul_rows(keel_gpu_tensor out, keel_gpu_model m, const keel_tensor* w, u64 in_dim, u64 out_dim, keel_gpu_tensor x,
                              u32 n) {
    if (out == nullptr || m.map == nullptr || x == nullptr || w == nullptr) return false;
    // F32 weights have a kernel of their own, which takes no type; other types go to the quantised
    // product, which is told the type.
    const auto product = [&](keel_gpu_tensor o, keel_gpu_tensor i, u32 rows) {
        if (w->type == keel_gguf_f32) return keel_gpu_matmul_f32_tensor(o, m.map, m.size, w->offset, in_dim, out_dim, i, rows) != 0;
        return keel_gpu_matmul_quant_tensor(o, m.map, m.size, w->offset, w->type, in_dim, out_dim, i, rows) != 0;
    };
    // Up to 2,048 rows go in one product on the given tensors without views, so the tail rule
    // applies just to what a longer batch leaves over.
    if (n <= max_chunk) return product(out, x, n);
    if (in_dim >> 62 != 0 || out_dim >> 62 != 0) return false;
    return over_chunks(n, [&](u32 first, u32 rows) {
        const RowViews v(first, rows, {{x, in_dim}, {out, out_dim}});
        return v.ok() && product(v[1], v[0], rows);
    });
}

bool keel_gpu_glm_gate_up_swiglu_q8_0_rows(keel_gpu_tensor G, keel_gpu_tensor U, keel_gpu_tensor A, keel_gpu_model m, const keel_tensor* gate,
                                           const keel_tensor* up, u64 in_dim, u64 width, keel_gpu_tensor x, u32 n) {
    // These refusals happen before anything is encoded. Zero rows count as a refusal too, which
    // sends the caller to the separate products.
    if (G == nullptr || U == nullptr || A == nullptr || x == nullptr || n == 0 || !is_q8_0(gate) || !is_q8_0(up)) return false;
    if (n == 1) {
        return keel_gpu_shared_gate_up_swiglu_q8_0_model_view_tensor(G, U, A, m.map, m.size, gate->offset, up->offset, in_dim, no_clamp, width,
                                                                     x) != 0;
    }
    const auto rows_kernel = [&](keel_gpu_tensor g, keel_gpu_tensor u, keel_gpu_tensor a, keel_gpu_tensor in, u32 rows) {
        return keel_gpu_shared_gate_up_swiglu_q8_0_rows_tensor(g, u, a, m.map, m.size, gate->offset, up->offset, in_dim, no_clamp, width, in,
                                                               rows) != 0;
    };
    if (n <= max_chunk) return rows_kernel(G, U, A, x, n);
    // Fused chunks are plain steps of 2,048 without the tail rule: 2,348 rows run as 2,048 and
    // 300.
    for (u32 first = 0; first < n; first += max_chunk) {
        const u32 rows = std::min(max_chunk, n - first);
        const RowViews v(first, rows, {{x, in_dim}, {G, width}, {U, width}, {A, width}});
        // A refusal at a later chunk leaves earlier ones encoded; gate_up_swiglu then computes all
        // the rows again into the same three tensors.
        if (!v.ok() || !rows_kernel(v[1], v[2], v[3], v[0], rows)) return false;
    }
    return true;
}

bool keel_gpu_glm_routed_moe_batch_dispatch(const keel_gpu_glm_graph* g, keel_gpu_model m, const keel_layer_weights* l, u32 il,
                                            keel_gpu_tensor out, keel_gpu_tensor mid, keel_gpu_tensor selected, keel_gpu_tensor weights,
                                            keel_gpu_tensor normed, u32 n) {
    const keel_model_variant& v = keel_active_variant;
    const keel_gpu_glm_expert_strides gate = keel_gpu_glm_expert_sizes(l->ffn_gate_exps), down = keel_gpu_glm_expert_sizes(l->ffn_down_exps);
    const u32 E = v.n_embd, F = v.n_ff_exp;
    // The gate's type alone chooses the operation. The last argument here is the activation width
    // per row, which sparse_ffn compares with the scratch width beforehand.
    if (l->ffn_gate_exps->type != keel_gguf_iq2_xxs) {
        const keel_glm_expert_blobs blobs = keel_gpu_glm_layer_expert_blobs(m, l);
        return keel_gpu_glm_routed_moe_batch_tensor(out, mid, blobs, E, F, E, selected, weights, v.n_expert, v.n_expert_used, il, normed, n,
                                                    v.n_expert_used * F) != 0;
    }
    // The IQ2_XXS operation is given strides for the gate and down tensors but none for up, so up
    // has to share the gate's layout. It also takes three scratch tensors that the graph may not
    // hold.
    if (g->batch_routed_gate == nullptr || g->batch_routed_up == nullptr || g->batch_routed_down == nullptr ||
        l->ffn_up_exps->type != keel_gguf_iq2_xxs)
        return false;
    return keel_gpu_routed_moe_batch_tensor(out, g->batch_routed_gate, g->batch_routed_up, mid, g->batch_routed_down, m.map, m.size,
                                            l->ffn_gate_exps->offset, no_clamp, l->ffn_up_exps->offset, l->ffn_down_exps->offset,
                                            keel_gguf_iq2_xxs, l->ffn_down_exps->type, gate.expert_bytes, gate.row_bytes, down.expert_bytes,
                                            down.row_bytes, E, F, E, selected, weights, v.n_expert, v.n_expert_used, normed, il, n,
                                            nullptr) != 0;
}

bool keel_gpu_glm_encode_ffn_batch(keel_gpu_glm_graph* g, keel_gpu_model m, const keel_layer_weights* l, u32 il, u32 pos,
                                   keel_gpu_tensor in, keel_gpu_tensor out, u32 n) {
    const keel_model_variant& v = keel_active_variant;
    if (g == nullptr || l == nullptr || n == 0 || !fits_u32(u64{n} * v.n_embd)) return false;
    const bool on = keel_gpu_graph_layer_stage_profile_enabled(il);
    keel_gpu_glm_stages st{on, "glm_ffn", il, pos, on ? now_sec() : 0.0, n};
    if (keel_gpu_rms_norm_weight_rows_tensor(g->batch_ffn_norm, in, m.map, m.size, l->ffn_norm->offset, v.n_embd, n, v.rms_eps) == 0 ||
        !st.mark("ffn_norm"))
        return false;
    // With n_dense_lead at 3, layers 0 to 2 take the dense route and layer 3 onwards the sparse
    // one.
    if (il < v.n_dense_lead) return dense_ffn(g, m, l, in, out, n, st);
    return sparse_ffn(g, m, l, il, in, out, n, st);
}

bool keel_gpu_glm_indexed_prefill_batch_available(const keel_gpu_glm_graph* g) {
    return g != nullptr && g->compact_rows != 0 && g->prefill_chunk != 0 && g->score_rows != 0 && g->batch_indexer_q != nullptr &&
           g->batch_indexer_weights != nullptr && g->batch_indexer_scores != nullptr && g->batch_indexer_selected != nullptr &&
           g->batch_qk_low != nullptr && g->batch_attn_lora != nullptr;
}

bool keel_gpu_glm_upload_tokens(keel_gpu_tensor tensor, const std::int32_t* tokens, u32 count) {
    // Four bytes per id, multiplied in 64 bits so that a large count does not wrap.
    return tensor != nullptr && tokens != nullptr && keel_gpu_tensor_write(tensor, 0, tokens, 4ull * count) != 0;
}
