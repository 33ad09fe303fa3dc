/*
 * With an expert profiler current, copies one token's router picks and weights from GPU tensors to
 * the host and records them for its layer and position. The graph entry supplies its own tensors
 * and failure lines to the token step, which checks the profiler and the pick count before the
 * readback interrupts the command batch.
 */
#include "keel/gpu/keel_gpu_graph_profile.h"

#include <cstdio>

#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/keel_expert_profile.h"
#include "keel/keel_variant.h"
#include "keel/keel_weights.h"

int keel_gpu_profile_read_router(keel_gpu_tensor ids, keel_gpu_tensor weights, std::uint64_t count, std::int32_t* ids_out,
                                 float* weights_out, const keel_gpu_profile_readback_lines& lines) {
    const bool batch = keel_gpu_commands_active() != 0;
    // The router's work may still sit in the open batch, so it has to be ended before the host
    // reads the results.
    if (batch && keel_gpu_end_commands() == 0) {
        std::fputs(lines.end, stderr);
        return 0;
    }
    const bool read = keel_gpu_tensor_read(ids, 0, ids_out, 4 * count) != 0 && keel_gpu_tensor_read(weights, 0, weights_out, 4 * count) != 0;
    // Reopened before the read result is looked at, so a failed read still leaves the caller with
    // an open batch, as on entry.
    if (batch && keel_gpu_begin_commands() == 0) {
        std::fputs(lines.resume, stderr);
        return 0;
    }
    if (!read) {
        std::fputs(lines.read, stderr);
        return 0;
    }
    return 1;
}

int keel_gpu_profile_token(keel_gpu_tensor ids, keel_gpu_tensor weights, const keel_layer_weights* l, std::uint32_t il,
                           std::uint32_t pos, const keel_gpu_profile_readback_lines& lines) {
    keel_expert_profiler* profiler = keel_expert_profiler_current();
    if (profiler == nullptr) return 1;
    const std::uint32_t used = keel_active_variant.n_expert_used;
    // The host arrays hold KEEL_PROFILE_MAX_USED entries; a larger pick count is skipped as
    // success, not cut short.
    if (used == 0 || used > KEEL_PROFILE_MAX_USED) return 1;
    std::int32_t host_ids[KEEL_PROFILE_MAX_USED] = {};
    float host_weights[KEEL_PROFILE_MAX_USED] = {};
    if (keel_gpu_profile_read_router(ids, weights, used, host_ids, host_weights, lines) == 0) return 0;
    keel_expert_profile_record(profiler, il, static_cast<std::int32_t>(pos), host_ids, host_weights, l->ffn_gate_tid2eid != nullptr);
    return 1;
}

int keel_gpu_graph_profile_router(const keel_gpu_graph* g, const keel_layer_weights* l, std::uint32_t il, std::uint32_t pos) {
    static constexpr keel_gpu_profile_readback_lines lines = {
        "keel: failed to end Metal command batch for expert profile readback\n",
        "keel: failed to resume Metal command batch after expert profile readback\n",
        "keel: failed to read Metal router tensors for expert profile\n"};
    return keel_gpu_profile_token(g->moe_topk, g->moe_weights, l, il, pos, lines);
}
