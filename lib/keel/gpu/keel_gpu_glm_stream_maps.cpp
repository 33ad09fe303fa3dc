/*
 * Chooses which byte ranges of the model file are installed for the next piece of GPU work and
 * installs them. Each map call hands a span builder to install, which clears the graph's
 * static-map record, builds the list, installs it and frees it. The layer calls first decide
 * between a whole layer and its decode spans, from the switches, the layer's place and what the
 * expert cache supports. The static decode map alone sets the record again, so a later map of
 * another kind invalidates it.
 */
#include "keel/gpu/keel_gpu_glm_stream_maps.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/switches.h"
#include "keel/gpu/keel_gpu_glm_graph.h"
#include "keel/gpu/keel_gpu_stream_cache.h"
#include "keel/gpu/keel_gpu_stream_install.h"
#include "keel/gpu/keel_gpu_switches.h"
#include "keel/keel_gguf.h"
#include "keel/keel_spans.h"
#include "keel/keel_variant.h"
#include "keel/keel_weights.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

constexpr u32 default_full_layer_min = 64;

// Builds with `build`, installs under `label`; `missing` when nothing was built.
template <typename Build>
bool install(keel_gpu_glm_graph* g, const keel_model* model, const char* label, Build build, const char* missing, u32 layer = 0) {
    if (!g->ssd_streaming) return true;
    // Cleared before building, so a failed build or install also leaves the record false and
    // nobody takes the static map for current.
    g->static_decode_map_ready = false;
    // Zeroed so that the free below gets a null pointer when the builder fails before allocating.
    model_map_span_vec spans{};
    const bool built = build(&spans);
    // missing is used as the format string. Callers without a layer number pass a text with no
    // conversion, and printf ignores the extra argument.
    if (!built) std::fprintf(stderr, missing, layer);
    const bool ok = built && keel_gpu_stream_install_model_spans(model, &spans, label);
    // The list is released on success and failure alike, so the installed map cannot depend on
    // this array afterwards.
    std::free(spans.items);
    return ok;
}

bool map_whole_layer(keel_gpu_glm_graph* g, const keel_model* model, const keel_weights* w, u32 il) {
    return install(
        g, model, "layer", [&](model_map_span_vec* s) { return weights_model_map_spans(w, il, il, false, s); },
        "keel: Metal SSD streaming could not build layer %u spans\n", il);
}

bool map_decode_spans(keel_gpu_glm_graph* g, const keel_model* model, const keel_weights* w, u32 il) {
    return install(
        g, model, "decode layer", [&](model_map_span_vec* s) { return weights_model_map_decode_layer_spans(w, il, s); },
        "keel: Metal SSD streaming could not build decode layer %u spans\n", il);
}

bool trace_on() {
    const char* text = base::textOf(base::switches().keel_gpu_stream_map_trace);
    return text != nullptr && *text != '\0' && std::strcmp(text, "0") != 0;
}

// Layers below n_dense_lead are dense and have no experts to route to.
bool routed(u32 il) { return il >= keel_active_variant.n_dense_lead; }

// Bytes of one expert of a 3-D expert tensor; 0 when not known.
u64 expert_bytes(const keel_tensor* t) {
    if (t == nullptr || t->n_dims != 3) return 0;
    const u64 row = routed_expert_row_bytes(t);
    // The test for row 0 comes first because the limit divides by it. A product that would pass 64
    // bits yields 0, which prefill_through_cache treats as unknown and answers with the whole
    // layer.
    return row != 0 && t->dims[1] <= UINT64_MAX / row ? row * t->dims[1] : 0;
}

// Whether a prefill chunk of a routed layer reads its experts through the cache.
bool prefill_through_cache(const keel_weights* w, u32 il, u32 tokens) {
    const keel_layer_weights& l = w->layers[il];
    if (tokens < 2 || !glm_stream_expert_cache_addr_layout_supported(w, &l, il)) return false;
    const u64 gate = expert_bytes(l.ffn_gate_exps), down = expert_bytes(l.ffn_down_exps);
    // The cache must hold at least one token's picks at this expert size. With 8 experts used, a
    // budget of 7 sends the layer to the whole map and 8 lets it go through the cache.
    return gate != 0 && down != 0 && keel_gpu_stream_expert_cache_budget_for_expert_size(gate, down) >= keel_active_variant.n_expert_used;
}

}  // namespace

