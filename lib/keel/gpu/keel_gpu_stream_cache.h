#pragma once
// The streaming expert cache: under SSD streaming the routed experts of a
// model live in private GPU copies read from the model file, one entry per
// (layer, expert) in a table of 80 layers by 384 experts. The cache keeps a
// route hotness per expert that halves every 16 decode tokens, picks victims
// by lowest hotness then oldest use, protects entries a command buffer still
// uses (their batch stamp is above the completed serial), and keeps per
// layer three tables of GPU addresses (gate, up, down; slot = expert id)
// that kernels read. The cached entries are also kept in victim order (an
// ordered set beside the dense hotness and use sequence tables, brought up
// to date from the entries changed since, or rebuilt after an ageing, when
// a scan needs it), so a victim scan over the whole cache walks from its
// front and stops at the victims it wants. One cache per process; it has no lock: it runs on the
// inference thread, and on the registered service thread while the
// inference thread leaves it alone. On the service thread nothing here
// flushes or waits for the shared command batch.
#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <thread>

namespace gpu {
struct Buffer;
}

inline constexpr std::uint32_t keel_stream_layers = 80;
inline constexpr std::uint32_t keel_stream_experts = 384;
inline constexpr std::uint32_t keel_stream_max_budget = keel_stream_layers * keel_stream_experts;
inline constexpr std::uint32_t keel_stream_max_slabs = 256;

using keel_gpu_buffer_ref = std::shared_ptr<gpu::Buffer>;

// What a victim scan checks of a candidate comes first, in the entry's
// first cache line; its use sequence is in the cache's dense table.
struct alignas(64) keel_gpu_stream_expert_entry {
    std::uint8_t valid, owns_slab_slot;
    std::uint32_t slab_slot;
    std::uint64_t batch_stamp;
    std::uint64_t gate_bytes, down_bytes;
    keel_gpu_buffer_ref gate, up, down;
    std::uint64_t total_bytes, use_count;
    const void* map_base;
    std::uint64_t map_size;
    std::uint64_t gate_offset, up_offset, down_offset;
    std::uint64_t gate_in, up_in, down_in;  // in-buffer offsets
};

// One layer's routed expert tensors: expert e lies at gate_offset + e x
// gate_bytes, up_offset + e x gate_bytes and down_offset + e x down_bytes.
struct keel_gpu_stream_expert_layer {
    const void* map_base;
    std::uint64_t map_size;
    std::uint32_t layer, n_expert;
    std::uint64_t gate_offset, up_offset, down_offset;
    std::uint64_t gate_bytes, down_bytes;
};

// Storage handed from a victim to a new expert: three buffers (one slab or
// combined buffer may be all three) and their in-buffer offsets.
struct keel_gpu_stream_expert_buffers {
    keel_gpu_buffer_ref gate, up, down;
    std::uint64_t gate_in, up_in, down_in;
};

struct keel_gpu_stream_slab {
    keel_gpu_buffer_ref buffer;
    std::uint32_t first_slot, slot_count, used;
};

struct keel_gpu_stream_expert_stats {
    std::uint64_t hits, misses, wraps, evictions, buffer_allocs, buffer_reuses, evict_dontneed, miss_pread;
    double pread_ms;
    std::array<std::uint64_t, keel_stream_layers> layer_hits, layer_misses, layer_evictions, layer_read_bytes;
    std::array<double, keel_stream_layers> layer_read_ms;
};

// A cached entry's place in victim order: lowest hotness first, then the
// smaller use sequence, then the smaller slot (layer x 384 + expert).
struct keel_gpu_stream_rank {
    std::uint32_t hotness;
    std::uint64_t sequence;
    std::uint32_t slot;
    auto operator<=>(const keel_gpu_stream_rank&) const = default;
};

