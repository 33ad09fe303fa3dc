#pragma once
// The layer builders and family-specific layer steps of the text families
// whose layers differ from the shared ones (model::Family::layers), one
// section per family; each is implemented in transformer/families/<family>.cpp.
// The shared builders (construction.cpp, moe_construction.cpp,
// hybrid_layers.cpp) and forwards call these by the family's layer set.
#include <cstdint>
#include <optional>

#include "base/error.h"
#include "kv/hybrid_state.h"
#include "mx/array.h"
#include "transformer/hybrid_layers.h"
#include "transformer/moe_binding.h"
#include "transformer/moe_layers.h"
#include "transformer/transformer.h"

namespace transformer {

// Masks a pass shares between its local layers: the prefill mask is made on
// first need, the decode mask by the caller (empty when not needed).
struct SlidingMasks {
    mx::array prefill;
    mx::array decode;
};

// ======================================================================== gemma4
// The Gemma-4 layers of mixture-of-experts models: attention with local
// (sliding-window) and global layers of their own head size and key/value
// head count, query/key/value RMS norms and scale 1; and the layer tail with
// sandwich norms around a dense MLP branch and an expert branch added
// together, then the per-layer scalar.
//
// Binding: the sandwich norms, layer scalar and dense MLP beside the experts;
// the router (projection, per-expert scale, router scale times
// 1/sqrt(hidden)) and the expert stacks (a packed gate|up stack split in two).
base::Result<void> bindGemma4Extras(const MoeBinder& b, MoeLayer& layer);
base::Result<ExpertLayout> bindGemma4Experts(const MoeBinder& b, MoeExperts& m);

// The attention inputs of layer `layer` for x [B, T, hidden] (normalised) at
// sequence position `offset`: q [B, H, T, D] and k, v [B, Hkv, T, D] with the
// layer's head size D and key/value heads, q and k RMS-normed and rotated, v
// normed without a weight.
struct Gemma4Heads {
    mx::array q, k, v;
    int D = 0;
};
base::Result<Gemma4Heads> gemma4AttnHeads(Transformer& model, const ForwardCtx& ctx, const mx::array& x,
                                          const MoeFullAttn& attn, std::uint32_t layer, std::uint64_t offset);

// x [B, T, hidden] normalised, at sequence position `offset` → [B, T, hidden];
// stores the layer's keys and values in the context's cache.
base::Result<mx::array> gemma4MoeAttnWith(Transformer& model, ForwardCtx& ctx, const mx::array& x,
                                          const MoeFullAttn& attn, std::uint32_t layer, std::uint64_t offset,
                                          SlidingMasks& masks);

// The new residual after attention output a: residual, both MLP branches and
// the layer scalar (a diffusion model's encoder scalar instead while it
// encodes its prompt).
base::Result<mx::array> gemma4MoeLayerTail(Transformer& model, const mx::array& x, const mx::array& a,
                                           const MoeLayer& layer, bool prompt_encoding);

// ========================================================================= hy_v3
// Hy3's experts: the router "mlp.router.gate", the stacks under "mlp.experts."
// (else "mlp.switch_mlp."), the always-on shared MLP "mlp.shared_mlp.", the
// selection bias "mlp.expert_bias" and the routed scaling factor.
base::Result<ExpertLayout> bindHyV3Experts(const MoeBinder& b, MoeExperts& m);

// ======================================================================== laguna
// The attention of "laguna" layers: a query head count of its own per layer,
// per-head query/key RMS norms, rotary embedding (plain on local
// sliding-window layers, YaRN frequencies and scale on global layers) and a
// per-head output gate softplus(g) before the output projection.
//
// Optional fast paths: one fused q|k|v projection (VANTOR_FUSED_QKV=1), the
// fused query/key norm plus rotary kernel for a single-token decode, and the
// output-gate kernel (VANTOR_ATTN_GATE_FUSED=1). A quantized cache is read in
// place when the context allows it.
//
// Binding: the per-head output gate "self_attn.g_proj" (its scales optional,
// biases by the quantization rule); the experts (router "mlp.gate", its
// correction bias, the always-on shared expert), present on a layer when its
// checkpoint holds them.
base::Result<void> bindLagunaGate(const MoeBinder& b, Projection& gate);
base::Result<ExpertLayout> bindLagunaExperts(const MoeBinder& b, MoeExperts& m);
bool lagunaLayerHasExperts(const MoeBinder& b);

// Query heads of layer j: its entry of num_attention_heads_per_layer when
// non-zero, else num_attention_heads.
int lagunaHeads(const model::ModelConfig& config, std::uint32_t j);

// The mask of one attention call: local prefills causal while the sequence
// fits the window W and windowed past it; a local decode is windowed once
// the layer stores more than W positions; global layers causal in prefill.
enum class LagunaMask : std::uint8_t { none, causal, prefill_window, decode_window };
LagunaMask lagunaMaskFor(bool global, int T, std::uint64_t end, std::uint64_t stored, std::uint32_t W);

// x [B, T, hidden] normalised, at sequence position `offset` → [B, T, hidden];
// appends the step's keys and values to the context's cache entry j. The
// prefill window mask is made on first need and shared through `masks`.
// Errors: MlxError, and those of the projections, the cache and the
// quantized attention.
base::Result<mx::array> lagunaAttnWith(Transformer& model, ForwardCtx& ctx, const mx::array& x, const MoeLayer& layer,
                                       std::uint32_t j, std::uint64_t offset, SlidingMasks& masks);

// ======================================================================= inkling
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
//
// Binding: the layer's norms ("attn_norm", "mlp_norm"), its attention and MLP
// convolutions and MLP global scale; its attention projections, norms,
// relative-logit projection and key/value convolutions; the experts (a
// quantized router made float32 at load, the router also scoring the
// shared experts, the gate's bias and global scale).
base::Result<void> bindInklingNorms(const MoeBinder& b, MoeLayer& layer);
base::Result<void> bindInklingAttn(const MoeBinder& b, MoeLayer& layer);
base::Result<ExpertLayout> bindInklingExperts(const MoeBinder& b, MoeExperts& m);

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

// ========================================================================== lfm2
// A gated short-convolution or attention layer ("operator_norm", the mixer
// "conv.*" or "self_attn.*" with optional q/k layernorms), then the gated
// feed-forward "feed_forward.w1/w3/w2" after "ffn_norm".
base::Result<HybridLayer> buildLfm2Layer(const HybridBinder& b);

// ==================================================================== nemotron_h
// A single pre-norm block ("norm") around a Mamba-2 mixer, an attention
// mixer or a squared-ReLU MLP, all under "mixer.".
base::Result<HybridLayer> buildNemotronHLayer(const HybridBinder& b);

}  // namespace transformer
