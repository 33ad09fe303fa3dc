/*
 * Encodes tensor copies between f32 and f16 into a command buffer the caller supplies, as flat
 * runs, strided planes or a wrapped ring. The public encoders check their arguments, then go
 * either to a contiguous kernel that takes just a count or to a generic kernel that takes a full
 * record of extents and byte strides. They return false when an argument is refused, a pipeline is
 * absent or the record can't be set. Nothing here ends or submits the buffer except through the
 * slot-row packer, which hands its encoding to the current batch and reports 1 or 0 style results.
 */
#include "keel/gpu/keel_gpu_copy.h"

#include <algorithm>

#include "base/switches.h"
#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_switches.h"

namespace {

// The record of the generic copy kernel.
struct CopyArgs {
    // Source extents, innermost first. Both builders set nk0 equal to ne00, the row width, and
    // leave ne03 at 1, which matters because the dispatch grid covers just the first three
    // dimensions.
    std::int64_t nk0, ne00, ne01, ne02, ne03;
    // Source strides in bytes, nb00 between values, nb01 between rows, nb02 between planes. They
    // need not grow from one to the next: the slot-row packer uses a plane stride smaller than its
    // row stride.
    std::uint64_t nb00, nb01, nb02, nb03;
    std::int64_t ne0, ne1, ne2, ne3;
    std::uint64_t nb0, nb1, nb2, nb3;
};
// The record goes to the kernel as raw bytes, so the offsets are pinned here: five 8-byte extents
// end at 40, four strides at 72, four extents at 104, four strides at 136. The builders also fill
// it by position, so a reordered field would change their meaning without a compile error.
static_assert(sizeof(CopyArgs) == 136 && offsetof(CopyArgs, nb00) == 40 && offsetof(CopyArgs, ne0) == 72 && offsetof(CopyArgs, nb3) == 128);

// The switch turns the contiguous kernels off when it reads above zero; zero or a negative reading
// keeps them on.
bool contiguous_kernels() {
    return keel_gpu_word_switch("KEEL_METAL_DISABLE_CONTIG_F32_F16_COPY", base::textOf(base::switches().keel_gpu_no_contig_f16_copy)) <= 0;
}

// One generic copy: threads by the full rule on the row width, grid
// (rows × ceil(width / T), planes).
bool generic_copy(gpu::CommandBuffer& cb, const char* kernel, const CopyArgs& args, const keel_gpu_buffer& src, std::uint64_t src_offset,
                  const keel_gpu_buffer& dst, std::uint64_t dst_offset, const char* label) {
    const gpu::Pipeline* pipeline = keel_gpu_static_pipeline(kernel);
    if (pipeline == nullptr || !cb.set_bytes(0, &args, sizeof args)) return false;
    // Threads are sized for one row, so each row is split separately and the group count is then
    // multiplied by the rows. With 256 threads to a group, a width of 1000 takes 4 groups, and 4
    // such rows take 16 in the first grid dimension.
    const keel_gpu_groups chunks = keel_gpu_full_groups(*pipeline, static_cast<std::uint64_t>(args.ne00));
    cb.bind_buffer(1, src, src_offset);
    cb.bind_buffer(2, dst, dst_offset);
    cb.dispatch(*pipeline, keel_gpu_fold_grid_z(chunks.groups * static_cast<std::uint64_t>(args.ne01), static_cast<std::uint32_t>(args.ne02)),
                label);
    return true;
}

// The 1-D record: n values, one row, of the two element sizes.
CopyArgs flat_args(std::uint64_t n, std::uint64_t src_size, std::uint64_t dst_size) {
    const auto count = static_cast<std::int64_t>(n);
    return {count, count, 1, 1, 1, src_size, n * src_size, n * src_size, n * src_size, count, 1, 1, 1, dst_size, n * dst_size, n * dst_size, n * dst_size};
}

// One contiguous 4-wide copy: a thread per 4 values.
bool contiguous_copy(gpu::CommandBuffer& cb, const char* kernel, const keel_gpu_buffer& src, std::uint64_t src_offset, const keel_gpu_buffer& dst,
                     std::uint64_t dst_offset, std::uint64_t n, const char* label) {
    const gpu::Pipeline* pipeline = keel_gpu_static_pipeline(kernel);
    // The kernel receives the exact value count, not the rounded thread count used below.
    if (pipeline == nullptr || !cb.set_bytes(0, &n, sizeof n)) return false;
    cb.bind_buffer(1, src, src_offset);
    cb.bind_buffer(2, dst, dst_offset);
    // Rounds up so a partial group of four still gets a thread: n = 10 gives 3 threads, the last
    // with two values left to cover.
    cb.dispatch(*pipeline, keel_gpu_fold_grid(keel_gpu_full_groups(*pipeline, (n + 3) / 4).groups), label);
    return true;
}

// The strided record of planes × rows × width values.
CopyArgs strided_args(std::uint32_t width, std::uint32_t rows, std::uint32_t planes, std::uint64_t src_elem, std::uint64_t dst_elem,
                      keel_gpu_strides s) {
    return {width, width, rows, planes, 1, src_elem, s.src_row_bytes, s.src_plane_bytes, s.src_plane_bytes * planes,
            width, rows, planes, 1, dst_elem, s.dst_row_bytes, s.dst_plane_bytes, s.dst_plane_bytes * planes};
}

}  // namespace

