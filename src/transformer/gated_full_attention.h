#pragma once
// The full-attention layers of linear-attention models: grouped-query
// attention with per-head query/key RMS norms, a partial rotary embedding and
// an optional sigmoid output gate carried in the query projection. A
// single-sequence decode step of head dimension 128 normalises and rotates
// q and k in one fused kernel.
#include <cstdint>

#include "base/error.h"
#include "mx/array.h"
#include "transformer/transformer.h"

namespace transformer {

// Weights of one full-attention layer. With the output gate q_proj has
// Hq·2D outputs: per head the query's D values, then the gate's D.
struct MoeFullAttn {
    Projection q_proj, k_proj, v_proj, o_proj;
    // q|k|v stacked (stackRows) on layers of the gated-attention families
    // whose three are quantized alike; q, k and v are then views of it.
    Projection qkv_proj;
    mx::array q_norm, k_norm;  // [D], may be empty (no scale)
};

// h [B, T, hidden] (normalised) at sequence position `pos` → [B, T, hidden];
// appends the step's keys and values to the context's cache entry `layer`.
// Errors: UnexpectedSplitCount, MlxError and those of the projections and the
// cache.
base::Result<mx::array> gatedFullAttnWith(Transformer& model, ForwardCtx& ctx, const mx::array& h,
                                          const MoeFullAttn& weights, std::uint32_t layer, std::uint64_t pos);

}  // namespace transformer
