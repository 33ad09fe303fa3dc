/*
 * Runs one token through a layer's feed-forward step. The template ffnStep fixes the order of
 * mixing, normalising, routing, experts, summing, steering and post-mix, and two entry points
 * supply the first, third and fourth phases as lambdas. One works in the caller's scratch, the
 * other in five rows it allocates and frees. The phases pass data through FfnRows and through the
 * ids and weights arrays the lambdas capture, so routing must finish before the experts start. In
 * both forms the shared expert goes through sharedMid and then a down product.
 */
#include "keel/cpu/keel_ffn.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "base/switches.h"
#include "keel/cpu/keel_experts.h"
#include "keel/cpu/keel_hc.h"
#include "keel/cpu/keel_matvec.h"
#include "keel/cpu/keel_norms.h"
#include "keel/cpu/keel_pool.h"
#include "keel/cpu/keel_routing.h"
#include "keel/cpu/keel_quants.h"
#include "keel/keel_conventions.h"

namespace {

using u64 = std::uint64_t;


// The rows one step works in.
struct FfnRows {
    // ffnStep uses n_embd floats of each row: hcPre writes cur, the norm turns cur into norm, the
    // experts read norm and write moe and shexp, and out takes their sum.
    float* cur;
    float* norm;
    float* moe;
    float* shexp;
    float* out;
};

// One quantized activation feeds both tensors, so their types and input widths must agree.
// Dimension counts and output rows are checked separately in sharedMid.
void requireSharedLayout(const keel_layer_weights* layer) {
    const keel_tensor* g = layer->ffn_gate_shexp;
    const keel_tensor* u = layer->ffn_up_shexp;
    if (g->type != KEEL_TYPE_Q8_0 || u->type != KEEL_TYPE_Q8_0 || g->dims[0] != u->dims[0])
        keel_die("shared expert gate/up tensors do not share a Q8_0 input layout");
}

// The shared expert's gate and up rows and their SwiGLU: the workers form
// its intermediate row as they go.
struct SharedMidTask {
    matvec_q8_0_pair_task pair;
    float* mid;
    float clamp;
};

void sharedMidWorker(void* ctx, u64 first, u64 end) {
    auto* t = static_cast<SharedMidTask*>(ctx);
    // Gate and up values for [first, end) must exist before the SwiGLU reads them. Since it reads
    // only the range this call has just produced, no second pool job is needed between the two.
    matvec_q8_0_pair_worker(&t->pair, first, end);
    keel_swiglu_rows(t->pair.out0 + first, t->pair.out1 + first, static_cast<int>(end - first), t->clamp,
                     t->mid + first);
}

// The shared expert's intermediate row into mid from the Q8_0 activation
// (xq, xd) of its input: its gate and up checked, their rows (into gate and
// up) and their SwiGLU in one pool job.
void sharedMid(float* mid, float* gate, float* up, const keel_model* model, const keel_layer_weights* layer,
               const std::int8_t* xq, const float* xd) {
    requireSharedLayout(layer);
    const keel_tensor* g = layer->ffn_gate_shexp;
    const keel_tensor* u = layer->ffn_up_shexp;
    if (g->n_dims != 2 || u->n_dims != 2) keel_die("expected two 2D Q8_0 tensors");
    if (g->dims[1] != u->dims[1]) keel_die("paired Q8_0 tensors do not have the same shape");
    const u64 n_in = g->dims[0];
    // The block count rounds up: with 32 values a block, an n_in of 4096 gives 128 blocks and 4097
    // gives 129.
    SharedMidTask task{{gate, up, model->base + g->offset, model->base + u->offset, xq, xd, n_in,
                        (n_in + QK8_0 - 1) / QK8_0},
                       mid,
                       keel_active_variant.swiglu_clamp};
    // The split is over output rows. The minimum is worked out from twice that number because each
    // task row costs two dot products, one for gate and one for up.
    keel_parallel_for_shrinking(g->dims[1], sharedMidWorker, &task, matvec_row_grain,
                                matvec_min_rows(n_in, 2 * g->dims[1]));
}

// The routed experts, then the shared expert: its gate and up rows with
// their SwiGLU in one pool job, then its down product. (Run beside the
// routed products in the same jobs, the shared ones made the step slower.)
void expertsDecode(const keel_engine* engine, const keel_layer_weights* layer, const std::int32_t* ids,
                   const float* weights, cpu_decode_scratch* s) {
    const keel_model* model = &engine->model;
    const float clamp = keel_active_variant.swiglu_clamp;
    // The routed experts read s->ffn_norm, and the shared expert quantizes the same row below, so
    // it has to stay unchanged until then.
    layer_routed_experts_one_prealloc(s->ffn_moe_out, engine, layer, s->ffn_norm, ids, weights, s->moe_mid,
                                      s->moe_q8k_in, s->moe_q8k_mid, clamp, s->moe_q8_0_in, s->moe_q8_0_in_scale,
                                      s->moe_q8_0_mid, s->moe_q8_0_mid_scale);
    const u64 n_in = layer->ffn_gate_shexp->dims[0];
    // s->ffn_norm holds n_embd values, so the gate's input width must match before it is used as
    // the length to quantize.
    if (n_in != keel_active_variant.n_embd) keel_die("products sharing an activation differ in width");
    // This comes before sharedMid, which takes its input from s->q8_0_act and s->q8_0_act_scale.
    cpu_decode_quantize_q8_0(s, s->ffn_norm, n_in);
    sharedMid(s->shexp_mid, s->shexp_gate, s->shexp_up, model, layer, s->q8_0_act, s->q8_0_act_scale);
    const keel_tensor* down = layer->ffn_down_shexp;
    if (down->type != KEEL_TYPE_Q8_0 || down->n_dims != 2) keel_die("expected a 2D Q8_0 tensor");
    matvec_any_decode_scratch(s->ffn_shexp, model, down, s->shexp_mid, s);
}

// One step; hcPre, route and experts (in that order) fill rows.cur (with
// post and comb), then rows.shexp and rows.moe from rows.norm.
template <class HcPre, class Route, class Experts>
void ffnStep(float* out_state, const keel_engine* engine, const keel_layer_weights* layer, const float* state,
             std::uint32_t layer_index, const float* steer_dirs, float steer_scale, const FfnRows& rows, HcPre hcPre,
             Route route, Experts experts) {
    const keel_model_variant& v = keel_active_variant;
    const u64 E = v.n_embd;
    const bool profile = base::switches().keel_decode_profile_detail;
    double t[6] = {};
    if (profile) t[0] = now_sec();
    // Only the leading part is used: an n_hc of 4 takes 4 floats of post and 16 of comb. Both are
    // kept from hcPre until the post-mix at the end, so n_hc may not exceed KEEL_MAX_HC.
    float post[KEEL_MAX_HC], comb[KEEL_MAX_HC * KEEL_MAX_HC];
    hcPre(post, comb);
    if (profile) t[1] = now_sec();
    // The norm weights are read in place from the model data as plain 32-bit floats.
    keel_rms_norm_row(rows.norm, rows.cur, reinterpret_cast<const float*>(engine->model.base + layer->ffn_norm->offset),
                      E, v.rms_eps);
    if (profile) t[2] = now_sec();
    route();
    if (profile) t[3] = now_sec();
    experts();
    if (profile) t[4] = now_sec();
    for (u64 i = 0; i < E; ++i) rows.out[i] = rows.moe[i] + rows.shexp[i];
    // Steering edits the sum of both experts, so it sits after the addition and before HC post
    // folds the row into the state. The direction for layer 3 starts at float 3 x n_embd; null
    // directions or a zero scale leave the sum untouched.
    if (steer_dirs != nullptr && steer_scale != 0.0f)
        keel_steer_row(rows.out, steer_dirs + layer_index * E, steer_scale, E);
    // The incoming state is read again here, so no earlier phase may overwrite it.
    hc_post_one(out_state, rows.out, state, post, comb, v.n_embd, v.n_hc);
    if (!profile) return;
    t[5] = now_sec();
    const auto ms = [&](int a, int b) { return (t[b] - t[a]) * 1000.0; };
    // The shared expert's products run inside the routed experts' pool jobs,
    // so "routed" covers routing and both experts and "shared" has no time of
    // its own; the line keeps its words for whoever reads it.
    std::fprintf(stderr,
                 "keel: decode detail layer %u ffn hc=%.3f norm=%.3f routed=%.3f shared=%.3f post=%.3f total=%.3f ms\n",
                 layer_index, ms(0, 1), ms(1, 2), ms(2, 4), 0.0, ms(4, 5), ms(0, 5));
}

}  // namespace

