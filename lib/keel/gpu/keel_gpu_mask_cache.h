#pragma once
// The zero-prefix prefill mask cache's ready flags: three slots (raw
// prefill, mixed prefill at ratio 4, at ratio 128), each with its
// mask-filled and block-map-built flags. A failed command buffer may have
// left a mask half written, so every failed wait clears them all.
#include <array>
#include <cstdint>

struct keel_prefill_mask_ready {
    std::uint8_t mask_filled;
    std::uint8_t blk_built;
};

extern std::array<keel_prefill_mask_ready, 3> keel_prefill_mask_cache_ready;

void keel_gpu_prefill_mask_cache_clear_ready();
