#pragma once
// The layers of "inkling_mm_model". Attention carries no rotary embedding:
// position enters through short causal convolutions over the projected keys
// and values, learned relative-position logits added to the scores (for
// distances below the relative extent E), and on global layers a logarithmic
// query scaling that grows with the absolute position. Scores are scaled by
// 1/head_dim. Short convolutions also follow the attention and the MLP. The
// experts are chosen by sigmoid scores plus a selection bias and weighted,
// together with the shared experts, in one normalisation; their activation
// is GeGLU.
//
// A layer keeps its convolution state in its HybridState entry: conv_state
// float32 [B, K-1, 2·kvw + 2·C] (kvw = num_key_value_heads · head_dim), the
// last K-1 rows before each of its four convolutions, in the slot order key,
// value, attention output, MLP output. No entry yet means zero rows.
#include <cstdint>
#include <optional>

#include "base/error.h"
#include "kv/hybrid_state.h"
#include "mx/array.h"
#include "transformer/moe_layers.h"
#include "transformer/transformer.h"

namespace transformer {

// Depthwise causal convolution in float32 with its own residual:
// y = conv(previous ++ x) + x for x [B, T, Cx] and a weight [Cx, K, 1]
// (zero rows when there is no previous state), cast back to x's dtype; the
// new state is the last K-1 rows of previous ++ x (float32).
struct SconvResult {
    mx::array y, state;
};
base::Result<SconvResult> inklingSconvCore(const mx::array& x, const mx::array& weight,
                                           const std::optional<mx::array>& previous);

// Columns [start, start + width) of the entry's convolution state; nullopt
// when it holds none.
base::Result<std::optional<mx::array>> inklingConvSlot(const kv::HybridState& state, int start, int width);

// Attention of layer j over the normed hidden state x [B, T, C] at sequence
// position `offset`: the output [B, T, C] (before the attention
// convolution) and the new key and value convolution states. Appends the
// step's keys (after their convolution and norm) and values to the cache.
struct InklingAttn {
    mx::array out, k_state, v_state;
};
base::Result<InklingAttn> inklingAttnWith(Transformer& model, ForwardCtx& ctx, const mx::array& x,
                                          const MoeLayer& layer, const kv::HybridState& state, std::uint32_t j,
                                          std::uint64_t offset);

// Expert choice from float32 router logits [N, E + S] (E routed columns,
// then S shared): the k routed experts with the largest sigmoid + bias
// (uint32 [N, k]) and the float32 weights [N, k + S] of the chosen and the
// shared experts, sigmoid(logit) over the sum of those sigmoids, times
// routed_scale. The bias steers only the choice.
struct InklingRouting {
    mx::array sel, weights;
};
base::Result<InklingRouting> inklingRouting(const mx::array& logits, const mx::array& score_bias, int routed, int k,
                                            float routed_scale);

// The expert feed-forward of x [B, T, C]: routed and shared experts, each
// weighted by the routing above.
base::Result<mx::array> inklingMoeMlp(Transformer& model, const mx::array& x, const MoeExperts& experts);

// One whole layer on the residual stream x [B, T, C]: attention, its
// convolution and residual, the MLP (experts, or the dense MLP times the
// global scale), its convolution and residual. On success the entry's
// convolution state is replaced; on failure it is left as it was.
base::Result<mx::array> inklingLayerStep(Transformer& model, ForwardCtx& ctx, const mx::array& x,
                                         const MoeLayer& layer, kv::HybridState& state, std::uint32_t j,
                                         std::uint64_t offset);

}  // namespace transformer
