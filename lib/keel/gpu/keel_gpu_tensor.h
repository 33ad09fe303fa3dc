#pragma once
// GPU tensors: a handle naming a byte range of one shared buffer, either
// owning (counted in the live bytes) or a view (holding the buffer alive,
// counted nowhere). A live-handle set rejects unknown and freed handles.
#include <cstdint>
#include <memory>

namespace gpu {
struct Buffer;
}

struct KeelMetalTensor {
    std::shared_ptr<gpu::Buffer> buffer;
    std::uint64_t offset;
    std::uint64_t bytes;
    std::uint8_t owner;
};
using keel_gpu_tensor = KeelMetalTensor*;

keel_gpu_tensor keel_gpu_tensor_alloc(std::uint64_t bytes);
keel_gpu_tensor keel_gpu_tensor_view(keel_gpu_tensor parent, std::uint64_t offset, std::uint64_t bytes);
void keel_gpu_tensor_free(keel_gpu_tensor tensor);
std::uint64_t keel_gpu_tensor_bytes(keel_gpu_tensor tensor);
int keel_gpu_tensor_fill_f32(keel_gpu_tensor tensor, std::uint64_t count, float value);
int keel_gpu_tensor_write(keel_gpu_tensor tensor, std::uint64_t offset, const void* source, std::uint64_t bytes);
int keel_gpu_tensor_read(keel_gpu_tensor tensor, std::uint64_t offset, void* destination, std::uint64_t bytes);
// A GPU copy into the open command batch; false without one (0 bytes: true).
int keel_gpu_tensor_copy(keel_gpu_tensor dst, std::uint64_t dst_offset, keel_gpu_tensor src, std::uint64_t src_offset, std::uint64_t bytes);
// `count` F32 values at `src_offset` to F16 at `dst_offset`, in the batch or alone.
int keel_gpu_tensor_copy_f32_to_f16(keel_gpu_tensor dst, std::uint64_t dst_offset, keel_gpu_tensor src, std::uint64_t src_offset,
                                    std::uint64_t count);

// A view of `bytes` at `offset` of a tensor, freed at scope end (null when
// the range is refused).
struct keel_gpu_scoped_view {
    keel_gpu_tensor t;
    keel_gpu_scoped_view(keel_gpu_tensor parent, std::uint64_t offset, std::uint64_t bytes) : t(keel_gpu_tensor_view(parent, offset, bytes)) {}
    ~keel_gpu_scoped_view() {
        if (t != nullptr) keel_gpu_tensor_free(t);
    }
    keel_gpu_scoped_view(const keel_gpu_scoped_view&) = delete;
    keel_gpu_scoped_view& operator=(const keel_gpu_scoped_view&) = delete;
};

// A grow-only scratch slot: keeps a buffer of at least `bytes`, else replaces
// it by one of max(bytes, 1) (old contents lost). False, with *size 0, after
// "keel: failed to allocate Metal scratch buffer <name> (<bytes> bytes)".
bool keel_gpu_ensure_scratch_buffer(std::shared_ptr<gpu::Buffer>* buffer, std::uint64_t* size, std::uint64_t bytes, const char* name);
// The live set's figures: slots, handles present, live and peak bytes.
struct keel_gpu_tensor_stats {
    std::uint64_t capacity;
    std::uint64_t live_count;
    std::uint64_t live_bytes;
    std::uint64_t peak_bytes;
};
keel_gpu_tensor_stats keel_gpu_tensor_stats_read();
// Inserts an address into the live set (the caller holds no lock); false for
// 0, all ones or an address already present.
bool keel_gpu_tensor_live_insert(keel_gpu_tensor tensor);
// Empties the live set and the counters; handles still live lose their
// buffers (the device goes) and become unknown.
void keel_gpu_tensor_teardown();
