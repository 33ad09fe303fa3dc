#pragma once
// Where a missing expert's copy goes before it is read: the storage of a
// stale copy of the same expert, a victim's storage, a free slot of a slab
// (a large buffer cut into page-rounded slots of one expert each: gate, up,
// down back to back), and only then new memory. Batches of victims for
// several missing experts are taken in one scan. On the service thread
// nothing here flushes or waits for the shared command batch.
#include <cstdint>

#include "keel/gpu/keel_gpu_stream_cache.h"

// Storage for (layer, expert) into `out`; the exclusion ids of
// `exclusion_layer` are never victims; `make_room` takes a victim even below
// the budget. 1 with three buffers.
int keel_gpu_stream_expert_cache_prepare_load_buffers(std::uint32_t layer, std::uint32_t expert, std::uint32_t exclusion_layer,
                                                      const std::uint32_t* exclusion_ids, std::uint32_t exclusion_count,
                                                      std::uint64_t gate_bytes, std::uint64_t down_bytes, bool make_room,
                                                      keel_gpu_stream_expert_buffers* out);
// Up to min(wanted, 8) victims' storage into records[0..]; the number of
// complete records.
std::uint32_t keel_gpu_stream_expert_cache_take_reusable_batch(std::uint32_t wanted, std::uint32_t exclusion_layer,
                                                               const std::uint32_t* exclusion_ids, std::uint32_t exclusion_count,
                                                               std::uint64_t gate_bytes, std::uint64_t down_bytes,
                                                               keel_gpu_stream_expert_buffers records[8]);
// The slab buffer and offsets of slot `slot`; 1 when a slab holds it.
int keel_gpu_stream_expert_slab_slot_buffers(std::uint32_t slot, std::uint64_t gate_bytes, std::uint64_t down_bytes,
                                             keel_gpu_stream_expert_buffers* out);
// KEEL_METAL_STREAMING_EXPERT_SLAB_MB MiB (a positive whole number; 2^44 or
// more: all ones), else 4 GiB.
std::uint64_t keel_gpu_stream_expert_slab_target_bytes();
// A labelled buffer, counted in buffer_allocs; null after its line.
keel_gpu_buffer_ref keel_gpu_stream_expert_alloc_buffer(std::uint64_t length, const char* label);
// The distinct buffer objects among the three.
std::uint32_t keel_gpu_stream_distinct_buffers(const keel_gpu_stream_expert_buffers& buffers);
