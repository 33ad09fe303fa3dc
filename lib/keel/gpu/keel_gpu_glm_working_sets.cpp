/*
 * Gives each GPU tier that a graph's layers use its own copies of the per-token scratch tensors,
 * and takes them back later. Setup saves the graph's scratch handles as the base set, then
 * allocates a tensor of the same size for each of them in the set of each tier the map names.
 * Teardown puts the base handles back and frees the copies, so it relies on the base set having
 * been saved first.
 */
#include "keel/gpu/keel_gpu_glm_working_sets.h"

#include <cstdio>

#include "keel/gpu/keel_gpu_glm_graph.h"

namespace {

using u32 = std::uint32_t;

// The scratch fields a working set copies, in set order.
constexpr keel_gpu_tensor keel_gpu_glm_graph::* scratch[] = {
    &keel_gpu_glm_graph::cur,           &keel_gpu_glm_graph::next,           &keel_gpu_glm_graph::attn_norm,
    &keel_gpu_glm_graph::q_rank,        &keel_gpu_glm_graph::q_rank_norm,    &keel_gpu_glm_graph::q,
    &keel_gpu_glm_graph::indexer_k,     &keel_gpu_glm_graph::indexer_q,      &keel_gpu_glm_graph::indexer_weights,
    &keel_gpu_glm_graph::indexer_scores, &keel_gpu_glm_graph::indexer_selected, &keel_gpu_glm_graph::qk_low,
    &keel_gpu_glm_graph::kv_raw,        &keel_gpu_glm_graph::kv_norm,        &keel_gpu_glm_graph::k_nope,
    &keel_gpu_glm_graph::value,         &keel_gpu_glm_graph::heads,          &keel_gpu_glm_graph::attn_out,
    &keel_gpu_glm_graph::after_attn,    &keel_gpu_glm_graph::ffn_norm,       &keel_gpu_glm_graph::ffn_gate,
    &keel_gpu_glm_graph::ffn_up,        &keel_gpu_glm_graph::ffn_mid,        &keel_gpu_glm_graph::ffn_out,
    &keel_gpu_glm_graph::ffn_sum,       &keel_gpu_glm_graph::router_logits,  &keel_gpu_glm_graph::router_probs,
    &keel_gpu_glm_graph::router_selected, &keel_gpu_glm_graph::router_weights,
};
static_assert(std::size(scratch) == keel_gpu_glm_working_set_tensors);

// Makes tier `tier`'s set; false when a tensor cannot be made there.
bool make_tier(keel_gpu_glm_graph* g, u32 tier) {
    for (u32 i = 0; i < keel_gpu_glm_working_set_tensors; ++i) {
        const keel_gpu_tensor base = g->ws_base.t[i];
        // A scratch tensor the graph does not have stays null in the copy too, and does not count
        // as a failure.
        if (base == nullptr) continue;
        if (tier != 0) return false;  // one device: no other tier to allocate on
        g->ws_tier[tier].t[i] = keel_gpu_tensor_alloc(keel_gpu_tensor_bytes(base));
        // Tensors made before the failure stay in the set, and the caller's cleanup frees them.
        if (g->ws_tier[tier].t[i] == nullptr) return false;
    }
    return true;
}

}  // namespace

void keel_gpu_glm_ws_init(keel_gpu_glm_graph* g) {
    g->ws_enabled = false;
    if (!g->has_tier_map) return;
    bool used[keel_gpu_glm_tiers] = {};
    const auto mark = [&](std::int32_t tier) {
        // A tier outside the range is ignored, which also keeps the index inside `used`.
        if (tier >= 0 && tier < static_cast<std::int32_t>(keel_gpu_glm_tiers)) used[tier] = true;
    };
    // Entry 0 belongs to the token embedding and entry 1 + il to layer il: a slice of layers 3 to
    // 5 reads entries 0, 4, 5 and 6.
    mark(g->tier_map[0]);
    for (u32 il = g->first; il <= g->last; ++il) mark(g->tier_map[1 + il]);
    for (u32 i = 0; i < keel_gpu_glm_working_set_tensors; ++i) g->ws_base.t[i] = g->*scratch[i];
    for (u32 tier = 0; tier < keel_gpu_glm_tiers; ++tier) {
        if (!used[tier] || make_tier(g, tier)) continue;
        std::fprintf(stderr, "keel: GLM per-tier working-set alloc failed (tier %d); falling back to base buffers\n", static_cast<int>(tier));
        // The free function returns at once while the flag is off, so it is raised for the
        // cleanup, which clears it again.
        g->ws_enabled = true;
        keel_gpu_glm_ws_free(g);
        return;
    }
    g->ws_enabled = true;
}

void keel_gpu_glm_ws_free(keel_gpu_glm_graph* g) {
    if (!g->ws_enabled) return;
    // The base handles go back before the copies are freed, so no scratch field is left pointing
    // at a freed tensor.
    for (u32 i = 0; i < keel_gpu_glm_working_set_tensors; ++i) g->*scratch[i] = g->ws_base.t[i];
    for (keel_gpu_glm_working_set& set : g->ws_tier) {
        for (keel_gpu_tensor& t : set.t) {
            if (t != nullptr) keel_gpu_tensor_free(t);
            t = nullptr;
        }
    }
    g->ws_enabled = false;
}
