#pragma once
// The F32 -> F16 conversion encoder: appends one dispatch converting `n`
// values (round to nearest even) from `src` at byte `src_offset` to `dst` at
// `dst_offset`. KEEL_METAL_DISABLE_CONTIG_F32_F16_COPY (read at each call)
// picks the generic strided kernel over the contiguous 4-wide one.
#include <cstdint>
#include <memory>

namespace gpu {
class CommandBuffer;
struct Buffer;
}  // namespace gpu

bool keel_gpu_encode_cpy_f32_f16_1d(gpu::CommandBuffer* cb, const std::shared_ptr<gpu::Buffer>& src, std::uint64_t src_offset,
                                    const std::shared_ptr<gpu::Buffer>& dst, std::uint64_t dst_offset, std::uint64_t n);
