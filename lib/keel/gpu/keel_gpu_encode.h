#pragma once
// The frame every operation encoder is built on. An entry starts the runtime
// lazily, checks its scalar preconditions silently, checks its tensors'
// lengths and its model windows (one "keel: Metal ..." line each), then
// records on the current command buffer (the open batch's, or a stand-alone
// one that is committed and waited for) and finishes it under its label.
//
// Kernels run with their own fixed local size (the pipeline's maximum); the
// threadgroup rules below give the group counts that cover `n` work items
// at that size, and grids past 65,535 groups fold over y (or z). Argument
// records go inline at binding 0; small host index lists go inline too,
// larger ones through a transient buffer.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>

#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_tensor.h"

namespace gpu {
class CommandBuffer;
struct Buffer;
struct Pipeline;
}  // namespace gpu

// Frame step 1: true when the runtime is started (starting it now if needed).
bool keel_gpu_encode_ready();

// The product of `factors` in `*bytes`; false when it would pass 64 bits.
bool keel_gpu_checked_product(std::initializer_list<std::uint64_t> factors, std::uint64_t* bytes);

// Whether `tensor` is there with a buffer and at least `bytes` bytes.
bool keel_gpu_tensor_holds(const KeelMetalTensor* tensor, std::uint64_t bytes);
// Whether every tensor holds its byte count of the shape; a product that
// passes 64 bits counts as not held.
struct keel_gpu_needed {
    const KeelMetalTensor* tensor;
    std::initializer_list<std::uint64_t> factors;
};
bool keel_gpu_tensors_hold(std::initializer_list<keel_gpu_needed> needs);

// Prints "keel: Metal <operation> received undersized <what>" and returns 0.
int keel_gpu_undersized(const char* operation, const char* what = "buffers");

// A window of the mapped model bound as (view, offset inside it).
struct keel_gpu_window {
    std::shared_ptr<gpu::Buffer> buffer;
    std::uint64_t offset = 0;
};
// Whether [offset, offset + bytes) lies inside a mapping of `model_size`.
bool keel_gpu_model_range_fits(std::uint64_t model_size, std::uint64_t offset, std::uint64_t bytes);
// Checks the range against the mapping (else "keel: Metal <range> is outside
// the mapped model") and finds the view that covers it (else the runtime's
// own line); false on either failure.
bool keel_gpu_model_window(const void* model_map, std::uint64_t model_size, std::uint64_t offset, std::uint64_t bytes,
                           const char* range, keel_gpu_window* window);
// The same over an exact view of just the range's pages (cached).
bool keel_gpu_model_exact_window(const void* model_map, std::uint64_t model_size, std::uint64_t offset, std::uint64_t bytes,
                                 const char* range, keel_gpu_window* window);

// Binds a tensor's buffer at its offset plus `extra`.
void keel_gpu_bind_tensor(gpu::CommandBuffer& cb, std::uint32_t index, const KeelMetalTensor* tensor, std::uint64_t extra = 0);

// Frame steps 6 to 11: records `encode(cb)` on the current command buffer
// and finishes it under `label`; 1 when both succeeded.
template <class Encode>
int keel_gpu_encode_on_current(const char* label, Encode&& encode) {
    int must_commit = 0;
    gpu::CommandBuffer* cb = keel_gpu_command_buffer(&must_commit);
    if (cb == nullptr) return 0;
    const bool encoded = encode(*cb);
    const int finished = keel_gpu_finish_command_buffer(cb, must_commit, label);
    return encoded && finished != 0;
}

// The pipeline's maximum threads per threadgroup: its local size in x.
std::uint32_t keel_gpu_max_threads(const gpu::Pipeline& pipeline);
// Threads per threadgroup and threadgroups of the sizing rules:
//   linear: max(1, min(max, n, 256)) threads, ceil(n / threads) groups;
//   full:   max(1, min(max, n)) threads, ceil(n / threads) groups.
struct keel_gpu_groups {
    std::uint32_t threads;
    std::uint64_t groups;
};
keel_gpu_groups keel_gpu_linear_groups(const gpu::Pipeline& pipeline, std::uint64_t n);
keel_gpu_groups keel_gpu_full_groups(const gpu::Pipeline& pipeline, std::uint64_t n);
// The row rule for rows of n floats taken 4 at a time: min(n / 4, 1024)
// threads, one threadgroup per row.
std::uint32_t keel_gpu_row_threads(std::uint64_t n);

// A grid of `groups` threadgroups along x: past 65,535 it folds over y
// (x = 65,535, y = ceil(groups / x)); the kernel takes its group as
// x + X·y (keel_group_folded_y) and skips the fold's extra groups.
std::array<std::uint32_t, 3> keel_gpu_fold_grid(std::uint64_t groups);
// The same with a real y extent: x folds over z (keel_group_folded_z).
std::array<std::uint32_t, 3> keel_gpu_fold_grid_z(std::uint64_t groups, std::uint32_t y);

// Host int32 data (ids, positions, row indices) at binding `index`: up to
// 1024 values inline, more in a transient buffer labelled `label` (bound at
// offset 0). False after the runtime's line when that buffer cannot be made.
inline constexpr std::uint64_t keel_gpu_inline_ints = 1024;
bool keel_gpu_bind_host_ints(gpu::CommandBuffer& cb, std::uint32_t index, const std::int32_t* values, std::uint64_t count,
                             const char* label);

// A device-tuned variant's choice: its KEEL_METAL_DISABLE_M3_<name> switch
// (`disabled`) turns it off, else its KEEL_METAL_ENABLE_<name> switch
// (`enabled`) forces it, else a device whose name holds "M3" (or "M5" when
// `m5_too`) prefers it. A forced variant whose pipeline is missing fails
// the operation; a preferred one falls back to the generic path.
enum class keel_gpu_variant { off, preferred, forced };
keel_gpu_variant keel_gpu_device_variant(bool disabled, bool enabled, bool m5_too);

// GGUF type codes the encoders take.
inline constexpr std::uint32_t keel_gguf_f32 = 0;
inline constexpr std::uint32_t keel_gguf_f16 = 1;
inline constexpr std::uint32_t keel_gguf_q4_0 = 2;
inline constexpr std::uint32_t keel_gguf_q8_0 = 8;
inline constexpr std::uint32_t keel_gguf_q2_k = 10;
inline constexpr std::uint32_t keel_gguf_q4_k = 12;
inline constexpr std::uint32_t keel_gguf_iq2_xxs = 16;
// The bytes of one row of `n` values of a quantised type: Q4_0
// ceil(n / 32)·18, Q8_0 ceil(n / 32)·34, Q4_K n / 256·144 (n a multiple of
// 256); 0 for n = 0 and every other type.
int keel_gpu_quant_row_bytes(std::uint32_t type, std::uint64_t n, std::uint64_t* bytes);

// A named scratch buffer of at least `bytes`, kept by the frame for the
// runtime's life (grown, never shrunk, contents lost on growth; several
// operations may share a name); bound at offset 0. Null after the
// runtime's "failed to allocate Metal scratch buffer" line.
std::shared_ptr<gpu::Buffer> keel_gpu_named_scratch(const char* name, std::uint64_t bytes);
// The named scratch buffer when it already holds `bytes`; null otherwise
// (nothing is made or grown).
std::shared_ptr<gpu::Buffer> keel_gpu_named_scratch_held(const char* name, std::uint64_t bytes);
// Releases every named scratch buffer (the runtime's close).
void keel_gpu_named_scratch_teardown();
