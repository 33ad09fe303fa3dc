#pragma once
// Every head of one token's attention on the worker pool, in three jobs:
// the scores of every row for all heads at once (the rows shared out, the
// heads in vector lanes, each part keeping its highest score per head), then
// the softmax weights in place of the scores (the rows shared out again),
// then the weighted sums in output tiles of a few heads by a slice of the
// width (each tile reads only its slice of the rows and keeps its sums in
// registers) divided by the heads' denominators. The raw rows may sit in a
// ring (the cache's window). Each head keeps the plain form's arithmetic and
// row order (a sum over i per score, the raw rows and then the allowed
// compressed rows), so the bits do not depend on the pool's size. It takes
// up to keel_max_lanes heads.
#include <cstdint>

struct keel_heads_call {
    float* out;             // heads x head_dim
    const float* sinks;     // heads
    const float* q_t;       // head_dim x keel_lanes_for(heads), from keel_transpose_queries
    const float* raw;       // raw_slots x head_dim, a ring: row r is slot (raw_first + r) % raw_slots
    const float* comp;      // n_comp x head_dim
    const std::uint8_t* allowed;  // n_comp, bit 0 set for a row to attend; null for all
    float* scores;            // score_rows x heads, row after row (a row's scores are one thread's)
    std::uint64_t score_rows;  // at least n_raw + n_comp
    std::uint32_t n_raw;
    std::uint32_t n_comp;
    std::uint32_t raw_first;
    std::uint32_t raw_slots;  // at least n_raw
};

void keel_attend_heads(const keel_heads_call& call);
