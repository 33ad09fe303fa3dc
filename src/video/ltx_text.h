#pragma once
// Prompt to the two text contexts that condition the LTX transformer: the
// Gemma tokenizer's 1024-id window, a Gemma 3 text model run over it, the
// outputs of its embedding and of every layer aggregated, projected once per
// modality and refined by a per-modality embeddings connector (a small
// bidirectional transformer whose learnable registers take the pad
// positions' place).
//
// Two routes compute the Gemma states: the built-in one runs the layers of a
// quantized checkpoint here, layer by layer (gLayer); the native one builds
// the server's own text model from the folder and runs one forward pass that
// hands back every layer's output. Both end in the same aggregation. The
// Gemma weights live for one call; the connector's are the engine's.
//
//   auto ids = gen::ltxTokenizePadded(engine.tokenizer, "a red fox");   // 1024 ids
//   auto contexts = ltx_video::encodeTextLtx(engine.connector, engine.config.model_v25, engine.gemmaDir, *ids);
//   // contexts->video [1, 1024, 4096], contexts->audio [1, 1024, 2048], bfloat16
//
// Sizes come from the files: the Gemma model's from its config.json (the
// published 12B values where it says nothing) and its tensors' shapes, the
// connectors' from connector.safetensors (width from the projection's rows,
// heads from the gate's rows, registers and blocks from what is there).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mx/array.h"
#include "tokenizer/tokenizer.h"
#include "video/ltx_video.h"

namespace ltx_video {

inline constexpr std::uint32_t kTextWindow = 1024;
inline constexpr std::uint32_t kPadId = 0;
inline constexpr std::uint32_t kBosId = 2;
inline constexpr const char* kVideoConnector = "connector.video_embeddings_connector";
inline constexpr const char* kAudioConnector = "connector.audio_embeddings_connector";

// The Gemma text model of the built-in route.
struct GemmaGeometry {
    int hidden = 3840;
    int layers = 48;
    int heads = 16, kvHeads = 8, headDim = 256;
    int intermediate = 15360;
    int bits = 4, groupSize = 64;
    float queryScale = 0.0625f;  // query_pre_attn_scalar^-1/2
};

// One embeddings connector.
struct ConnectorGeometry {
    int width = 4096;
    int heads = 32, headDim = 128;
    int registers = 128;
    int blocks = 8;
    int features = 188160;  // the aggregated Gemma features it projects
};

// The sizes of a Gemma folder: its config.json ("text_config" when nested,
// "quantization" at the top), then the tensors' shapes, then the published
// values. A configured layer count stays within int's range.
GemmaGeometry gemmaGeometry(const std::string& gemmaDir, const weight_map::WeightMap& weights);
// The sizes of the connector under `prefix` ("video" or "audio" projection
// named by `modality`), `published` where the map says nothing.
ConnectorGeometry connectorGeometry(const Component& connector, std::string_view prefix, std::string_view modality,
                                    const ConnectorGeometry& published);
// Every connector tensor present has the shape its connector's sizes give.
// Errors: WeightShapeMismatch.
base::Result<void> checkConnectorShapes(const Component& connector);

// [1, 1, T, T] bfloat16: (0 if j ≤ i else −1e9) + (0 if ids[j] ≠ 0 else −1e9).
base::Result<mx::array> causalPadMask(std::span<const std::uint32_t> ids);

// Primitives shared with the transformer.
// float32(a) + float32(b), clamped to the largest finite bfloat16, as bfloat16.
mx::array clipResidual(const mx::array& a, const mx::array& b);
// 0.5 x (1 + tanh(0.7978846 (x + 0.044715 x³))).
mx::array geluApprox(const mx::array& x);
// RMS norm over the last axis with unit weights.
mx::array rmsAF(const mx::array& x, float eps);
// x [B, H, N, Dh] rotated by the tables [.., N, Dh/2] on its two halves.
mx::array applyRopeSplit(const mx::array& x, const mx::array& cos, const mx::array& sin);

// The built-in route's pieces.
// The named Gemma tensor. A missing one writes "[ltx-gemma] MISSING WEIGHT:
// <key>" whatever the log level. Errors: MissingGemmaWeight.
base::Result<mx::array> gGet(const weight_map::WeightMap& weights, const std::string& key);
// RMS norm with weight 1 + w, epsilon 1e-6.
mx::array gRms(const mx::array& x, const mx::array& w);
// The affine-quantized linear layer under `prefix` (no bias).
base::Result<mx::array> gQLin(const weight_map::WeightMap& weights, const std::string& prefix, const mx::array& x,
                              const GemmaGeometry& g);
// Gemma layer `layer` over x [1, T, hidden] at rotary base theta, every
// position under one additive mask. Errors: MissingGemmaWeight, MlxError.
base::Result<mx::array> gLayer(float theta, const weight_map::WeightMap& weights, const GemmaGeometry& g, int layer,
                               const mx::array& x, const mx::array& mask);

// The Gemma model of the folder over the ids: its embedding and the output
// of each of its L layers, L + 1 states [1, T, hidden]; the weights are
// released before it returns. native: the server's text model, else the
// built-in route. Errors: MissingGemmaWeight (a layer count past the layers
// there is refused before any runs), GemmaCaptureUnavailable, MlxError, and
// those of loading and building the model.
base::Result<std::vector<mx::array>> gemmaStates(bool native, const std::string& gemmaDir,
                                                 std::span<const std::uint32_t> ids);

// The L + 1 states [1, T, hidden] stacked on a last axis, each (token,
// state) column RMS-normalised without weight, flattened to [1, T, hidden ×
// (L + 1)] (hidden unit major, state minor). Errors: MlxError (`features`
// is not that width: another text model than the connector's).
base::Result<mx::array> aggregateStates(const std::vector<mx::array>& states, int features);
// (x √(W / hidden)) Aᵀ + a with the "<modality>_aggregate_embed" projection.
// Errors: MissingConnectorWeight, MlxError.
base::Result<mx::array> projOne(const Component& connector, const mx::array& features, std::string_view modality,
                                int hidden);
// The connector under `prefix` over the projected features, the first
// `realTokens` of them real (they move to the front, registers fill the
// rest). Errors: MissingConnectorWeight, MlxError (the register count does not
// divide the window).
base::Result<mx::array> connectorTransform(const Component& connector, const mx::array& projected,
                                           std::uint32_t realTokens, std::string_view prefix,
                                           const ConnectorGeometry& g);

struct TextContexts {
    mx::array video, audio;  // [1, T, video width] and [1, T, audio width], bfloat16
};

// The whole chain over a window of ids: the Gemma model loaded from
// `gemmaDir` (native: the server's text model; else the built-in route),
// aggregated, projected and refined by the connectors; the Gemma weights
// are released before it returns. Errors: MissingGemmaWeight,
// GemmaCaptureUnavailable, MissingConnectorWeight, MlxError, and those of
// loading and building the text model.
base::Result<TextContexts> encodeTextLtx(const Component& connector, bool native, const std::string& gemmaDir,
                                         std::span<const std::uint32_t> ids);

}  // namespace ltx_video

namespace gen {

// The prompt as the text encoder takes it: BOS (2) first unless the
// encoding starts with it, the last 1024 ids right-aligned after pad ids (0).
// A longer prompt keeps its tail and loses its BOS.
std::vector<std::uint32_t> ltxTokenizePadded(const tokenizer::Tokenizer& tokenizer, std::string_view prompt);

}  // namespace gen
