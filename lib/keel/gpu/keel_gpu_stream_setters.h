#pragma once
// The streaming mode setters the engine calls when it opens a model on the
// GPU backend, and the expert-cache reset they (and backend cleanup) run.
#include <cstdint>

// Stores the mode and resets the expert cache; on, it says so.
void keel_gpu_set_ssd_streaming(int enabled);
// Stores min(budget, 30720) and resets the expert cache.
void keel_gpu_set_streaming_expert_cache_budget(std::uint32_t budget);
// Stores one expert's byte size; no reset.
void keel_gpu_set_streaming_expert_cache_expert_bytes(std::uint64_t bytes);
// The budget while streaming, else 0.
std::uint32_t keel_gpu_stream_expert_cache_configured_count();
// Empties the cache: finishes a pending early load, forgets every batch
// serial, drops every entry and slab, zeroes the address tables, counts,
// hotness, statistics and timing totals. The mode values stay. It must run
// while no command buffer that uses the cache is open or in flight.
void keel_gpu_stream_expert_cache_clear_all();
