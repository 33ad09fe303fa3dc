#pragma once
// The flash-attention kernels' pipelines and the single-row (vector)
// attention step every decode encoder ends with: query rows
// [rows][heads][512] F32 against n_keys staged F16 rows (bound as both keys
// and values), one F16 mask row per query row and one F32 sink per head,
// split over 32 work groups and merged by the reduce kernel into
// [rows][heads][512] F32.
#include <cstdint>
#include <memory>

namespace gpu {
class CommandBuffer;
struct Buffer;
struct Pipeline;
}  // namespace gpu

inline constexpr std::uint32_t keel_flash_attn_dim = 512;
inline constexpr std::uint32_t keel_flash_attn_nwg = 32;
// Bytes of split-reduction partials per output row: 32 vectors of 512 F32
// and 32 (sum, max) pairs.
inline constexpr std::uint64_t keel_flash_attn_partial_bytes = 4ull * keel_flash_attn_nwg * (keel_flash_attn_dim + 2);

const gpu::Pipeline* keel_gpu_get_flash_attn_vec_pipeline(int nwg);
const gpu::Pipeline* keel_gpu_get_flash_attn_reduce_pipeline();
const gpu::Pipeline* keel_gpu_get_flash_attn_blk_pipeline();

struct keel_flash_attn_operand {
    std::shared_ptr<gpu::Buffer> buffer;
    std::uint64_t offset = 0;
};

struct keel_flash_attn_vec_call {
    keel_flash_attn_operand q, kv, mask, sinks, out;
    std::uint32_t n_rows = 0, n_head = 0, n_keys = 0;
    std::uint64_t mask_row_bytes = 0;  // 0: every query row reads the same mask row
    bool split = true;                 // 32 work groups and the reduce; else one, writing the output itself
};

// Records the attention (and its reduction when split); false when a pipeline or the
// partials scratch is missing (after their lines).
bool keel_gpu_encode_flash_attn_vec(gpu::CommandBuffer& cb, const keel_flash_attn_vec_call& call);

// The block map of an F16 mask of n_tokens rows × n_keys columns (row
// stride 2·n_keys): a byte per (8-row tile, 64-key chunk), tile-major:
// 0 wholly hidden, 2 all zero, 1 otherwise (a final partial chunk always 1).
std::uint64_t keel_flash_attn_blk_bytes(std::uint32_t n_tokens, std::uint32_t n_keys);
bool keel_gpu_encode_flash_attn_blk(gpu::CommandBuffer& cb, const keel_flash_attn_operand& mask, const keel_flash_attn_operand& blk,
                                    std::uint32_t n_tokens, std::uint32_t n_keys);
