#pragma once
// GLM's expert router: for each token, every expert's sigmoid probability
// (probs, n_expert a token), the n_expert_used experts of the highest
// probability plus selection bias (equal scores: the lower expert first)
// in selected (int32), and their weights p / max(Σ p, 6.103515625e-5) ·
// expert_weight_scale over the unbiased probabilities. The bias is
// n_expert floats at `bias_offset` of the mapped model. 1 when encoded and
// finished; 0 silently for counts outside 1 <= n_expert_used <= n_expert
// <= 256, else after the line of an undersized buffer or a bias outside the
// mapping.
#include <cstdint>

#include "keel/gpu/keel_gpu_tensor.h"

struct keel_metal_args_glm_router_select_one {
    std::uint32_t n_expert, n_expert_used;
    float expert_weight_scale;
    std::uint32_t pad0;
};
static_assert(sizeof(keel_metal_args_glm_router_select_one) == 16);

// One token; the bias through an exact view of its pages unless
// KEEL_METAL_DISABLE_DECODE_ROUTER_BIAS_EXACT_VIEWS is set.
int keel_gpu_glm_router_select_tensor(keel_gpu_tensor selected, keel_gpu_tensor weights, keel_gpu_tensor probs, const void* model_map,
                                      std::uint64_t model_size, std::uint64_t bias_offset, keel_gpu_tensor logits, std::uint32_t n_expert,
                                      float expert_weight_scale, std::uint32_t n_expert_used);
// n_tokens tokens, one threadgroup each, rows token-major.
int keel_gpu_glm_router_select_batch_tensor(keel_gpu_tensor selected, keel_gpu_tensor weights, keel_gpu_tensor probs, const void* model_map,
                                            std::uint64_t model_size, std::uint64_t bias_offset, keel_gpu_tensor logits, std::uint32_t n_expert,
                                            float expert_weight_scale, std::uint32_t n_expert_used, std::uint32_t n_tokens);
