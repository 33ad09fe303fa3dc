/*
 * Supplies the checks, bindings, group counts and scratch storage that operation encoders share.
 * Shapes become byte counts through an overflow-checked product, which is then compared with the
 * length of a tensor. Model ranges are checked against the mapping before a view of them is
 * requested, and the view comes back with an offset to bind at. The group helpers turn a count of
 * work items into threadgroups and then into a grid within the per-dimension limit. The state kept
 * here is the map of named scratch buffers, which fills on demand and is emptied by the teardown.
 */
#include "keel/gpu/keel_gpu_encode.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "gpu/gpu_buffer.h"
#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_model_views.h"

namespace {

constexpr std::uint64_t max_groups_per_dimension = 65535;

struct Scratch {
    std::shared_ptr<gpu::Buffer> buffer;
    std::uint64_t size = 0;
};
std::map<std::string, Scratch> named_scratch;

}  // namespace

bool keel_gpu_encode_ready() { return keel_gpu_init() != 0; }

bool keel_gpu_checked_product(std::initializer_list<std::uint64_t> factors, std::uint64_t* bytes) {
    std::uint64_t product = 1;
    for (const std::uint64_t f : factors) {
        // A wrapped product would look small and pass a length check. On overflow `*bytes` keeps
        // its old value; an empty list gives 1.
        if (__builtin_mul_overflow(product, f, &product)) return false;
    }
    *bytes = product;
    return true;
}

bool keel_gpu_tensor_holds(const KeelMetalTensor* tensor, std::uint64_t bytes) {
    return tensor != nullptr && tensor->buffer != nullptr && tensor->bytes >= bytes;
}

bool keel_gpu_tensors_hold(std::initializer_list<keel_gpu_needed> needs) {
    for (const keel_gpu_needed& need : needs) {
        std::uint64_t bytes = 0;
        if (!keel_gpu_checked_product(need.factors, &bytes) || !keel_gpu_tensor_holds(need.tensor, bytes)) return false;
    }
    return true;
}

int keel_gpu_undersized(const char* operation, const char* what) {
    std::fprintf(stderr, "keel: Metal %s received undersized %s\n", operation, what);
    return 0;
}

bool keel_gpu_model_range_fits(std::uint64_t model_size, std::uint64_t offset, std::uint64_t bytes) {
    // The second test subtracts instead of adding, so offset + bytes cannot wrap. With a size of
    // 100, offset 90 and 20 bytes fail because 20 > 10; an empty range at offset 100 passes.
    return offset <= model_size && bytes <= model_size - offset;
}

namespace {

bool checked_range(std::uint64_t model_size, std::uint64_t offset, std::uint64_t bytes, const char* range) {
    if (keel_gpu_model_range_fits(model_size, offset, bytes)) return true;
    std::fprintf(stderr, "keel: Metal %s is outside the mapped model\n", range);
    return false;
}

}  // namespace

bool keel_gpu_model_window(const void* model_map, std::uint64_t model_size, std::uint64_t offset, std::uint64_t bytes,
                           const char* range, keel_gpu_window* window) {
    if (!checked_range(model_size, offset, bytes, range)) return false;
    window->buffer = keel_gpu_wrap_model_range(model_map, model_size, offset, bytes, &window->offset);
    return window->buffer != nullptr;
}

bool keel_gpu_model_exact_window(const void* model_map, std::uint64_t model_size, std::uint64_t offset, std::uint64_t bytes,
                                 const char* range, keel_gpu_window* window) {
    if (!checked_range(model_size, offset, bytes, range)) return false;
    window->buffer = keel_gpu_wrap_model_exact_range_impl(model_map, model_size, offset, bytes, &window->offset, 0);
    return window->buffer != nullptr;
}

void keel_gpu_bind_tensor(gpu::CommandBuffer& cb, std::uint32_t index, const KeelMetalTensor* tensor, std::uint64_t extra) {
    cb.bind_buffer(index, tensor->buffer, tensor->offset + extra);
}

// The floor of 1 keeps a zero local size from becoming a zero divisor in the group counts.
std::uint32_t keel_gpu_max_threads(const gpu::Pipeline& pipeline) { return std::max<std::uint32_t>(pipeline.local_size[0], 1); }

