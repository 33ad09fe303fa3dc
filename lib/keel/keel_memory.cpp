#include "keel/keel_memory.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/switches.h"
#include "base/text.h"
#include "keel/keel_conventions.h"
#include "keel/keel_spans.h"
#include "keel/keel_variant.h"

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr std::uint32_t kMaxGraphRawRows = 8192;

using u64 = std::uint64_t;

u64 add(std::initializer_list<u64> terms) {
    u64 total = 0;
    for (u64 t : terms) total = keel_sat_add(total, t);
    return total;
}
u64 mul(std::initializer_list<u64> factors) {
    u64 product = 1;
    for (u64 f : factors) product = keel_sat_mul(product, f);
    return product;
}

std::uint32_t to_u32(u64 value) { return value > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(value); }

std::uint32_t context_rows(int context) { return context < 2 ? 1 : static_cast<std::uint32_t>(context); }

// A whole positive decimal number at the start of a switch's text.
std::optional<u64> positive_number(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    char* end = nullptr;
    const long long value = std::strtoll(text->c_str(), &end, 10);
    if (end == text->c_str() || value <= 0) return u64{0};
    return static_cast<u64>(value);
}

// A finite number spelled by the whole text.
std::optional<double> finite_number(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text->c_str(), &end);
    if (end == text->c_str() || *end != '\0' || !std::isfinite(value)) return std::nullopt;
    return value;
}

keel_memory_estimate cpu_estimate(std::uint32_t c) {
    const keel_model_variant& v = keel_active_variant;
    keel_memory_estimate e{};
    e.raw_rows = std::max<std::uint32_t>(1, std::min(v.n_swa, c));
    e.raw_kv = mul({v.n_layer, e.raw_rows, v.head_dim, 4});
    e.compressed_rows = c / 4 + 2;
    if (v.arch != KEEL_ARCH_GLM) {
        for (std::uint32_t layer = 0; layer < v.n_layer && layer < KEEL_MAX_LAYERS; ++layer) {
            const std::uint32_t r = keel_layer_compress_ratio[layer];
            if (r == 0) continue;
            const u64 width = r == 4 ? u64{v.head_dim} + v.indexer_head_dim : v.head_dim;
            e.compressed_kv = add({e.compressed_kv, mul({width, 4, c / r + 2})});
        }
    }
    e.scratch = add({mul({4, add({e.raw_rows, e.compressed_rows})}), mul({5, e.compressed_rows})});
    e.total = add({e.raw_kv, e.compressed_kv, e.scratch});
    return e;
}

keel_memory_estimate dsv4_graph_estimate(int context, std::uint32_t requested_chunk) {
    const keel_model_variant& v = keel_active_variant;
    const std::uint32_t c = context_rows(context);
    keel_memory_estimate e{};
    const std::uint32_t p = keel_graph_prefill_chunk(context, requested_chunk);
    e.prefill_chunk = p;
    e.raw_rows = keel_graph_raw_rows(c, p);
    const std::uint32_t C = keel_smallest_compress_ratio(c);
    e.compressed_rows = c / C + 2;
    e.raw_kv = mul({v.n_layer, e.raw_rows, v.head_dim, 4});
    for (std::uint32_t layer = 0; layer < v.n_layer && layer < KEEL_MAX_LAYERS; ++layer) {
        const std::uint32_t r = keel_layer_compress_ratio[layer];
        if (r == 0) continue;
        const u64 rows = c / r + 2;
        e.compressed_kv = add({e.compressed_kv, mul({2, v.head_dim, rows})});
        if (r == 4) e.compressed_kv = add({e.compressed_kv, mul({4, v.indexer_head_dim, rows})});
    }
    e.scratch = mul({4, add({mul({2, p, e.compressed_rows}), mul({v.head_dim, p / C + 2})})});
    e.total = add({e.raw_kv, e.compressed_kv, e.scratch});
    return e;
}

