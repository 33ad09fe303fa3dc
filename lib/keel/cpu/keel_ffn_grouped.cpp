/*
 * Runs the feed-forward half of a layer for a whole chunk of positions instead of token by token.
 * layer_ffn_batch takes the chunk through HC pre and the norm, has layer_ffn_batch_route choose
 * and group the experts, multiplies the routed experts, then the shared one, and hands both
 * outputs to HC post. The working rows live in one set of arrays, allocated and freed within the
 * call. Routing reads the normalised rows, and the expert products need both the grouping and the
 * layout checks, so the stages keep this order.
 */
#include "keel/cpu/keel_ffn_grouped.h"

#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "base/switches.h"
#include "keel/cpu/keel_hc.h"
#include "keel/cpu/keel_matmul_batch.h"
#include "keel/cpu/keel_norms.h"
#include "keel/cpu/keel_pool.h"
#include "keel/cpu/keel_quants.h"
#include "keel/cpu/keel_routing.h"
#include "keel/keel_conventions.h"

namespace {

using u64 = std::uint64_t;

// kquant stands for whatever is neither Q8_0 nor Q8_K in all three tensors, so by itself it does
// not mean that the types are supported; checkActiveExperts settles that.
enum class Path { q8_0, q8_k, kquant };

bool allOfType(const keel_layer_weights* L, std::uint32_t type) {
    return L->ffn_gate_exps->type == type && L->ffn_up_exps->type == type && L->ffn_down_exps->type == type;
}

bool groupedKQuant(std::uint32_t type) {
    return type == KEEL_TYPE_Q2_K || type == KEEL_TYPE_Q4_K || type == KEEL_TYPE_Q5_K || type == KEEL_TYPE_Q6_K ||
           type == KEEL_TYPE_IQ2_XXS;
}

bool isQ5Q6(std::uint32_t type) { return type == KEEL_TYPE_Q5_K || type == KEEL_TYPE_Q6_K; }

// Gate and up of one type, or Q5_K and Q6_K in either order.
bool pairedTypes(const keel_tensor* gate, const keel_tensor* up) {
    return up->type == gate->type || (isQ5Q6(gate->type) && isQ5Q6(up->type));
}

// Picks the path and checks what does not depend on the routing. dims[0] is the length of the row
// a product reads and must be whole blocks of the format. The gate's row count must equal the
// down's input length, and the down must end at n_embd.
Path checkLayout(const keel_layer_weights* L) {
    const keel_tensor* gate = L->ffn_gate_exps;
    const keel_tensor* down = L->ffn_down_exps;
    const Path path = allOfType(L, KEEL_TYPE_Q8_0)   ? Path::q8_0
                      : allOfType(L, KEEL_TYPE_Q8_K) ? Path::q8_k
                                                     : Path::kquant;
    if (path == Path::q8_0) {
        if (gate->dims[0] % QK8_0 != 0 || down->dims[0] % QK8_0 != 0)
            keel_die("Q8_0 routed expert input is not QK8_0 aligned");
    } else {
        if (gate->dims[0] % QK_K != 0) keel_die("routed expert input is not QK_K aligned");
        if (down->dims[0] % QK_K != 0) keel_die("routed expert down input is not QK_K aligned");
    }
    if (gate->dims[1] != down->dims[0] || down->dims[1] != keel_active_variant.n_embd)
        keel_die("routed expert tensor layout is unexpected");
    return path;
}

const char* mismatchLine(Path path, bool down) {
    if (path == Path::q8_0)
        return down ? "Q8_0 batch down expert tensor layout mismatch" : "Q8_0 batch expert tensor layout mismatch";
    if (path == Path::q8_k)
        return down ? "Q8_K batch down expert tensor layout mismatch" : "Q8_K batch expert tensor layout mismatch";
    return "batch expert tensor layout mismatch";
}

void requireExpert(const keel_tensor* t, std::uint32_t e) {
    if (t->n_dims != 3) keel_die("expected a 3D expert tensor");
    // dims[2] counts the experts, so a tensor of 64 takes ids 0 to 63.
    if (e >= t->dims[2]) keel_die("expert id is outside expert tensor");
}

// The checks of the products for every active expert, by path.
void checkActiveExperts(const keel_layer_weights* L, Path path, const expert_batch_routing& routing) {
    const keel_tensor* gate = L->ffn_gate_exps;
    const keel_tensor* up = L->ffn_up_exps;
    const keel_tensor* down = L->ffn_down_exps;
    // Only kquant needs this test: on the other two paths allOfType has already matched all three
    // tensors. The up type is held to the gate's by pairedTypes in the loop below, so a Q5_K gate
    // passes with a Q6_K up, but a Q4_K gate only with a Q4_K up.
    if (path == Path::kquant && !groupedKQuant(gate->type)) keel_die("unsupported gate/up expert tensor type for batch");
    for (std::uint32_t e : routing.active) {
        requireExpert(gate, e);
        requireExpert(up, e);
        if (up->dims[0] != gate->dims[0] || up->dims[1] != gate->dims[1] || !pairedTypes(gate, up))
            keel_die(mismatchLine(path, false));
    }
    if (path == Path::kquant && !groupedKQuant(down->type)) keel_die("unsupported down expert tensor type for batch");
    for (std::uint32_t e : routing.active) {
        requireExpert(down, e);
        if (down->dims[0] != gate->dims[1] || down->dims[1] != keel_active_variant.n_embd)
            keel_die(mismatchLine(path, true));
    }
}

// Each position's experts and weights (K of each).
struct route_task {
    std::int32_t* ids;
    float* weights;
    const keel_engine* engine;
    const keel_layer_weights* layer;
    const float* x;
    const std::int32_t* tokens;
};

// Position p owns slots p x K to p x K + K - 1 of ids and weights, so separate ranges never write
// the same element. With K = 2, position 3 fills slots 6 and 7.
void routeWorker(void* task, std::uint64_t first, std::uint64_t end) {
    const auto* t = static_cast<const route_task*>(task);
    const u64 K = keel_active_variant.n_expert_used, E = keel_active_variant.n_embd;
    for (u64 p = first; p < end; ++p)
        layer_route_one(t->ids + p * K, t->weights + p * K, t->engine, t->layer, t->x + p * E, t->tokens[p]);
}

}  // namespace

