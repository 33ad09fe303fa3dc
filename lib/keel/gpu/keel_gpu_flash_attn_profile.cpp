/*
 * Times each attention step by closing the command batch around it and reading the clock once the
 * batch has ended. The start call sets the caller's buffer slot and timestamp, and each boundary
 * call then reports the time since the last one and refreshes both, so start must come first.
 */
#include "keel/gpu/keel_gpu_flash_attn_profile.h"

#include <cstdio>
#include <cstring>

#include "base/switches.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_stream_timing.h"

namespace {

// A fresh batch's buffer into the slot.
int reopen(gpu::CommandBuffer** cb_slot) {
    // The slot is written only once a batch is open and its buffer needs no commit of its own.
    if (keel_gpu_begin_commands() == 0) return 0;
    int must_commit = 0;
    gpu::CommandBuffer* cb = keel_gpu_command_buffer(&must_commit);
    if (cb == nullptr || must_commit != 0) return 0;
    *cb_slot = cb;
    return 1;
}

// A filter of "vec" keeps the step "attention_vec" in every mode; a null or empty filter keeps
// everything.
bool filtered_out(const char* mode, const char* stage) {
    const char* filter = base::textOf(base::switches().keel_gpu_flash_attn_stage_profile_filter);
    if (filter == nullptr || filter[0] == '\0') return false;
    return std::strstr(stage, filter) == nullptr && std::strstr(mode, filter) == nullptr;
}

}  // namespace

bool keel_gpu_flash_attn_stage_profile_on() {
    return base::switches().keel_gpu_flash_attn_stage_profile && keel_gpu_commands_active() != 0;
}

int keel_gpu_flash_attn_stage_profile_start(gpu::CommandBuffer** cb_slot, double* last_ms) {
    *cb_slot = nullptr;
    if (keel_gpu_end_commands() == 0 || reopen(cb_slot) == 0) return 0;
    *last_ms = keel_gpu_now_ms();
    return 1;
}

int keel_gpu_flash_attn_stage_profile_boundary(gpu::CommandBuffer** cb_slot, const char* mode, const char* stage, std::uint32_t tokens,
                                               std::uint32_t comp, std::uint32_t keys, std::uint32_t heads, std::uint32_t window,
                                               std::uint32_t ratio, double* last_ms) {
    if (stage == nullptr || keel_gpu_commands_active() == 0) return 0;
    *cb_slot = nullptr;
    // The clock is read after the batch ends, so the step's time includes its execution.
    const int finished = keel_gpu_end_commands();
    const double now = keel_gpu_now_ms();
    if (mode == nullptr) mode = "unknown";
    if (!filtered_out(mode, stage)) {
        std::fprintf(stderr,
                     "keel: Metal FlashAttention prefill stage mode=%s tokens=%u comp=%u keys=%u heads=%u dim=%u window=%u ratio=%u %s=%.3f ms\n",
                     mode, tokens, comp, keys, heads, 512u, window, ratio, stage, now - *last_ms);
    }
    *last_ms = now;
    // reopen comes first in the condition so that a new batch is opened even when ending the old
    // one failed; the result is still 0 then.
    return reopen(cb_slot) != 0 && finished != 0 ? 1 : 0;
}
