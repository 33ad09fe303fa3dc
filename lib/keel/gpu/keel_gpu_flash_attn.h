#pragma once
// The flash-attention kernels' pipelines and the two attention steps every
// attention encoder ends with: query rows [rows][heads][512] F32 against
// n_keys staged F16 rows (bound as both keys and values), one F16 mask row
// per query row and one F32 sink per head, into [rows][heads][512] F32.
// The single-row (vector) step splits each row's keys over 32 work groups
// merged by the reduce kernel; the tiled step takes query rows 8 at a time
// over key chunks of 64, skipping the chunks its block map marks hidden.
#include <cstdint>
#include <functional>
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

// The single-row kernel, reading a final partial chunk of 32 keys from the
// pad (has_kvpad), its values from the key rows there (shared_kvpad).
const gpu::Pipeline* keel_gpu_get_flash_attn_vec_pipeline(bool has_kvpad, bool shared_kvpad);
const gpu::Pipeline* keel_gpu_get_flash_attn_reduce_pipeline();
const gpu::Pipeline* keel_gpu_get_flash_attn_blk_pipeline();
// The pad of a final partial chunk of ncpsg keys (32 vector, 64 tiled).
const gpu::Pipeline* keel_gpu_get_flash_attn_pad_pipeline(int ncpsg);
// The tiled kernel `name` ("kernel_flash_attn_ext_f16_dk512_dv512", or
// "..._dk256_dv256" with dim 256): with the sink logits, reading the last
// partial chunk from the pad (has_kvpad) and hiding mask rows past the
// query rows (bc_mask).
const gpu::Pipeline* keel_gpu_get_flash_attn_pipeline(const char* name, bool has_sinks, bool has_kvpad, bool bc_mask,
                                                      std::uint32_t dim = keel_flash_attn_dim);

struct keel_flash_attn_operand {
    std::shared_ptr<gpu::Buffer> buffer;
    std::uint64_t offset = 0;
};

struct keel_flash_attn_call {
    keel_flash_attn_operand q, kv, mask, sinks, out;
    std::uint32_t n_rows = 0, n_head = 0, n_keys = 0;
    std::uint64_t mask_row_bytes = 0;  // 0: every query row reads the same mask row
    // The tiled step's other shapes: rows of `dim` values (512 or 256),
    // n_kv_head KV heads (K rows [head][key], heads n_keys rows apart) with
    // the values in `v` (none: the key rows), without sinks, the pad in the
    // scratch named `pad_scratch`.
    std::uint32_t dim = keel_flash_attn_dim, n_kv_head = 1;
    keel_flash_attn_operand v;
    bool has_sinks = true;
    const char* pad_scratch = "keel_flash_attn_pad";
    // The single-row step's pad of a final partial chunk of 32 keys (the
    // "keel_flash_attn_pad" scratch): already written by the KV staging
    // (pad_done), and with the value rows aliasing the key rows (shared_pad).
    bool pad_done = false, shared_pad = false;
};

// Called after each step of an attention call with the step's name ("pad",
// "block_map", "attention", "attention_vec", "attention_reduce"); it may
// replace the command buffer in the caller's slot (the stage profiler).
// False fails the call.
using keel_flash_attn_step = std::function<bool(const char* step)>;

// Bytes of the single-row step's pad for n_mask_rows mask rows: 32 key and
// 32 value rows of 1,024 bytes and 32 mask halves a row.
std::uint64_t keel_flash_attn_vec_pad_bytes(std::uint32_t n_mask_rows);

// Records the single-row attention and its reduction, after the pad of a
// final partial chunk unless call.pad_done; false when a pipeline or a
// scratch is missing (after their lines).
bool keel_gpu_encode_flash_attn_vec(gpu::CommandBuffer** cb, const keel_flash_attn_call& call, const keel_flash_attn_step& step = {});

// The block map of an F16 mask of n_tokens rows × n_keys columns (row
// stride 2·n_keys): a byte per (8-row tile, 64-key chunk), tile-major:
// 0 wholly hidden, 2 all zero, 1 otherwise (a final partial chunk always 1).
std::uint64_t keel_flash_attn_blk_bytes(std::uint32_t n_tokens, std::uint32_t n_keys);
bool keel_gpu_encode_flash_attn_blk(gpu::CommandBuffer& cb, const keel_flash_attn_operand& mask, const keel_flash_attn_operand& blk,
                                    std::uint32_t n_tokens, std::uint32_t n_keys);

// Records the tiled attention of `call`: the pad when n_keys is not a
// multiple of 64, the block map of call.mask into `blk`
// (keel_flash_attn_blk_bytes of it) when build_blk, then the attention.
// The mask has a row per query row (mask_row_bytes 2·n_keys).
bool keel_gpu_encode_flash_attn_tiled(gpu::CommandBuffer** cb, const keel_flash_attn_call& call, const keel_flash_attn_operand& blk,
                                      bool build_blk, const keel_flash_attn_step& step = {});

// Bytes of the tiled kernel's pad for n_rows query rows and n_keys keys: 64
// key and 64 value rows of 2·dim bytes per KV head and 64 mask halves a
// row, or 1 when n_keys is a multiple of 64.
std::uint64_t keel_flash_attn_pad_bytes(std::uint32_t n_rows, std::uint32_t n_keys, std::uint32_t dim = keel_flash_attn_dim,
                                        std::uint32_t n_kv_head = 1);
