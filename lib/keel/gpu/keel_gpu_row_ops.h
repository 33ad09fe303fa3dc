#pragma once
// Row fills, the concatenation of two four-row blocks and the row sum: encode
// functions that append one dispatch to a command buffer the caller holds;
// false (nothing added) when a precondition fails, never a message.
#include <cstdint>

#include "keel/gpu/keel_gpu_copy.h"

// `rows` × `width` F32 values from byte `offset` set to `value` (width a
// multiple of 4; the 4-wide fill).
bool keel_gpu_encode_fill_f32_rows(gpu::CommandBuffer* cb, const keel_gpu_buffer& buffer, std::uint64_t offset, std::uint32_t width,
                                   std::uint32_t rows, float value);
// The first `n` F16 values of the buffer set to +0.0.
bool keel_gpu_encode_fill_f16_1d(gpu::CommandBuffer* cb, const keel_gpu_buffer& buffer, std::uint32_t n);
// dst (offset 0) rows 0-3 = src0 rows 0-3, rows 4-7 = src1 rows 0-3, each
// `width` F32 values, rows at the given strides.
bool keel_gpu_encode_concat_f32_dim1(gpu::CommandBuffer* cb, const keel_gpu_buffer& src0, std::uint64_t src0_offset, std::uint64_t src0_row_bytes,
                                     const keel_gpu_buffer& src1, std::uint64_t src1_offset, std::uint64_t src1_row_bytes, const keel_gpu_buffer& dst,
                                     std::uint32_t width, std::uint64_t dst_row_bytes);
// dst[r] = the F32 sum of row r of `rows` contiguous rows of `width` values.
bool keel_gpu_encode_sum_rows_f32(gpu::CommandBuffer* cb, const keel_gpu_buffer& src, std::uint64_t src_offset, const keel_gpu_buffer& dst,
                                  std::uint64_t dst_offset, std::uint32_t width, std::uint32_t rows);
