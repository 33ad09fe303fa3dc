#pragma once
// The selected-expert profile of batched router picks: per layer, how many
// distinct experts a batch picked and how many bytes that is against the
// whole layer, printed as a line and added to running totals that a summary
// line prints. The streaming prefill profiles each layer of a chunk under
// KEEL_METAL_STREAMING_PREFILL_SELECTED_PROFILE. Inference thread only.
#include <cstdint>

#include "keel/gpu/keel_gpu_tensor.h"

struct keel_layer_weights;

struct keel_gpu_selected_profile {
    std::uint32_t layers;
    std::uint64_t unique_sum;
    std::uint32_t min_unique;  // all ones while no layer was profiled
    std::uint32_t max_unique;
    std::uint64_t selected_bytes, full_bytes, rows;  // saturating
};

void keel_gpu_selected_profile_reset(keel_gpu_selected_profile* profile);
// Reads `tokens` rows of `used` picks from `selected` (the batch committed),
// counts the distinct experts of the layer's `n_expert`, adds them up and
// prints the layer's line under `label`. False for a missing tensor or
// weights, counts out of range (experts 1..384, used 1..8), an id outside
// the experts or a byte size that overflows (after its line).
bool keel_gpu_selected_profile_layer(keel_gpu_selected_profile* profile, keel_gpu_tensor selected, const keel_layer_weights* layer,
                                     std::uint32_t il, std::uint32_t tokens, std::uint32_t n_expert, std::uint32_t used,
                                     const char* label);
// The summary line under `label`, when at least one layer was profiled.
void keel_gpu_selected_profile_summary(const keel_gpu_selected_profile& profile, const char* label);
