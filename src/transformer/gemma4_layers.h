#pragma once
// The Gemma-4 layers of mixture-of-experts models: attention with local
// (sliding-window) and global layers of their own head size and key/value
// head count, query/key/value RMS norms and scale 1; and the layer tail with
// sandwich norms around a dense MLP branch and an expert branch added
// together, then the per-layer scalar.
#include <cstdint>

#include "base/error.h"
#include "mx/array.h"
#include "transformer/moe_layers.h"
#include "transformer/transformer.h"

namespace transformer {

// Masks a pass shares between its local layers: the prefill mask is made on
// first need, the decode mask by the caller (empty when not needed).
struct SlidingMasks {
    mx::array prefill;
    mx::array decode;
};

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

}  // namespace transformer
