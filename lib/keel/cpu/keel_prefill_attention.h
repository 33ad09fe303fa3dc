#pragma once
// The attention half of one layer during layer-major prefill, for n
// consecutive positions at once: HC pre and the attention norm, the
// low-rank query, the K/V row (batched Q8_0 products over all positions),
// the rotations (one pool pass unless KEEL_BATCHED_ROPE_MAX or
// KEEL_NO_BATCHED_ROPE keep them per position), the FP8 rounding of the K/V
// rows and their half-rounded copies on the pool, then a loop in position
// order over what must stay sequential (the compressors and the indexer's
// choice, which record each position's visible compressed rows and mask).
// The raw window is then stored as the rows one by one leave it, and the
// attention of every position and head runs on the pool over the window
// rows the cache held for the position, so the outputs are the same bits as
// decoding the positions one by one. Then the inverse rotation, the grouped
// output projection, steering and HC post into the mid streams. The cache ends as decoding the
// positions one by one leaves it. Every fault ends the process.
#include <cstdint>
#include <optional>
#include <string>

#include "keel/cpu/keel_cpu_state.h"
#include "keel/keel_engine.h"

// One call of the stage: positions first_pos .. first_pos + n - 1, their
// input streams in (n x n_hc x n_embd, position-major) and the mid streams
// out (the same layout).
struct prefill_attention_call {
    float* mid;
    const keel_engine* engine;
    const keel_layer_weights* layer;
    std::uint32_t layer_index;
    kv_cache_layer* cache;
    const float* in;
    std::uint32_t first_pos;
    std::uint32_t n;
    const float* steer_dirs;  // n_layer x n_embd, or null
    float attn_steer_scale;
};

void prefill_attention_stage(const prefill_attention_call& call);

// KEEL_BATCHED_ROPE_MAX's value: a decimal number (leading blanks and a sign
// taken, trailing text ignored) that read as unsigned is at most 65,536;
// otherwise, empty or unset 4,096.
std::uint32_t keel_batched_rope_max(const std::optional<std::string>& text);
