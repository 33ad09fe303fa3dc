/*
 * Counts the bytes each placement entry needs, packs the entries onto the configured GPUs and
 * refuses a result that is not wholly on one GPU. Layer L sits at entry L + 1, between a first and
 * a last entry that get tensors but no cache. engine_classify_multi_tier takes the graph scratch
 * and the reserves off each budget and records the tiers in the engine.
 * engine_install_gpu_placement reads that record and the reduced budgets, so it has to run after
 * it.
 */
#include "keel/gpu/keel_gpu_placement.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "keel/keel_conventions.h"
#include "keel/keel_layer_pack.h"
#include "keel/keel_memory.h"
#include "keel/keel_variant.h"

std::int32_t g_n_gpus = 0;
bool g_gpu_peer_ok[16][16] = {};

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr std::uint64_t kMiB = 1024 * 1024;

using u64 = std::uint64_t;

std::uint32_t entry_count() { return keel_active_variant.n_layer + 2; }

// A context hint of zero or less counts as 4096 positions, so the cache and scratch estimates are
// sized for the same context.
std::uint32_t context_hint(const keel_engine* engine) {
    return engine->ctx_hint > 0 ? static_cast<std::uint32_t>(engine->ctx_hint) : 4096;
}

// Charges 2 bytes per position for each of kv_lora_rank + n_rot values, plus indexer_head_dim more
// on indexer layers. The trailing n_nextn_layer layers get no cache; the comparison before the
// subtraction keeps the unsigned count from wrapping.
u64 glm_layer_cache_bytes(std::uint32_t layer, u64 c) {
    const keel_model_variant& v = keel_active_variant;
    const std::uint32_t main_layers = v.n_layer > v.n_nextn_layer ? v.n_layer - v.n_nextn_layer : 0;
    if (layer >= main_layers) return 0;
    const bool indexer = keel_glm_indexer_layer(layer);
    return 2 * c * (u64{v.kv_lora_rank} + v.n_rot + (indexer ? v.indexer_head_dim : 0));
}

// Ratio 0 means the layer keeps raw rows only. Otherwise it also holds c / r + 2 compressed rows:
// with c = 4096 that is 1026 rows at ratio 4 and 34 at ratio 128. Only ratio 4 adds indexer rows,
// all at 4 bytes a value.
u64 dsv4_layer_cache_bytes(std::uint32_t layer, u64 c, u64 raw_rows) {
    const keel_model_variant& v = keel_active_variant;
    const std::uint32_t r = keel_layer_compress_ratio[layer];
    if (r == 0) return 4 * raw_rows * v.head_dim;
    const u64 rows = c / r + 2;
    return 4 * (u64{v.head_dim} * (raw_rows + rows)) + (r == 4 ? 4 * u64{v.indexer_head_dim} * rows : 0);
}

// Sums the scratch of one graph in closed form. Terms with p grow with the prefill chunk, c / t
// and p / t bound the compressed rows of the context and of a chunk at the smallest ratio t, and
// the rest is fixed by the model. Operands are widened to 64 bits first, since products such as F
// * p * eu can pass 32 bits.
u64 dsv4_overhead(const keel_engine* engine) {
    const keel_model_variant& v = keel_active_variant;
    const u64 c = context_hint(engine);
    const u64 p = keel_graph_prefill_chunk(static_cast<int>(c), engine->prefill_chunk);
    const u64 t = keel_smallest_compress_ratio(static_cast<std::uint32_t>(c));
    const u64 mx = std::max(v.head_dim, v.indexer_head_dim), Cx = u64{v.n_hc} * v.n_embd;
    const u64 m = u64{v.q_lora_rank} + u64{v.n_hc} * (v.n_hc + 2);
    // Zero output groups would divide by zero, so the per-group head width falls back to 0.
    const u64 A = v.n_out_group != 0 ? u64{v.head_dim} * (v.n_head / v.n_out_group) : 0;
    const u64 E = v.n_embd, D = v.head_dim, F = v.n_ff_exp, eu = v.n_expert_used, ne = v.n_expert, hc = v.n_hc,
              G = v.n_out_group, R = v.out_lora_rank, ih = v.n_indexer_head, id = v.indexer_head_dim, V = v.n_vocab,
              h = v.n_head, kt = std::max<u64>(v.indexer_top_k, 1);
    return 16 * mx + 12 * E + 16 * E * (p + 1) +
           8 * (m + Cx + F * p + D + Cx * p + F + E + F * eu + ne + eu + hc + F * p * eu +
                p * (m + 2 * mx + E + D + ne + eu + c / t + 2)) +
           4 * (G * R + ih * id + V + F * (eu + 1) + ih + (p / t + 2) * D +
                p * (G * R + F + ih * id + A + ih + (F + E) * eu + R + kt + 1)) +
           8 * (Cx + h * D + Cx * p + p * (h * D + E) + E * eu) + 128;
}

