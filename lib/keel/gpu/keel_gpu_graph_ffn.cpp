/*
 * Encodes one token's feed-forward half by handing data from step to step through the graph's
 * scratch tensors, not through return values. ffn_norm feeds the router and both expert branches,
 * moe_topk and moe_weights steer the routed experts, and moe_out and shexp_out meet in the final
 * post that writes hc_next. The entry at the end routes first, then runs one of three orders over
 * the same helpers; they differ in when the host learns the picks and so in when expert loading
 * can start. A false result stops the chain and leaves the batch partly encoded.
 */
#include "keel/gpu/keel_gpu_graph_ffn.h"

#include "keel/gpu/keel_gpu_elementwise.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_graph_debug.h"
#include "keel/gpu/keel_gpu_graph_ffn_stream.h"
#include "keel/gpu/keel_gpu_graph_hc.h"
#include "keel/gpu/keel_gpu_graph_layer.h"
#include "keel/gpu/keel_gpu_graph_ops.h"
#include "keel/gpu/keel_gpu_graph_profile.h"
#include "keel/gpu/keel_gpu_hc.h"
#include "keel/gpu/keel_gpu_matmul_variants.h"
#include "keel/gpu/keel_gpu_moe.h"
#include "keel/gpu/keel_gpu_router.h"
#include "keel/gpu/keel_gpu_shared_expert.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/keel_conventions.h"
#include "keel/keel_gguf.h"
#include "keel/keel_variant.h"
#include "keel/keel_weights.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Tensor type numbers that the block table of keel_gpu_graph_expert_row_bytes needs beside the
// named ones.
constexpr u32 kQ5K = 13, kQ6K = 14;

// The router's ids, weights and probabilities from ffn_norm.
bool route(keel_gpu_graph* g, keel_gpu_model m, const keel_layer_weights* l, u32 il, u32 pos, std::int32_t token) {
    const keel_model_variant& v = keel_active_variant;
    if (!keel_gpu_graph_matmul_plain_tensor(g->moe_logits, m, l->ffn_gate_inp, v.n_embd, v.n_expert, g->ffn_norm, 1)) return false;
    const keel_tensor* hash = l->ffn_gate_tid2eid;
    const keel_tensor* bias = l->exp_probs_b;
    // Checked on the host because the token goes to the kernel as an unsigned number: -1 would
    // arrive as row 4,294,967,295 of the table. dims[1] is the number of token rows.
    if (hash != nullptr && (token < 0 || static_cast<u64>(token) >= hash->dims[1])) keel_die("token id is outside the hash routing table");
    // A missing bias or hash table is passed as offset 0, which means nothing by itself; the two
    // booleans further on tell the kernel whether to use them.
    if (!keel_gpu_router_select_tensor(g->moe_topk, g->moe_weights, g->moe_probs, m.map, m.size, bias != nullptr ? bias->offset : 0,
                                       hash != nullptr ? hash->offset : 0, hash != nullptr ? static_cast<u32>(hash->dims[1]) : 0,
                                       v.expert_weight_scale, static_cast<u32>(token), v.n_expert, v.n_expert_used, 1, 0, bias != nullptr,
                                       hash != nullptr, g->moe_logits)) {
        return false;
    }
    // The picks of a hash layer stand in the model file, so the host can look them up and set them
    // as the override without waiting for the GPU.
    if (hash != nullptr && keel_gpu_graph_hash_ids_on_host(g, l) && !keel_gpu_graph_host_hash_ids(g, m, l, il, token)) return false;
    keel_gpu_graph_debug_dump_tensor("ffn_moe_logits", g->moe_logits, v.n_expert, il, pos);
    keel_gpu_graph_debug_dump_tensor("ffn_moe_probs", g->moe_probs, v.n_expert, il, pos);
    keel_gpu_graph_debug_dump_i32_tensor("ffn_moe_topk", g->moe_topk, v.n_expert_used, il, pos);
    keel_gpu_graph_debug_dump_tensor("ffn_moe_weights_scaled", g->moe_weights, v.n_expert_used, il, pos);
    return true;
}

