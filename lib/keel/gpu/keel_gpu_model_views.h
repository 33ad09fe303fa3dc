#pragma once
// Model views: the read-only mapping of the model file imported as GPU
// buffers in place (no copy). A mapped range is covered by views of at most
// the device's buffer length that overlap by more than the largest tensor,
// so every tensor lies wholly inside one view; a lookup turns a file range
// into (view buffer, offset inside it). Exact views wrap one tensor's pages.
#include <cstdint>
#include <memory>
#include <vector>

namespace gpu {
class CommandBuffer;
struct Buffer;
}  // namespace gpu

inline constexpr std::uint32_t keel_gpu_max_model_views = 4096;

// The views over [aligned_start, aligned_start + cover) for view size `size`
// and overlap `overlap`: start and length of each. False (after its line)
// when they would exceed `room` views.
struct keel_gpu_view_span {
    std::uint64_t start;
    std::uint64_t length;
};
bool keel_gpu_plan_model_views(std::uint64_t aligned_start, std::uint64_t cover, std::uint64_t size, std::uint64_t overlap,
                               std::uint32_t room, std::vector<keel_gpu_view_span>& views);

int keel_gpu_set_model_map_range(const void* base, std::uint64_t map_size, std::uint64_t offset, std::uint64_t length,
                                 std::uint64_t max_tensor_span);
int keel_gpu_set_model_map_spans(const void* base, std::uint64_t map_size, const std::uint64_t* offsets, const std::uint64_t* lengths,
                                 std::uint32_t count, std::uint64_t max_tensor_span);
// The view holding [offset, offset + bytes) of the mapping, with the range's
// offset inside it; null when no view covers it.
std::shared_ptr<gpu::Buffer> keel_gpu_wrap_model_range(const void* base, std::uint64_t map_size, std::uint64_t offset,
                                                       std::uint64_t bytes, std::uint64_t* inner);
// A buffer of its own over the range's pages: mode 0 cached (exact views on
// the same pages share one entry), mode 1 transient (kept until the next
// completed wait), mode 2 owned by the caller.
std::shared_ptr<gpu::Buffer> keel_gpu_wrap_model_exact_range_impl(const void* base, std::uint64_t map_size, std::uint64_t offset,
                                                                  std::uint64_t bytes, std::uint64_t* inner, int mode);
// For a single-token Q8_0 (or F16/F32) product: a cached exact view when
// KEEL_METAL_ENABLE_..._DECODE_EXACT_VIEWS is present, its DISABLE twin
// absent and the range at most ..._DECODE_EXACT_VIEW_MAX_MIB; else as
// keel_gpu_wrap_model_range.
std::shared_ptr<gpu::Buffer> keel_gpu_wrap_q8_decode_model_range(const void* base, std::uint64_t map_size, std::uint64_t offset,
                                                                 std::uint64_t bytes, std::uint32_t tokens, std::uint64_t* inner);
std::shared_ptr<gpu::Buffer> keel_gpu_wrap_f32_decode_model_range(const void* base, std::uint64_t map_size, std::uint64_t offset,
                                                                  std::uint64_t bytes, std::uint32_t tokens, std::uint64_t* inner);
// The model file's descriptor for streaming reads: -1 until set and after
// teardown. The map-keyed form records nothing (one model file per process).
int keel_gpu_set_model_fd(int fd);
int keel_gpu_set_model_fd_for_map(int fd, const void* base);
int keel_gpu_model_fd();
std::uint64_t keel_gpu_exact_view_cache_limit_bytes();
void keel_gpu_model_residency_skip(int skip);
// With KEEL_METAL_Q4_TABLE_MODEL_RESIDENCY_SET present, the command buffer
// holds the model's resident views until it completes (work reaching
// experts by address then keeps the whole model); false after "keel: Metal
// Q4 table model residency set is not available" when none are resident.
// True without effect when the switch is absent.
bool keel_gpu_use_model_residency_set(gpu::CommandBuffer& cb);
void keel_gpu_model_residency_clear();
// After a completed wait: drops every cached exact view once the cache has
// passed its limit (no queued work can still use them). The batch's
// completed-wait hook, handed over when the cache passes its limit.
void keel_gpu_exact_view_cache_trim(const char* reason);
// The largest buffer one view may be: the device's, rounded down to a page.
std::uint64_t keel_gpu_max_buffer_length();

struct keel_gpu_model_view_stats {
    std::uint32_t views;
    std::uint32_t resident_views;  // views recorded in the residency set
    std::uint64_t view_bytes;      // the views' total length
    std::uint64_t largest_view;
    std::uint64_t exact_entries;
    std::uint64_t exact_bytes;
    std::uint64_t exact_evictions;  // cached exact views dropped by trims
};
keel_gpu_model_view_stats keel_gpu_model_view_stats_read();
// The bytes the last warm-up pass read, one per stride of each view.
std::vector<std::uint8_t> keel_gpu_model_warmup_bytes();
// Releases every view, the exact-view cache and the last mapping.
void keel_gpu_model_views_teardown();
