/*
 * Fills the streaming expert cache ahead of use, from a hotlist or from the experts a prefill's
 * router just picked. For the second way, the capture step copies the last tokens' picks of one
 * layer into a workspace tensor and stores the row count, which the seeding step later reads back,
 * so capture has to come first. Both ways pass over layers whose tensor types or switches rule the
 * cache out, and describe a layer to the cache by its file offsets and per-expert byte sizes.
 * Having nothing to do counts as success.
 */
#include "keel/gpu/keel_gpu_graph_seed.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/switches.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_stream_cache.h"
#include "keel/gpu/keel_gpu_stream_hotlist.h"
#include "keel/gpu/keel_gpu_stream_seed.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/keel_gguf.h"
#include "keel/keel_spans.h"
#include "keel/keel_variant.h"
#include "keel/keel_weights.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Row slots per layer in the seed tensor. The stride stays 64 even when fewer rows are kept, so
// capture and readback compute the same offsets.
constexpr u32 kSeedRows = 64;

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A switch whose whole text is a decimal number (saturating); none otherwise.
std::optional<u64> whole_number(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    u64 v = 0;
    for (char c : *text) {
        // One foreign character voids the whole text: "12" gives 12, while "12x", "-1" or " 5"
        // count as if the switch were not set.
        if (c < '0' || c > '9') return std::nullopt;
        const u64 d = static_cast<u64>(c - '0');
        // Tested before multiplying, so the value sticks at UINT64_MAX instead of wrapping to a
        // small number.
        v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
    }
    return v;
}

bool capture_on(const keel_gpu_graph* g) { return base::switches().keel_prefill_cache_seed && g->ssd_streaming; }

// One expert's gate (= up) and down bytes; false on overflow.
bool expert_sizes(const keel_layer_weights& l, u64& gate, u64& down) {
    const u64 gate_row = routed_expert_row_bytes(l.ffn_gate_exps), down_row = routed_expert_row_bytes(l.ffn_down_exps);
    const u64 gate_rows = l.ffn_gate_exps->dims[1], down_rows = l.ffn_down_exps->dims[1];
    // Dividing avoids the overflow the product itself could have; the zero test keeps the division
    // defined.
    if (gate_rows != 0 && gate_row > UINT64_MAX / gate_rows) return false;
    if (down_rows != 0 && down_row > UINT64_MAX / down_rows) return false;
    gate = gate_row * gate_rows;
    down = down_row * down_rows;
    return true;
}

// The up tensor has no size of its own here: it shares the gate's. A layer without one gets offset
// 0.
keel_gpu_stream_expert_layer descriptor(const keel_model* m, const keel_layer_weights& l, u32 layer, u64 gate, u64 down) {
    return {m->base, m->size, layer, keel_active_variant.n_expert, l.ffn_gate_exps->offset,
            l.ffn_up_exps != nullptr ? l.ffn_up_exps->offset : 0, l.ffn_down_exps->offset, gate, down};
}

const char* builtin_source(u32 variant) {
    switch (variant) {
        case KEEL_VARIANT_FLASH: return "built-in-flash";
        case KEEL_VARIANT_PRO: return "built-in-pro";
        case KEEL_VARIANT_GLM: return "built-in-glm52";
        default: return "built-in";
    }
}

// How many experts the hotlist seeding loads at most (0: none).
u32 preload_of(const keel_gpu_graph* g, u32 budget) {
    // A nonzero cap on the graph wins over the switch. Otherwise the default is the budget up to
    // 4096, and the switch replaces it: with a budget of 6000, no switch gives 4096, 300 gives
    // 300, and 0 or 9000 gives the full 6000.
    u64 cap = g->preload_cap;
    if (cap == 0) {
        cap = std::min<u32>(budget, 4096);
        if (const std::optional<u64> v = whole_number(base::switches().keel_stream_auto_preload_cap))
            cap = *v != 0 && *v <= budget ? *v : budget;
    }
    // No more than the model's total number of experts can be loaded, whatever the budget.
    const u64 experts = u64{keel_active_variant.n_layer} * keel_active_variant.n_expert;
    return static_cast<u32>(std::min({cap, u64{budget}, experts}));
}

}  // namespace

