#pragma once
// The attention of "laguna" layers: a query head count of its own per layer,
// per-head query/key RMS norms, rotary embedding (plain on local
// sliding-window layers, YaRN frequencies and scale on global layers) and a
// per-head output gate softplus(g) before the output projection.
//
// Optional fast paths: one fused q|k|v projection (VANTOR_FUSED_QKV=1), the
// fused query/key norm plus rotary kernel for a single-token decode, and the
// output-gate kernel (VANTOR_ATTN_GATE_FUSED=1). A quantized cache is read in
// place when the context allows it.
#include <cstdint>

#include "base/error.h"
#include "mx/array.h"
#include "transformer/gemma4_layers.h"
#include "transformer/moe_layers.h"
#include "transformer/transformer.h"

namespace transformer {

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

}  // namespace transformer