bool keel_gpu_encode_cpy_f32_f16_1d(gpu::CommandBuffer* cb, const keel_gpu_buffer& src, std::uint64_t src_offset, const keel_gpu_buffer& dst,
                                    std::uint64_t dst_offset, std::uint64_t n) {
    if (cb == nullptr || src == nullptr || dst == nullptr || n == 0) return false;
    if (contiguous_kernels()) return contiguous_copy(*cb, "kernel_cpy_contig_f32_f16_4", src, src_offset, dst, dst_offset, n, "cpy f32 to f16");
    return generic_copy(*cb, "kernel_cpy_f32_f16", flat_args(n, 4, 2), src, src_offset, dst, dst_offset, "cpy f32 to f16");
}

bool keel_gpu_encode_cpy_f16_f32_1d(gpu::CommandBuffer* cb, const keel_gpu_buffer& src, std::uint64_t src_offset, const keel_gpu_buffer& dst,
                                    std::uint64_t dst_offset, std::uint64_t n) {
    if (cb == nullptr || src == nullptr || dst == nullptr || n == 0) return false;
    if (contiguous_kernels()) return contiguous_copy(*cb, "kernel_cpy_contig_f16_f32_4", src, src_offset, dst, dst_offset, n, "cpy f16 to f32");
    return generic_copy(*cb, "kernel_cpy_f16_f32", flat_args(n, 2, 4), src, src_offset, dst, dst_offset, "cpy f16 to f32");
}

bool keel_gpu_encode_cpy_f32_f32_1d(gpu::CommandBuffer* cb, const keel_gpu_buffer& src, std::uint64_t src_offset, const keel_gpu_buffer& dst,
                                    std::uint64_t dst_offset, std::uint64_t n) {
    if (cb == nullptr || dst == nullptr || src == nullptr || n == 0) return false;
    return generic_copy(*cb, "kernel_cpy_f32_f32", flat_args(n, 4, 4), src, src_offset, dst, dst_offset, "cpy f32");
}

bool keel_gpu_encode_copy_to_f16_1d(gpu::CommandBuffer* cb, const keel_gpu_buffer& src, std::uint64_t src_offset, bool src_is_f16,
                                    const keel_gpu_buffer& dst, std::uint64_t dst_offset, std::uint64_t n) {
    // Null handles are refused before the empty case is looked at, so an empty copy succeeds only
    // with valid buffers. The flat encoders above return false for n = 0 instead.
    if (cb == nullptr || src == nullptr || dst == nullptr) return false;
    if (n == 0) return true;
    if (!src_is_f16) return keel_gpu_encode_cpy_f32_f16_1d(cb, src, src_offset, dst, dst_offset, n);
    // Here the switch chooses a blit over the bit-copying kernel; neither path converts the
    // values, and the generic kernel is not used.
    const bool blit =
        keel_gpu_word_switch("KEEL_METAL_DISABLE_CONTIG_F16_F16_COPY", base::textOf(base::switches().keel_gpu_no_contig_f16_f16_copy)) > 0;
    if (!blit) return contiguous_copy(*cb, "kernel_cpy_contig_f16_f16_bits_4", src, src_offset, dst, dst_offset, n, "cpy f16 bits");
    // The runtime's barrier after every copy and dispatch keeps the order
    // with the compute work around it.
    cb->copy(src, src_offset, dst, dst_offset, 2 * n);
    return true;
}

bool keel_gpu_encode_cpy_f32_f32_3d(gpu::CommandBuffer* cb, const keel_gpu_buffer& src, std::uint64_t src_offset, const keel_gpu_buffer& dst,
                                    std::uint64_t dst_offset, std::uint32_t width, std::uint32_t planes, keel_gpu_strides strides) {
    if (cb == nullptr || src == nullptr || dst == nullptr || width == 0 || planes == 0) return false;
    // The row count is fixed at 4 for this entry; callers needing another count use the
    // source-strided form below.
    return generic_copy(*cb, "kernel_cpy_f32_f32", strided_args(width, 4, planes, 4, 4, strides), src, src_offset, dst, dst_offset, "cpy f32 3d");
}

// The source element stride is the caller's, so values may be picked from a spaced layout, while
// the destination is written as packed f32 values within each row.
bool keel_gpu_encode_cpy_f32_f32_3d_src_strided(gpu::CommandBuffer* cb, const keel_gpu_buffer& src, std::uint64_t src_offset,
                                                const keel_gpu_buffer& dst, std::uint64_t dst_offset, std::uint32_t width, std::uint32_t rows,
                                                std::uint32_t planes, std::uint64_t src_elem_bytes, keel_gpu_strides strides) {
    if (cb == nullptr || src == nullptr || dst == nullptr || width == 0 || rows == 0 || planes == 0) return false;
    return generic_copy(*cb, "kernel_cpy_f32_f32", strided_args(width, rows, planes, src_elem_bytes, 4, strides), src, src_offset, dst, dst_offset,
                        "cpy f32 3d strided");
}