std::uint32_t glm_main_layers() {
    const keel_model_variant& v = keel_active_variant;
    return v.n_nextn_layer < v.n_layer && v.n_layer <= KEEL_MAX_LAYERS ? v.n_layer - v.n_nextn_layer : 0;
}

bool guard_switched_off() {
    const auto& text = base::switches().keel_glm_memory_guard;
    if (!text) return false;
    const std::string lower = base::asciiLower(*text);
    return lower == "0" || lower == "false" || lower == "off" || lower == "no";
}

// The bytes of the model a GLM graph needs resident (the guard's S).
u64 guard_model_bytes(const keel_engine* engine, const keel_weights* weights, bool streaming, bool sliced,
                      std::uint32_t first, std::uint32_t last, bool include_token, bool include_output) {
    if (!streaming && engine->tp_shard_bytes != 0) return engine->tp_shard_bytes;
    model_map_span_vec spans{};
    u64 bytes = 0;
    if (sliced && weights != nullptr) {
        const bool ok = streaming ? weights_model_map_decode_static_slice_spans(weights, first, last, include_token,
                                                                                include_output, &spans)
                                  : weights_model_map_spans(weights, first, last, include_output, &spans);
        if (ok) bytes = model_map_span_vec_bytes(&spans);
    }
    if (bytes == 0 && streaming && weights != nullptr) {
        if (weights_model_map_token_spans(weights, &spans)) bytes = std::max(bytes, model_map_span_vec_bytes(&spans));
        if (weights_model_map_output_spans(weights, &spans)) bytes = std::max(bytes, model_map_span_vec_bytes(&spans));
        for (std::uint32_t layer = 0; layer < keel_active_variant.n_layer; ++layer) {
            if (weights_model_map_decode_layer_spans(weights, layer, &spans))
                bytes = std::max(bytes, model_map_span_vec_bytes(&spans));
        }
    }
    std::free(spans.items);
    if (bytes != 0) return bytes;
    if (!streaming && engine->tp_shard_bytes != 0) return engine->tp_shard_bytes;
    return engine->model.size;
}

double guard_reserve_gib(u64 base, u64 model_bytes) {
    if (const auto reserve = finite_number(base::switches().keel_glm_memory_guard_reserve_gb))
        return std::clamp(*reserve, 0.0, 1024.0);
    const double base_gib = static_cast<double>(base) / kGiB;
    const bool large_model = static_cast<double>(model_bytes) >= 0.8 * static_cast<double>(base);
    return base_gib >= 480.0 && base_gib <= 640.0 && large_model ? 24.0 : 32.0;
}

double gib(u64 bytes) { return static_cast<double>(bytes) / kGiB; }

}  // namespace

const char* keel_backend_name(std::uint32_t backend) {
    switch (backend) {
        case KEEL_BACKEND_METAL: return "metal";
        case KEEL_BACKEND_CUDA: return "cuda";
        case KEEL_BACKEND_CPU: return "cpu";
        default: return "unknown";
    }
}

std::uint32_t keel_smallest_compress_ratio(std::uint32_t context) {
    std::uint32_t smallest = 0;
    for (std::uint32_t layer = 0; layer < keel_active_variant.n_layer && layer < KEEL_MAX_LAYERS; ++layer) {
        const std::uint32_t r = keel_layer_compress_ratio[layer];
        if (r != 0 && (smallest == 0 || r < smallest)) smallest = r;
    }
    return smallest != 0 ? smallest : context;
}

std::uint32_t keel_graph_prefill_chunk(int context, std::uint32_t requested) {
    const std::uint32_t c = context_rows(context);
    u64 p = requested;
    if (p == 0) {
        const std::optional<u64> chosen = positive_number(base::switches().keel_metal_prefill_chunk);
        if (!chosen)
            p = context <= 4096 ? c : keel_active_variant.variant == KEEL_VARIANT_PRO ? 8192 : 4096;
        else
            p = *chosen != 0 ? *chosen : c;
    }
    return static_cast<std::uint32_t>(std::min<u64>(std::max<u64>(p, 1), c));
}

