#pragma once
// The DeepSeek-V4 forward step over the model's decode state: a chunk
// extension (a new sequence, or several tokens) in sub-chunks through the
// batched layers, or a one-token decode. Both return the host logits of the
// last token and advance the state's position by the tokens absorbed.
//
//   auto logits = deepseek_v4::extendState(model, state, ids);   // V floats
//   auto next = deepseek_v4::decodeToken(model, state, id);
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/error.h"
#include "deepseek_v4/attention.h"
#include "deepseek_v4/dsv4_model.h"
#include "mx/array.h"

namespace deepseek_v4 {

// Rows first … first + n − 1 of a rotary table as cosine and sine arrays
// [n, half]. Errors: MlxError.
base::Result<RotaryRows> rotaryRows(const FreqTable& table, std::uint64_t first, std::uint64_t n);

// The streams the tokens start from: their embedding rows broadcast to
// every stream, [n, H, D]. Errors: MlxError.
base::Result<mx::array> embedStreams(const Dsv4Model& model, std::span<const std::uint32_t> tokens);

// Whether the layer is one of the DSpark target layers.
bool isTargetLayer(const model::ModelConfig& config, std::size_t layer);

// The target layers' streams averaged over the stream axis while the layers
// run, handed to the draft stages' buffers after the last layer.
struct StageCaptures {
    std::vector<mx::array> rows;  // in layer order

    // Keeps the mean of x ([n, H, D] or [H, D]) when the state has stage
    // buffers and the layer is a target layer. Errors: MlxError.
    base::Result<void> add(const Dsv4Model& model, const DecodeState& state, std::size_t layer, const mx::array& x);
    // The captured rows of the n positions, side by side, through
    // appendDsparkMainKv with their plain rotary rows. Errors: those of
    // appendDsparkMainKv.
    base::Result<void> flush(Dsv4Model& model, DecodeState& state, std::uint64_t n, const RotaryRows& plain);
};

// What a block computed on the way, for traces: the post weights of the
// attention pre-mix (set before attention runs), the experts' output, the
// collapsed input of their pre-mix and its normalised form.
struct BlockParts {
    mx::array attn_post, ffn_out, ffn_in, ffn_normed;
};

// One block (a layer or a draft stage) over a chunk's streams x [n, H, D]:
// attention pre-mix, norm, `attend`, post-mix, then the same around the
// experts; `parts` (when given) receives the intermediates. Errors: those
// of the parts.
using AttentionFn = std::function<base::Result<mx::array>(const mx::array& normed)>;
base::Result<mx::array> blockLayer(Dsv4Model& model, std::size_t i, const mx::array& x,
                                   std::span<const std::uint32_t> ids, const AttentionFn& attend,
                                   BlockParts* parts = nullptr);

// VANTOR_DSV4_PREFILL_SUB as a sub-chunk size: a positive whole number, else
// 512.
std::uint64_t prefillSubChunk();

// Absorbs the tokens in sub-chunks; the head runs once per sub-chunk.
// Errors: MlxError, NoData, OutOfMemory and those of the layers.
base::Result<std::vector<float>> extendState(Dsv4Model& model, DecodeState& state,
                                             std::span<const std::uint32_t> tokens);

// The verification chunk of a speculative round: all tokens in one chunk
// through every layer, the logits of every row [count, V], the state
// advanced by count. Writes the chunk timers of the model's DSpark profile.
// Errors: as extendState; a failure leaves the state advanced.
base::Result<mx::array> extendChunk(Dsv4Model& model, DecodeState& state, std::span<const std::uint32_t> tokens);

// The one-token layer loop from the streams x [H, D] at the state's
// position: only the first VANTOR_DSV4_LAYER_CAP layers, and without the
// feed-forward halves under VANTOR_DSV4_SKIP_MOE. Attention's deferred
// compressor rows are appended to `deferred`, the target layers' states to
// `captures` (when given).
base::Result<mx::array> decodeLayers(Dsv4Model& model, DecodeState& state, const mx::array& x,
                                     std::uint32_t token, std::uint64_t p, const RotaryRows& plain,
                                     const RotaryRows& compressed, const FreqTable& table,
                                     std::vector<DeferredCompRow>& deferred, StageCaptures* captures = nullptr);

// Absorbs one token at the state's position. Errors: as extendState.
base::Result<std::vector<float>> decodeToken(Dsv4Model& model, DecodeState& state, std::uint32_t token);

}  // namespace deepseek_v4
