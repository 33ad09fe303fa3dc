#pragma once
// The parts of a prefill feed-forward call over n positions that the
// expert-grouped stage (keel_ffn_grouped.h) and the one-token road share:
// the call, its arrays, the shared expert as batched Q8_0 products (gate
// and up in one pass), optional steering and HC post into the output
// streams, the profile line, and the one-token feed-forward of a range of
// positions for the pool. Every value equals the one-token feed-forward's.
// Every fault ends the process.
#include <cstdint>

#include "keel/keel_engine.h"

// One call of a prefill feed-forward: n positions, their mid streams in and
// output streams out (n x n_hc x n_embd, position-major), their token ids.
struct prefill_ffn_call {
    float* out;
    const keel_engine* engine;
    const keel_layer_weights* layer;
    std::uint32_t layer_index;
    const float* in;
    const std::int32_t* tokens;
    std::uint32_t n;
    const float* steer_dirs;  // n_layer x n_embd, or null
    float ffn_steer_scale;
};

// The arrays of one call for n positions: HC pre's mixed input, the
// normalised input, the routed and shared outputs (n x n_embd each), the
// post weights (n x n_hc) and combination matrices (n x n_hc^2).
struct prefill_ffn_arrays {
    float* pre;
    float* x;
    float* routed;
    float* shared;
    float* post;
    float* comb;
};
prefill_ffn_arrays prefill_ffn_arrays_alloc(std::uint32_t n);
void prefill_ffn_arrays_free(const prefill_ffn_arrays& arrays);

// out (n x n_embd) = the shared expert of each row of x (n x its input width).
void layer_shared_ffn_batch(float* out, const keel_engine* engine, const keel_layer_weights* layer, const float* x,
                            std::uint32_t n);

// HC post of the call's positions from their routed and shared outputs
// (n x n_embd each), with the steering removal when directions and a scale
// are given; post (n x n_hc) and comb (n x n_hc^2) from HC pre.
void prefill_ffn_post(const prefill_ffn_call& call, float* routed, const float* shared, const float* post,
                      const float* comb);

// The profile line of one call under KEEL_PREFILL_PROFILE_DETAIL from the
// times at its start, after HC pre and the norm, after the routed experts,
// after the shared expert and after HC post (t[0] to t[4]).
void prefill_ffn_profile(std::uint32_t layer_index, const double* t);

struct ffn_tokens_task {
    float* out;
    const keel_engine* engine;
    const keel_layer_weights* layer;
    const float* in;
    const std::int32_t* tokens;
    const float* steer_dirs;
    float ffn_steer_scale;
    std::uint64_t stride;  // n_hc x n_embd
    std::uint32_t layer_index;
};

// The one-token feed-forward of positions [start, end).
void layer_ffn_tokens_worker(void* task, std::uint64_t start, std::uint64_t end);
