#pragma once
// The feed-forward half of one DeepSeek-V4 layer for one token: HC pre of
// the state after attention, the RMS norm with ffn_norm, the routed experts
// plus the shared expert (gate and up Q8_0 over one quantized input, the
// clamped SwiGLU, the Q8_0 down product), the optional steering removal with
// the layer's direction, and HC post into a separate output state. Both
// forms give the same bits; the decode form works in the session's scratch
// and allocates nothing, running the shared expert's products in the routed
// experts' two pool jobs. With KEEL_DECODE_PROFILE_DETAIL set each call
// prints the milliseconds of its phases ("routed": the router, the
// selection and the routed and shared products together; "shared" is 0).
// Every fault ends the process.
#include <cstdint>

#include "keel/cpu/keel_cpu_state.h"
#include "keel/keel_engine.h"

void layer_ffn_one_decode_scratch(float* out_state, const keel_engine* engine, const keel_layer_weights* layer,
                                  const float* state, std::uint32_t layer_index, std::int32_t token,
                                  const float* steer_dirs, cpu_decode_scratch* scratch, float ffn_steer_scale);
void layer_ffn_one(float* out_state, const keel_engine* engine, const keel_layer_weights* layer, const float* state,
                   std::uint32_t layer_index, std::int32_t token, const float* steer_dirs, float ffn_steer_scale);
// The shared expert of x (n_embd) into out (n_embd), with buffers of its own.
void layer_shared_ffn_one(float* out, const keel_engine* engine, const keel_layer_weights* layer, const float* x);

struct swiglu_batch_ctx {
    float* output;  // rows x columns
    const float* gate;
    const float* up;
    std::uint64_t columns;
    float clamp;
};
// output = SwiGLU(gate, up) over rows [row_begin, row_end).
void swiglu_batch_worker(void* ctx, std::uint64_t row_begin, std::uint64_t row_end);