// moe_out: the weighted sum of the selected experts of ffn_norm.
bool routed(keel_gpu_graph* g, keel_gpu_model m, const keel_layer_weights* l, u32 il) {
    const keel_model_variant& v = keel_active_variant;
    const keel_tensor *gate = l->ffn_gate_exps, *up = l->ffn_up_exps, *down = l->ffn_down_exps;
    // dims[0] is the values per row and dims[1] the rows per expert, so row bytes times dims[1] is
    // the distance from one expert to the next. For a Q4_K gate of 4096 values a row takes 16
    // blocks of 144 bytes, 2304 in all.
    const u64 gate_row = keel_gpu_graph_expert_row_bytes(gate->type, gate->dims[0]);
    const u64 down_row = keel_gpu_graph_expert_row_bytes(down->type, down->dims[0]);
    // The up tensor contributes just its offset: the type and strides passed for the gate serve it
    // too, so both must have the same layout.
    return keel_gpu_routed_moe_one_tensor(g->moe_out, g->moe_gate, g->moe_up, g->moe_mid, g->moe_down, m.map, m.size, gate->offset,
                                          v.swiglu_clamp, up->offset, down->offset, gate->type, down->type, gate_row * gate->dims[1],
                                          gate_row, down_row * down->dims[1], down_row, v.n_embd, g->n_ff, v.n_embd, g->moe_topk,
                                          g->moe_weights, v.n_expert, v.n_expert_used, g->ffn_norm, nullptr, il, false) != 0;
}

// shexp_mid: SwiGLU of the shared expert's gate and up rows of ffn_norm.
bool shared_gate_up(keel_gpu_graph* g, keel_gpu_model m, const keel_layer_weights* l) {
    const keel_model_variant& v = keel_active_variant;
    const keel_tensor *gate = l->ffn_gate_shexp, *up = l->ffn_up_shexp;
    // One kernel makes both products and the SwiGLU, but it reads Q8_0 weights alone; with another
    // type or the fusion off, three separate kernels give the same shexp_mid.
    if (g->shared_gate_up_fusion && gate->type == keel_gguf_q8_0 && up->type == keel_gguf_q8_0) {
        return keel_gpu_shared_gate_up_swiglu_q8_0_tensor(g->shexp_gate, g->shexp_up, g->shexp_mid, m.map, m.size, gate->offset, up->offset,
                                                          v.n_embd, v.swiglu_clamp, g->n_ff_sh, g->ffn_norm) != 0;
    }
    // The SwiGLU comes last since it reads the rows that the two products write.
    return keel_gpu_graph_matmul_dense_quant_tensor(g->shexp_gate, m, gate, v.n_embd, g->n_ff_sh, g->ffn_norm, 1) &&
           keel_gpu_graph_matmul_dense_quant_tensor(g->shexp_up, m, up, v.n_embd, g->n_ff_sh, g->ffn_norm, 1) &&
           keel_gpu_swiglu_tensor(g->shexp_mid, g->shexp_gate, g->shexp_up, g->n_ff_sh, v.swiglu_clamp, 1.0f);
}

// Whether the shared down product is fused with the HC post: its weight
// Q8_0, no FFN steering needing the FFN output alone and the fusion not
// disabled.
bool fuse_down_hc(const keel_gpu_graph* g, const keel_layer_weights* l) {
    // Steering has to change the sum of both expert outputs before it is spread over the streams,
    // and the fused kernel leaves no point between the two. A scale of 0 counts as no steering.
    const bool steer = g->steer_vectors != nullptr && g->steer_ffn_scale != 0.0f;
    return !steer && l->ffn_down_shexp->type == keel_gguf_q8_0 && !keel_gpu_graph_decode_switches().no_shared_down_hc_fusion;
}

// shexp_out: the shared expert's down product of shexp_mid (unfused form).
bool shared_down(keel_gpu_graph* g, keel_gpu_model m, const keel_layer_weights* l, u32 il, u32 pos, keel_gpu_layer_stages& st) {
    const u32 E = keel_active_variant.n_embd;
    // Reads shexp_mid, so shared_gate_up must have been encoded before.
    if (!keel_gpu_graph_matmul_dense_quant_tensor(g->shexp_out, m, l->ffn_down_shexp, g->n_ff_sh, E, g->shexp_mid, 1) || !st.mark("shared_down")) {
        return false;
    }
    keel_gpu_graph_debug_dump_tensor("ffn_shexp", g->shexp_out, E, il, pos);
    return true;
}

