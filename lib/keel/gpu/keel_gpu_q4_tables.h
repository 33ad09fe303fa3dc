#pragma once
// Q4 expert tables: for Q4_K expert tensors too large to bind as one buffer
// (384 experts, 6 used, 2 GiB or more a tensor), the routed-expert kernels
// reach each expert through a table of GPU addresses into model views.
// Two forms: the argument form (a 3,072-byte record of 384 addresses, laid
// out by the argument encoder of the kernel that reads it) and the address
// form (one address per expert). Tables are built once per input and kept
// until cleanup; residency sets (records of the buffers a table's work
// needs) are made per table or per layer and may be put on the queue.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace gpu {
struct Buffer;
class CommandBuffer;
}  // namespace gpu

// The layout of one argument record a kernel reads at a buffer index.
struct keel_gpu_argument_encoder {
    const char* kernel;
    std::uint32_t buffer_index;
    std::uint64_t encoded_length;
};
enum keel_gpu_q4_encoder_kind { KEEL_Q4_TABLE_GATE = 0, KEEL_Q4_TABLE_UP = 1, KEEL_Q4_TABLE_DOWN = 2 };
// The start-up encoder of the gate, up or down table; null before start-up.
const keel_gpu_argument_encoder* keel_gpu_q4_table_encoder(keel_gpu_q4_encoder_kind kind);

// A residency set: a labelled list of buffers with its state. Buffers stay
// resident on Vulkan whatever it says; the record keeps them alive.
struct keel_gpu_residency_set {
    std::string label;
    std::vector<std::shared_ptr<gpu::Buffer>> allocations;
    bool committed = false;
    bool residency_requested = false;
};
using keel_gpu_residency_set_ref = std::shared_ptr<keel_gpu_residency_set>;

struct KeelMetalQ4ExpertTable {
    std::shared_ptr<gpu::Buffer> argument_buffer;  // argument form
    std::shared_ptr<gpu::Buffer> address_buffer;   // address form
    std::vector<std::shared_ptr<gpu::Buffer>> expert_buffers;
    keel_gpu_residency_set_ref residency_set;
    bool residency_set_added_to_queue = false;
    std::uint32_t n_expert = 0;
    std::uint64_t expert_bytes = 0;
    // Takes its set off the queue when it was put there, then ends its residency.
    ~KeelMetalQ4ExpertTable();
};

struct KeelMetalQ4LayerResidency {
    keel_gpu_residency_set_ref residency_set;
    bool added_to_queue = false;
    ~KeelMetalQ4LayerResidency();
};

KeelMetalQ4ExpertTable* keel_gpu_q4_expert_table(const void* base, std::uint64_t map_size, std::uint64_t offset, std::uint64_t expert_bytes,
                                                 std::uint32_t count, const keel_gpu_argument_encoder* encoder);
KeelMetalQ4ExpertTable* keel_gpu_q4_expert_address_table(const void* base, std::uint64_t map_size, std::uint64_t offset,
                                                         std::uint64_t expert_bytes, std::uint32_t count);
keel_gpu_residency_set* keel_gpu_q4_expert_layer_residency_set(KeelMetalQ4ExpertTable* gate, KeelMetalQ4ExpertTable* up,
                                                               KeelMetalQ4ExpertTable* down, int force_queue);
keel_gpu_residency_set_ref keel_gpu_q4_expert_table_residency_set(const std::vector<std::shared_ptr<gpu::Buffer>>& buffers);
void keel_gpu_q4_residency_add_table(keel_gpu_residency_set& set, const KeelMetalQ4ExpertTable& table);
// 1 when built or not wanted (neither form enabled), 0 after the failure's line.
int keel_gpu_preload_q4_expert_tables(const void* base, std::uint64_t map_size, std::uint64_t gate_offset, std::uint64_t up_offset,
                                      std::uint64_t down_offset, std::uint64_t gate_expert_bytes, std::uint64_t down_expert_bytes,
                                      std::uint32_t count);
int keel_gpu_pro_q4_expert_table_auto_available();
int keel_gpu_pro_q4_expert_address_auto_enabled(std::uint32_t experts, std::uint32_t used, std::uint64_t gate_tensor_bytes,
                                                std::uint64_t down_tensor_bytes);
int keel_gpu_q4_table_queue_residency_available();
int keel_gpu_q4_table_queue_residency_enabled(int force);
int keel_gpu_q4_selected_paths_allowed();
// Binds up to 6 expert buffers from `first_index` (with
// KEEL_METAL_Q4_TABLE_BIND_ANCHORS; 1 without it).
int keel_gpu_bind_q4_expert_table_anchors(gpu::CommandBuffer* cb, const KeelMetalQ4ExpertTable* table, std::uint32_t first_index);
// Declares what the table's kernels read: the command buffer keeps the
// table buffers (and, by switch, its residency set and expert buffers).
void keel_gpu_use_q4_expert_table_resources(gpu::CommandBuffer* cb, const KeelMetalQ4ExpertTable* table, int skip_residency);

// The residency sets on the queue, in the order they were added.
const std::vector<keel_gpu_residency_set*>& keel_gpu_queue_residency_sets();
std::size_t keel_gpu_q4_table_cache_size();
// Empties the layer-residency cache, then the table cache.
void keel_gpu_q4_tables_teardown();
