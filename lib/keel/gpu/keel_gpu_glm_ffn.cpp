/*
 * Encodes one token's feed-forward step for one layer and adds the result to the residual. The
 * layer index picks the path: a dense layer runs gate, up, SwiGLU and down, while a sparse layer
 * runs the router and then combines routed experts with a shared expert. With SSD streaming, some
 * sparse layers also load the selected experts before the routed dispatch, and the shared expert
 * is encoded in between. The steps communicate through the caller's scratch rows and the graph's
 * router tensors, so their order matters. Success travels as a bool through short-circuiting
 * chains, and a failed step stops the encoding of what follows.
 */
#include "keel/gpu/keel_gpu_glm_ffn.h"

#include "base/switches.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_elementwise.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_glm_ablate.h"
#include "keel/gpu/keel_gpu_glm_graph.h"
#include "keel/gpu/keel_gpu_glm_moe.h"
#include "keel/gpu/keel_gpu_glm_profile.h"
#include "keel/gpu/keel_gpu_glm_router.h"
#include "keel/gpu/keel_gpu_graph_async_load.h"
#include "keel/gpu/keel_gpu_glm_stream_maps.h"
#include "keel/gpu/keel_gpu_glm_stream_profile.h"
#include "keel/gpu/keel_gpu_graph_debug.h"
#include "keel/gpu/keel_gpu_graph_ffn.h"
#include "keel/gpu/keel_gpu_matmul_variants.h"
#include "keel/gpu/keel_gpu_moe.h"
#include "keel/gpu/keel_gpu_shared_expert.h"
#include "keel/gpu/keel_gpu_router.h"
#include "keel/gpu/keel_gpu_stream_load.h"
#include "keel/gpu/keel_gpu_stream_timing.h"
#include "keel/keel_conventions.h"
#include "keel/keel_variant.h"
#include "keel/keel_weights.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// No clamp on GLM's SwiGLU.
constexpr float no_clamp = 0.0f;

bool both_q8_0(const keel_tensor* a, const keel_tensor* b) { return a->type == keel_gguf_q8_0 && b->type == keel_gguf_q8_0; }

// Gate and up products into rows.gate and rows.up, then their SwiGLU into
// rows.mid over `width` values.
bool gate_up_swiglu_apart(keel_gpu_model model, const keel_tensor* gate, const keel_tensor* up, u64 width, keel_gpu_tensor x,
                          const keel_gpu_glm_ffn_rows& rows, bool generic, keel_gpu_glm_stages& stages, const char* products,
                          const char* swiglu) {
    const u64 E = keel_active_variant.n_embd;
    // Both products must be encoded before the SwiGLU that reads them. The mark between them lets
    // a stage profile time the products and the activation separately; with the clock off both
    // marks simply return true.
    return keel_gpu_glm_matvec(rows.gate, model, gate, E, width, x, generic) && keel_gpu_glm_matvec(rows.up, model, up, E, width, x, generic) &&
           stages.mark(products) && keel_gpu_swiglu_tensor(rows.mid, rows.gate, rows.up, static_cast<u32>(width), no_clamp, 1.0f) != 0 &&
           stages.mark(swiglu);
}

bool dense_ffn(keel_gpu_model model, const keel_layer_weights* l, keel_gpu_tensor normed, keel_gpu_tensor residual, keel_gpu_tensor out,
               const keel_gpu_glm_ffn_rows& rows, bool generic, keel_gpu_glm_stages& stages) {
    // The hidden width comes from the gate weight itself, not from the variant's n_ff_exp, which
    // the sparse paths use for the width of one expert.
    const u64 E = keel_active_variant.n_embd, F = l->ffn_gate->dims[1];
    bool fused = false;
    // The fused kernel is an attempt, not a commitment: if it returns 0, `fused` stays false and
    // the separate products below do the same work. A failed stage mark after a successful fused
    // dispatch is different and ends the layer at once.
    if (both_q8_0(l->ffn_gate, l->ffn_up)) {
        fused = keel_gpu_shared_gate_up_swiglu_q8_0_model_view_tensor(rows.gate, rows.up, rows.mid, model.map, model.size, l->ffn_gate->offset,
                                                                      l->ffn_up->offset, E, no_clamp, F, normed) != 0;
        if (fused && !stages.mark("dense_gate_up_swiglu")) return false;
    }
    if (!fused && !gate_up_swiglu_apart(model, l->ffn_gate, l->ffn_up, F, normed, rows, generic, stages, "dense_gate_up", "dense_swiglu"))
        return false;
    // A dense layer has no routed experts, so rows.routed is free to hold the down product. The
    // residual is added last, from its own tensor, into `out`.
    return keel_gpu_glm_matvec(rows.routed, model, l->ffn_down, F, E, rows.mid, generic) && stages.mark("dense_down") &&
           keel_gpu_add_tensor(out, residual, rows.routed, static_cast<u32>(E)) != 0 && stages.mark("residual");
}

