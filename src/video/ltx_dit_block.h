#pragma once
// One layer of the LTX audio-video transformer and what it is built from:
// the 4-bit affine linear with its LoRA adapters, the gated attention, the
// feed-forward network and the timestep modulation rows. A layer advances a
// video token stream [1, Nv, Dv] and an audio one [1, Na, Da] together:
// self-attention per stream, text cross-attention per stream, the two-way
// audio-video exchange and a feed-forward per stream, each sub-step
// normalised, scaled and shifted by the timestep and added back through a
// timestep gate. Layer i's tensors are "transformer.transformer_blocks.<i>.*".
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "mx/array.h"
#include "video/ltx_config.h"

namespace ltx_video {

// A failure inside a composed computation, carried out by an exception and
// turned back into its error value at the public boundary (runDit).
struct DitFailure {
    base::Error error;
};

// Runs fn; a DitFailure gives its error, any runtime failure MlxError.
template <class F>
auto runDit(F&& fn) -> base::Result<std::invoke_result_t<F>> {
    try {
        return mx::capture(std::forward<F>(fn));
    } catch (const DitFailure& failure) {
        return std::unexpected(failure.error);
    }
}

// Attention masks handed to scaled-dot-product attention as additive arrays
// broadcasting to [1, heads, Tq, Tk]; an absent one is no mask.
struct DitMasks {
    std::optional<mx::array> video_self, audio_to_video, video_to_audio;
};

// How a pass departs from the plain conditional one.
struct DitPass {
    std::vector<std::uint32_t> video_stg_blocks;  // their video self-attention gives its values
    std::vector<std::uint32_t> audio_stg_blocks;
    bool isolate_modalities = false;  // no audio-video exchange in any layer
};

// The rotary tables of one pass, float32 [1, heads, N, head_dim / 2].
struct DitRopeTables {
    mx::array video_cos, video_sin;            // video heads, "attn1"
    mx::array audio_cos, audio_sin;            // audio heads, "audio_attn1"
    mx::array video_time_cos, video_time_sin;  // audio heads over video times, the exchange's video side
    mx::array audio_time_cos, audio_time_sin;  // the exchange's audio side
};

// The timestep modulations a layer adds to its tables. video, audio and the
// two cross ones hold a row set per token ([ntok, rows × width]) when the
// stream's count is above 0, else one for all ([1, rows × width]).
struct DitModulations {
    mx::array video, audio;                // 9 rows
    mx::array video_cross, audio_cross;    // 4 rows
    mx::array video_prompt, audio_prompt;  // 2 rows
    mx::array a2v_gate, v2a_gate;          // 1 row
    std::uint32_t ntok_v = 0, ntok_a = 0;
};

// The pass's inputs every layer shares.
struct DitLayerInputs {
    const DitModulations& mod;
    const mx::array& video_context;  // [1, T, Dv]
    const mx::array& audio_context;  // [1, T, Da]
    const DitRopeTables& rope;
    const DitMasks& masks;
    const DitPass& pass;
};

// "transformer.transformer_blocks.<layer>.<module>".
std::string blockKey(std::uint32_t layer, std::string_view module);

// The named tensor of the map. Throws DitFailure MissingDitWeight.
const mx::array& needDit(const Component& map, const std::string& key);

// The quantized linear under `key` applied to x, its adapters' low-rank
// updates added (an adapter's exact module name first, else the other
// feed-forward name form), then ".bias" when present. Throws DitFailure
// MissingDitWeight (".weight", ".scales" or ".biases" absent).
mx::array dQLin(const DitWeights& weights, const mx::array& x, const std::string& key);

// The gated attention module under `prefix`: queries from q, keys and values
// from kv, RMS-normalised queries and keys, optional rotary tables, values
// in place of the attention when useValues, and the per-head 2·sigmoid gate.
struct AttentionSpec {
    int heads = 0, headDim = 0;
    const mx::array* qCos = nullptr;  // null: no rotary
    const mx::array* qSin = nullptr;
    const mx::array* kCos = nullptr;
    const mx::array* kSin = nullptr;
    bool useValues = false;
    const std::optional<mx::array>* mask = nullptr;
};
mx::array ditAttention(const DitWeights& weights, const mx::array& q, const mx::array& kv, const std::string& prefix,
                       float eps, const AttentionSpec& attn);

// One layer: (video, audio) → (video, audio). Errors: MissingDitWeight,
// MlxError, and the adapters' errors.
base::Result<std::pair<mx::array, mx::array>> ditBlock(const DitWeights& weights, const LtxConfig& config,
                                                       std::uint32_t layer, const mx::array& video,
                                                       const mx::array& audio, const DitLayerInputs& in);

}  // namespace ltx_video