struct keel_gpu_stream_expert_cache {
    std::uint32_t count;
    std::array<std::uint32_t, keel_stream_layers> layer_count;
    std::uint64_t live_bytes;
    std::uint64_t decode_tokens, ageing_mark, use_sequence;
    keel_gpu_stream_expert_entry entries[keel_stream_layers][keel_stream_experts];
    std::uint32_t hotness[keel_stream_layers][keel_stream_experts];
    // The use sequence of each entry: unique among valid entries, 0 without one.
    std::uint64_t use_sequences[keel_stream_layers][keel_stream_experts];
    // Every entry with a use sequence, in victim order as of the ranks in
    // ranked_as (by slot; a sequence of 0 is not in the set). The slots
    // changed since are listed once each in stale_slots; after an ageing
    // every rank is stale.
    std::set<keel_gpu_stream_rank> ranked;
    keel_gpu_stream_rank ranked_as[keel_stream_max_budget];
    std::uint8_t rank_stale[keel_stream_max_budget];
    std::uint32_t stale_slots[keel_stream_max_budget];
    std::uint32_t stale_count;
    bool ranks_aged;
    keel_gpu_stream_slab slabs[keel_stream_max_slabs];
    std::uint32_t slab_count, total_slots;
    std::uint64_t slot_bytes;
    std::uint32_t free_slots[keel_stream_max_budget];
    std::uint32_t free_top;
    keel_gpu_buffer_ref addr_tables[keel_stream_layers][3];  // gate, up, down
    bool service_registered;
    std::thread::id service_thread;
    keel_gpu_stream_expert_stats stats;
};

// The process's cache (module state; the storage, loading, table and reset
// modules work on it too).
keel_gpu_stream_expert_cache& keel_gpu_stream_cache();

// A new shared buffer of `bytes` named `label`; null when the device is
// absent or the allocation fails (no message). Every streaming buffer comes
// from here.
keel_gpu_buffer_ref keel_gpu_stream_new_buffer(std::uint64_t bytes, const char* label);
// The buffer's GPU address plus `offset`; 0 for a missing buffer.
std::uint64_t keel_gpu_stream_address(const keel_gpu_buffer_ref& buffer, std::uint64_t offset);
// Whether the calling thread is the registered service thread.
bool keel_gpu_stream_on_service_thread();
// Commits the open batch and waits for every committed buffer; false after
// the wait's own line when either fails.
bool keel_gpu_stream_flush_and_wait(const char* reason);
// Whether a command buffer may still use the entry.
bool keel_gpu_stream_entry_in_flight(const keel_gpu_stream_expert_entry& entry);
// The size rule: both sizes non-zero, no overflow (else its line), and the
// cache's expert size (the first size noted becomes it). 1 when it holds.
int keel_gpu_stream_expert_size_rule(std::uint64_t gate_bytes, std::uint64_t down_bytes);
// Halves every hotness once per 16 decode tokens not yet aged.
void keel_gpu_stream_expert_cache_age();
// Adds to a hotness, saturating.
void keel_gpu_stream_hotness_add(std::uint32_t layer, std::uint32_t expert, std::uint64_t amount);
// Counts a hit on the matching entry of (layer, expert): use sequence, use
// count, hits, the layer's hits.
void keel_gpu_stream_note_hit(std::uint32_t layer, std::uint32_t expert);
// Sets every entry's batch stamp to 0 (the serial numbering wrapped): the
// batch's serial-wrap hook, handed over when an entry is first installed.
void keel_gpu_stream_expert_cache_reset_stamps();

// The victim rule. Candidates are valid entries not in flight; with
// `same_storage` they also hold three buffers of the given sizes. The
// exclusion ids of `exclusion_layer` are never candidates. Lowest hotness
// wins, then the smaller use sequence, then the first in scan order. With
// `only_layer` below 80 the scan covers experts 0..expert_limit - 1 of that
// layer alone. Up to `wanted` (at most 8) victims come back best first.
struct keel_gpu_stream_victims {
    std::uint32_t count;
    std::uint32_t layer[8], expert[8];
    // A candidate was passed over only for being in flight (when no victim
    // came back, every candidate was looked at).
    bool skipped_in_flight;
    std::uint32_t looked_at;  // entries the scan looked at
};
struct keel_gpu_stream_victim_query {
    std::uint32_t exclusion_layer;
    const std::uint32_t* exclusion_ids;
    std::uint32_t exclusion_count;
    bool same_storage;
    std::uint64_t gate_bytes, down_bytes;
    std::uint32_t only_layer, expert_limit;
};
keel_gpu_stream_victims keel_gpu_stream_find_victims(const keel_gpu_stream_victim_query& query, std::uint32_t wanted);