// hc_next from hc_attn_post, the routed and the shared outputs: with
// `fused` the shared down product and the HC post in one kernel, else the
// post of shexp_out (made by shared_down) and moe_out, through the FFN
// output when steering.
bool post(keel_gpu_graph* g, keel_gpu_model m, const keel_layer_weights* l, u32 il, u32 pos, bool fused, keel_gpu_layer_stages& st) {
    const keel_model_variant& v = keel_active_variant;
    const u32 E = v.n_embd, H = v.n_hc;
    if (fused) {
        // The kernel takes moe_out as an input, so the routed experts must be encoded before it in
        // each of the orders. shexp_out is passed as well, which lets the dump below work as in
        // the unfused form.
        if (!keel_gpu_shared_down_hc_expand_q8_0_tensor(g->hc_next, g->shexp_out, m.map, m.size, l->ffn_down_shexp->offset, g->n_ff_sh, E,
                                                        g->shexp_mid, g->moe_out, g->hc_attn_post, g->hc_split, E, H) ||
            !st.mark("shared_down")) {
            return false;
        }
        keel_gpu_graph_debug_dump_tensor("ffn_shexp", g->shexp_out, E, il, pos);
        // The fused work is timed under "shared_down"; this second mark keeps the list of stages
        // the same in both forms.
        return st.mark("ffn_hc_post");
    }
    const bool steer = g->steer_vectors != nullptr && g->steer_ffn_scale != 0.0f;
    if (!steer) {
        // Without steering the sum needs no tensor of its own: one kernel adds the two outputs and
        // expands them.
        return keel_gpu_hc_expand_add_split_tensor(g->hc_next, g->moe_out, g->shexp_out, g->hc_attn_post, g->hc_split, E, H) != 0 &&
               st.mark("ffn_hc_post");
    }
    // Made at the first steered layer, E floats of 4 bytes, and kept in the graph for the later
    // ones.
    if (g->ffn_out == nullptr) g->ffn_out = keel_gpu_tensor_alloc(4ull * E);
    // The projection works in place on ffn_out, so it must stand between the addition and the
    // expansion.
    return g->ffn_out != nullptr && keel_gpu_add_tensor(g->ffn_out, g->shexp_out, g->moe_out, E) &&
           keel_gpu_directional_steering_project_tensor(g->ffn_out, g->steer_vectors, il, E, 1, g->steer_ffn_scale) &&
           keel_gpu_hc_expand_split_tensor(g->hc_next, g->ffn_out, g->hc_attn_post, g->hc_split, E, H) && st.mark("ffn_hc_post");
}

// Router, routed experts, shared expert, post.
bool plain_order(keel_gpu_graph* g, keel_gpu_model m, const keel_layer_weights* l, u32 il, u32 pos, keel_gpu_layer_stages& st) {
    // Decided once and used twice, so that shared_down is skipped exactly when post makes the down
    // product itself.
    const bool fused = fuse_down_hc(g, l);
    // This order marks its stages throughout, while the other two leave some out; that fits
    // keel_gpu_graph_decode_ffn_order, which picks it whenever stage profiling is on.
    return routed(g, m, l, il) && st.mark("routed_moe") && shared_gate_up(g, m, l) && st.mark("shared_gate_up") &&
           (fused || shared_down(g, m, l, il, pos, st)) && post(g, m, l, il, pos, fused, st);
}

// The shared expert while the picks reach the host, then the routed experts.
bool overlapped_order(keel_gpu_graph* g, keel_gpu_model m, const keel_layer_weights* l, u32 il, u32 pos, keel_gpu_layer_stages& st) {
    const bool fused = fuse_down_hc(g, l);
    keel_gpu_ffn_overlap overlap{};
    // Called right after the router was encoded, so that the event it signals stands behind the
    // picks and before the shared expert's work.
    if (!keel_gpu_graph_overlap_begin(&overlap, g, m, l, il)) return false;
    if (!shared_gate_up(g, m, l) || (!fused && !shared_down(g, m, l, il, pos, st))) {
        // A load may already be running on `overlap`, a local of this function, so it has to be
        // collected before the return.
        keel_gpu_graph_overlap_abandon(&overlap);
        return false;
    }
    // The picks must be taken before routed(), so that the override and the started load are in
    // place when the experts are encoded.
    return keel_gpu_graph_overlap_take_ids(&overlap, g, m, l, il) && routed(g, m, l, il) && post(g, m, l, il, pos, fused, st);
}