bool keel_gpu_glm_stream_map_token(keel_gpu_glm_graph* g, const keel_model* model, const keel_weights* w) {
    return install(
        g, model, "token embedding", [&](model_map_span_vec* s) { return weights_model_map_token_spans(w, s); },
        "keel: Metal SSD streaming could not build token embedding span\n");
}

bool keel_gpu_glm_stream_map_output(keel_gpu_glm_graph* g, const keel_model* model, const keel_weights* w) {
    return install(
        g, model, "output head", [&](model_map_span_vec* s) { return weights_model_map_output_spans(w, s); },
        "keel: Metal SSD streaming could not build output head spans\n");
}

bool keel_gpu_glm_stream_map_static_decode(keel_gpu_glm_graph* g, const keel_model* model, const keel_weights* w) {
    const bool ok = install(
        g, model, "static decode", [&](model_map_span_vec* s) { return weights_model_map_decode_static_spans(w, s); },
        "keel: Metal SSD streaming could not build static decode spans\n");
    // This has to follow install, which cleared the record. ok is also true on a graph that does
    // not stream, where no map was installed, hence the separate ssd_streaming test.
    g->static_decode_map_ready = ok && g->ssd_streaming && !base::switches().keel_stream_no_static_map_state_cache;
    return ok;
}

bool keel_gpu_glm_stream_resident_prefix_layer(const keel_layer_weights* l, u32 il) {
    const u32 first_routed = keel_active_variant.n_dense_lead;
    // The first comparison keeps the unsigned subtraction from wrapping for dense layers. With 3
    // dense layers and a resident count of 2, layers 3 and 4 can qualify and layer 5 cannot.
    return il >= first_routed && il - first_routed < keel_glm_full_resident_layers && weights_glm_layer_fully_residable(l);
}

bool keel_gpu_glm_stream_map_decode_layer(keel_gpu_glm_graph* g, const keel_model* model, const keel_weights* w, u32 il) {
    const keel_layer_weights& l = w->layers[il];
    const base::Switches& s = base::switches();
    const bool whole = s.keel_metal_glm_streaming_decode_full_layer_map || s.keel_glm_streaming_decode_full_layer_map;
    // The whole-map switches win over everything else. A resident-prefix layer must not take the
    // decode spans, because its experts are read from the mapping and not from the cache.
    const bool cached = !whole && routed(il) && !keel_gpu_glm_stream_resident_prefix_layer(&l, il) &&
                        (glm_stream_expert_cache_addr_layout_supported(w, &l, il) || glm_stream_selected_expert_cache_supported(&l, il));
    return cached ? map_decode_spans(g, model, w, il) : map_whole_layer(g, model, w, il);
}

bool keel_gpu_glm_stream_map_prefill_layer(keel_gpu_glm_graph* g, const keel_model* model, const keel_weights* w, u32 il, u32 tokens,
                                           bool full_layer) {
    // Returning here also keeps the trace line from reporting a map that is not installed.
    if (!g->ssd_streaming) return true;
    const char* mode = "full-prefill";
    // A dense layer gets its decode spans here under the cache mode's name, although it has no
    // experts; the decode road above maps such a layer whole.
    if (!full_layer) mode = !routed(il) || prefill_through_cache(w, il, tokens) ? "decode-expert-cache" : "full-layer";
    if (trace_on()) std::fprintf(stderr, "keel: GLM SSD prefill map layer=%u tokens=%u mode=%s\n", il, tokens, mode);
    // The mode text both appears in the trace and picks the map, so a renamed mode must be changed
    // here too.
    if (std::strcmp(mode, "decode-expert-cache") == 0) return map_decode_spans(g, model, w, il);
    return map_whole_layer(g, model, w, il);
}

bool keel_gpu_glm_stream_prefill_full_layer_enabled(bool streaming, u32 tokens) {
    const base::Switches& s = base::switches();
    if (!streaming || s.keel_glm_no_prefill_full_layer) return false;
    // Only a result of 1 forces whole layers; any other falls through to the token threshold.
    if (keel_gpu_word_switch("KEEL_METAL_GLM_STREAMING_PREFILL_FULL_LAYER", base::textOf(s.keel_glm_prefill_full_layer)) == 1) return true;
    u32 min = keel_gpu_switch_count(base::textOf(s.keel_glm_prefill_full_layer_min_tokens), default_full_layer_min);
    if (min == 0) min = default_full_layer_min;
    // The threshold itself counts: at the default of 64, a prefill of 63 tokens does not map whole
    // layers and one of 64 does.
    return tokens >= min;
}