bool any_on_cpu(const keel_placement& p) {
    for (std::uint32_t e = 0; e < p.entry_count; ++e)
        if (p.tiers[e] < 0) return true;
    return false;
}

// Each direction is printed separately, because i->j and j->i are separate flags. With fewer than
// two devices there is no pair and the line ends in "(single-device)".
void print_peer_matrix() {
    std::fputs("keel: peer access matrix (validated):", stderr);
    bool any_pair = false;
    for (std::int32_t i = 0; i < g_n_gpus; ++i) {
        for (std::int32_t j = 0; j < g_n_gpus; ++j) {
            if (i == j) continue;
            std::fprintf(stderr, " %d->%d %s", i, j, g_gpu_peer_ok[i][j] ? "DIRECT" : "BOUNCE");
            any_pair = true;
        }
    }
    if (!any_pair) std::fputs(" (single-device)", stderr);
    std::fputc('\n', stderr);
}

}  // namespace

void engine_compute_entry_bytes(const keel_engine* engine, std::uint64_t* entry_bytes) {
    const std::uint32_t n = entry_count(), n_layer = keel_active_variant.n_layer;
    std::fill_n(entry_bytes, n, 0);
    for (std::uint64_t i = 0; i < engine->model.n_tensors; ++i) {
        const keel_tensor& t = engine->model.tensors[i];
        std::uint32_t entry = tensor_to_entry(t.name, t.name_len, n_layer);
        // An index past the last entry is charged to entry 0, so the tensor's bytes still count
        // and the write stays inside the array.
        if (entry >= n) entry = 0;
        entry_bytes[entry] = keel_sat_add(entry_bytes[entry], t.n_bytes);
    }
    const std::uint32_t c = context_hint(engine);
    const keel_memory_estimate estimate =
        keel_context_memory_estimate_with_prefill_mode(KEEL_BACKEND_CUDA, static_cast<int>(c), engine->prefill_chunk, false);
    const bool glm = keel_active_variant.arch == KEEL_ARCH_GLM;
    const u64 raw_rows = glm ? 0 : keel_graph_raw_rows(c, keel_graph_prefill_chunk(static_cast<int>(c), engine->prefill_chunk));
    for (std::uint32_t layer = 0; layer < n_layer; ++layer) {
        // Without a usable estimate (total 0) each layer is charged a flat 128 MiB instead of the
        // architecture's formula.
        const u64 cache = estimate.total == 0 ? 128 * kMiB
                          : glm              ? glm_layer_cache_bytes(layer, c)
                                             : dsv4_layer_cache_bytes(layer, c, raw_rows);
        entry_bytes[layer + 1] = keel_sat_add(entry_bytes[layer + 1], cache);
    }
}

// What every GPU must keep free beside its entries. GLM takes only the scratch part of its
// estimate, with a cap of 8192 when streaming from SSD at up to 65535 positions and 4096
// otherwise.
std::uint64_t engine_per_tier_graph_overhead_bytes(const keel_engine* engine) {
    if (keel_active_variant.arch != KEEL_ARCH_GLM) return dsv4_overhead(engine);
    const std::uint32_t c = context_hint(engine);
    const std::uint32_t cap = engine->ssd_streaming && c <= 65535 ? 8192 : 4096;
    keel_memory_estimate e{};
    glm_graph_context_memory_estimate_for_compact_cap(&e, c, cap, c);
    return e.scratch;
}