std::uint32_t keel_graph_raw_rows(std::uint32_t c, std::uint32_t p) {
    const std::uint32_t w = std::max<std::uint32_t>(1, std::min(keel_active_variant.n_swa, c));
    if (const std::optional<u64> cap = positive_number(base::switches().keel_metal_graph_raw_cap); cap && *cap != 0)
        return static_cast<std::uint32_t>(std::max<u64>(w, std::min<u64>({*cap, c, kMaxGraphRawRows})));
    u64 q = std::min<u64>(u64{p} + w, c);
    if (q % 256 != 0) q += 256 - q % 256;
    q = std::min<u64>(q, kMaxGraphRawRows);
    return static_cast<std::uint32_t>(std::max<u64>(q, w));
}

void glm_graph_context_memory_estimate_for_compact_cap(keel_memory_estimate* out, std::uint32_t a, std::uint32_t b,
                                                       std::uint32_t k) {
    const keel_model_variant& v = keel_active_variant;
    *out = {};
    const u64 T = std::min(k, a), M = std::min<u64>(T, 4096), X = T > 0 ? M : b;
    out->prefill_chunk = to_u32(X);
    out->compressed_rows = to_u32(T);
    const std::uint32_t L = glm_main_layers();
    u64 K = 0;
    for (std::uint32_t i = 0; i < L; ++i) K += keel_glm_indexer_layer(i) ? 1 : 0;

    const u64 h = v.n_head, E = v.n_embd, V = v.n_vocab, Q = v.q_lora_rank, kv = v.kv_lora_rank,
              km = v.key_length_mla, vm = v.value_length_mla, rot = v.n_rot, ih = v.n_indexer_head,
              id = v.indexer_head_dim, kt = v.indexer_top_k, ne = v.n_expert, eu = v.n_expert_used, fe = v.n_ff_exp;
    const u64 F = (kt + 31) / 32, ffw = std::max<u64>(v.n_ff, fe), wx = std::max(eu * fe, ffw);
    const u64 nope = km > rot ? km - rot : 0, e8 = eu > 0 ? 8 * eu : 0, ex = X * eu > 0 ? mul({8, X, eu}) : 0;

    u64 scratch = 0;
    if (T > 0) {
        const u64 H = T > (u64{1} << 26) ? 2 : std::min<u64>((u64{1} << 28) / (4 * T), M) + 1;
        scratch = add({scratch, mul({4, add({mul({ih * id + ih + kt, M}), mul({H, T})})}), mul({8, kv, h, M})});
    }
    scratch = add({scratch, 12 * E, 8 * Q, 4 * km * h, 4 * id, 4 * ih * id, 4 * ih, 4 * kt, 4 * kv * h, 4 * kv * h * F,
                   8 * h * F, 4 * (kv + rot), 4 * kv, 4 * nope * h, 8 * vm * h, 24 * E, 8 * ffw, 4 * wx, 8 * ne, e8,
                   4 * V, 256 * u64{v.n_layer} * eu});
    scratch = add({scratch, mul({4, X}), mul({8, X, ne}), ex, mul({28, X, E}), mul({8, X, Q}), mul({4, km, h, X}),
                   mul({4, X, id}), mul({4, X, kv + rot}), mul({4, X, kv}), mul({4, nope, h, X}), mul({8, vm, h, X}),
                   mul({8, X, ffw}), mul({4, X, fe}), mul({4, X, wx})});
    if (T > 0) scratch = add({scratch, mul({4, kv, h, M})});
    out->scratch = scratch;
    out->compressed_kv = T > 0 ? mul({2, T, add({mul({L, kv + rot}), mul({id, K})})}) : 0;
    out->total = add({out->scratch, out->raw_kv, out->compressed_kv});
}

keel_memory_estimate keel_context_memory_estimate(std::uint32_t backend, int context) {
    return keel_context_memory_estimate_with_prefill_mode(backend, context, 0, false);
}