bool keel_gpu_encode_cpy_f16_f16_3d(gpu::CommandBuffer* cb, const keel_gpu_buffer& src, std::uint64_t src_offset, const keel_gpu_buffer& dst,
                                    std::uint64_t dst_offset, std::uint32_t width, std::uint32_t rows, std::uint32_t planes,
                                    keel_gpu_strides strides) {
    if (cb == nullptr || src == nullptr || dst == nullptr || width == 0 || rows == 0 || planes == 0) return false;
    return generic_copy(*cb, "kernel_cpy_f16_f16", strided_args(width, rows, planes, 2, 2, strides), src, src_offset, dst, dst_offset, "cpy f16 3d");
}

bool keel_gpu_encode_cpy_f32_f16_3d(gpu::CommandBuffer* cb, const keel_gpu_buffer& src, std::uint64_t src_offset, const keel_gpu_buffer& dst,
                                    std::uint64_t dst_offset, std::uint32_t width, std::uint32_t rows, std::uint32_t planes,
                                    keel_gpu_strides strides) {
    if (cb == nullptr || src == nullptr || dst == nullptr || width == 0 || rows == 0 || planes == 0) return false;
    return generic_copy(*cb, "kernel_cpy_f32_f16", strided_args(width, rows, planes, 4, 2, strides), src, src_offset, dst, dst_offset,
                        "cpy f32 to f16 3d");
}

// Unrolls n ring rows, oldest at start, into consecutive f16 rows. With cap 8, start 6 and n 5,
// the first copy takes rows 6 and 7, and the second takes rows 0 to 2 and lands two rows into the
// destination.
bool keel_gpu_encode_copy_raw_ring_to_f16(gpu::CommandBuffer* cb, const keel_gpu_buffer& src, std::uint64_t src_offset, std::uint32_t cap,
                                          std::uint32_t start, std::uint32_t n, const keel_gpu_buffer& dst, std::uint64_t dst_offset) {
    constexpr std::uint64_t max_rows = std::uint64_t{1} << 23;
    constexpr std::uint64_t f32_row = 4 * keel_gpu_raw_row_values;
    constexpr std::uint64_t f16_row = 2 * keel_gpu_raw_row_values;
    // Requiring start < cap keeps the subtraction below from wrapping, and n <= cap means the run
    // wraps at most once, so two copies are enough.
    if (cb == nullptr || src == nullptr || dst == nullptr || n == 0 || cap < n || start >= cap) return false;
    const std::uint64_t first = std::min<std::uint64_t>(cap - start, n);
    const std::uint64_t rest = n - first;
    if (first >= max_rows || rest >= max_rows) return false;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    // Both offsets are worked out before anything is encoded, so an overflow leaves the command
    // buffer untouched.
    if (__builtin_add_overflow(src_offset, start * f32_row, &from) || __builtin_add_overflow(dst_offset, first * f16_row, &to)) return false;
    if (!keel_gpu_encode_cpy_f32_f16_1d(cb, src, from, dst, dst_offset, first * keel_gpu_raw_row_values)) return false;
    // The rest == 0 test is needed because the flat copy reports an empty run as failure. If this
    // second copy fails, the first is already encoded.
    return rest == 0 || keel_gpu_encode_cpy_f32_f16_1d(cb, src, src_offset, dst, to, rest * keel_gpu_raw_row_values);
}

// Regroups a source laid out as rows of cap slots into slots of rows, keeping the first n_slots of
// each row.
int keel_gpu_pack_slot_rows_f32_tensor(keel_gpu_tensor dst, keel_gpu_tensor src, std::uint32_t n_slots, std::uint32_t width, std::uint32_t rows,
                                       std::uint32_t cap) {
    if (!keel_gpu_encode_ready()) return 0;
    if (dst == nullptr || src == nullptr || n_slots == 0 || width == 0 || rows == 0 || cap < n_slots) return 0;
    if (!keel_gpu_tensors_hold({{src, {4, width, cap, rows}}, {dst, {4, width, n_slots, rows}}})) return keel_gpu_undersized("slot-row pack");
    // The source steps are swapped relative to the destination: the next row is cap slots away,
    // the next plane just one slot. With width 2, cap 3 and rows 2, slot 1 of row 1 is read at
    // byte 24 + 8 = 32 and written at 16 + 8 = 24.
    const keel_gpu_strides strides{4ull * width * cap, 4ull * width, 4ull * width, 4ull * width * rows};
    return keel_gpu_encode_on_current("slot-row pack", [&](gpu::CommandBuffer& cb) {
        return keel_gpu_encode_cpy_f32_f32_3d_src_strided(&cb, src->buffer, src->offset, dst->buffer, dst->offset, width, rows, n_slots, 4, strides);
    });
}