int engine_classify_multi_tier(keel_engine* engine, const keel_gpu_config* config) {
    if (config == nullptr) {
        engine->placement.entry_count = 0;
        engine->placement.multi_tier = false;
        return 0;
    }
    if (config->n_gpus < 1 || config->n_gpus > static_cast<std::int32_t>(KEEL_MAX_GPUS)) return -1;
    u64 total = 0;
    for (std::int32_t d = 0; d < config->n_gpus; ++d) total = keel_sat_add(total, config->vram_bytes[d]);
    if (total == 0) {
        std::fprintf(stderr,
                     "keel: keel_gpu_config has n_gpus=%d but every vram_bytes[d]==0; caller must populate explicit "
                     "budgets (auto-detect is the CLI's job, not the engine's)\n",
                     config->n_gpus);
        return -1;
    }
    // The budgets are reduced in the engine's copy, so the caller's configuration keeps its
    // values. A later failure still leaves the engine with this changed copy.
    engine->gpu_config = *config;
    const u64 overhead = engine_per_tier_graph_overhead_bytes(engine);
    for (std::int32_t d = 0; d < config->n_gpus; ++d) {
        u64& budget = engine->gpu_config.vram_bytes[d];
        // Equality is refused too, since it would leave nothing for entries. A 24 GiB budget with
        // 3 GiB of overhead is stored as 21 GiB.
        if (budget <= overhead) {
            std::fprintf(stderr,
                         "keel: GPU%d budget %.2f GiB <= per-tier graph overhead %.2f GiB; tier cannot hold its own "
                         "runtime scratch — refusing upfront.\n",
                         config->device_ids[d], static_cast<double>(budget) / kGiB,
                         static_cast<double>(overhead) / kGiB);
            return -1;
        }
        budget -= overhead;
    }
    u64 entries[KEEL_PLACEMENT_ENTRIES];
    engine_compute_entry_bytes(engine, entries);
    keel_placement_budgets budgets{};
    budgets.count = static_cast<std::uint32_t>(config->n_gpus);
    // This second deduction affects the packing only, not the stored budgets. With a 1 GiB
    // reserve, 21 GiB packs as about 19.94 GiB; a budget no larger than the deduction packs as 0.
    const u64 held = keel_sat_add(config->reserve_bytes, 64 * kMiB);
    for (std::uint32_t d = 0; d < budgets.count; ++d) {
        const u64 budget = engine->gpu_config.vram_bytes[d];
        budgets.bytes[d] = budget > held ? budget - held : 0;
    }
    const std::uint32_t n = entry_count();
    if (keel_compute_layer_placement(entries, static_cast<std::int32_t>(n), &budgets, engine->placement.tiers) != 0)
        return -1;
    engine->placement.entry_count = n;
    // A negative tier is the CPU, so a placement entirely on the CPU also counts as multi-tier.
    // One entirely on GPU 1 does not.
    bool one_gpu = engine->placement.tiers[0] >= 0;
    for (std::uint32_t e = 1; e < n; ++e) one_gpu = one_gpu && engine->placement.tiers[e] == engine->placement.tiers[0];
    engine->placement.multi_tier = !one_gpu;
    return 0;
}

int engine_install_gpu_placement(const keel_engine* engine) {
    const keel_placement& p = engine->placement;
    if (!p.multi_tier) return 0;
    u64 entries[KEEL_PLACEMENT_ENTRIES];
    engine_compute_entry_bytes(engine, entries);
    u64 tier_bytes[KEEL_MAX_GPUS] = {};
    for (std::uint32_t e = 0; e < p.entry_count; ++e) {
        // CPU entries are left out, as their negative tier cannot index the per-GPU totals.
        if (p.tiers[e] >= 0) tier_bytes[p.tiers[e]] = keel_sat_add(tier_bytes[p.tiers[e]], entries[e]);
    }
    keel_layer_pack_print(stderr, p.tiers, static_cast<std::int32_t>(p.entry_count), keel_active_variant.n_layer,
                          tier_bytes, engine->gpu_config.vram_bytes, engine->gpu_config.n_gpus);
    std::fprintf(stderr, "keel: per-tier graph scratch reserved: %.2f GiB (pre-subtracted from each GPU budget)\n",
                 static_cast<double>(engine_per_tier_graph_overhead_bytes(engine)) / kGiB);
    print_peer_matrix();
    if (any_on_cpu(p))
        std::fputs("keel: CPU-spill placement detected; CPU-tier execution wiring lands in\n"
                   "keel: cpu-spill execution (follow-up) (CPU-spill execution). Aborting engine creation.\n",
                   stderr);
    return -1;
}