bool routed_experts(const keel_gpu_glm_graph* g, keel_gpu_model model, const keel_layer_weights* l, u32 il, keel_gpu_tensor normed,
                    const keel_gpu_glm_ffn_rows& rows, bool bypass_cache) {
    const keel_model_variant& v = keel_active_variant;
    // Taking the sizes also checks the shapes: a gate or down tensor that is not 3-D or holds no
    // expert ends the process here, before either kernel is chosen.
    const keel_gpu_glm_expert_strides gate = keel_gpu_glm_expert_sizes(l->ffn_gate_exps), down = keel_gpu_glm_expert_sizes(l->ffn_down_exps);
    const u32 E = v.n_embd, F = v.n_ff_exp;
    // The gate's type picks the kernel. Types other than IQ2_XXS go to the GLM operation, which
    // receives a type and strides for each of the three tensors and needs just the one activation
    // scratch, rows.mid.
    if (l->ffn_gate_exps->type != keel_gguf_iq2_xxs) {
        const keel_glm_expert_blobs blobs = keel_gpu_glm_layer_expert_blobs(model, l);
        return keel_gpu_glm_routed_moe_one_tensor(rows.routed, rows.mid, blobs, E, F, E, g->router_selected, g->router_weights, v.n_expert,
                                                  v.n_expert_used, il, normed, bypass_cache) != 0;
    }
    // The IQ2_XXS kernel needs three more scratch tensors from the graph. It is passed a single
    // type for gate and up together, so an up tensor of another type has to be refused here.
    if (g->routed_gate == nullptr || g->routed_up == nullptr || g->routed_down == nullptr || l->ffn_up_exps->type != keel_gguf_iq2_xxs)
        return false;
    // The gate's strides are the ones passed for the gate and up pair; down has its own type and
    // strides.
    return keel_gpu_routed_moe_one_tensor(rows.routed, g->routed_gate, g->routed_up, rows.mid, g->routed_down, model.map, model.size,
                                          l->ffn_gate_exps->offset, no_clamp, l->ffn_up_exps->offset, l->ffn_down_exps->offset,
                                          keel_gguf_iq2_xxs, l->ffn_down_exps->type, gate.expert_bytes, gate.row_bytes, down.expert_bytes,
                                          down.row_bytes, E, F, E, g->router_selected, g->router_weights, v.n_expert, v.n_expert_used,
                                          normed, nullptr, il, bypass_cache) != 0;
}

// How a sparse layer's experts are read under SSD streaming: a
// resident-prefix layer reads its mapped experts and bypasses the cache;
// an IQ2_XXS layer, or one whose three expert tensors are all Q2_K or all
// Q4_K, streams them (its selection is loaded before the shared expert is
// encoded); any other layer reads mapped experts.
struct StreamChoice {
    bool bypass_cache, streams;
};
StreamChoice stream_choice(const keel_gpu_glm_graph* g, const keel_layer_weights* l, u32 il) {
    if (!g->ssd_streaming) return {false, false};
    // The resident prefix is tested before the types, so a prefix layer with IQ2_XXS experts still
    // reads its mapped weights and starts no load.
    if (keel_gpu_glm_stream_resident_prefix_layer(l, il)) return {true, false};
    const u32 gt = l->ffn_gate_exps->type, ut = l->ffn_up_exps->type, dt = l->ffn_down_exps->type;
    // Outside IQ2_XXS the three types must agree. Q4_K for gate, up and down streams; Q4_K gate
    // and up with a Q2_K down gives {false, false}, which takes the unstreamed path without
    // bypassing the cache.
    return {false, gt == keel_gguf_iq2_xxs || (gt == ut && ut == dt && (gt == keel_gguf_q2_k || gt == keel_gguf_q4_k))};
}

// The streaming cache's request for the layer's experts.
keel_gpu_stream_expert_layer load_request(keel_gpu_model model, const keel_layer_weights* l, u32 il) {
    return {model.map,
            model.size,
            il,
            keel_active_variant.n_expert,
            l->ffn_gate_exps->offset,
            l->ffn_up_exps->offset,
            l->ffn_down_exps->offset,
            keel_gpu_glm_expert_sizes(l->ffn_gate_exps).expert_bytes,
            keel_gpu_glm_expert_sizes(l->ffn_down_exps).expert_bytes};
}

