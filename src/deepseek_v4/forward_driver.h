#pragma once
// The DeepSeek-V4 forward step over the model's decode state: a chunk
// extension (a new sequence, or several tokens) in sub-chunks through the
// batched layers, or a one-token decode. Both return the host logits of the
// last token and advance the state's position by the tokens absorbed.
//
//   auto logits = deepseek_v4::extendState(model, state, ids);   // V floats
//   auto next = deepseek_v4::decodeToken(model, state, id);
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "deepseek_v4/attention.h"
#include "deepseek_v4/dsv4_model.h"
#include "mx/array.h"

namespace deepseek_v4 {

// VANTOR_DSV4_PREFILL_SUB as a sub-chunk size: a positive whole number, else
// 512.
std::uint64_t prefillSubChunk();

// Absorbs the tokens in sub-chunks; the head runs once per sub-chunk.
// Errors: MlxError, NoData, OutOfMemory and those of the layers.
base::Result<std::vector<float>> extendState(Dsv4Model& model, DecodeState& state,
                                             std::span<const std::uint32_t> tokens);

// The one-token layer loop from the streams x [H, D] at the state's
// position: only the first VANTOR_DSV4_LAYER_CAP layers, and without the
// feed-forward halves under VANTOR_DSV4_SKIP_MOE. Attention's deferred
// compressor rows are appended to `deferred`.
base::Result<mx::array> decodeLayers(Dsv4Model& model, DecodeState& state, const mx::array& x,
                                     std::uint32_t token, std::uint64_t p, const RotaryRows& plain,
                                     const RotaryRows& compressed, const FreqTable& table,
                                     std::vector<DeferredCompRow>& deferred);

// Absorbs one token at the state's position. Errors: as extendState.
base::Result<std::vector<float>> decodeToken(Dsv4Model& model, DecodeState& state, std::uint32_t token);

}  // namespace deepseek_v4
