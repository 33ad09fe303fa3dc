#pragma once
// Expert-grouped matrix products: the routing map turns token-major expert
// ids into per-expert lists of (token, slot) entries (scratch
// "keel_moe_id_map": ne02 counts, then ne02 lists of ne21 entries), and the
// tiles multiply each expert's weights by its entries' rows: from one
// expert blob, through a table of expert addresses, or gate and up at once
// with the routing activation into F16 rows. Encoders return false with
// nothing encoded when a check fails, and never print.
#include <cstdint>
#include <initializer_list>
#include <memory>

#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_routed_mv.h"

namespace gpu {
class CommandBuffer;
struct Buffer;
struct Pipeline;
}  // namespace gpu

struct keel_gpu_args_mul_mm_id_map0 {
    std::int32_t ne02, ne10, ne11, pad0;
    std::uint64_t nb11, nb12;
    std::int32_t ne21, ne20;
    std::uint64_t nb21;
};
static_assert(sizeof(keel_gpu_args_mul_mm_id_map0) == 48);

struct keel_gpu_args_mul_mm_id {
    std::int32_t ne00, ne02;
    std::uint64_t nb01, nb02, nb03;
    std::int32_t ne11, pad0;
    std::uint64_t nb10, nb11, nb12, nb13;
    std::int32_t ne20, ne21, ne0, ne1;
    std::int16_t r2, r3;
    std::int32_t tp_rank, tp_world, tp_expert_base;
};
static_assert(sizeof(keel_gpu_args_mul_mm_id) == 104);

// The tile kernels of a GGUF type with F32 or F16 right-hand sides (Q8_0,
// Q2_K, Q4_K, Q5_K, Q6_K, Q8_K, IQ2_XXS named; Q8_K's are not written, so
// its lookup prints the getter's line); null for every other type.
const gpu::Pipeline* keel_gpu_routed_mm_pipeline(std::uint32_t type);
const gpu::Pipeline* keel_gpu_routed_mm_f16_rhs_pipeline(std::uint32_t type);
// The map kernel for n ids per token (1, 2, 4, 5, 6, 8, 10, 16, 22); null otherwise.
const char* keel_gpu_mul_mm_id_map0_name(std::uint32_t n);

bool keel_gpu_encode_mul_mm_id_map(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mm_id_map0& map,
                                   const keel_gpu_args_mul_mm_id& tile, const keel_gpu_window& ids);
bool keel_gpu_encode_mul_mm_id_mapped_tile(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mm_id& tile,
                                           const keel_gpu_window& weights, const keel_gpu_window& rhs, const keel_gpu_window& dst);
// The map, then the tile.
bool keel_gpu_encode_mul_mm_id(gpu::CommandBuffer& cb, const gpu::Pipeline* map_pipeline, const gpu::Pipeline* tile_pipeline,
                               const keel_gpu_args_mul_mm_id_map0& map, const keel_gpu_args_mul_mm_id& tile, const keel_gpu_window& weights,
                               const keel_gpu_window& input, const keel_gpu_window& dst, const keel_gpu_window& ids);
// Gate and up tiles of each expert against one row tile, then mid =
// half(silu(g') u' w) (Q4_K and IQ2_XXS pipelines).
bool keel_gpu_encode_mul_mm_id_iq2_pair_swiglu_f16(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mm_id& tile,
                                                   const keel_gpu_moe_swiglu_weight_args& act, const keel_gpu_window& gate,
                                                   const keel_gpu_window& up, const keel_gpu_window& x, const keel_gpu_window& mid,
                                                   const keel_gpu_window& weights);
// Experts at the GPU addresses of `table` (0: absent); `resources` are the
// buffers those addresses point into, held until the work completes.
bool keel_gpu_encode_mul_mm_id_addr_mapped_tile(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mm_id& tile,
                                                const keel_gpu_window& table, const keel_gpu_window& rhs, const keel_gpu_window& dst,
                                                std::initializer_list<std::shared_ptr<gpu::Buffer>> resources);