// Whether a streamed layer loads its selection on the load worker: IQ2_XXS
// experts with the asynchronous load switched on and not forbidden.
bool async_wanted(const keel_layer_weights* l) {
    const base::Switches& s = base::switches();
    // Either of the two disabling switches wins over the enabling one.
    return l->ffn_gate_exps->type == keel_gguf_iq2_xxs && s.keel_glm_streaming_async_load && !s.keel_stream_no_selected_async_load &&
           !s.keel_glm_no_streaming_async_load;
}

// The shared expert: gate, up and SwiGLU into rows.mid, down into rows.shared.
// An ablated shared expert leaves S as it was; the sum still reads it.
bool shared_expert(keel_gpu_model model, const keel_layer_weights* l, keel_gpu_tensor normed, const keel_gpu_glm_ffn_rows& rows, bool generic,
                   keel_gpu_glm_stages& stages) {
    const keel_model_variant& v = keel_active_variant;
    // Returning true lets the caller carry on to the sum as if the expert had been encoded.
    if (keel_gpu_glm_decode_ablated(keel_glm_ablate_shared)) return true;
    return keel_gpu_glm_encode_shared_swiglu_one(model, l, normed, rows, generic, stages) &&
           keel_gpu_glm_matvec(rows.shared, model, l->ffn_down_shexp, v.n_ff_exp, v.n_embd, rows.mid, generic) && stages.mark("shared_down");
}

// The streamed layer's selection loading until the shared expert is
// encoded: on the load worker (the router's batch flushed behind the
// readback event, the shared expert encoded, the batch flushed again, the
// worker's ids handed to the routed experts) or here (the ids read back
// after the event when a worker start was refused). A started request is
// collected whatever fails. `t` takes the clock after each part.
bool load_and_share(const keel_gpu_glm_graph* g, keel_gpu_model model, const keel_layer_weights* l, keel_gpu_tensor normed,
                    const keel_gpu_glm_ffn_rows& rows, bool generic, keel_gpu_glm_stages& stages, u32 il, bool& async_done, double* t) {
    const u32 used = keel_active_variant.n_expert_used;
    const keel_gpu_stream_expert_layer request = load_request(model, l, il);
    keel_gpu_selected_async_load async{};
    std::uint64_t event = 0;
    // The signal is encoded after the router's work, and its event is handed to the worker so that
    // the ids are not read before the GPU has written them. `event` starts at 0, which below means
    // that there is no signal to wait for.
    if (async_wanted(l) && keel_gpu_signal_selected_readback_ready(&event) != 0)
        keel_gpu_selected_async_load_start(&async, g->router_selected, request, used, event);
    t[1] = keel_gpu_now_ms();
    // The flush submits the router's work and the signal; until then the event cannot fire. On
    // failure the request is still collected, because the worker start was given the address of
    // `async`, a local of this function.
    if (async.started && keel_gpu_flush_commands() == 0) {
        keel_gpu_selected_async_load_collect(&async);
        return false;
    }
    if (!async.started) {
        // A nonzero event here means the signal was encoded but the worker did not start, so the
        // batch is committed and waited for before the ids are used. With no event this step is
        // skipped and the load below is simply given the router's selection tensor.
        if (event != 0 && keel_gpu_commit_and_wait_selected_readback(event, "selected-id sync expert load fallback") == 0) return false;
        if (keel_gpu_glm_stream_expert_cache_begin_selected_load_tensor(&request, g->router_selected, used) == 0) return false;
    }
    t[2] = keel_gpu_now_ms();
    const bool shared = shared_expert(model, l, normed, rows, generic, stages);
    // Presetting the last two clocks gives them a value on the synchronous return just below; the
    // asynchronous path overwrites them.
    t[3] = t[4] = t[5] = keel_gpu_now_ms();
    if (!async.started) return shared;
    // This second flush submits the shared expert before the CPU blocks in the collect, so the GPU
    // can work on it while the load finishes. The result is held, not returned, so that the
    // collect still happens when the flush fails.
    const bool flushed = shared && keel_gpu_flush_commands() != 0;
    t[4] = keel_gpu_now_ms();
    keel_gpu_selected_async_load_collect(&async);
    t[5] = keel_gpu_now_ms();
    if (!flushed || !async.loaded) return false;
    std::int32_t ids[8];
    for (u32 i = 0; i < async.n_used; ++i) ids[i] = static_cast<std::int32_t>(async.ids[i]);
    // The override gives the routed dispatch the ids the worker loaded. `async_done` becomes true
    // just here, and the caller uses it to choose which profile totals to grow.
    async_done = keel_gpu_routed_moe_set_selected_override(ids, async.n_used) != 0;
    return async_done;
}

