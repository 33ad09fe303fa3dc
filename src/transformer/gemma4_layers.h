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

// x [B, T, hidden] normalised, at sequence position `offset` → [B, T, hidden];
// stores the layer's keys and values in the context's cache.
base::Result<mx::array> gemma4MoeAttnWith(Transformer& model, ForwardCtx& ctx, const mx::array& x,
                                          const MoeFullAttn& attn, std::uint32_t layer, std::uint64_t offset,
                                          SlidingMasks& masks);

// The new residual after attention output a: residual, both MLP branches and
// the layer scalar (the canvas scalar instead on a canvas pass).
base::Result<mx::array> gemma4MoeLayerTail(Transformer& model, const mx::array& x, const mx::array& a,
                                           const MoeLayer& layer, bool canvas);

}  // namespace transformer
