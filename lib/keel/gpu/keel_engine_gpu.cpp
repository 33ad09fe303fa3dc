/*
 * Takes an engine whose weights are already read through the GPU half of opening, in a fixed
 * order: runtime modes and expert cache, then the model mappings, then the Q4 expert tables. Each
 * stage runs only if the one before it succeeded, and a refusal ends the open with 1. What is
 * mapped depends on two flags: a plain open maps the whole tensor data, while SSD streaming or a
 * layer slice maps only a list of spans. The helpers share no state of their own; they read and
 * update the engine passed in.
 */
#include "keel/gpu/keel_engine_gpu.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_stream_install.h"
#include "keel/gpu/keel_gpu_modes.h"
#include "keel/gpu/keel_gpu_stream_setters.h"
#include "keel/gpu/keel_q4_preload.h"
#include "keel/keel_memory.h"
#include "keel/keel_spans.h"
#include "keel/keel_ssd.h"
#include "keel/keel_variant.h"
#include "keel/keel_weights.h"

namespace {

constexpr double gib = 1073741824.0;

bool has_routed(const keel_layer_weights& l) { return l.ffn_gate_exps != nullptr && l.ffn_up_exps != nullptr && l.ffn_down_exps != nullptr; }

// The expert size and the routed layers whose experts are of another size.
void note_streaming_expert_size(const keel_engine* e) {
    std::uint64_t bytes = 0;
    // Without a routed expert size there is nothing to size the cache's slabs by, so the setter
    // and all the warnings below are skipped.
    if (!keel_streaming_routed_expert_bytes(&e->weights, &bytes) || bytes == 0) return;
    keel_gpu_set_streaming_expert_cache_expert_bytes(bytes);
    std::uint32_t routed = 0, off = 0;
    const std::uint32_t layers = weights_main_layer_count();
    for (std::uint32_t l = 0; l < layers; ++l) {
        if (!has_routed(e->weights.layers[l])) continue;
        ++routed;
        if (!weights_streaming_layer_experts_uniform(&e->weights, l)) ++off;
    }
    if (off > 0) {
        std::fprintf(stderr,
                     "keel: SSD streaming mixed-precision model: %u/%u routed layers off the slab size class will bypass the expert cache and "
                     "read experts via mapped model views\n",
                     off, routed);
    }
    // A strict majority: 5 of 9 layers warns, 4 of 8 does not.
    if (off * 2 > routed) {
        std::fprintf(stderr,
                     "keel: WARNING: the majority of routed layers (%u/%u) are off the slab size class (is the FIRST routed layer itself "
                     "boosted?); expert-cache hit rate will be catastrophic\n",
                     off, routed);
    }
    const std::uint32_t used = keel_active_variant.n_expert_used;
    // Layers off the size class bypass the cache, so they don't count towards the working set.
    // With 60 routed layers, 2 of them off, and 8 experts used, a token touches 58 x 8 = 464
    // experts, and a cache under 928 gets the warning. At 16 MiB an expert the line would give
    // 14.50 GiB.
    const std::uint64_t working = static_cast<std::uint64_t>(routed - off) * used;
    const std::uint32_t cache = e->expert_cache_experts;
    if (working != 0 && cache != 0 && cache < 2 * working) {
        std::fprintf(stderr,
                     "keel: WARNING: SSD streaming expert cache (%u experts) is under twice the per-token routed working set (%u layers x %u "
                     "experts = %llu); expect heavy thrashing below %.2f GiB\n",
                     cache, routed - off, used, static_cast<unsigned long long>(working),
                     static_cast<double>(2 * working) * static_cast<double>(bytes) / gib);
    }
}

// Steps 26-28: the runtime's modes and the streaming cache. 0 to go on.
int configure_modes(keel_engine* e, const keel_engine_options* o, const keel_load_range& r) {
    keel_gpu_set_quality(o->quality);
    keel_gpu_set_glm_model(keel_active_variant.arch == KEEL_ARCH_GLM);
    keel_gpu_set_ssd_streaming(e->ssd_streaming);
    if (!keel_engine_configure_streaming_auto_cache(e) || !keel_engine_configure_streaming_cache_budget(e)) return 1;
    // Held to INT32_MAX before the cast, so a context of 3,000,000,000 becomes 2,147,483,647 and
    // not a negative number.
    const int context = static_cast<int>(std::min<std::uint32_t>(o->ctx_size, INT32_MAX));
    if (!keel_engine_glm_streaming_memory_guard(e, r.sliced, r.first, r.last, r.with_output, context)) return 1;
    // Read from the engine only once both cache steps and the memory guard have passed; the size
    // notes after it compare against this same count.
    keel_gpu_set_streaming_expert_cache_budget(e->expert_cache_experts);
    if (e->ssd_streaming) note_streaming_expert_size(e);
    return 0;
}

// The end of the range as the log lines show it: "31" for a slice without the output, "31+output"
// with it, and "output" when the options leave the last layer open (UINT32_MAX).
std::string slice_end(const keel_engine_options* o, const keel_load_range& r) {
    if (!r.with_output) return std::to_string(r.last);
    return o->last_layer == UINT32_MAX ? "output" : std::to_string(r.last) + "+output";
}

// Maps from the start of the tensor data to the end of the file, so a file of 1,000 bytes with
// data at 100 gives a range of 900.
bool map_whole(const keel_model& m) {
    return keel_gpu_set_model_map_range(m.base, m.size, m.data_offset, m.size - m.data_offset, m.max_tensor_bytes) != 0;
}

// Step 29 for a span form: 0 mapped, 1 refused (after its line), 2 the
// runtime could not map.
int map_model_spans(keel_engine* e, const keel_engine_options* o, const keel_load_range& r) {
    model_map_span_vec spans{};
    const char* backend = keel_backend_name(e->backend);
    int status = 0;
    // The order of the tests matters: streaming is asked first, so a plain slice is reached only
    // without streaming. A streamed whole model starts with just the token embedding mapped.
    if (e->ssd_streaming && !r.sliced) {
        if (!weights_model_map_token_spans(&e->weights, &spans)) {
            std::fputs("keel: invalid SSD streaming initial token embedding map\n", stderr);
            status = 1;
        } else {
            std::fprintf(stderr, "keel: SSD streaming initial %s model map restricted to token embedding (%u spans, %.2f GiB tensor span)\n",
                         backend, spans.count, static_cast<double>(model_map_span_vec_bytes(&spans)) / gib);
        }
    } else if (e->ssd_streaming) {
        if (!weights_model_map_decode_static_slice_spans(&e->weights, r.first, r.last, r.first == 0, r.with_output, &spans)) {
            std::fputs("keel: invalid SSD streaming initial token embedding map\n", stderr);
            status = 1;
        } else {
            std::fprintf(stderr,
                         "keel: SSD streaming initial %s model map restricted to token + non-routed layers %u:%s (%u spans, %.2f GiB tensor span)\n",
                         backend, r.first, slice_end(o, r).c_str(), spans.count, static_cast<double>(model_map_span_vec_bytes(&spans)) / gib);
        }
    } else if (!weights_model_map_spans(&e->weights, r.first, r.last, r.with_output, &spans)) {
        std::fprintf(stderr, "keel: invalid model load layer slice %u:%s\n", r.first, slice_end(o, r).c_str());
        status = 1;
    } else {
        std::fprintf(stderr, "keel: restricting %s model map to layers %u:%s (%u spans, %.2f GiB tensor span)\n", backend, r.first,
                     slice_end(o, r).c_str(), spans.count, static_cast<double>(model_map_span_vec_bytes(&spans)) / gib);
    }
    // Failures are carried in status instead of returned at once, so that every path reaches the
    // free of the span array below.
    if (status == 0 && !keel_gpu_map_model_spans(e->model, spans)) status = 2;
    std::free(spans.items);
    return status;
}

void print_map_failure(const keel_engine* e, const char* what) {
    std::fprintf(stderr,
                 "keel: %s failed to map %s views; aborting startup. This is commonly caused by insufficient memory or accelerator VM budget.\n",
                 keel_backend_name(e->backend), what);
}

// Steps 29-30: 0 mapped, 1 refused.
int map_models(keel_engine* e, const keel_engine_options* o, const keel_load_range& r) {
    keel_gpu_set_model_fd(e->model.fd);
    if (e->ssd_streaming || r.sliced) {
        const int status = map_model_spans(e, o, r);
        // Status 1 has already printed its own line; only status 2 still needs the general mapping
        // message.
        if (status == 1) return 1;
        if (status == 2) {
            print_map_failure(e, "model");
            return 1;
        }
    } else if (!map_whole(e->model)) {
        print_map_failure(e, "model");
        return 1;
    } else {
        // Set for the whole map only; the span forms leave mapped_bytes as it was.
        e->mapped_bytes = e->model.size - e->model.data_offset;
    }
    // The support model is mapped whole even when the main model is streamed or sliced.
    const bool support = e->has_mtp || (e->support_kind == KEEL_SUPPORT_DSPARK && e->dspark_enabled);
    if (support && !map_whole(e->support)) {
        print_map_failure(e, "support model");
        return 1;
    }
    return 0;
}

}  // namespace

int keel_engine_open_gpu(keel_engine* e, const keel_engine_options* o, const keel_load_range& r) {
    if (configure_modes(e, o, r) != 0 || map_models(e, o, r) != 0) return 1;
    if (!keel_engine_preload_pro_q4_expert_tables(e, r.sliced, r.first, r.last)) return 1;
    std::fprintf(stderr, "keel: %s backend initialized for graph diagnostics\n", keel_backend_name(e->backend));
    return 0;
}
