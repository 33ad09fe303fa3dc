#pragma once
// The row scatter: source rows of `width` F32 values to the destination
// rows a host index list names. Every index is checked against the
// destination's rows (an unchecked one would land in another buffer).
#include <cstdint>

#include "keel/gpu/keel_gpu_copy.h"

// Rows 0..n_rows-1 of `src` from byte `src_offset` to rows ids[i] of `dst`
// (`dst_rows` rows). False after "keel: Metal KEEL set_rows received invalid
// buffers" when width is 0, a tensor or its buffer is missing, `dst` is
// shorter than its rows, the source range passes 64 bits or the tensor, or
// an index is outside [0, dst_rows); false silently without a command
// buffer, ids or rows. Indices go inline up to 1024, else through a
// transient buffer labelled "keel_set_rows_indices".
bool keel_gpu_encode_set_rows_f32_i32(gpu::CommandBuffer* cb, keel_gpu_tensor dst, keel_gpu_tensor src, std::uint64_t src_offset,
                                      const std::int32_t* ids, std::uint32_t n_rows, std::uint32_t dst_rows, std::uint32_t width);