void layer_ffn_one_decode_scratch(float* out_state, const keel_engine* engine, const keel_layer_weights* layer,
                                  const float* state, std::uint32_t layer_index, std::int32_t token,
                                  const float* steer_dirs, cpu_decode_scratch* scratch, float ffn_steer_scale) {
    cpu_decode_scratch* s = scratch;
    // The router's product follows the mix on this thread.
    keel_prefetch_weights<2>(engine->model.base + layer->ffn_gate_inp->offset, layer->ffn_gate_inp->n_bytes);
    const FfnRows rows{s->ffn_cur, s->ffn_norm, s->ffn_moe_out, s->ffn_shexp, s->ffn_out};
    // Filled by the route lambda and read by the experts lambda; both capture them by reference,
    // which works because ffnStep runs the lambdas before this frame ends.
    std::int32_t ids[KEEL_MAX_SLOTS];
    float weights[KEEL_MAX_SLOTS];
    ffnStep(
        out_state, engine, layer, state, layer_index, steer_dirs, ffn_steer_scale, rows,
        [&](float* post, float* comb) {
            // The mix goes to s->ffn_cur, the same row as rows.cur, which ffnStep normalises next.
            hc_pre_from_state_one_scratch(&engine->model, layer->hc_ffn_fn, layer->hc_ffn_scale, layer->hc_ffn_base,
                                          state, s->ffn_cur, post, comb, s->hc_pre_tmp, false);
        },
        [&] {
            // The logits are needed only until layer_route_from_logits has reduced them to ids and
            // weights, so they live inside this lambda.
            float router_logits[KEEL_MAX_ROUTER_EXPERTS];
            const matvec_part router{router_logits, layer->ffn_gate_inp};
            matvec_parts_decode_scratch(&engine->model, &router, 1, s->ffn_norm, s);
            layer_route_from_logits(ids, weights, engine, layer, router_logits, token);
        },
        [&] { expertsDecode(engine, layer, ids, weights, s); });
}