keel_memory_estimate keel_context_memory_estimate_with_prefill_mode(std::uint32_t backend, int context,
                                                                    std::uint32_t prefill_chunk, bool prefill_mode) {
    const std::uint32_t c = context_rows(context);
    if (backend != KEEL_BACKEND_METAL && backend != KEEL_BACKEND_CUDA) return cpu_estimate(c);
    if (keel_active_variant.arch != KEEL_ARCH_GLM) return dsv4_graph_estimate(context, prefill_chunk);
    const std::uint32_t cap = prefill_mode && context < 65536 ? 8192 : 4096;
    keel_memory_estimate e{};
    glm_graph_context_memory_estimate_for_compact_cap(&e, c, std::min(cap, c), c);
    return e;
}

int glm_graph_memory_guard_for_compact_cap(const keel_engine* engine, const keel_weights* weights, bool streaming,
                                           bool sliced, std::uint32_t first, std::uint32_t last, bool include_token,
                                           bool include_output, std::uint32_t context, std::uint32_t compact_cap,
                                           std::uint64_t transient, const char* reason) {
    if (engine == nullptr || guard_switched_off()) return 1;
    const u64 base = engine->machine.memory_bytes != 0 ? engine->machine.memory_bytes : engine->machine.working_set_bytes;
    if (base == 0) return 1;
    const u64 wired = engine->machine.wired_limit_bytes;

    std::uint32_t batch = streaming && context < 65536 ? 8192 : 4096;
    if (context != 0) batch = std::min(batch, context);
    keel_memory_estimate graph{};
    glm_graph_context_memory_estimate_for_compact_cap(&graph, context, batch, compact_cap);

    const u64 model_bytes =
        guard_model_bytes(engine, weights, streaming, sliced, first, last, include_token, include_output);
    const u64 required = add({model_bytes, graph.total, transient});

    const std::optional<double> chosen = finite_number(base::switches().keel_glm_memory_guard_fraction);
    const double fraction = chosen ? std::clamp(*chosen, 0.5, 1.0) : 0.99;
    const double reserve = guard_reserve_gib(base, model_bytes);
    const double share = fraction * static_cast<double>(base);
    double budget = share;
    if (reserve != 0) budget = std::min(std::max(static_cast<double>(base) - reserve * kGiB, 0.0), share);
    if (wired != 0) {
        const u64 two_gib = u64{2} << 30;
        budget = std::max(budget, static_cast<double>(wired > two_gib ? wired - two_gib : wired));
    }

    const u64 file = engine->model.size;
    if (static_cast<double>(required) <= budget) {
        const auto& report = base::switches().keel_glm_memory_guard_report;
        if (report && !report->empty()) {
            std::fprintf(stderr,
                         "keel: GLM memory guard ctx=%u compact_cap=%u required=%.2f GiB budget=%.2f GiB (model %.2f "
                         "GiB, graph %.2f GiB, transient %.2f GiB)\n",
                         context, graph.compressed_rows, gib(required), budget / kGiB, gib(model_bytes),
                         gib(graph.total), gib(transient));
            if (model_bytes != file && streaming)
                std::fprintf(stderr, "keel:   GLM streaming guard uses active model span %.2f GiB (full GGUF %.2f GiB)\n",
                             gib(model_bytes), gib(file));
            else if (model_bytes != file && sliced)
                std::fprintf(stderr, "keel:   GLM memory guard uses sliced model span %.2f GiB (full GGUF %.2f GiB)\n",
                             gib(model_bytes), gib(file));
        }
        return 1;
    }
    std::fprintf(stderr, "keel: GLM memory guard refused ctx=%u compact_cap=%u %s\n", context, graph.compressed_rows,
                 reason != nullptr ? reason : "before Metal graph allocation");
    if (streaming && model_bytes != file)
        std::fprintf(stderr, "keel:   streamed active model map: %.2f GiB (full GGUF %.2f GiB)\n", gib(model_bytes),
                     gib(file));
    else if (sliced && model_bytes != file)
        std::fprintf(stderr, "keel:   sliced model map: %.2f GiB (full GGUF %.2f GiB)\n", gib(model_bytes), gib(file));
    else
        std::fprintf(stderr, "keel:   model map: %.2f GiB\n", gib(model_bytes));
    std::fprintf(stderr, "keel:   graph cache/scratch: %.2f GiB (full KV %.2f GiB, compact DSA %.2f GiB, scratch %.2f GiB)\n",
                 gib(graph.total), gib(graph.raw_kv), gib(graph.compressed_kv), gib(graph.scratch));
    std::fprintf(stderr,
                 "keel:   required model+graph: %.2f GiB; guard budget: %.2f GiB (base %.2f GiB, fraction %.2f, reserve "
                 "%.2f GiB, transient %.2f GiB)\n",
                 gib(required), budget / kGiB, gib(base), fraction, reserve, gib(transient));
    std::fprintf(stderr, "keel:   set KEEL_GLM_MEMORY_GUARD=0 to bypass, use a smaller --ctx-size, or use SSD streaming\n");
    return 0;
}

