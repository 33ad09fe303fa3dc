/*
 * Carries the expert picks at the end of a prefill over into the streaming expert cache. Capture
 * runs per layer and copies the last rows of the batch router's picks into that layer's fixed
 * block, recording the row count and a flag on the graph. Seeding runs afterwards, reads all
 * blocks back in one go and requests each flagged layer's experts row by row. Both depend on the
 * same block layout, and capture must have finished on the GPU before the read.
 */
#include "keel/gpu/keel_gpu_glm_stream_seed.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/switches.h"
#include "keel/gpu/keel_gpu_glm_graph.h"
#include "keel/gpu/keel_gpu_glm_stream_maps.h"
#include "keel/gpu/keel_gpu_stream_seed.h"
#include "keel/gpu/keel_gpu_stream_timing.h"
#include "keel/gpu/keel_gpu_switches.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/keel_gguf.h"
#include "keel/keel_spans.h"
#include "keel/keel_variant.h"
#include "keel/keel_weights.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Rows and layers of the capture layout. Blocks are spaced by seed_rows even when fewer rows are
// kept, so a layer's place does not depend on K.
constexpr u32 seed_rows = 64, seed_layers = 79;

bool seeding_on(const keel_gpu_glm_graph* g) { return base::switches().keel_prefill_cache_seed && g->ssd_streaming; }

// The K switch: 1 unless a whole number.
u64 asked_rows() { return keel_gpu_text_u64(base::textOf(base::switches().keel_prefill_cache_seed_k), 1, 0, UINT64_MAX); }

// Capture and seeding both size their rows by n_expert_used, so both apply this limit before using
// it.
bool used_ok() { return keel_active_variant.n_expert_used >= 1 && keel_active_variant.n_expert_used <= 8; }

// Bytes of one expert of a 3-D expert tensor; 0 on overflow.
u64 expert_bytes(const keel_tensor* t) {
    // Reached only after seeded_layer has ruled out null expert tensors, so t is not tested here.
    const u64 row = routed_expert_row_bytes(t);
    return t->dims[1] <= UINT64_MAX / row ? row * t->dims[1] : 0;
}

// Whether the layer's experts come through the streaming cache.
bool seeded_layer(const keel_gpu_glm_graph* g, const keel_weights* w, u32 il) {
    const keel_layer_weights& l = w->layers[il];
    // The bound on il comes first because it guards the index into prefill_seed_captured.
    if (il >= seed_layers || !g->prefill_seed_captured[il] || g->strict || l.ffn_gate_exps == nullptr || l.ffn_up_exps == nullptr ||
        l.ffn_down_exps == nullptr || keel_gpu_glm_stream_resident_prefix_layer(&l, il))
        return false;
    return glm_stream_expert_cache_addr_layout_supported(w, &l, il) || glm_stream_selected_expert_cache_supported(&l, il);
}

}  // namespace

bool keel_gpu_glm_capture_prefill_seed(keel_gpu_glm_graph* g, u32 layer, u32 tokens) {
    if (!seeding_on(g)) return true;
    const u64 asked = asked_rows();
    if (asked == 0) return true;
    const keel_model_variant& v = keel_active_variant;
    if (g->prefill_seed_router_selected == nullptr || g->batch_router_selected == nullptr || layer >= seed_layers || layer >= v.n_layer ||
        !used_ok() || tokens == 0)
        return false;
    // K is cut to the batch's tokens so that tokens - k below cannot wrap. With 4 rows asked, 512
    // tokens and 8 picks a token, a row is 32 bytes: layer 5 copies 128 bytes from offset 508 * 32
    // = 16,256 to offset 5 * 64 * 32 = 10,240.
    const u64 k = std::min<u64>({asked, seed_rows, tokens}), row = 4ull * v.n_expert_used;
    if (keel_gpu_tensor_copy(g->prefill_seed_router_selected, u64{layer} * seed_rows * row, g->batch_router_selected, (tokens - k) * row,
                             k * row) == 0)
        return false;
    // Set only after the copy was accepted, so a refused one does not mark the layer. The row
    // count is a single value for the graph, and the latest capture decides how many rows seeding
    // takes from each block.
    g->prefill_seed_rows = static_cast<u32>(k);
    g->prefill_seed_captured[layer] = true;
    return true;
}

bool keel_gpu_glm_seed_from_prefill(keel_gpu_glm_graph* g, const keel_model* m, const keel_weights* w) {
    // No captured rows counts as success: there is nothing to warm.
    if (!seeding_on(g) || asked_rows() == 0 || g->prefill_seed_rows == 0) return true;
    const keel_model_variant& v = keel_active_variant;
    const u32 k = g->prefill_seed_rows, used = v.n_expert_used;
    if (m == nullptr || w == nullptr || k > seed_rows || g->prefill_seed_router_selected == nullptr || v.n_layer > seed_layers || !used_ok())
        return false;
    // The slice includes both first and last, hence the + 1 for the end pointer. An empty slice or
    // one without a marked layer ends here, before the GPU tensor is read.
    if (g->last < g->first || std::none_of(g->prefill_seed_captured + g->first, g->prefill_seed_captured + g->last + 1, [](bool c) { return c; }))
        return true;
    const double start = keel_gpu_now_ms();
    // Sized for every layer of the model, not just the slice, so that rows are found by absolute
    // layer number. Blocks of unmarked layers are read too but skipped below.
    std::vector<u32> ids(std::size_t{v.n_layer} * seed_rows * used);
    if (keel_gpu_tensor_read(g->prefill_seed_router_selected, 0, ids.data(), 4 * ids.size()) == 0) return false;
    u32 layers = 0;
    for (u32 il = g->first; il <= g->last && il < v.n_layer; ++il) {
        if (!seeded_layer(g, w, il)) continue;
        const keel_layer_weights& l = w->layers[il];
        const u64 gate = expert_bytes(l.ffn_gate_exps), down = expert_bytes(l.ffn_down_exps);
        // A size of 0 stands for an overflow. Seeding stops here, though layers before this one
        // have already been handed to the cache.
        if (gate == 0 || down == 0) {
            std::fprintf(stderr, "keel: GLM prefill expert-cache seed byte size overflow at layer %u\n", il);
            return false;
        }
        const keel_gpu_stream_expert_layer request{m->base, m->size, il, v.n_expert, l.ffn_gate_exps->offset, l.ffn_up_exps->offset,
                                                   l.ffn_down_exps->offset, gate, down};
        for (u32 r = 0; r < k; ++r) {
            // The index follows the capture layout: with 8 picks a row, row 2 of layer 5 starts at
            // id (5 * 64 + 2) * 8 = 2,576.
            const u32* row = ids.data() + (std::size_t{il} * seed_rows + r) * used;
            if (keel_gpu_stream_expert_cache_seed_experts(&request, row, nullptr, used) == 0) return false;
        }
        ++layers;
    }
    if (base::switches().keel_prefill_cache_seed_profile) {
        std::fprintf(stderr, "keel: GLM streaming prefill expert-cache seed k=%u layers=%u rows=%u time=%.3f ms\n", k, layers, k * layers,
                     keel_gpu_now_ms() - start);
    }
    // The row count and the flags are left as they were, so another call would seed the same rows
    // again.
    return true;
}