expert_batch_routing layer_ffn_batch_route(const keel_engine* engine, const keel_layer_weights* layer, const float* x,
                                           const std::int32_t* tokens, std::uint32_t n) {
    const keel_model_variant& v = keel_active_variant;
    if (v.n_expert > KEEL_BATCH_EXPERTS) keel_die("selected expert is outside range");
    const u64 K = v.n_expert_used;
    std::vector<std::int32_t> ids(n * K);
    std::vector<float> weights(n * K);
    route_task task{ids.data(), weights.data(), engine, layer, x, tokens};
    keel_parallel_for_min_rows(n, routeWorker, &task, keel_batch_min_positions);
    // Ids are tested before the grouping sees them; a negative id fails on its sign, before the
    // cast to unsigned.
    for (u64 j = 0; j < n * K; ++j)
        if (ids[j] < 0 || static_cast<std::uint32_t>(ids[j]) >= v.n_expert) keel_die("selected expert is outside range");
    return expert_batch_group(ids.data(), weights.data(), n, v.n_expert_used, v.n_expert);
}

void layer_ffn_batch(const prefill_ffn_call& call) {
    if (call.n == 0) return;
    const keel_model_variant& v = keel_active_variant;
    const keel_layer_weights* L = call.layer;
    const keel_model* model = &call.engine->model;
    const u64 n = call.n, E = v.n_embd, HC = v.n_hc, stride = HC * E;
    const bool detail = base::switches().keel_prefill_profile_detail;
    // Five stamps bound four stages: HC pre with the norm, the routed experts with their routing,
    // the shared expert, and HC post.
    double t[5] = {};
    if (detail) t[0] = now_sec();
    const prefill_ffn_arrays a = prefill_ffn_arrays_alloc(call.n);
    // The null is the optional copy of the states, so call.in is read in place. a.pre receives the
    // row as HC pre leaves it and a.x its normalised form, which routing and both expert stages
    // read.
    hc_pre_norm_batch_task hc{model,   L->hc_ffn_fn, L->hc_ffn_scale, L->hc_ffn_base, L->ffn_norm, call.in, nullptr,
                              a.pre,   a.x,          a.post,          a.comb,          stride,      v.n_hc};
    keel_parallel_for_min_rows(n, hc_pre_norm_batch_worker, &hc, keel_batch_min_positions);
    if (detail) t[1] = now_sec();
    const Path path = checkLayout(L);
    {
        // The block ends the grouping's life before the shared expert runs.
        const expert_batch_routing routing = layer_ffn_batch_route(call.engine, L, a.x, call.tokens, call.n);
        checkActiveExperts(L, path, routing);
        routed_experts_batch(a.routed, E, model, L->ffn_gate_exps, L->ffn_up_exps, L->ffn_down_exps, a.x, call.n,
                             routing, v.swiglu_clamp);
    }
    if (detail) t[2] = now_sec();
    layer_shared_ffn_batch(a.shared, call.engine, L, a.x, call.n);
    if (detail) t[3] = now_sec();
    prefill_ffn_post(call, a.routed, a.shared, a.post, a.comb);
    if (detail) {
        t[4] = now_sec();
        prefill_ffn_profile(call.layer_index, t);
    }
    prefill_ffn_arrays_free(a);
}
