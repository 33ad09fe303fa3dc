/*
 * Gathers statistics during prefill and paces it. The collector reads a layer's batch back from
 * the GPU and adds squared activations to running sums per layer and expert, with a count beside
 * each sum. The power hook is separate and keeps its state in the graph, as one smoothed time per
 * layer.
 */
#include "keel/gpu/keel_gpu_prefill_stats.h"

#include <cmath>

#include "keel/cpu/keel_quants.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_power.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/keel_variant.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

}  // namespace

// Batch buffers are sized by capacity, the largest batch accepted later, while sums have a fixed
// number of expert slots per layer whatever the model's expert count. Resizing zeroes them, so
// accumulation can start at once.
keel_imatrix_collector keel_imatrix_collector_make(u32 n_layer, u32 n_embd, u32 n_used, u32 n_ff, u32 capacity) {
    keel_imatrix_collector c{};
    c.capacity = capacity;
    c.n_embd = n_embd;
    c.n_used = n_used;
    c.n_ff = n_ff;
    c.input.resize(u64{capacity} * n_embd);
    c.mid.resize(u64{capacity} * n_used * n_ff);
    c.mid_f16.resize(u64{capacity} * n_used * n_ff);
    c.ids.resize(u64{capacity} * n_used);
    c.scratch.resize(n_embd);
    const u64 slots = u64{n_layer} * keel_imatrix_expert_slots;
    c.input_sums.resize(slots * n_embd);
    c.mid_sums.resize(slots * n_ff);
    c.input_counts.resize(slots);
    c.mid_counts.resize(slots);
    return c;
}

bool keel_imatrix_collect_layer_batch(keel_imatrix_collector* c, keel_gpu_graph* g, u32 layer, u32 n_tokens) {
    if (c == nullptr || g == nullptr || n_tokens > c->capacity) return false;
    const keel_gpu_graph_workspace& w = g->workspace;
    const u64 E = c->n_embd, used = c->n_used, F = c->n_ff, mid_values = u64{n_tokens} * used * F;
    // All three reads come before any sum changes, so a failed read returns false with the
    // statistics as they were.
    if (!keel_gpu_tensor_read(w.batch_ffn_norm, 0, c->input.data(), 4 * u64{n_tokens} * E)) return false;
    const bool f16 = w.batch_moe_mid_f16;
    if (f16 ? !keel_gpu_tensor_read(w.batch_moe_mid, 0, c->mid_f16.data(), 2 * mid_values)
            : !keel_gpu_tensor_read(w.batch_moe_mid, 0, c->mid.data(), 4 * mid_values)) {
        return false;
    }
    if (!keel_gpu_tensor_read(w.batch_router_selected, 0, c->ids.data(), 4 * u64{n_tokens} * used)) return false;
    const u32 n_expert = keel_active_variant.n_expert;
    for (u32 t = 0; t < n_tokens; ++t) {
        const float* x = &c->input[t * E];
        // The squares are computed once per token and added to each expert it selected.
        for (u64 i = 0; i < E; ++i) c->scratch[i] = x[i] * x[i];
        for (u64 s = 0; s < used; ++s) {
            const std::int32_t e = c->ids[t * used + s];
            // An id outside the model or the slot range is skipped, as it would index another
            // layer's sums or run past the end.
            if (e < 0 || static_cast<u32>(e) >= n_expert || static_cast<u32>(e) >= keel_imatrix_expert_slots) continue;
            const u64 slot = u64{layer} * keel_imatrix_expert_slots + static_cast<u32>(e);
            float* in_sum = &c->input_sums[slot * E];
            for (u64 i = 0; i < E; ++i) in_sum[i] += c->scratch[i];
            ++c->input_counts[slot];
            float* mid_sum = &c->mid_sums[slot * F];
            const u64 row = (t * used + s) * F;
            for (u64 i = 0; i < F; ++i) {
                const float a = f16 ? keel_fp16_to_fp32(c->mid_f16[row + i]) : c->mid[row + i];
                mid_sum[i] += a * a;
            }
            ++c->mid_counts[slot];
            ++c->hits;
        }
    }
    c->rows += n_tokens;
    ++c->batches;
    return true;
}

void keel_gpu_graph_power_note_prefill_layer(keel_gpu_graph* g, u32 layer, double seconds) {
    if (g == nullptr || !keel_gpu_power_limited(g->power_percent)) return;
    if (layer >= keel_active_variant.n_layer || layer >= KEEL_MAX_LAYERS) return;
    double& average = g->power_layer_seconds[layer];
    // Smoothing comes first, so the sleep already reflects this layer's latest time.
    keel_gpu_power_smooth(average, seconds);
    keel_gpu_power_sleep(g->power_percent, average);
}