std::uint64_t glm_graph_wired_limit_bytes() { return keel_machine_read().wired_limit_bytes; }

int glm_graph_context_request(int requested, std::uint32_t* out) {
    if (requested <= 0 || out == nullptr) return 0;
    const u64 model_context = keel_active_variant.n_ctx_orig;
    if (static_cast<u64>(requested) > model_context) {
        std::fprintf(stderr, "keel: GLM context %d exceeds model context %u\n", requested, to_u32(model_context));
        return 0;
    }
    *out = static_cast<std::uint32_t>(requested);
    return 1;
}

void keel_engine_print_startup_memory(const keel_engine* engine, int context) {
    if (engine == nullptr || context <= 0) return;
    const keel_memory_estimate e = keel_context_memory_estimate_with_prefill_mode(
        engine->backend, context, engine->prefill_chunk, engine->ssd_streaming);
    u64 expert_cache = 0;
    if (engine->ssd_streaming) {
        expert_cache = engine->ssd_cache_bytes;
        if (expert_cache == 0 && engine->expert_cache_experts != 0) {
            u64 expert_bytes = 0;
            keel_streaming_routed_expert_bytes(&engine->weights, &expert_bytes);
            expert_cache = keel_sat_mul(engine->expert_cache_experts, expert_bytes);
        }
    }
    const u64 resident = engine->mapped_bytes != 0 ? engine->mapped_bytes : engine->model.size;
    const u64 planned = add({e.raw_kv, e.compressed_kv, e.scratch, resident, engine->ssd_full_layer_bytes,
                             expert_cache, engine->ssd_prefill_reserve});
    const bool tty = keel_log_is_tty(stderr);
    const char* green = tty ? "\x1b[32m" : "";
    const char* bold = tty ? "\x1b[1;32m" : "";
    const char* reset = tty ? "\x1b[0m" : "";
    std::fprintf(stderr, "%skeel: memory: KV %.2f GiB (raw %.2f + compressed %.2f) + buffers %.2f GiB + resident model %.2f GiB",
                 green, gib(add({e.raw_kv, e.compressed_kv})), gib(e.raw_kv), gib(e.compressed_kv), gib(e.scratch),
                 gib(resident));
    if (engine->ssd_full_layer_bytes != 0)
        std::fprintf(stderr, " + full-layer experts %.2f GiB", gib(engine->ssd_full_layer_bytes));
    if (expert_cache != 0) std::fprintf(stderr, " + expert cache %.2f GiB", gib(expert_cache));
    if (engine->ssd_prefill_reserve != 0)
        std::fprintf(stderr, " + prefill expert reserve %.2f GiB", gib(engine->ssd_prefill_reserve));
    std::fprintf(stderr, " = %s%.2f GiB planned%s\n", bold, gib(planned), reset);
    std::fprintf(stderr, "%skeel: memory detail: ctx=%d prefill_cap=%u raw_kv_rows=%u compressed_kv_rows=%u backend=%s%s\n",
                 green, context, e.prefill_chunk, e.raw_rows, e.compressed_rows, keel_backend_name(engine->backend),
                 reset);
}