// Both seeding paths ask this before touching a layer, and it also guarantees them non-null gate,
// up and down tensors, which the size and descriptor helpers dereference.
bool keel_gpu_graph_seed_layer_expected(const keel_gpu_graph* g, const keel_layer_weights* l) {
    if (g == nullptr || l == nullptr || !g->ssd_streaming || g->strict) return false;
    const keel_tensor *gate = l->ffn_gate_exps, *up = l->ffn_up_exps, *down = l->ffn_down_exps;
    if (gate == nullptr || up == nullptr || down == nullptr) return false;
    const keel_model_variant& v = keel_active_variant;
    const base::Switches& s = base::switches();
    if (v.n_expert < 128) return false;
    if (v.arch == KEEL_ARCH_GLM) {
        // For this architecture the three tensors must share one of the listed types, whereas the
        // other models need the exact IQ2_XXS, IQ2_XXS, Q2_K mix and six experts per token.
        const bool one_type = gate->type == up->type && up->type == down->type &&
                              (gate->type == keel_gguf_iq2_xxs || gate->type == keel_gguf_q2_k || gate->type == keel_gguf_q4_k);
        return one_type && v.n_expert_used >= 1 && v.n_expert_used <= 8 && !s.keel_glm_disable_streaming_expert_cache;
    }
    return gate->type == keel_gguf_iq2_xxs && up->type == keel_gguf_iq2_xxs && down->type == keel_gguf_q2_k && v.n_expert_used == 6 &&
           !s.keel_moe_write_clamped_act && !s.keel_disable_routed_pair_swiglu_fusion && !s.keel_disable_iq2_selected_expert_views;
}

bool keel_gpu_graph_seed_from_hotlist(keel_gpu_graph* g, const keel_model* m, const keel_weights* w) {
    const base::Switches& s = base::switches();
    if (!g->ssd_streaming || g->no_hotlist_seeding || s.keel_no_stream_expert_hotlist) return true;
    if (m == nullptr || w == nullptr) return false;
    const keel_model_variant& v = keel_active_variant;
    // n_layer doubles as "none found". The first eligible layer's expert size then stands for all
    // layers when the budget is worked out.
    u32 first = v.n_layer;
    for (u32 l = 0; l < v.n_layer && first == v.n_layer; ++l)
        if (keel_gpu_graph_seed_layer_expected(g, &w->layers[l])) first = l;
    if (first == v.n_layer) return true;
    u64 gate = 0, down = 0;
    if (!expert_sizes(w->layers[first], gate, down)) {
        std::fprintf(stderr, "keel: streaming expert hotlist budget byte size overflow at layer %u\n", first);
        return false;
    }
    const u32 budget = keel_gpu_stream_expert_cache_budget_for_expert_size(gate, down);
    const u32 preload = budget == 0 ? 0 : preload_of(g, budget);
    if (preload == 0) return true;

    const char* file = s.keel_stream_expert_hotlist && !s.keel_stream_expert_hotlist->empty() ? s.keel_stream_expert_hotlist->c_str() : nullptr;
    const u32 current = keel_gpu_stream_expert_cache_current_count();
    // A cache already holding the preload count is left alone, but only for a built-in list
    // outside GLM; a hotlist file or a GLM model is seeded regardless.
    if (file == nullptr && v.variant != KEEL_VARIANT_GLM && current >= preload) {
        if (s.keel_stream_expert_hotlist_profile)
            std::fprintf(stderr, "keel: streaming expert hotlist seed skipped preload=%u current=%u\n", preload, current);
        return true;
    }
    const double start = now_ms();
    auto lists = std::make_unique<keel_stream_hotlist>();
    const bool loaded = file != nullptr ? keel_stream_hotlist_load_file(file, preload, v.n_layer, v.n_expert, lists.get())
                                        : keel_stream_hotlist_load_default(v.variant, preload, v.n_layer, v.n_expert, lists.get());
    if (!loaded) return false;
    if (lists->count == 0) return true;
    u32 layers = 0, experts = 0;
    for (u32 l = 0; l < v.n_layer && l < keel_seed_layers; ++l) {
        const keel_layer_weights& lw = w->layers[l];
        if (lists->lengths[l] == 0 || !keel_gpu_graph_seed_layer_expected(g, &lw)) continue;
        // Sizes are taken again for each layer, since only the first eligible one was measured for
        // the budget.
        if (!expert_sizes(lw, gate, down)) {
            std::fprintf(stderr, "keel: streaming expert hotlist seed byte size overflow at layer %u\n", l);
            return false;
        }
        const keel_gpu_stream_expert_layer d = descriptor(m, lw, l, gate, down);
        // A failure stops here without undoing the layers seeded before it.
        if (keel_gpu_stream_expert_cache_seed_experts(&d, lists->experts[l], lists->scores[l], lists->lengths[l]) == 0) return false;
        ++layers;
        experts += lists->lengths[l];
    }
    if (s.keel_stream_expert_hotlist_profile) {
        std::fprintf(stderr, "keel: streaming expert hotlist seed source=%s preload=%u loaded=%u layers=%u experts=%u time=%.3f ms\n",
                     file != nullptr ? file : builtin_source(v.variant), preload, lists->count, layers, experts, now_ms() - start);
    }
    return true;
}

