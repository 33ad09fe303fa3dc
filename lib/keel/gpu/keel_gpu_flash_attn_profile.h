#pragma once
// The prefill attention's stage profiler: with
// KEEL_METAL_FLASH_ATTN_STAGE_PROFILE present and a command batch open, an
// attention call ends the open batch and begins a new one before its first
// step, and after each step commits and waits for the batch, prints
//   keel: Metal FlashAttention prefill stage mode=<mode> tokens=… comp=…
//   keys=… heads=… dim=512 window=… ratio=… <step>=<ms> ms
// (unless KEEL_METAL_FLASH_ATTN_STAGE_PROFILE_FILTER is non-empty and found
// in neither the step nor the mode) and opens the next batch. Profiling
// changes how the work is batched: the caller's command buffer is replaced
// at every boundary.
#include <cstdint>

namespace gpu {
class CommandBuffer;
}

// Whether the profiler is on for a call made now.
bool keel_gpu_flash_attn_stage_profile_on();
// Ends the open batch and begins a new one, its command buffer into
// *cb_slot and the time into *last_ms; 0 when no batch buffer results.
int keel_gpu_flash_attn_stage_profile_start(gpu::CommandBuffer** cb_slot, double* last_ms);
// One step's boundary (above); 1 on success, 0 when the step name or the
// batch is missing or the next batch cannot be opened.
int keel_gpu_flash_attn_stage_profile_boundary(gpu::CommandBuffer** cb_slot, const char* mode, const char* stage, std::uint32_t tokens,
                                               std::uint32_t comp, std::uint32_t keys, std::uint32_t heads, std::uint32_t window,
                                               std::uint32_t ratio, double* last_ms);
