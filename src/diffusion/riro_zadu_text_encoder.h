#pragma once
// Riro-Zadu's text encoder: the Qwen3-VL language model in a pack's
// text_encoder folder (tensors under "model.language_model."), run layer by
// layer as the shared Qwen3 decoder layer (text_towers/qwen_layers), with an
// additive key mask and rotary tables built once per prompt. It has no language-model head:
// its hidden states condition the diffusion transformer. The geometry is
// fixed (a record whose defaults are the model's); the pack's configuration
// is not read, and a tensor of another shape fails the load.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "diffusion/riro_zadu_linear.h"
#include "diffusion/tower_layer.h"
#include "mx/array.h"
#include "text_towers/qwen_layers.h"

namespace riro_zadu {

struct TextEncoderGeometry {
    int layers = 36;
    int hidden = 2560;
    int heads = 32;
    int kvHeads = 8;
    int headDim = 128;  // the attention scale is 1 / √headDim
    int intermediate = 9728;
    double ropeBase = 5000000.0;  // over the whole head
    float rmsEps = 1e-6f;
};

// A rotary form given as tables: cos and sin [L, headDim] for positions
// 0 … L − 1, each half of a row holding the angles of the feature pairs
// (i, i + headDim / 2).
struct RotaryTables {
    mx::array cos, sin;
};

// x [B, H, L, D] rotated by the tables: x · cos + (−x₂ ‖ x₁) · sin, with x₁
// and x₂ the first and last D / 2 features. Throws as the array operations do.
mx::array rotateHalf(const mx::array& x, const RotaryTables& tables);

struct TextEncoder {
    TextEncoderGeometry geometry;
    mx::Dtype dtype = mx::bfloat16;  // the compute type
    mx::array embedTokens;           // [vocabulary, hidden], compute type
    // The decoder layers over MfLinear layers; norms float32.
    std::vector<std::shared_ptr<qwen_layers::DecoderLayer>> layers;
    mx::array norm;  // final RMS-norm weight [hidden], float32

    // Layer i over h [1, T, hidden] with the mask and tables of the prompt
    // (queries and keys rotated by them); the result keeps h's type. Throws
    // as the array operations do.
    mx::array layerForward(std::size_t i, const mx::array& h, const mx::array& mask, const RotaryTables& rope) const;
    // The linear at `path` ("mlp.down_proj") of layer i.
    const MfLinear& linear(std::size_t i, const std::string& path) const;
};

// Takes one decoder layer's tensors under `prefix` ("model.layers.3") at the
// geometry's widths: the two norms and q/k norms float32, the projections
// as MfLinear layers without biases.
void takeTextLayer(WeightTaker& take, const TextEncoderGeometry& geometry, const std::string& prefix,
                   diffusion::TowerLayerWeights& layer);

// The decoder layers over taken weights. Error: MlxError.
base::Result<std::vector<std::shared_ptr<qwen_layers::DecoderLayer>>> buildTextLayers(
    std::vector<diffusion::TowerLayerWeights> weights, const TextEncoderGeometry& geometry);

// Reads <packFolder>/text_encoder. Errors: the folder's (NoWeightFiles, ...),
// MissingRiroZaduWeight, WeightShapeMismatch, MlxError; nothing stays
// allocated after a failure.
base::Result<TextEncoder> loadTextEncoder(const std::string& packFolder, mx::Dtype dtype,
                                          const TextEncoderGeometry& geometry = {});

// cos and sin [T, headDim] in `dtype`: row p, columns k and k + headDim / 2
// hold the angle p · ropeBase^(−2k / headDim), computed in double precision.
RotaryTables buildTeRope(int tokens, const TextEncoderGeometry& geometry, mx::Dtype dtype);

}  // namespace riro_zadu