std::uint32_t keel_gpu_stream_expert_cache_current_count();
std::uint32_t keel_gpu_stream_expert_cache_budget_for_expert_size(std::uint64_t gate_bytes, std::uint64_t down_bytes);
int keel_gpu_stream_expert_cache_note_expert_size(std::uint64_t gate_bytes, std::uint64_t down_bytes);
void keel_gpu_stream_expert_cache_reset_route_hotness();
void keel_gpu_stream_expert_cache_note_decode_token();
void keel_gpu_stream_expert_cache_note_selected_hotness(std::uint32_t layer, const std::uint32_t* ids, std::uint32_t count);
keel_gpu_stream_expert_entry* keel_gpu_stream_expert_cache_peek(const void* map_base, std::uint64_t map_size, std::uint32_t layer,
                                                                std::uint32_t expert, std::uint32_t n_expert,
                                                                std::uint64_t gate_offset, std::uint64_t up_offset,
                                                                std::uint64_t down_offset, std::uint64_t gate_bytes,
                                                                std::uint64_t down_bytes);
int keel_gpu_stream_expert_cache_entry_matches(const keel_gpu_stream_expert_entry* entry, const void* map_base,
                                               std::uint64_t map_size, std::uint64_t gate_offset, std::uint64_t up_offset,
                                               std::uint64_t down_offset, std::uint64_t gate_bytes, std::uint64_t down_bytes);
keel_gpu_stream_expert_entry* keel_gpu_stream_expert_cache_install_loaded(
    const void* map_base, std::uint64_t map_size, std::uint32_t layer, std::uint32_t expert, std::uint64_t gate_offset,
    std::uint64_t up_offset, std::uint64_t down_offset, std::uint64_t gate_bytes, std::uint64_t down_bytes,
    const keel_gpu_stream_expert_buffers& buffers);
void keel_gpu_stream_expert_cache_clear_entry_internal(std::uint32_t layer, std::uint32_t expert, bool count_eviction,
                                                       keel_gpu_stream_expert_buffers* record);
void keel_gpu_stream_expert_cache_clear_layer(std::uint32_t layer);
void keel_gpu_stream_expert_cache_prune_layer(std::uint32_t layer, std::uint32_t n_expert, std::uint32_t selected,
                                              const std::uint32_t* exclusion_ids, std::uint32_t exclusion_count);
void keel_gpu_stream_expert_cache_prune_global(std::uint32_t layer, const std::uint32_t* exclusion_ids,
                                               std::uint32_t exclusion_count);
int keel_gpu_stream_expert_cache_mark_entries_inflight(keel_gpu_stream_expert_entry* const* entries, std::uint32_t count,
                                                       std::uint32_t mask);
void keel_gpu_stream_expert_cache_note_service_thread();
int keel_gpu_stream_expert_cache_ensure_addr_buffers(std::uint32_t layer);
int keel_gpu_stream_expert_cache_addr_buffers(std::uint32_t layer, keel_gpu_buffer_ref* gate, keel_gpu_buffer_ref* up,
                                              keel_gpu_buffer_ref* down);
int keel_gpu_stream_expert_cache_set_addr_slot(std::uint32_t layer, std::uint32_t expert, const keel_gpu_stream_expert_buffers& buffers);
int keel_gpu_stream_expert_cache_set_addr_slot_raw(std::uint32_t layer, std::uint32_t expert,
                                                   const keel_gpu_stream_expert_buffers& buffers);
void keel_gpu_stream_expert_evict_dontneed_range(const void* map_base, std::uint64_t map_size, std::uint64_t offset,
                                                 std::uint64_t length);
