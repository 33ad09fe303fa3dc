#pragma once
// One forward step of a mixture-of-experts or linear-attention model: per
// layer the attention of its kind (gated delta net, Gemma-4 attention or
// gated full attention), then the family's composition of residuals, norms
// and the expert block or dense MLP; the final norm and the head.
#include <cstdint>

#include "base/error.h"
#include "mx/array.h"
#include "transformer/family_layers.h"
#include "transformer/transformer.h"

namespace transformer {

// tokens [B, T] → logits [B, T, vocab] (hidden states [B, T, hidden] while
// the model's return-hidden-states switch or the context's hidden-states-only
// request is set); the position counter advances by T on success.
base::Result<mx::array> forwardMoeWith(Transformer& model, ForwardCtx& ctx, const mx::array& tokens);

struct MoeLayer;

// The attention of full-attention layer j of an expert stack, its family's
// kind, on h [B, T, hidden] (normalised) at sequence position `pos`; appends
// the step's keys and values to the context's cache.
base::Result<mx::array> moeFullAttentionWith(Transformer& model, ForwardCtx& ctx, const mx::array& h,
                                             std::uint32_t j, std::uint64_t pos, SlidingMasks& masks);
// The layer's expert block or dense MLP on h (the post-attention norm of the residual).
base::Result<mx::array> moeLayerMlp(Transformer& model, const MoeLayer& layer, const mx::array& h);

// Whether a pass of T tokens at `offset` evaluates the residual stream after
// layer j: only for T >= 32; after every layer when the attention scores and
// dequantized keys of the step would exceed 2 GiB, else after every fourth.
bool moeEvaluatesAfter(const model::ModelConfig& config, bool cache_quantized, std::uint64_t offset, int T,
                       std::uint32_t j);

// The number of layers a pass runs: VANTOR_LAYER_CAP when it is a valid
// decimal, non-zero and below the layer count; else every layer.
std::uint32_t moeLayerCount(std::uint32_t layers, const char* cap);

}  // namespace transformer
