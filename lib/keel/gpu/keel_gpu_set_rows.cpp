/*
 * Encodes a scatter of float rows on the GPU, the target rows coming from a host index list. Sizes
 * and indices are checked first, then the strides are packed into one argument record, and only
 * then are buffers bound and the dispatch made.
 */
#include "keel/gpu/keel_gpu_set_rows.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_encode.h"

namespace {

struct SetRowsArgs {
    std::int32_t nk0, ne01;
    std::uint64_t nb01, nb02, nb03;
    std::int32_t ne11, ne12;
    std::uint64_t nb10, nb11, nb12;
    std::uint64_t nb1, nb2, nb3;
};
// The record is passed as raw bytes, so its layout is pinned: 8 bytes of counts and three strides
// reach 32, two counts and three strides reach 64, and three more strides end at 88.
static_assert(sizeof(SetRowsArgs) == 88 && offsetof(SetRowsArgs, ne11) == 32 && offsetof(SetRowsArgs, nb1) == 64);

bool invalid() {
    std::fputs("keel: Metal KEEL set_rows received invalid buffers\n", stderr);
    return false;
}

}  // namespace

bool keel_gpu_encode_set_rows_f32_i32(gpu::CommandBuffer* cb, keel_gpu_tensor dst, keel_gpu_tensor src, std::uint64_t src_offset,
                                      const std::int32_t* ids, std::uint32_t n_rows, std::uint32_t dst_rows, std::uint32_t width) {
    if (cb == nullptr || ids == nullptr || n_rows == 0) return false;
    std::uint64_t src_bytes = 0;
    std::uint64_t src_end = 0;
    if (width == 0 || !keel_gpu_tensors_hold({{dst, {4, dst_rows, width}}}) || src == nullptr || src->buffer == nullptr ||
        !keel_gpu_checked_product({4, n_rows, width}, &src_bytes) || __builtin_add_overflow(src_offset, src_bytes, &src_end) || src_end > src->bytes) {
        return invalid();
    }
    if (std::any_of(ids, ids + n_rows, [&](std::int32_t id) { return id < 0 || static_cast<std::uint32_t>(id) >= dst_rows; })) return invalid();
    const gpu::Pipeline* pipeline = keel_gpu_static_pipeline("kernel_set_rows_f32_i32");
    if (pipeline == nullptr) return false;
    const std::uint64_t row = 4ull * width;
    const SetRowsArgs args{static_cast<std::int32_t>(width), static_cast<std::int32_t>(n_rows), row, row * n_rows, row * n_rows, 1, 1,
                           4, 4ull * n_rows, 4ull * n_rows, row, row * dst_rows, row * dst_rows};
    if (!cb->set_bytes(0, &args, sizeof args) || !keel_gpu_bind_host_ints(*cb, 2, ids, n_rows, "keel_set_rows_indices")) return false;
    keel_gpu_bind_tensor(*cb, 1, src, src_offset);
    keel_gpu_bind_tensor(*cb, 3, dst);
    // Narrow rows share a threadgroup. With a limit of 1024 threads, width 256 gives 4 rows per
    // group, so 10 rows take 3 groups. The min keeps the result at 1 or more when a row is wider
    // than the limit.
    const std::uint32_t rows_per_group = keel_gpu_max_threads(*pipeline) / std::min(width, keel_gpu_max_threads(*pipeline));
    cb->dispatch(*pipeline, keel_gpu_fold_grid((n_rows + rows_per_group - 1) / rows_per_group), "KEEL set_rows");
    return true;
}
