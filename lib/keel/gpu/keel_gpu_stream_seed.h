#pragma once
// Warming the streaming expert cache for one layer at a time: with the
// experts a prefill chunk selected, and from a hotlist of expert ids with
// optional weights. Both raise the experts' hotness, load what is missing
// and prune the cache back to its budget. Inference thread only, while no
// early load of the service thread runs.
#include <cstdint>

#include "keel/gpu/keel_gpu_stream_cache.h"

// 1 when done or nothing to do (streaming off, count not 1..6, ...), 0 on failure.
int keel_gpu_stream_expert_cache_seed_selected(const keel_gpu_stream_expert_layer* layer, const std::uint32_t* ids, std::uint32_t count);
// Chunks of at most 6 from the end of the list; a weight of 0, or no
// weights, counts as 1.
int keel_gpu_stream_expert_cache_seed_experts(const keel_gpu_stream_expert_layer* layer, const std::uint32_t* ids,
                                              const std::uint32_t* weights, std::uint32_t count);