bool sparse_ffn(const keel_gpu_glm_graph* g, keel_gpu_model model, const keel_layer_weights* l, u32 il, keel_gpu_tensor normed,
                keel_gpu_tensor residual, keel_gpu_tensor out, const keel_gpu_glm_ffn_rows& rows, bool generic, keel_gpu_glm_stages& stages) {
    const keel_model_variant& v = keel_active_variant;
    const u64 E = v.n_embd;
    // The logits feed the selection, which fills router_selected and router_weights; both the
    // loads and the routed experts depend on those. The result is kept in a bool and tested first
    // in each branch, so a failed router stops the layer there.
    const bool routed =
        keel_gpu_matmul_f32_tensor(g->router_logits, model.map, model.size, l->ffn_gate_inp->offset, E, v.n_expert, normed, 1) != 0 &&
        keel_gpu_glm_router_select_tensor(g->router_selected, g->router_weights, g->router_probs, model.map, model.size,
                                          l->exp_probs_b->offset, g->router_logits, v.n_expert, v.expert_weight_scale,
                                          v.n_expert_used) != 0 &&
        stages.mark("router") && keel_gpu_glm_profile_router_selection(g, l, il, stages.pos);
    const StreamChoice choice = stream_choice(g, l, il);
    if (!choice.streams) {
        // Routed and shared experts both use rows.mid as activation scratch. Each must therefore
        // finish its down product, into rows.routed or rows.shared, before the other begins. Here
        // the routed experts go first; the streamed path below uses the opposite order.
        // Interleaving the two would overwrite an activation still in use.
        return routed &&
               (keel_gpu_glm_decode_ablated(keel_glm_ablate_routed) || routed_experts(g, model, l, il, normed, rows, choice.bypass_cache)) &&
               stages.mark("routed_moe") &&
               shared_expert(model, l, normed, rows, generic, stages) &&
               keel_gpu_add3_tensor(out, residual, rows.routed, rows.shared, static_cast<u32>(E)) != 0 && stages.mark("residual");
    }
    // Streamed: the loads start, the shared expert is encoded while they
    // run, then the routed experts read the cache.
    double t[6] = {keel_gpu_now_ms()};
    bool async = false;
    if (!routed || !load_and_share(g, model, l, normed, rows, generic, stages, il, async, t)) return false;
    const bool routed_ok = routed_experts(g, model, l, il, normed, rows, false);
    std::int32_t unused[8];
    // Taken before routed_ok is tested, so that a failed layer does not leave its ids behind for
    // the next routed dispatch.
    keel_gpu_routed_moe_take_selected_override(unused);  // a path that reads no ids leaves it
    if (!routed_ok || !stages.mark("routed_moe")) return false;
    const double routed_done = keel_gpu_now_ms();
    const bool ok = keel_gpu_add3_tensor(out, residual, rows.routed, rows.shared, static_cast<u32>(E)) != 0 && stages.mark("residual");
    const double end = keel_gpu_now_ms();
    // Each figure is the gap between neighbouring clocks. With t = 0, 1, 2, 4, 5, 9, routed_done
    // 11 and end 12, the asynchronous note gets 1, 1, 2, 1, 4, 2, 1. These are CPU times around
    // encoding and waiting, not GPU run times of the kernels.
    if (async) {
        keel_gpu_glm_stream_profile_note_async(t[1] - t[0], t[2] - t[1], t[3] - t[2], t[4] - t[3], t[5] - t[4], routed_done - t[5],
                                               end - routed_done);
    } else {
        // The synchronous note merges the first two gaps, since the refused or unwanted start and
        // the load count as one loading step.
        keel_gpu_glm_stream_profile_note_sync(t[2] - t[0], t[3] - t[2], routed_done - t[3], end - routed_done);
    }
    return ok;
}

}  // namespace

keel_gpu_glm_expert_strides keel_gpu_glm_expert_sizes(const keel_tensor* t) {
    if (t == nullptr || t->n_dims != 3) keel_die("expected a 3D expert tensor");
    if (t->dims[2] == 0) keel_die("expert id is outside expert tensor");
    const u64 row = keel_gpu_graph_expert_row_bytes(t->type, t->dims[0]);
    // A row of 2,304 bytes and 1,536 rows per expert give 3,538,944 bytes per expert, so expert e
    // starts at e times that from the tensor's offset.
    return {row * t->dims[1], row};
}

