#pragma once
// The building blocks of the ACE-Step networks and its condition encoders:
// weight lookup, linear layers over dense or affine-quantized weights, head
// layouts, the band mask, the Qwen3 text encoder over the caption, the
// token-embedding lookup of the lyrics and the bidirectional stack of the
// lyric and timbre encoders. Activations are [1, time, channels].
//
// Everything here records array operations and throws on failure
// (transformer::StepFailure with MissingAceStepWeight, or the array
// runtime's exceptions); run it inside transformer::guarded, which turns the
// throw into the error (MlxError for the runtime's). Each stack evaluates
// its output after every layer.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "audio/acestep.h"
#include "models/weight_map.h"
#include "mx/array.h"

namespace acestep {

// The named weight (the map keeps it). Missing: the error line
// "[acestep] MISSING WEIGHT: <name>" and MissingAceStepWeight.
const mx::array& getW(const weight_map::WeightMap& weights, std::string_view name);

// The bits and group size of an affine-quantized linear layer with k input
// features, its packed weight's and its scales' column counts: bits =
// packed · 32 / k, group = k / scale columns. A count of 0 throws.
struct QuantLayout {
    int bits = 0, groupSize = 0;
};
QuantLayout quantLayout(std::int64_t k, std::int64_t packedColumns, std::int64_t scaleColumns);

// The linear layer `prefix` over x's last axis: prefix + ".weight" [out, k],
// or with prefix + ".scales" the packed weight with its ".biases" (required)
// through the quantized product; then prefix + ".bias" when present.
mx::array lin(const weight_map::WeightMap& weights, const mx::array& x, std::string_view prefix);

// [1, L, n·d] → [1, n, L, d], and back.
mx::array splitHeads(const mx::array& x, int heads, int headDim);
mx::array mergeHeads(const mx::array& x);
mx::array silu(const mx::array& x);
// RMS norm over the last axis with the named weight.
mx::array rmsNorm(const weight_map::WeightMap& weights, const mx::array& x, std::string_view name, float eps);

// The additive [1, 1, L, L] bfloat16 mask: 0 where |i − j| ≤ window, −1e9 elsewhere.
mx::array slidingBandMask(int length, int window);

// The rows of "embed_tokens.weight" for the ids: [1, n, hidden].
mx::array qwenEmbedLookup(const weight_map::WeightMap& textEncoder, std::span<const std::uint32_t> ids);

// The shape of one pre-norm attention block: query and key/value heads, head
// width, rotary base, norm eps, and whether attention is causal.
struct BlockShape {
    int heads = 0, kvHeads = 0, headDim = 0;
    float ropeTheta = 0, eps = 0;
    bool causal = false;
};

// One pre-norm layer of prefix p over h: RMS norm, q/k/v projections,
// per-head q/k norms, rotary embedding from position 0, attention (causal,
// with the additive mask when given, or open), output projection and
// residual, post-attention norm, gated SiLU feed-forward and residual.
mx::array encoderLayer(const weight_map::WeightMap& weights, std::string_view prefix, const mx::array& h,
                       const BlockShape& shape, const std::optional<mx::array>& mask);

// The Qwen3 text encoder's final hidden states [1, n, hidden] of the ids
// (config's text layers, heads and head width; causal).
mx::array qwenForward(const weight_map::WeightMap& textEncoder, const Config& config,
                      std::span<const std::uint32_t> ids);

// The bidirectional stack of `layers` layers under prefix P (P + ".layers." i):
// even layers see the band of config.slidingWindow, odd ones everything;
// then P + ".norm.weight". x: [1, L, encHidden].
mx::array encoderStack(const weight_map::WeightMap& weights, const Config& config, std::string_view prefix,
                       const mx::array& x, std::uint32_t layers);

// The mask an encoder stack's layer i uses: the band for even i, none for odd i.
bool layerIsBanded(std::uint32_t layer);

// [1, frames, C] of "silence_latent" [1, L, C]: its first frames, or the
// whole latent repeated along time until `frames` are filled.
mx::array silenceSlice(const weight_map::WeightMap& weights, int frames);

// The condition sequence [1, Ly + 1 + Lc, encHidden]: the lyric encoder over
// the lyric embeddings, the timbre encoder's special-token output over the
// silence reference, and the projected caption states, in that order.
mx::array encodeCondition(const weight_map::WeightMap& weights, const Config& config, const mx::array& textHidden,
                          const mx::array& lyricEmbeddings);

}  // namespace acestep
