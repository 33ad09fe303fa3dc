#pragma once
// The GLM decode's ablation mask, for timing experiments: KEEL_GLM_DECODE_ABLATE
// names steps of the one-token decode to skip, each word anywhere in the
// value setting its bit. The output of an ablated decode is garbage.
//
//   if (keel_gpu_glm_decode_ablated(keel_glm_ablate_routed)) ...  // skip the routed experts
#include <cstdint>

enum keel_glm_ablate_bit : std::uint32_t {
    keel_glm_ablate_attn_out = 1,    // "attn_out": the attention's output projection
    keel_glm_ablate_attn_core = 2,   // "attn_core": the low-rank scores and the attention (heads zero)
    keel_glm_ablate_qpath = 4,       // "qpath": the query's two projections and its rotation
    keel_glm_ablate_indexer = 8,     // "indexer": the indexer's key and its scores (the first top-k rows selected)
    keel_glm_ablate_routed = 16,     // "routed": the routed experts' dispatch
    keel_glm_ablate_shared = 32,     // "shared": the shared expert
    keel_glm_ablate_qk_low = 64,     // "qklow": the low-rank scores
};

// The mask of a switch value (null: 0).
std::uint32_t keel_gpu_glm_decode_ablate_parse(const char* text);
// The process's mask, read from the switch at the first call; a non-zero
// mask prints "keel: GLM decode ablation active (mask 0x<mask>) — output is
// garbage, timing only" then, once.
std::uint32_t keel_gpu_glm_decode_ablate_mask();
// Whether the process's mask has any of `bits`.
bool keel_gpu_glm_decode_ablated(std::uint32_t bits);
