/*
 * Hands the router's expert picks from the GPU to the expert profiler, for a single token or a
 * whole batch. The single form leaves everything to a shared helper; the batch form reads ids and
 * weights into host vectors and then records them row by row under their positions.
 */
#include "keel/gpu/keel_gpu_glm_profile.h"

#include <vector>

#include "keel/gpu/keel_gpu_glm_graph.h"
#include "keel/gpu/keel_gpu_graph_profile.h"
#include "keel/keel_expert_profile.h"
#include "keel/keel_variant.h"
#include "keel/keel_weights.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Records rows 0..tokens-1 of the host picks at first, first + 1, ...
void record_rows(keel_expert_profiler* profiler, const keel_layer_weights* l, u32 il, u32 first, u32 tokens, const std::int32_t* ids,
                 const float* weights) {
    // Also the row stride: with 8 picks a token, row 2 covers entries 16..23 and is recorded at
    // position first + 2.
    const u32 used = keel_active_variant.n_expert_used;
    for (u32 t = 0; t < tokens; ++t)
        keel_expert_profile_record(profiler, il, static_cast<std::int32_t>(first + t), ids + u64{t} * used, weights + u64{t} * used,
                                   l->ffn_gate_tid2eid != nullptr);
}

}  // namespace

bool keel_gpu_glm_profile_router_selection(const keel_gpu_glm_graph* g, const keel_layer_weights* l, u32 il, u32 pos) {
    static constexpr keel_gpu_profile_readback_lines lines = {
        "keel: failed to end GLM Metal command batch for expert profile readback\n",
        "keel: failed to resume GLM Metal command batch after expert profile readback\n",
        "keel: failed to read GLM Metal router tensors for expert profile\n"};
    return keel_gpu_profile_token(g->router_selected, g->router_weights, l, il, pos, lines) != 0;
}

bool keel_gpu_glm_profile_router_selection_batch(const keel_gpu_glm_graph* g, const keel_layer_weights* l, u32 il, u32 first, u32 tokens) {
    // With no profiler there is nothing to record, which counts as success even if the tensors are
    // absent.
    keel_expert_profiler* profiler = keel_expert_profiler_current();
    if (profiler == nullptr) return true;
    const u64 used = keel_active_variant.n_expert_used;
    // Limits the host copies to 2^32 picks, computed in 64 bits.
    if (l == nullptr || g->batch_router_selected == nullptr || g->batch_router_weights == nullptr || used == 0 ||
        u64{tokens} * used > (u64{1} << 32))
        return false;
    static constexpr keel_gpu_profile_readback_lines lines = {
        "keel: failed to end GLM Metal command batch for batch expert profile readback\n",
        "keel: failed to resume GLM Metal command batch after batch expert profile readback\n",
        "keel: failed to read GLM Metal batch router tensors for expert profile\n"};
    std::vector<std::int32_t> ids(tokens * used);
    std::vector<float> weights(ids.size());
    // Reading back ends the current command batch and resumes it, so this splits the caller's GPU
    // work. Recording starts only after both tensors are read, so a failed read records nothing.
    if (keel_gpu_profile_read_router(g->batch_router_selected, g->batch_router_weights, ids.size(), ids.data(), weights.data(), lines) == 0)
        return false;
    record_rows(profiler, l, il, first, tokens, ids.data(), weights.data());
    return true;
}
