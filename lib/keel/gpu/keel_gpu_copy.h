#pragma once
// The copy encoders: typed copies and F32/F16 conversions, contiguous or up
// to three-dimensional with byte strides, the raw key/value ring unrolled
// into contiguous F16 rows, and the slot-row packing entry. The encode
// functions append dispatches to a command buffer the caller holds and
// return false (adding nothing) when a precondition fails; they never print.
// Conversions round F32 to F16 to nearest even; F16 copies move the bits.
#include <cstdint>
#include <memory>

#include "keel/gpu/keel_gpu_tensor.h"

namespace gpu {
class CommandBuffer;
struct Buffer;
}  // namespace gpu

using keel_gpu_buffer = std::shared_ptr<gpu::Buffer>;

// `n` values from `src` at byte `src_offset` to `dst` at `dst_offset`.
// KEEL_METAL_DISABLE_CONTIG_F32_F16_COPY (read at each call) picks the
// generic strided kernel over the contiguous 4-wide one, both directions.
bool keel_gpu_encode_cpy_f32_f16_1d(gpu::CommandBuffer* cb, const keel_gpu_buffer& src, std::uint64_t src_offset, const keel_gpu_buffer& dst,
                                    std::uint64_t dst_offset, std::uint64_t n);
bool keel_gpu_encode_cpy_f16_f32_1d(gpu::CommandBuffer* cb, const keel_gpu_buffer& src, std::uint64_t src_offset, const keel_gpu_buffer& dst,
                                    std::uint64_t dst_offset, std::uint64_t n);
bool keel_gpu_encode_cpy_f32_f32_1d(gpu::CommandBuffer* cb, const keel_gpu_buffer& src, std::uint64_t src_offset, const keel_gpu_buffer& dst,
                                    std::uint64_t dst_offset, std::uint64_t n);
// `n` values to F16: an F32 source converted, an F16 one copied bit for bit
// (by the 4-wide kernel, or a buffer copy when
// KEEL_METAL_DISABLE_CONTIG_F16_F16_COPY is true); n = 0 adds nothing.
bool keel_gpu_encode_copy_to_f16_1d(gpu::CommandBuffer* cb, const keel_gpu_buffer& src, std::uint64_t src_offset, bool src_is_f16,
                                    const keel_gpu_buffer& dst, std::uint64_t dst_offset, std::uint64_t n);

// Strided copies of `planes` × rows × `width` values, destination elements
// contiguous. The F32 form copies 4 rows a plane; the source-strided form
// takes the source's element stride too.
struct keel_gpu_strides {
    std::uint64_t src_row_bytes, src_plane_bytes, dst_row_bytes, dst_plane_bytes;
};
bool keel_gpu_encode_cpy_f32_f32_3d(gpu::CommandBuffer* cb, const keel_gpu_buffer& src, std::uint64_t src_offset, const keel_gpu_buffer& dst,
                                    std::uint64_t dst_offset, std::uint32_t width, std::uint32_t planes, keel_gpu_strides strides);
bool keel_gpu_encode_cpy_f32_f32_3d_src_strided(gpu::CommandBuffer* cb, const keel_gpu_buffer& src, std::uint64_t src_offset,
                                                const keel_gpu_buffer& dst, std::uint64_t dst_offset, std::uint32_t width, std::uint32_t rows,
                                                std::uint32_t planes, std::uint64_t src_elem_bytes, keel_gpu_strides strides);
bool keel_gpu_encode_cpy_f16_f16_3d(gpu::CommandBuffer* cb, const keel_gpu_buffer& src, std::uint64_t src_offset, const keel_gpu_buffer& dst,
                                    std::uint64_t dst_offset, std::uint32_t width, std::uint32_t rows, std::uint32_t planes,
                                    keel_gpu_strides strides);
bool keel_gpu_encode_cpy_f32_f16_3d(gpu::CommandBuffer* cb, const keel_gpu_buffer& src, std::uint64_t src_offset, const keel_gpu_buffer& dst,
                                    std::uint64_t dst_offset, std::uint32_t width, std::uint32_t rows, std::uint32_t planes,
                                    keel_gpu_strides strides);

// Width of a raw key/value row.
inline constexpr std::uint64_t keel_gpu_raw_row_values = 512;
// `n` rows of a ring of `cap` F32 rows from row `start` (wrapping to row 0),
// as `n` contiguous F16 rows; one conversion per contiguous piece.
bool keel_gpu_encode_copy_raw_ring_to_f16(gpu::CommandBuffer* cb, const keel_gpu_buffer& src, std::uint64_t src_offset, std::uint32_t cap,
                                          std::uint32_t start, std::uint32_t n, const keel_gpu_buffer& dst, std::uint64_t dst_offset);

// The first `n_slots` slots of each of `rows` row groups of `cap` slots of
// `width` F32 values ([rows][cap][width]) into [n_slots][rows][width].
int keel_gpu_pack_slot_rows_f32_tensor(keel_gpu_tensor dst, keel_gpu_tensor src, std::uint32_t n_slots, std::uint32_t width, std::uint32_t rows,
                                       std::uint32_t cap);
