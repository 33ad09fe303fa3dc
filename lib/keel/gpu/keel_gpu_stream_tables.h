#pragma once
// The address structures streamed experts are bound through, and the rules
// that choose among them: the cache's per-layer tables (slot = expert id), a
// full table pointing every expert at the mapped model, a compact table of
// up to six selected experts, the uploaded selected ids, a GPU validator of
// a selection against the tables, and the batched-prefill path that makes
// every expert a token batch selects resident. Every layout is what a
// kernel reads: unsigned 64-bit GPU addresses, 0 meaning absent.
#include <cstdint>

#include "keel/gpu/keel_gpu_stream_cache.h"
#include "keel/gpu/keel_gpu_tensor.h"

int keel_gpu_stream_expert_addr_table_kernel_requested();
int keel_gpu_stream_expert_masked_addr_requested();
int keel_gpu_stream_compact_addr_requested();
int keel_gpu_stream_full_expert_addr_table_requested();
int keel_gpu_stream_expert_hit_validator_requested();

// The full table of a layer: its record owns exact views of the three
// tensors; the layer's cache tables are overwritten to point at them.
struct keel_gpu_stream_full_expert_addr_entry {
    keel_gpu_buffer_ref gate_view, up_view, down_view;
    const void* map_base;
    std::uint64_t map_size;
    std::uint64_t gate_offset, up_offset, down_offset;
    std::uint64_t gate_bytes, down_bytes, total_bytes;
    std::uint64_t gate_inner, up_inner, down_inner;
    std::uint8_t valid;
};

struct keel_gpu_stream_tables {
    keel_gpu_buffer_ref gate, up, down;
};

int keel_gpu_stream_full_expert_addr_table_prepare(const keel_gpu_stream_expert_layer& layer, keel_gpu_stream_tables* tables,
                                                   const keel_gpu_stream_full_expert_addr_entry** record);
void keel_gpu_stream_full_expert_addr_clear_layer(std::uint32_t layer);
// Gate, up and down tables of the selection's six slots and the ids 0..5.
struct keel_gpu_stream_compact_buffers {
    keel_gpu_buffer_ref gate, up, down, ids;
};
int keel_gpu_stream_compact_addr_prepare(std::uint32_t layer, keel_gpu_stream_expert_entry* const* entries, std::uint32_t count,
                                         keel_gpu_stream_compact_buffers* out);
int keel_gpu_stream_selected_ids_prepare(std::uint32_t layer, const std::uint32_t* ids, std::uint32_t count, keel_gpu_buffer_ref* buffer,
                                         std::uint64_t* offset);
// Runs the validator kernel on the first `selected` ids of `ids`.
struct keel_gpu_stream_validation {
    std::int32_t ids[6];
    std::uint32_t ok, miss_mask, invalid_mask;
};
int keel_gpu_stream_expert_cache_validate_selected(keel_gpu_tensor ids, const keel_gpu_stream_tables& tables, std::uint32_t n_expert,
                                                   std::uint32_t selected, keel_gpu_stream_validation* out);
int keel_gpu_stream_prefill_batch_selected_addr_enabled(std::uint32_t tokens, std::uint32_t n_expert, std::uint32_t used,
                                                        std::uint32_t gate_type, std::uint32_t down_type);
std::uint32_t keel_gpu_stream_prefill_batch_selected_addr_auto_max(std::uint32_t n_expert);
std::uint32_t keel_gpu_stream_prefill_batch_selected_addr_auto_min(std::uint32_t n_expert);
// Makes every expert the batch's ids (tokens x used, token-major) select
// resident; `entries` (room for 384) receives the distinct experts in order
// of first appearance.
struct keel_gpu_stream_batch_result {
    keel_gpu_stream_tables tables;
    std::uint32_t unique_count, addressed_count;
};
int keel_gpu_stream_expert_cache_prepare_selected_batch(const keel_gpu_stream_expert_layer& layer, keel_gpu_tensor ids,
                                                        std::uint32_t tokens, std::uint32_t used, keel_gpu_stream_expert_entry** entries,
                                                        keel_gpu_stream_batch_result* out);
// Releases every layer's full-table record (the expert-cache reset).
void keel_gpu_stream_tables_reset();
// Releases every table buffer of this module and of the cache (the device
// is about to go).
void keel_gpu_stream_tables_teardown();