void layer_ffn_one(float* out_state, const keel_engine* engine, const keel_layer_weights* layer, const float* state,
                   std::uint32_t layer_index, std::int32_t token, const float* steer_dirs, float ffn_steer_scale) {
    const u64 E = keel_active_variant.n_embd;
    float* row[5];
    // The loop variable is a reference to a pointer so that each allocation lands in row[]. The
    // rows start uninitialised; every phase writes its row before a later one reads it.
    for (float*& r : row) r = static_cast<float*>(xmalloc(E * sizeof(float)));
    const FfnRows rows{row[0], row[1], row[2], row[3], row[4]};
    std::int32_t ids[KEEL_MAX_SLOTS];
    float weights[KEEL_MAX_SLOTS];
    ffnStep(
        out_state, engine, layer, state, layer_index, steer_dirs, ffn_steer_scale, rows,
        [&](float* post, float* comb) {
            hc_pre_from_state_one(&engine->model, layer->hc_ffn_fn, layer->hc_ffn_scale, layer->hc_ffn_base, state,
                                  rows.cur, post, comb);
        },
        [&] { layer_route_one(ids, weights, engine, layer, rows.norm, token); },
        [&] {
            // Shared runs before routed here and after it in the decode form. The order does not
            // affect the result, since each reads rows.norm and writes a row of its own.
            layer_shared_ffn_one(rows.shexp, engine, layer, rows.norm);
            layer_routed_experts_one(rows.moe, engine, layer, rows.norm, ids, weights,
                                     keel_active_variant.swiglu_clamp);
        });
    for (float* r : row) std::free(r);
}

void layer_shared_ffn_one(float* out, const keel_engine* engine, const keel_layer_weights* layer, const float* x) {
    const keel_model* model = &engine->model;
    const u64 F = keel_active_variant.n_ff_exp, n_in = layer->ffn_gate_shexp->dims[0], nb = (n_in + QK8_0 - 1) / QK8_0;
    auto* gate = static_cast<float*>(xmalloc(F * sizeof(float)));
    auto* up = static_cast<float*>(xmalloc(F * sizeof(float)));
    auto* mid = static_cast<float*>(xmalloc(F * sizeof(float)));
    // A zero width still requests one byte. Otherwise the quants are padded to whole blocks: an
    // n_in of 100 gives 4 blocks and 128 bytes.
    auto* xq = static_cast<std::int8_t*>(xmalloc(nb * QK8_0 == 0 ? 1 : nb * QK8_0));
    auto* xd = static_cast<float*>(xmalloc((nb == 0 ? 1 : nb) * sizeof(float)));
    keel_quantize_row_q8_0(x, xq, xd, n_in);
    sharedMid(mid, gate, up, model, layer, xq, xd);
    // The down product takes the float intermediate row, so the buffers are freed only after it.
    matvec_q8_0(out, model, layer->ffn_down_shexp, mid);
    for (void* p : {static_cast<void*>(gate), static_cast<void*>(up), static_cast<void*>(mid), static_cast<void*>(xq),
                    static_cast<void*>(xd)})
        std::free(p);
}

void swiglu_batch_worker(void* ctx, std::uint64_t row_begin, std::uint64_t row_end) {
    const auto* c = static_cast<const swiglu_batch_ctx*>(ctx);
    for (u64 r = row_begin; r < row_end; ++r) {
        // Rows lie back to back, so with 2048 columns row 3 starts at float 6144. The width is
        // passed on as an int and must fit one.
        const u64 first = r * c->columns;
        keel_swiglu_rows(c->gate + first, c->up + first, static_cast<int>(c->columns), c->clamp, c->output + first);
    }
}