keel_gpu_groups keel_gpu_linear_groups(const gpu::Pipeline& pipeline, std::uint64_t n) {
    // With a maximum of 512 and n = 1000, this gives 256 threads and (1000 + 255) / 256 = 4
    // groups. For n = 0 it gives 1 thread and 0 groups.
    const auto threads = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>({keel_gpu_max_threads(pipeline), n, 256})));
    return {threads, (n + threads - 1) / threads};
}

keel_gpu_groups keel_gpu_full_groups(const gpu::Pipeline& pipeline, std::uint64_t n) {
    const auto threads = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(keel_gpu_max_threads(pipeline), n)));
    return {threads, (n + threads - 1) / threads};
}

// Rows shorter than 4 floats give 0 threads, and 4096 floats or more give 1024.
std::uint32_t keel_gpu_row_threads(std::uint64_t n) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(n / 4, 1024)); }

std::array<std::uint32_t, 3> keel_gpu_fold_grid(std::uint64_t groups) {
    const std::uint64_t x = std::max<std::uint64_t>(1, std::min(groups, max_groups_per_dimension));
    // 70,000 groups become x = 65,535 and y = 2, a grid of 131,070 whose surplus the kernel has to
    // skip. Zero groups give y = 0, an empty grid.
    return {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>((groups + x - 1) / x), 1};
}

std::array<std::uint32_t, 3> keel_gpu_fold_grid_z(std::uint64_t groups, std::uint32_t y) {
    const std::array<std::uint32_t, 3> folded = keel_gpu_fold_grid(groups);
    return {folded[0], y, folded[1]};
}

bool keel_gpu_bind_host_ints(gpu::CommandBuffer& cb, std::uint32_t index, const std::int32_t* values, std::uint64_t count,
                             const char* label) {
    const std::uint64_t bytes = 4 * count;
    if (count <= keel_gpu_inline_ints) return cb.set_bytes(index, values, bytes);
    std::shared_ptr<gpu::Buffer> buffer = keel_gpu_new_transient_buffer(bytes, label);
    if (buffer == nullptr) return false;
    // The longer list is copied through the buffer's host mapping, so this binding does not refer
    // to the caller's array.
    std::memcpy(buffer->mapped, values, bytes);
    cb.bind_buffer(index, buffer, 0);
    return true;
}

keel_gpu_variant keel_gpu_device_variant(bool disabled, bool enabled, bool m5_too) {
    if (disabled) return keel_gpu_variant::off;
    if (enabled) return keel_gpu_variant::forced;
    const std::string_view name = keel_gpu_device_name();
    // This is a substring match, so a longer device name that contains "M3" counts too.
    if (name.find("M3") != std::string_view::npos) return keel_gpu_variant::preferred;
    if (m5_too && name.find("M5") != std::string_view::npos) return keel_gpu_variant::preferred;
    return keel_gpu_variant::off;
}

int keel_gpu_quant_row_bytes(std::uint32_t type, std::uint64_t n, std::uint64_t* bytes) {
    if (n == 0) return 0;
    switch (type) {
    case keel_gguf_q4_0: *bytes = (n + 31) / 32 * 18; return 1;
    case keel_gguf_q8_0: *bytes = (n + 31) / 32 * 34; return 1;
    case keel_gguf_q4_k:
        // Q4_K has no partial block, so a length off the 256 grid is refused and `*bytes` stays
        // unset. For n = 512 the size is (16 + 2) * 16 = 288 bytes.
        if (n % 256 != 0) return 0;
        *bytes = (n / 32 + n / 256) * 16;
        return 1;
    default: return 0;
    }
}

std::shared_ptr<gpu::Buffer> keel_gpu_named_scratch(const char* name, std::uint64_t bytes) {
    // The lookup creates an empty slot for a new name, and that slot stays in the map even if the
    // allocation fails.
    Scratch& slot = named_scratch[name];
    if (!keel_gpu_ensure_scratch_buffer(&slot.buffer, &slot.size, bytes, name)) return nullptr;
    return slot.buffer;
}

// Uses `find` so that a query adds no slot. The null test covers a slot whose allocation failed.
std::shared_ptr<gpu::Buffer> keel_gpu_named_scratch_held(const char* name, std::uint64_t bytes) {
    const auto slot = named_scratch.find(name);
    if (slot == named_scratch.end() || slot->second.buffer == nullptr || slot->second.size < bytes) return nullptr;
    return slot->second.buffer;
}

// Dropping the map releases only its own references; a buffer still held elsewhere lives until
// that holder lets go.
void keel_gpu_named_scratch_teardown() { named_scratch.clear(); }