keel_glm_expert_blobs keel_gpu_glm_layer_expert_blobs(keel_gpu_model model, const keel_layer_weights* l) {
    const keel_gpu_glm_expert_strides gate = keel_gpu_glm_expert_sizes(l->ffn_gate_exps), up = keel_gpu_glm_expert_sizes(l->ffn_up_exps),
                                      down = keel_gpu_glm_expert_sizes(l->ffn_down_exps);
    // The fields are filled by position, with expert_bytes before row_bytes for each tensor. Both
    // are byte counts, so a swap would compile without complaint.
    return {model.map,
            model.size,
            l->ffn_gate_exps->offset,
            l->ffn_up_exps->offset,
            l->ffn_down_exps->offset,
            l->ffn_gate_exps->type,
            l->ffn_up_exps->type,
            l->ffn_down_exps->type,
            gate.expert_bytes,
            gate.row_bytes,
            up.expert_bytes,
            up.row_bytes,
            down.expert_bytes,
            down.row_bytes};
}

bool keel_gpu_glm_stages::mark(const char* stage) {
    // When off this yields true, so marks can sit inside && chains at no cost. When on, the clock
    // is passed by address; the helpers take the stages by reference, so they all work on that
    // same clock.
    return !on || keel_gpu_graph_layer_stage_profile_boundary(part, stage, layer, pos, tokens, &clock) != 0;
}

keel_gpu_glm_stages keel_gpu_glm_decode_stages(const char* part, u32 layer, u32 pos) {
    const bool on = keel_gpu_graph_decode_stage_profile_enabled(layer);
    // `tokens` is left out and keeps its default of 1, right for a single-token decode. The time
    // is read just when profiling is on.
    return {on, part, layer, pos, on ? now_sec() : 0.0};
}

bool keel_gpu_glm_matvec(keel_gpu_tensor out, keel_gpu_model model, const keel_tensor* w, u64 in_dim, u64 out_dim, keel_gpu_tensor x,
                         bool generic) {
    if (w == nullptr) return false;
    // Both products take the same arguments, so one call serves either. The trailing 1 is the row
    // count: one input vector.
    const auto product = generic ? keel_gpu_matmul_quant_tensor : keel_gpu_matmul_quant_decode_mpp_model_view_tensor;
    return product(out, model.map, model.size, w->offset, w->type, in_dim, out_dim, x, 1) != 0;
}

bool keel_gpu_glm_encode_shared_swiglu_one(keel_gpu_model model, const keel_layer_weights* l, keel_gpu_tensor normed,
                                           const keel_gpu_glm_ffn_rows& rows, bool generic, keel_gpu_glm_stages& stages) {
    const keel_model_variant& v = keel_active_variant;
    // Tested here because the type comparison below dereferences both weights.
    if (l->ffn_gate_shexp == nullptr || l->ffn_up_shexp == nullptr) return false;
    if (both_q8_0(l->ffn_gate_shexp, l->ffn_up_shexp)) {
        // This kernel writes rows.mid directly and leaves the gate and up rows alone. Unlike the
        // dense layer, a failure is returned to the caller without trying the separate products.
        return keel_gpu_shared_mid_swiglu_q8_0_tensor(rows.mid, model.map, model.size, l->ffn_gate_shexp->offset, l->ffn_up_shexp->offset,
                                                      v.n_embd, v.n_ff_exp, normed, no_clamp) != 0 &&
               stages.mark("shared_gate_up_swiglu");
    }
    return gate_up_swiglu_apart(model, l->ffn_gate_shexp, l->ffn_up_shexp, v.n_ff_exp, normed, rows, generic, stages, "shared_gate_up",
                                "shared_swiglu");
}

bool keel_gpu_glm_encode_ffn_one(const keel_gpu_glm_graph* g, keel_gpu_model model, const keel_layer_weights* l, u32 il,
                                 keel_gpu_tensor normed, keel_gpu_tensor residual, keel_gpu_tensor out, const keel_gpu_glm_ffn_rows& rows,
                                 keel_gpu_glm_stages& stages) {
    // Streaming is a property of the graph, so dense layers, which load no experts, switch to the
    // generic product too.
    const bool generic = g->ssd_streaming;
    // With n_dense_lead = 3, layers 0, 1 and 2 are dense and layer 3 is the first sparse one.
    if (il < keel_active_variant.n_dense_lead) return dense_ffn(model, l, normed, residual, out, rows, generic, stages);
    return sparse_ffn(g, model, l, il, normed, residual, out, rows, generic, stages);
}
