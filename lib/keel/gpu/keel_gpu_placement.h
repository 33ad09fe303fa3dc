#pragma once
// Multi-GPU placement: the bytes each placement entry needs (its tensors
// plus its caches), the graph scratch every GPU tier reserves, the packing
// of the entries onto the configured GPUs, and the refusal of a placement
// that needs more than one tier (this engine runs one).
#include <cstdint>

#include "keel/keel_engine.h"

// Devices the GPU runtime manages and which pairs reach each other
// directly; the runtime fills them when it starts (none here yet).
extern std::int32_t g_n_gpus;
extern bool g_gpu_peer_ok[16][16];

// 0, or -1 when the configuration cannot be placed; a null configuration
// clears the placement and returns 0.
int engine_classify_multi_tier(keel_engine* engine, const keel_gpu_config* config);
// entry_bytes holds n_layer + 2 counts.
void engine_compute_entry_bytes(const keel_engine* engine, std::uint64_t* entry_bytes);
std::uint64_t engine_per_tier_graph_overhead_bytes(const keel_engine* engine);
// 0 for a single-tier placement; otherwise prints the layout and returns -1.
int engine_install_gpu_placement(const keel_engine* engine);
