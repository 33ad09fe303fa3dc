/*
 * Encodes one compute dispatch per call for row-shaped F32 and F16 data. Each function refuses
 * empty input, fetches its kernel pipeline, packs extents and byte strides into a record bound at
 * index 0, binds the buffers from index 1 and dispatches. Every early return comes before the
 * dispatch, so a false result adds no work. The functions keep no state between calls.
 */
#include "keel/gpu/keel_gpu_row_ops.h"

#include <cstddef>

#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_elementwise.h"
#include "keel/gpu/keel_gpu_encode.h"

namespace {

// Per tensor, four int32 extents (16 bytes) come before four uint64 strides (32 bytes), so the
// second source starts at byte 48, the destination at 96 and dim at 144. The explicit pad brings
// the size to 152, a multiple of 8.
struct ConcatArgs {
    std::int32_t ne00, ne01, ne02, ne03;
    std::uint64_t nb00, nb01, nb02, nb03;
    std::int32_t ne10, ne11, ne12, ne13;
    std::uint64_t nb10, nb11, nb12, nb13;
    std::int32_t ne0, ne1, ne2, ne3;
    std::uint64_t nb0, nb1, nb2, nb3;
    std::int32_t dim;
    std::int32_t pad;
};
static_assert(sizeof(ConcatArgs) == 152 && offsetof(ConcatArgs, ne10) == 48 && offsetof(ConcatArgs, ne0) == 96 && offsetof(ConcatArgs, dim) == 144);

// Extents are 64-bit here, unlike in ConcatArgs, so sixteen 8-byte fields make 128 bytes and a
// uint32 width or row count fits without a cast.
struct SumRowsArgs {
    std::int64_t ne00, ne01, ne02, ne03;
    std::uint64_t nb00, nb01, nb02, nb03;
    std::int64_t ne0, ne1, ne2, ne3;
    std::uint64_t nb0, nb1, nb2, nb3;
};
static_assert(sizeof(SumRowsArgs) == 128);

}  // namespace

bool keel_gpu_encode_fill_f32_rows(gpu::CommandBuffer* cb, const keel_gpu_buffer& buffer, std::uint64_t offset, std::uint32_t width,
                                   std::uint32_t rows, float value) {
    if (cb == nullptr || buffer == nullptr || width == 0 || width % 4 != 0 || rows == 0) return false;
    const gpu::Pipeline* pipeline = keel_gpu_static_pipeline("kernel_unary_f32_f32_4", "fill");
    if (pipeline == nullptr) return false;
    // Extents count groups of four floats while strides stay in bytes: width 64 gives 16 quads and
    // a 256-byte row.
    const std::int32_t quads = static_cast<std::int32_t>(width / 4);
    const std::uint64_t row = 4ull * width;
    keel_gpu_unary_args args{quads, static_cast<std::int32_t>(rows), 1, 1, 4, row, row, row, quads, static_cast<std::int32_t>(rows), 1, 1,
                             4, row, row, row, 0, 0, 0, value, 0, 0};
    if (!cb->set_bytes(0, &args, sizeof args)) return false;
    // Input and output are the same window; the fill value travels in the args.
    cb->bind_buffer(1, buffer, offset);
    cb->bind_buffer(2, buffer, offset);
    const keel_gpu_groups g = keel_gpu_linear_groups(*pipeline, static_cast<std::uint64_t>(quads));
    // Groups are worked out for one row, then multiplied by the row count before folding into a
    // grid.
    cb->dispatch(*pipeline, keel_gpu_fold_grid(g.groups * rows), "fill f32 rows");
    return true;
}

bool keel_gpu_encode_fill_f16_1d(gpu::CommandBuffer* cb, const keel_gpu_buffer& buffer, std::uint32_t n) {
    if (cb == nullptr || buffer == nullptr || n == 0) return false;
    const gpu::Pipeline* pipeline = keel_gpu_static_pipeline("kernel_unary_f16_f16", "fill");
    if (pipeline == nullptr) return false;
    const auto count = static_cast<std::int32_t>(n);
    const std::uint64_t all = 4ull * n;
    keel_gpu_unary_args args{count, 1, 1, 1, 4, all, all, all, count, 1, 1, 1, 4, all, all, all, 0, 0, 0, 0, 0, 0};
    if (!cb->set_bytes(0, &args, sizeof args)) return false;
    // There is no offset parameter, so the fill starts at byte 0. Unlike the 4-wide fill, n need
    // not be a multiple of 4.
    cb->bind_buffer(1, buffer, 0);
    cb->bind_buffer(2, buffer, 0);
    cb->dispatch(*pipeline, keel_gpu_fold_grid(keel_gpu_linear_groups(*pipeline, n).groups), "fill f16");
    return true;
}

bool keel_gpu_encode_concat_f32_dim1(gpu::CommandBuffer* cb, const keel_gpu_buffer& src0, std::uint64_t src0_offset, std::uint64_t src0_row_bytes,
                                     const keel_gpu_buffer& src1, std::uint64_t src1_offset, std::uint64_t src1_row_bytes, const keel_gpu_buffer& dst,
                                     std::uint32_t width, std::uint64_t dst_row_bytes) {
    if (cb == nullptr || src0 == nullptr || src1 == nullptr || dst == nullptr || width == 0) return false;
    const gpu::Pipeline* pipeline = keel_gpu_static_pipeline("kernel_concat");
    if (pipeline == nullptr) return false;
    const auto w = static_cast<std::int32_t>(width);
    // Row strides come from the caller unchecked. With 64-byte rows, a four-row source plane is
    // 256 bytes and the eight-row destination plane 512. The final 1 selects the row dimension.
    const ConcatArgs args{w, 4, 1, 1, 4, src0_row_bytes, 4 * src0_row_bytes, 4 * src0_row_bytes,
                          w, 4, 1, 1, 4, src1_row_bytes, 4 * src1_row_bytes, 4 * src1_row_bytes,
                          w, 8, 1, 1, 4, dst_row_bytes, 8 * dst_row_bytes, 8 * dst_row_bytes, 1, 0};
    if (!cb->set_bytes(0, &args, sizeof args)) return false;
    cb->bind_buffer(1, src0, src0_offset);
    cb->bind_buffer(2, src1, src1_offset);
    cb->bind_buffer(3, dst, 0);
    // Eight groups, matching the eight destination rows.
    cb->dispatch(*pipeline, {8, 1, 1}, "concat f32 rows");
    return true;
}

bool keel_gpu_encode_sum_rows_f32(gpu::CommandBuffer* cb, const keel_gpu_buffer& src, std::uint64_t src_offset, const keel_gpu_buffer& dst,
                                  std::uint64_t dst_offset, std::uint32_t width, std::uint32_t rows) {
    if (cb == nullptr || src == nullptr || dst == nullptr || width == 0 || rows == 0) return false;
    const gpu::Pipeline* pipeline = keel_gpu_static_pipeline("kernel_sum_rows_f32_f32");
    if (pipeline == nullptr) return false;
    const std::uint64_t row = 4ull * width;
    // Each row collapses to one float, so width 3 and rows 5 read 12-byte rows from a 60-byte
    // plane and write 20 bytes.
    const SumRowsArgs args{width, rows, 1, 1, 4, row, row * rows, row * rows, 1, rows, 1, 1, 4, 4, 4ull * rows, 4ull * rows};
    if (!cb->set_bytes(0, &args, sizeof args)) return false;
    cb->bind_buffer(1, src, src_offset);
    cb->bind_buffer(2, dst, dst_offset);
    cb->dispatch(*pipeline, keel_gpu_fold_grid(rows), "sum rows f32");
    return true;
}
