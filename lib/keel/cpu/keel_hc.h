#pragma once
// Hyper-connection mixing: a token's state is H streams of E floats
// (stream h at h x E). HC pre reduces them to the one row a layer half works
// on, with mixing weights computed from the streams: an F16 projection of the
// RMS-normalised streams gives 2H + H^2 logits, which become pre weights
// (sigmoid + 1e-6), post weights (twice a sigmoid) and the H x H combination
// matrix comb[k][h] (source k, destination h; Sinkhorn-normalised). HC post
// spreads the half's output back: out[i][j] = post[i] b[j] + sum over k of
// comb[k][i] state[k][j], fused multiply-adds in a fixed grouping.
#include <cstdint>

#include "keel/keel_gguf.h"

// The most streams the frame arrays hold (every supported model has 4).
constexpr std::uint32_t KEEL_MAX_HC = 8;

// HC pre of one token into x (E), post (H) and comb (H^2), with a temporary
// of H x E floats. serial: the projection runs on this thread (as inside a
// pool job); otherwise on the pool. Both give the same bits.
void hc_pre_from_state_one_scratch(const keel_model* model, const keel_tensor* fn, const keel_tensor* scale,
                                   const keel_tensor* base, const float* state, float* x, float* post, float* comb,
                                   float* tmp, bool serial);
// The same with a temporary of its own.
void hc_pre_from_state_one(const keel_model* model, const keel_tensor* fn, const keel_tensor* scale,
                           const keel_tensor* base, const float* state, float* x, float* post, float* comb);

// HC post of one token from the half's output y; out and state must not overlap.
void hc_post_one(float* out, const float* y, const float* state, const float* post, const float* comb,
                 std::uint32_t E, std::uint32_t H);

struct hc_pre_norm_batch_task {
    const keel_model* model;
    const keel_tensor* fn;
    const keel_tensor* scale;
    const keel_tensor* base;
    const keel_tensor* norm;  // F32, E values
    const float* states;      // n x row_len
    float* copy;              // n x row_len, or null
    float* x;                 // n x E
    float* normed;            // n x E
    float* post;              // n x H
    float* comb;              // n x H^2
    std::uint64_t row_len;    // H x E
    std::uint32_t H;
};

struct hc_post_batch_task {
    float* out;
    const float* y;  // n x E
    const float* residual;
    const float* post;
    const float* comb;
    std::uint64_t stride;  // floats between positions of the three state arrays
    std::uint32_t E;
    std::uint32_t H;
};

struct hc_post_sum_batch_task {
    float* out;
    const float* second;
    const float* first;
    const float* residual;
    const float* post;
    const float* comb;
    std::uint64_t stride;
    std::uint32_t E;
    std::uint32_t H;
};

// Pool row workers over positions [first, end).
void hc_pre_norm_batch_worker(void* task, std::uint64_t first, std::uint64_t end);
void hc_post_batch_worker(void* task, std::uint64_t first, std::uint64_t end);
void hc_post_sum_batch_worker(void* task, std::uint64_t first, std::uint64_t end);
