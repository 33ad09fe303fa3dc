#include "keel/gpu/keel_gpu_graph_profile.h"

#include <cstdio>

#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/keel_expert_profile.h"
#include "keel/keel_variant.h"
#include "keel/keel_weights.h"

int keel_gpu_graph_profile_router(const keel_gpu_graph* g, const keel_layer_weights* l, std::uint32_t il, std::uint32_t pos) {
    keel_expert_profiler* profiler = keel_expert_profiler_current();
    if (profiler == nullptr) return 1;
    const std::uint32_t used = keel_active_variant.n_expert_used;
    if (used == 0 || used > KEEL_PROFILE_MAX_USED) return 1;
    const bool batch = keel_gpu_commands_active() != 0;
    if (batch && keel_gpu_end_commands() == 0) {
        std::fputs("keel: failed to end Metal command batch for expert profile readback\n", stderr);
        return 0;
    }
    std::int32_t ids[KEEL_PROFILE_MAX_USED] = {};
    float weights[KEEL_PROFILE_MAX_USED] = {};
    const bool read = keel_gpu_tensor_read(g->moe_topk, 0, ids, 4ull * used) != 0 &&
                      keel_gpu_tensor_read(g->moe_weights, 0, weights, 4ull * used) != 0;
    if (batch && keel_gpu_begin_commands() == 0) {
        std::fputs("keel: failed to resume Metal command batch after expert profile readback\n", stderr);
        return 0;
    }
    if (!read) {
        std::fputs("keel: failed to read Metal router tensors for expert profile\n", stderr);
        return 0;
    }
    keel_expert_profile_record(profiler, il, static_cast<std::int32_t>(pos), ids, weights, l->ffn_gate_tid2eid != nullptr);
    return 1;
}
