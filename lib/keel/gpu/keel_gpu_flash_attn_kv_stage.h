#pragma once
// The KV staging of the single-token gathered attention: the n_raw visible
// rows of a raw F32 ring (logical row i at physical (raw_start + i) mod
// raw_cap) then n_comp compressed rows (F16 or F32), as n_raw + n_comp F16
// rows of 512 at `dst_off` of `dst`. On M3 and M5 devices (or with
// KEEL_METAL_ENABLE_GATHERED_KV_STAGE; never with
// KEEL_METAL_DISABLE_M3_GATHERED_KV_STAGE, in quality mode, with F32
// compressed rows or with either contiguous-copy switch true) one dispatch
// does it all and, when want_pad and both the mask and the pad are given
// (and KEEL_METAL_DISABLE_M3_GATHERED_KV_PAD_FUSION is absent), also writes
// the single-row pad of the final partial 32-key chunk from the staged rows
// and mask row 0, the value pad aliasing the key pad when shared_pad; then
// *pad_done is set. Otherwise the ring is copied in at most two pieces and
// the compressed rows after it, leaving the pad to the caller; with
// KEEL_METAL_REQUIRE_GATHERED_KV_STAGE that fails when the rows' format
// allowed the one dispatch. Returns 1, or 0 (after that line) on failure.
#include <cstdint>
#include <memory>

namespace gpu {
class CommandBuffer;
struct Buffer;
}  // namespace gpu

struct keel_metal_args_flash_kv_stage_f16 {
    std::uint32_t raw_cap, raw_start, n_raw, n_comp, pad_rows, shared_pad;
};

int keel_gpu_encode_flash_kv_stage_f16(gpu::CommandBuffer* cb, const std::shared_ptr<gpu::Buffer>& raw_buf, std::uint64_t raw_off,
                                       std::uint32_t raw_cap, std::uint32_t raw_start, std::uint32_t n_raw,
                                       const std::shared_ptr<gpu::Buffer>& comp_buf, std::uint64_t comp_off, bool comp_is_f16,
                                       std::uint32_t n_comp, const std::shared_ptr<gpu::Buffer>& dst_buf, std::uint64_t dst_off,
                                       const std::shared_ptr<gpu::Buffer>& mask_buf, const std::shared_ptr<gpu::Buffer>& pad_buf,
                                       bool want_pad, bool shared_pad, bool* pad_done);
