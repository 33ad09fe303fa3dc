/*
 * Holds the shared mask ready flags and zeroes both in each slot.
 */
#include "keel/gpu/keel_gpu_mask_cache.h"

std::array<keel_prefill_mask_ready, 3> keel_prefill_mask_cache_ready{};

void keel_gpu_prefill_mask_cache_clear_ready() {
    for (keel_prefill_mask_ready& slot : keel_prefill_mask_cache_ready) slot = {0, 0};
}
