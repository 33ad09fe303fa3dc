/*
 * Walks the layers of the load range and has the GPU runtime build Q4 expert tables for the
 * eligible ones. wanted decides from the engine, the active variant and the switches whether to do
 * anything, eligible filters by layer, and expert_bytes gives the sizes passed on. Skipped work
 * counts as success; only a size overflow or a refused preload fails, and tables made for earlier
 * layers are not undone here.
 */
#include "keel/gpu/keel_q4_preload.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/switches.h"
#include "keel/gpu/keel_gpu_modes.h"
#include "keel/gpu/keel_gpu_q4_tables.h"
#include "keel/keel_conventions.h"
#include "keel/keel_engine.h"
#include "keel/keel_spans.h"
#include "keel/keel_variant.h"
#include "keel/keel_weights.h"

namespace {

// Whether the preload is asked for: the Pro model on the GPU without
// streaming, with a selected-expert Q4 path switched on and a table form
// available or asked for by name.
bool wanted(const keel_engine* e) {
    if (e->backend != KEEL_BACKEND_METAL || e->ssd_streaming || keel_active_variant.variant != KEEL_VARIANT_PRO) return false;
    const base::Switches& s = base::switches();
    if (s.keel_no_pro_q4_table_preload) return false;
    const bool any_view = s.keel_q4_selected_expert_views || s.keel_pro_q4_selected_expert_views;
    const bool any_table = s.keel_q4_expert_table || s.keel_q4_expert_address_table || s.keel_pro_q4_table_auto || s.keel_pro_q4_address_auto;
    if (!any_view && !any_table) return false;
    // Naming a table switch is enough by itself. With only the view switches on, the runtime must
    // report the automatic table as available.
    return any_table || keel_gpu_pro_q4_expert_table_auto_available() != 0;
}

// The three expert tensors must each be Q4_K with 384 as third dimension, matching the count
// passed to the preload. n_dims is tested before dims[2] is read, and expert_bytes relies on this
// check for non-null tensors.
bool eligible(const keel_layer_weights& l) {
    for (const keel_tensor* t : {l.ffn_gate_exps, l.ffn_up_exps, l.ffn_down_exps}) {
        if (t == nullptr || t->type != KEEL_TYPE_Q4_K || t->n_dims < 3 || t->dims[2] != 384) return false;
    }
    return keel_active_variant.n_expert_used == 6;
}

// Row bytes times rows, or false when it overflows.
bool expert_bytes(const keel_tensor* t, std::uint64_t* out) {
    const std::uint64_t row = routed_expert_row_bytes(t);
    // Dividing first catches a product that would wrap; the zero test keeps the division valid.
    if (t->dims[1] != 0 && row > UINT64_MAX / t->dims[1]) return false;
    *out = row * t->dims[1];
    return true;
}

}  // namespace

bool keel_engine_preload_pro_q4_expert_tables(const keel_engine* e, bool sliced, std::uint32_t first, std::uint32_t last) {
    if (!wanted(e)) return true;
    const std::uint32_t layers = weights_main_layer_count();
    if (layers == 0) return true;
    // Without a slice, the caller's first and last are ignored.
    if (!sliced) {
        first = 0;
        last = layers - 1;
    }
    // An open-ended last such as 0xFFFFFFFF becomes the final layer: with 61 layers, 10 to
    // 0xFFFFFFFF means 10 to 60. The zero-layer return above keeps layers - 1 from wrapping, and
    // the cap lets the loop's counter pass last.
    last = std::min(last, layers - 1);
    if (first > last) return true;
    const double started = now_sec();
    std::uint32_t preloaded = 0;
    for (std::uint32_t layer = first; layer <= last; ++layer) {
        const keel_layer_weights& l = e->weights.layers[layer];
        if (!eligible(l)) continue;
        std::uint64_t gate = 0, down = 0;
        if (!expert_bytes(l.ffn_gate_exps, &gate) || !expert_bytes(l.ffn_down_exps, &down)) {
            std::fprintf(stderr, "keel: PRO Q4 expert table preload byte size overflow at layer %u\n", layer);
            return false;
        }
        if (!keel_gpu_preload_q4_expert_tables(e->model.base, e->model.size, l.ffn_gate_exps->offset, l.ffn_up_exps->offset,
                                               l.ffn_down_exps->offset, gate, down, 384)) {
            std::fprintf(stderr, "keel: Metal failed to preload PRO Q4 expert tables for layer %u\n", layer);
            return false;
        }
        ++preloaded;
    }
    // Prints the range walked, which may include layers skipped as ineligible.
    if (preloaded > 0) std::fprintf(stderr, "keel: Metal preloaded PRO Q4 expert tables for layers %u:%u in %.2fs\n", first, last, now_sec() - started);
    return true;
}