// The picks read, advised and loading before the shared expert.
bool readahead_order(keel_gpu_graph* g, keel_gpu_model m, const keel_layer_weights* l, u32 il, u32 pos, keel_gpu_layer_stages& st) {
    const bool fused = fuse_down_hc(g, l);
    // Taking the picks closes the batch that holds the router and opens a new one; the shared
    // expert and the steps after it go into the second batch.
    return keel_gpu_graph_readahead_take_ids(g, m, l, il) && shared_gate_up(g, m, l) && routed(g, m, l, il) &&
           (fused || shared_down(g, m, l, il, pos, st)) && post(g, m, l, il, pos, fused, st);
}

}  // namespace

u64 keel_gpu_graph_expert_row_bytes(u32 type, u64 n) {
    struct Block {
        u32 type, values, bytes;
    };
    // Each entry gives a type, its values per block and its bytes per block. A Q2_K row of 4096
    // values is 4096 / 256 = 16 blocks of 84 bytes, 1344 bytes.
    static constexpr Block kBlocks[] = {{keel_gguf_q8_0, 32, 34},  {keel_gguf_q2_k, 256, 84}, {keel_gguf_q4_k, 256, 144},
                                        {kQ5K, 256, 176},          {kQ6K, 256, 210},          {keel_gguf_iq2_xxs, 256, 66}};
    for (const Block& b : kBlocks) {
        if (b.type != type) continue;
        // The division below must be exact. A Q8_0 row of 100 values would be cut to 3 blocks and
        // lose 4 values, so it ends the process here.
        if (n % b.values != 0) keel_die("routed expert row is not quant block aligned");
        return n / b.values * b.bytes;
    }
    // No return follows, since keel_die does not come back.
    keel_die("unsupported routed expert tensor type");
}

int keel_gpu_graph_encode_decode_ffn(keel_gpu_graph* g, keel_gpu_model m, const keel_layer_weights* l, u32 il, u32 pos,
                                     std::int32_t token, keel_gpu_layer_stages& st) {
    // Filled by position: the labels, the weights of the mix and the norm, then the input
    // hc_attn_post and the two results, the mixed row and the normed row.
    const keel_gpu_premix premix{"ffn",       "ffn_hc_pre",      "ffn_norm",      l->hc_ffn_fn, l->hc_ffn_scale, l->hc_ffn_base,
                                 l->ffn_norm, g->hc_attn_post, g->hc_ffn_pre, g->ffn_norm};
    if (!keel_gpu_graph_decode_hc_premix(g, m, premix, il, pos, st)) return 0;
    keel_gpu_graph_debug_dump_tensor("ffn_norm", g->ffn_norm, keel_active_variant.n_embd, il, pos);
    const bool cpu_router = keel_gpu_graph_decode_cpu_router_applicable(g, l);
    // With the router ablated nothing is encoded for it and routing counts as done. `!ablated`
    // then goes to the order choice, which keeps away from the overlapped order, as no fresh picks
    // are coming.
    const bool ablated = keel_gpu_graph_decode_switches().ablate_router;
    const bool routed_ok = ablated || (cpu_router ? keel_gpu_graph_decode_cpu_route(g, m, l, il, token) : route(g, m, l, il, pos, token));
    if (!routed_ok || !keel_gpu_graph_profile_router(g, l, il, pos) || !st.mark("router")) return 0;
    // Stays false for an order that no case covers, so such a value fails the layer.
    bool ok = false;
    switch (keel_gpu_graph_decode_ffn_order(g, l, !ablated, cpu_router, st.on)) {
    case keel_gpu_ffn_order::plain: ok = plain_order(g, m, l, il, pos, st); break;
    case keel_gpu_ffn_order::overlapped: ok = overlapped_order(g, m, l, il, pos, st); break;
    case keel_gpu_ffn_order::readahead: ok = readahead_order(g, m, l, il, pos, st); break;
    }
    if (!ok) return 0;
    keel_gpu_graph_debug_dump_tensor("hc_ffn_post", g->hc_next, u64{keel_active_variant.n_hc} * keel_active_variant.n_embd, il, pos);
    return 1;
}
