/*
 * Stores the streaming mode values and empties the expert cache. Switching the mode or the budget
 * stores the new value and then runs the full reset, while the expert size is stored alone. The
 * reset settles pending work, clears each slot and table, and then zeroes the shared counters.
 */
#include "keel/gpu/keel_gpu_stream_setters.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "gpu/gpu_buffer.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_memory_report.h"
#include "keel/gpu/keel_gpu_modes.h"
#include "keel/gpu/keel_gpu_stream_cache.h"
#include "keel/gpu/keel_gpu_stream_load.h"
#include "keel/gpu/keel_gpu_stream_tables.h"
#include "keel/gpu/keel_gpu_stream_timing.h"

void keel_gpu_set_ssd_streaming(int enabled) {
    keel_gpu_modes().ssd_streaming = enabled;
    keel_gpu_stream_expert_cache_clear_all();
    if (enabled != 0) std::fputs("keel: Metal SSD streaming mode enabled; full model residency and warmup are skipped\n", stderr);
}

void keel_gpu_set_streaming_expert_cache_budget(std::uint32_t budget) {
    keel_gpu_modes().stream_cache_budget = std::min(budget, keel_stream_max_budget);
    keel_gpu_stream_expert_cache_clear_all();
}

void keel_gpu_set_streaming_expert_cache_expert_bytes(std::uint64_t bytes) { keel_gpu_modes().stream_expert_bytes = bytes; }

std::uint32_t keel_gpu_stream_expert_cache_configured_count() {
    const keel_gpu_mode_values& m = keel_gpu_modes();
    return m.ssd_streaming == 0 ? 0 : std::min(m.stream_cache_budget, keel_stream_max_budget);
}

void keel_gpu_stream_expert_cache_clear_all() {
    // Comes before the loop, which would otherwise drop state that a pending load still uses.
    keel_gpu_stream_expert_pending_load_clear();
    keel_gpu_reset_serials();
    keel_gpu_stream_expert_cache& c = keel_gpu_stream_cache();
    for (std::uint32_t layer = 0; layer < keel_stream_layers; ++layer) {
        for (std::uint32_t e = 0; e < keel_stream_experts; ++e) {
            // Once the serials are reset, a stamp from an earlier batch means nothing, so it goes
            // before the entry is dropped.
            c.entries[layer][e].batch_stamp = 0;
            keel_gpu_stream_expert_cache_clear_entry_internal(layer, e, false, nullptr);
        }
        keel_gpu_stream_full_expert_addr_clear_layer(layer);
        c.layer_count[layer] = 0;
        // The tables are zeroed in place and kept, eight bytes per expert address.
        for (const keel_gpu_buffer_ref& table : c.addr_tables[layer]) {
            if (table != nullptr) std::memset(table->mapped, 0, keel_stream_experts * 8);
        }
    }
    c.live_bytes = 0;
    c.count = 0;
    for (std::uint32_t s = 0; s < keel_stream_max_slabs; ++s) c.slabs[s] = {};
    c.slab_count = 0;
    c.total_slots = 0;
    c.free_top = 0;
    // A slot size of 0 lets the next slab request choose a new one.
    c.slot_bytes = 0;
    c.use_sequence = 0;
    c.decode_tokens = 0;
    c.ageing_mark = 0;
    for (auto& layer : c.hotness) std::fill(std::begin(layer), std::end(layer), 0u);
    c.stats = {};
    keel_gpu_stream_timing() = {};
    keel_gpu_memory_report_reset_snapshots();
}
