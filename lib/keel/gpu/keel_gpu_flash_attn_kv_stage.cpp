/*
 * Gathers a ring's visible rows and the compressed rows behind them into one contiguous run of F16
 * rows. Each call first decides whether a single kernel can do the whole job, weighing row format,
 * row counts, quality mode, device and switches. If so it records one dispatch, which may also
 * write the pad; otherwise it records separate copies that leave the pad alone.
 */
#include "keel/gpu/keel_gpu_flash_attn_kv_stage.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "base/switches.h"
#include "gpu/gpu_commands.h"
#include "gpu/gpu_pipeline.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_copy.h"
#include "keel/gpu/keel_gpu_modes.h"
#include "keel/gpu/keel_gpu_switches.h"

namespace {

// 2^25 rows at 128 work items each come to 2^32, so row counts below this keep that product within
// 32 bits.
constexpr std::uint32_t limit = 1u << 25;
constexpr std::uint64_t staged_row_bytes = 2 * keel_gpu_raw_row_values;

// The name test is a substring match, so a longer name containing M3 or M5 passes too; the switch
// admits any device.
bool device_takes_it() {
    const std::string name = keel_gpu_device_name();
    return base::switches().keel_gpu_gathered_kv_stage || name.find("M3") != std::string::npos || name.find("M5") != std::string::npos;
}

// Either switch at 1 or more turns the single dispatch off and sends the staging through the
// separate copies.
bool contiguous_copies_on() {
    const base::Switches& s = base::switches();
    return keel_gpu_word_switch("KEEL_METAL_DISABLE_CONTIG_F32_F16_COPY", base::textOf(s.keel_gpu_no_contig_f16_copy)) < 1 &&
           keel_gpu_word_switch("KEEL_METAL_DISABLE_CONTIG_F16_F16_COPY", base::textOf(s.keel_gpu_no_contig_f16_f16_copy)) < 1;
}

}  // namespace

int keel_gpu_encode_flash_kv_stage_f16(gpu::CommandBuffer* cb, const std::shared_ptr<gpu::Buffer>& raw_buf, std::uint64_t raw_off,
                                       std::uint32_t raw_cap, std::uint32_t raw_start, std::uint32_t n_raw,
                                       const std::shared_ptr<gpu::Buffer>& comp_buf, std::uint64_t comp_off, bool comp_is_f16,
                                       std::uint32_t n_comp, const std::shared_ptr<gpu::Buffer>& dst_buf, std::uint64_t dst_off,
                                       const std::shared_ptr<gpu::Buffer>& mask_buf, const std::shared_ptr<gpu::Buffer>& pad_buf,
                                       bool want_pad, bool shared_pad, bool* pad_done) {
    // raw_start >= raw_cap also rejects an empty ring, even when n_raw is 0. With rows of 512
    // values, n_comp below 2^23 keeps the compressed value count below 2^32.
    if (cb == nullptr || n_raw > raw_cap || raw_start >= raw_cap || comp_buf == nullptr || dst_buf == nullptr || n_comp >= (1u << 23)) return 0;
    if (dst_off + std::uint64_t(n_raw) * staged_row_bytes < dst_off) return 0;
    const base::Switches& s = base::switches();
    // Kept apart from the other conditions because the require switch below fails only calls whose
    // format fits; F32 compressed rows still fall through to the copies.
    const bool format_fits = raw_cap < limit && comp_is_f16;
    const gpu::Pipeline* pipeline = keel_gpu_static_pipeline("kernel_dsv4_flash_kv_stage_f16");
    const bool fused = !s.keel_gpu_no_m3_gathered_kv_stage && format_fits && std::uint64_t(n_raw) + n_comp < limit &&
                       keel_gpu_modes().quality_mode == 0 && pipeline != nullptr && device_takes_it() && contiguous_copies_on();
    if (fused) {
        const bool with_pad = want_pad && mask_buf != nullptr && pad_buf != nullptr && !s.keel_gpu_no_m3_gathered_kv_pad_fusion;
        const keel_metal_args_flash_kv_stage_f16 args{raw_cap, raw_start, n_raw, n_comp, with_pad ? 32u : 0u, with_pad && shared_pad ? 1u : 0u};
        if (!cb->set_bytes(0, &args, sizeof args)) return 0;
        const std::uint32_t threads = std::min<std::uint32_t>(pipeline->local_size[0], 256);
        // Without a pad, 100 raw and 28 compressed rows make 16,384 items, or 64 groups of 256
        // threads; with it 20,512 items round up to 81 groups.
        const std::uint64_t work = (std::uint64_t(n_raw) + n_comp) * 128 + (with_pad ? 4128 : 0);
        cb->bind_buffer(1, raw_buf, raw_off);
        cb->bind_buffer(2, comp_buf, comp_off);
        cb->bind_buffer(3, dst_buf, dst_off);
        // Without a pad the destination fills slots 4 and 5, and pad_rows is 0 in the arguments.
        cb->bind_buffer(4, with_pad ? mask_buf : dst_buf, with_pad ? 0 : dst_off);
        cb->bind_buffer(5, with_pad ? pad_buf : dst_buf, with_pad ? 0 : dst_off);
        cb->dispatch(*pipeline, {static_cast<std::uint32_t>((work + threads - 1) / threads), 1, 1}, "flash KV stage");
        // Only ever set to true here, so the caller must clear it before the call.
        if (with_pad && pad_done != nullptr) *pad_done = true;
        return 1;
    }
    if (s.keel_gpu_require_gathered_kv_stage && format_fits) {
        std::fprintf(stderr, "keel: required Metal gathered KV staging kernel was not selected\n");
        return 0;
    }
    if (!keel_gpu_encode_copy_raw_ring_to_f16(cb, raw_buf, raw_off, raw_cap, raw_start, n_raw, dst_buf, dst_off)) return 0;
    // The compressed rows start right after the n_raw ring rows; with none, the ring copy alone is
    // success.
    return n_comp == 0 || keel_gpu_encode_copy_to_f16_1d(cb, comp_buf, comp_off, comp_is_f16, dst_buf, dst_off + n_raw * staged_row_bytes,
                                                         std::uint64_t(n_comp) * keel_gpu_raw_row_values)
               ? 1
               : 0;
}
