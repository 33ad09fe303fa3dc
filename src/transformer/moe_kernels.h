#pragma once
// Kernels of single-token expert decode: top-k routing in one launch, gathered
// quantized matrix-vector products that read only the selected experts' rows,
// gate+up with SwiGLU in one pass, and the down product with the weighted sum
// over experts. Each launcher checks its preconditions and returns nullopt
// (declined) when one fails, so the caller runs the composed products; the
// kernels round where those products round, so both give the same tokens.
//
// Stacks: w_q uint32 [E, N, K·bits/32] packed from the least significant bit,
// scales (and affine biases) [E, N, K/group]; nvfp4 has 4-bit E2M1 codes and
// one uint8 E4M3 scale per 16 values, no biases.
#include <cstdint>
#include <optional>

#include "base/error.h"
#include "mx/array.h"
#include "mx/custom_kernel.h"

namespace transformer {

enum class RouterVariant : std::uint8_t { softmax = 0, sigmoid_bias = 1 };

struct RouterTopK {
    mx::array inds;    // uint32, logits' shape with the last axis k
    mx::array scores;  // the output dtype, same shape
};

// Threadgroup width of the router for E experts: E rounded up to 32,
// clamped to [32, 256].
int moeRouterThreadgroup(int E);

// Top-k over the last axis of logits [..., E] (1 to 4 dimensions, f16, f32
// or bf16), ties to the lower expert id. Softmax: the k probabilities,
// normalised to sum one. Sigmoid with bias: experts chosen by sigmoid + bias,
// weighted by the unbiased sigmoid, normalised when `normalize` and k > 1,
// times `scale`. Declines for E > 2048, k outside 1..32 or above E, a missing
// bias (sigmoid), or VANTOR_MOE_ROUTER_FUSED=0.
base::Result<std::optional<RouterTopK>> moeRouterTopK(const mx::array& logits, const mx::array& bias, int k,
                                                      RouterVariant variant, bool normalize, mx::Dtype out_dtype,
                                                      float scale);

// y [k, N] (x's dtype): row n of expert inds[s] times x (one shared vector
// [K], or row s of x [k, K] with per_slot). Affine bits 2, 4 or 8 with biases,
// or nvfp4 (mode 1); N a multiple of 8. Declines under VANTOR_MOE_GATHER_QMV_OFF.
base::Result<std::optional<mx::array>> gatherQmv(const mx::array& x, const mx::array& w_q, const mx::array& scales,
                                                 const mx::array& biases, const mx::array& inds, int bits, int group,
                                                 int mode, bool per_slot);

// act [k, N] = silu(gate) · up of the selected experts for one x [K]
// (bf16 or f16): each product rounded to x's type, then the fused SwiGLU
// table. Gate and up share bits, group and mode.
struct ExpertStack {
    mx::array w, scales, biases;
};
base::Result<std::optional<mx::array>> gatherQmvGateUp(const mx::array& x, const ExpertStack& gate,
                                                       const ExpertStack& up, const mx::array& inds, int bits,
                                                       int group, int mode);

// y [N] = Σ_s scores[s] · (row products of expert inds[s] with x[s]), each
// slot's product, each weighted product and each partial sum rounded to x's
// type, slots added in ascending order. x [k, K] bf16 or f16, scores [k] of
// the same type, 1 <= k <= 32, N a multiple of 4.
base::Result<std::optional<mx::array>> gatherQmvDownReduce(const mx::array& x, const ExpertStack& down,
                                                           const mx::array& inds, const mx::array& scores, int bits,
                                                           int group, int mode);

// y [N] of down+reduce over the activations gate+up gives, in one launch
// with the same roundings: a slot's down rows start as soon as its
// activation row is complete. The down stack is quantized as gate and up
// (bits, group, mode); declines where either kernel would.
base::Result<std::optional<mx::array>> gatherQmvGateUpDownReduce(const mx::array& x, const ExpertStack& gate,
                                                                 const ExpertStack& up, const ExpertStack& down,
                                                                 const mx::array& inds, const mx::array& scores,
                                                                 int bits, int group, int mode);
// Logs the decode kernel path's "[moe] ..." lines, each once per process.
void logGatherQmvEngaged(int k, int inter, int hidden, int bits, int group);
void logDownReduceEngaged(int k, int inter, int hidden, int bits, int group);

}  // namespace transformer
