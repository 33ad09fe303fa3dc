#pragma once
// The gated delta net: the linear-attention mixer of linear-attention
// mixture-of-experts models. Projections and a short convolution feed a
// per-head recurrence over a state matrix S (Dv rows × Dk columns), run as one
// kernel per layer and call:
//   S ← g·S;  δ ← (v − S·k)·β;  S ← S + δ·kᵀ;  y ← S·q
// in float32 over a float32 state, which carries over between calls unrounded.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "mx/array.h"
#include "transformer/transformer.h"

namespace transformer {

// Weights of one linear-attention layer ("linear_attn." in the checkpoint).
// With fused_qkvz, in_proj_qkv holds the fused q|k|v|z projection and
// in_proj_b the fused b|a projection; in_proj_z and in_proj_a are unused.
struct MoeLinearAttn {
    Projection in_proj_qkv, in_proj_z, in_proj_a, in_proj_b;
    // The input projections stacked (stackRows) where they are quantized
    // alike: qkv, z, a, b (qkvz, ba when fused), each then a view of it.
    Projection in_proj_all;
    mx::array conv1d_weight;  // [Wc, K, 1], Wc = 2·Hk·Dk + Hv·Dv
    mx::array a_log, dt_bias;  // [Hv]
    mx::array norm_weight;     // [Dv]
    Projection out_proj;
    bool fused_qkvz = false;
};

// h [B, T, hidden] (normalised) → [B, T, hidden]; advances the layer's
// convolution and recurrent state (and, while the model's
// speculative-capture switch is on, records the state after every step in
// ssm_capture). The state is replaced only after a successful kernel run.
// Errors: MlxError, MetalKernelCompileFailed, MetalKernelBadOutputCount,
// UnsupportedGdnShape and those of the projections.
base::Result<mx::array> gatedDeltaNet(Transformer& model, const mx::array& h, const MoeLinearAttn& weights,
                                      kv::HybridState& state);

// g = exp(−exp(A_log) · softplus(a + dt_bias)) as bfloat16, each step in float32.
base::Result<mx::array> gdnGateChain(const mx::array& a_log, const mx::array& a, const mx::array& dt_bias);

// Kernel choice. The per-step kernels take Dk a multiple of 32; the blocked
// ones Dk 128, Dv a multiple of 32 and Hv a multiple of Hk.
struct GdnShape {
    int T = 0, Dk = 0, Dv = 0, Hk = 0, Hv = 0;
    mx::Dtype q_dtype = mx::bfloat16;
};
// "gated_delta_step_seq" while capturing; a blocked kernel for T ≥ 64 when
// allowed and the shape fits (block_t for 2-byte queries, 16 for 4-byte ones);
// "gated_delta_step" otherwise.
std::string_view gdnKernelFor(const GdnShape& shape, bool capture, bool blocked_allowed, int block_t);
// The same with VANTOR_GDN_BLOCKED and VANTOR_GDN_BLOCK_T, read once.
std::string_view gdnKernelFor(const GdnShape& shape, bool capture);
// VANTOR_GDN_BLOCK_T: 16 or 48 select those sizes, anything else 32.
int parseGdnBlockT(const char* value);

// One run of a named kernel over q, k [B, T, Hk, Dk], v [B, T, Hv, Dv],
// g and beta [B, T, Hv] and the state [B, Hv, Dv, Dk]: y [B, T, Hv, Dv]
// (bfloat16) and the new state, and with the capturing kernel the state after
// every step [T, B, Hv, Dv, Dk], both in the type of the state passed in.
struct GdnOutputs {
    mx::array y, state;
    mx::array state_seq;  // capturing kernel only
};
base::Result<GdnOutputs> runGatedDelta(std::string_view kernel, const mx::array& q, const mx::array& k,
                                       const mx::array& v, const mx::array& g, const mx::array& beta,
                                       const mx::array& state);

}  // namespace transformer
