#pragma once
// Filling the streaming expert cache from the model file: a missing expert
// is read into the storage chosen for it (three read tasks: gate, up, down)
// by a persistent pool of read threads (or threads of the call's own), and
// installed. Where the file system allows it, ranges the page cache does
// not hold are read with O_DIRECT (a second descriptor of the model file),
// in place where the storage is on huge pages and the blocks of file and
// memory line up, else into each read thread's staging buffer and copied
// from there; otherwise,
// and for whatever a direct read did not bring, pread of the model's
// descriptor reads straight into the storage, after read-ahead advice
// (queued for the adviser thread of keel_gpu_stream_readahead). A job's
// tasks are read in file order, tasks whose ranges follow one another
// (neighbouring experts of a tensor) as one run. The early load hands a
// layer's missing experts to the pool and returns; the synchronous load
// reads whatever is still missing, finishing a matching early load first.
// Read threads touch no cache state.
#include <cstdint>
#include <vector>

#include "keel/gpu/keel_gpu_stream_cache.h"
#include "keel/gpu/keel_gpu_tensor.h"

struct keel_gpu_stream_expert_read_task {
    std::uint64_t offset;
    std::uint64_t length;
    std::uint8_t* destination;
    // Whether a direct read may fill the destination in place (its memory
    // is on huge pages); else direct reads go through the staging buffer.
    std::int32_t in_place;
    std::uint64_t bytes_read;
    double ms;
    std::int32_t success;
};

// One expert to read: its id, file offsets and the storage it goes to.
struct keel_gpu_stream_expert_read {
    std::uint32_t expert;
    std::uint64_t gate_offset, up_offset, down_offset;
    keel_gpu_stream_expert_buffers buffers;
};

// Queues read-ahead advice for the gate, up and down ranges of each of `reads`.
void keel_gpu_stream_expert_readahead(const std::vector<keel_gpu_stream_expert_read>& reads, std::uint64_t gate_bytes,
                                      std::uint64_t down_bytes);
std::uint32_t keel_gpu_stream_expert_pread_thread_count(std::uint32_t tasks);
int keel_gpu_stream_expert_pread_pool_begin(keel_gpu_stream_expert_read_task* tasks, std::uint32_t count, std::uint32_t threads);
int keel_gpu_stream_expert_pread_tasks(keel_gpu_stream_expert_read_task* tasks, std::uint32_t count, std::uint64_t* bytes, double* ms);
// Stops and joins the read pool and the read-ahead adviser and closes the
// O_DIRECT descriptor (backend cleanup); a later job makes them again.
void keel_gpu_stream_expert_pread_pool_stop();
// Whether the read pool's threads exist.
bool keel_gpu_stream_expert_pread_pool_running();

// Storage, read-ahead and three tasks for each of `reads` (storage excludes
// the layer's `exclusion_ids`; with `batch_reuse` several missing experts of
// at most 16 MiB may take a batch of victims first). False after releasing
// what it took.
bool keel_gpu_stream_prepare_reads(std::uint32_t layer, const std::uint32_t* exclusion_ids, std::uint32_t exclusion_count,
                                   std::uint64_t gate_bytes, std::uint64_t down_bytes, bool batch_reuse,
                                   std::vector<keel_gpu_stream_expert_read>& reads,
                                   std::vector<keel_gpu_stream_expert_read_task>& tasks);
// Adds a finished read batch to the statistics (miss_pread, pread_ms and the layer's).
void keel_gpu_stream_note_reads(std::uint32_t layer, std::uint64_t bytes, double ms);

int keel_gpu_stream_expert_cache_begin_selected_load(const keel_gpu_stream_expert_layer* layer, const std::uint32_t* ids,
                                                     std::uint32_t count);
void keel_gpu_stream_expert_pending_load_clear();
int keel_gpu_stream_expert_pending_load_finish(keel_gpu_stream_expert_entry** entries);
int keel_gpu_stream_expert_pending_load_install(keel_gpu_stream_expert_entry** entries, double wall_ms);
void keel_gpu_stream_expert_pending_load_release_buffers();
// Whether an early load is with the read pool.
bool keel_gpu_stream_expert_pending_load_active();
int keel_gpu_stream_expert_cache_load_selected_missing(const void* map_base, std::uint64_t map_size, std::uint32_t layer,
                                                       const std::uint32_t* ids, std::uint32_t n_expert, std::uint32_t count,
                                                       const std::uint64_t* gate_offsets, const std::uint64_t* up_offsets,
                                                       const std::uint64_t* down_offsets, std::uint64_t gate_bytes,
                                                       std::uint64_t down_bytes, std::uint32_t missing_mask,
                                                       keel_gpu_stream_expert_entry** entries);
// The early load of ids read from a tensor; an open batch is ended for them
// and begun again whatever the outcome.
int keel_gpu_glm_stream_expert_cache_begin_selected_load_tensor(const keel_gpu_stream_expert_layer* layer, keel_gpu_tensor ids,
                                                                std::uint32_t count);
int keel_gpu_glm_stream_selected_prefetch_take(const keel_gpu_stream_expert_layer* layer, std::uint32_t count, std::uint32_t* ids);
