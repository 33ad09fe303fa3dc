#pragma once
// One token through the whole DeepSeek-V4 model on the CPU: the F16
// embedding row copied into every hyper-connection stream, each layer's
// one-token forward on the session's cache and scratch (the two state
// buffers trade places between layers), then the output head: the RMS norm
// of the flat state, the F16 mixing projection, sigmoid stream weights, the
// weighted stream sum, the output norm and the Q8_0 vocabulary projection.
// The decode form allocates nothing; output_logits_one has buffers of its
// own and gives the same bits. Every fault ends the process.
#include <cstdint>

#include "keel/cpu/keel_cpu_state.h"
#include "keel/keel_engine.h"

// Decodes token at position pos (the tokens already in the cache); logits
// (n_vocab) may be null, then only the cache advances.
void forward_token_raw_swa_cpu_decode_scratch(float* logits, const keel_engine* engine, const keel_weights* weights,
                                              kv_cache* cache, std::int32_t token, std::int32_t pos,
                                              const float* steer_dirs, cpu_decode_scratch* scratch,
                                              float attn_steer_scale, float ffn_steer_scale);
// What the first decode step would stop on: that step's message and the
// tensor it stops at.
struct cpu_decode_refusal {
    const char* reason;  // null when the step would run
    const keel_tensor* tensor;
};
// The refusal of the bound layers and output head, if any: an output head
// other than Q8_0, shared experts other than Q8_0, a grouped output other
// than 8 x 1,024 rows over n_head / 8 heads, a Q8_0 scratch (n_head x
// head_dim values) too small for the 8,192 inputs of attn_output_b, routed
// experts that mix Q8_0 with K-quants.
cpu_decode_refusal cpu_decode_first_step_refusal(const keel_weights* weights);
// Whether the CPU decode computes the active variant's grouped output (8
// groups of 1,024 rows); false after the refusal's line naming the keys.
bool cpu_decode_takes_output_groups();
// The output head of one state (n_hc x n_embd) into logits (n_vocab).
void output_logits_one(float* logits, const keel_engine* engine, const keel_weights* weights, const float* hc_state);