bool keel_gpu_graph_capture_prefill_seed(keel_gpu_graph* g, u32 layer, u32 tokens) {
    if (!capture_on(g)) return true;
    const std::optional<u64> asked = whole_number(base::switches().keel_prefill_cache_seed_k);
    if (asked && *asked == 0) return true;
    // Defaults to one row and is limited by the slots and the chunk: asking for 8 on a 5-token
    // chunk keeps 5. Zero tokens give 0, which fails below.
    const u64 k = std::min<u64>({asked.value_or(1), kSeedRows, tokens});
    g->workspace.prefill_seed_rows = static_cast<u32>(k);
    const keel_gpu_tensor seed = g->workspace.prefill_seed_selected, picks = g->workspace.batch_router_selected;
    if (seed == nullptr || picks == nullptr || layer >= keel_active_variant.n_layer || k == 0) return false;
    const u64 row = u64{keel_active_variant.n_expert_used} * 4;
    // Takes the chunk's last k rows. With 6 picks a row is 24 bytes, so for 100 tokens and k = 2,
    // layer 3 copies 48 bytes from offset 2352 to offset 4608.
    return keel_gpu_tensor_copy(seed, u64{layer} * kSeedRows * row, picks, (tokens - k) * row, k * row) != 0;
}

bool keel_gpu_graph_seed_from_prefill(keel_gpu_graph* g, const keel_model* m, const keel_weights* w, u32 first, u32 last) {
    const base::Switches& s = base::switches();
    const std::optional<u64> k_switch = whole_number(s.keel_prefill_cache_seed_k);
    if (!capture_on(g) || (k_switch && *k_switch == 0)) return true;
    // The stored count is used rather than the switch, because a short chunk may have captured
    // fewer rows than asked for.
    const u32 k = g->workspace.prefill_seed_rows;
    if (m == nullptr || w == nullptr || g->workspace.prefill_seed_selected == nullptr || k == 0 || k > kSeedRows) return false;
    const keel_model_variant& v = keel_active_variant;
    const u32 used = v.n_expert_used;
    const double start = now_ms();
    // Sized for every layer and slot, so one read fetches the whole tensor and the capture's layer
    // and row indexing applies unchanged.
    std::vector<std::uint32_t> ids(std::size_t{v.n_layer} * kSeedRows * used);
    if (keel_gpu_tensor_read(g->workspace.prefill_seed_selected, 0, ids.data(), ids.size() * 4) == 0) return false;
    u32 layers = 0;
    // `last` is inclusive and is clamped to the final layer.
    for (u32 l = first; l <= std::min(last, v.n_layer - 1); ++l) {
        const keel_layer_weights& lw = w->layers[l];
        if (!keel_gpu_graph_seed_layer_expected(g, &lw)) continue;
        u64 gate = 0, down = 0;
        if (!expert_sizes(lw, gate, down)) {
            std::fprintf(stderr, "keel: Metal prefill expert-cache seed byte size overflow at layer %u\n", l);
            return false;
        }
        const keel_gpu_stream_expert_layer d = descriptor(m, lw, l, gate, down);
        for (u32 r = 0; r < k; ++r) {
            // One call per captured token, oldest first, so the prompt's latest picks reach the
            // cache last.
            if (keel_gpu_stream_expert_cache_seed_selected(&d, ids.data() + (std::size_t{l} * kSeedRows + r) * used, used) == 0) return false;
        }
        ++layers;
    }
    if (s.keel_prefill_cache_seed_profile) {
        std::fprintf(stderr, "keel: Metal streaming prefill expert-cache seed k=%u layers=%u rows=%u time=%.3f ms\n", k, layers, k * layers,
                     now_ms() - start);
    }
    return true;
}
