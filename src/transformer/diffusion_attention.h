#pragma once
// The attention of a diffusion model's canvas: every canvas position sees the
// committed context in the cache and the whole canvas, positions after it
// included (no causal mask). The cache is only read, so one round over a
// canvas can be repeated with the same result.
#include <cstdint>

#include "base/error.h"
#include "mx/array.h"
#include "transformer/gated_full_attention.h"
#include "transformer/transformer.h"

namespace transformer {

// x [B, T, hidden]: the normalised canvas hidden states, whose first position
// is `offset` (the number of context tokens in the context's cache) →
// [B, T, hidden]. A local layer with the sliding window on (W ≥ 2) and at
// least W cached positions keeps only the last W − 1 of them. Errors:
// MissingCache, MlxError and those of the projections and the cache's view.
base::Result<mx::array> diffusionDecoderAttn(Transformer& model, const ForwardCtx& ctx, const mx::array& x,
                                             const MoeFullAttn& attn, std::uint32_t layer, std::uint64_t offset);

}  // namespace transformer
