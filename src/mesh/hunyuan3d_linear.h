#pragma once
// The building blocks of every Hunyuan3D network: a network's weight file
// opened into a weight map, tensors taken from it by name (a missing one is
// logged and fails the load), the dense-or-affine-quantized linear layer, the
// GELU feed-forward block and the attention head layouts.
//
//   auto map = hunyuan3d::loadFileWeights(folder, "vae.safetensors");
//   hunyuan3d::WeightSource src{*map};
//   auto fc = hunyuan3d::MixedLinear::load(src, "geo.out_proj", width);
//   mx::array y = fc->forward(x);   // x cast to float16 first
//
// A layer is quantized when the file holds "<prefix>.scales"; otherwise its
// weight is transposed to [in, out] and converted to float16 once, at load.
// The records keep their own references, so the map can be released as soon
// as a network is built.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "models/media_engines.h"
#include "models/weight_map.h"
#include "mx/array.h"
#include "mx/dtype.h"
#include "mx/ops.h"

namespace hunyuan3d {

// The hyper-parameters of a shape pack (its config.json).
using Config = gen::Hy3dConfig;

// Where a network's tensors come from and how a missing one is reported: the
// error line "<tag> MISSING WEIGHT: <name>" and an error of that name.
struct WeightSource {
    const weight_map::WeightMap& map;
    std::string_view tag = "[hy3d]";
    std::string_view missingError = "MissingHy3dWeight";
};

// Every tensor of <dir>/<file>, logged as "<tag> loaded <count> tensors from
// <file>". Error: MlxError (the file cannot be read or parsed).
base::Result<weight_map::WeightMap> loadFileWeights(std::string_view dir, std::string_view file,
                                                    std::string_view tag = "[hy3d]");

// A new reference to the named tensor, unchanged. Error: the source's missing
// error, after its line.
base::Result<mx::array> ownWeight(const WeightSource& src, std::string_view name);
// The named tensor converted to `dtype` and evaluated. Errors: as ownWeight, MlxError.
base::Result<mx::array> ownWeightAs(const WeightSource& src, std::string_view name, mx::Dtype dtype);

// y = x · Wᵀ + b over a dense or an affine-quantized weight.
struct MixedLinear {
    mx::array weight;  // dense: [in, out] float16, contiguous; quantized: packed words [out, in · bits / 32]
    std::optional<mx::array> scales, biases;  // quantized only: [out, in / groupSize], as stored
    std::optional<mx::array> bias;            // [out], as stored
    std::uint32_t bits = 0, groupSize = 0;    // quantized only
    bool quantized = false;

    // The layer under `prefix` (".weight", ".scales", ".biases", ".bias").
    // inFeatures, the expected input width, gives a quantized layer its bits
    // (packed columns × 32 / inFeatures) and group size (inFeatures / scale
    // columns); 0 for either when its divisor is 0. Errors: the source's
    // missing error (the weight, or the biases beside scales), MlxError.
    static base::Result<MixedLinear> load(const WeightSource& src, std::string_view prefix, std::uint32_t inFeatures);

    // x [..., in] of any float type, cast to float16 → [..., out]; the bias
    // is added as stored, so the result's type follows the promotion of the
    // float16 product with it. Throws as the array operations do.
    mx::array forward(const mx::array& x) const;
    // The output width.
    int outFeatures() const;
};

// Takes the weight of the layer under `prefix` into `layer` (a MixedLinear
// or an ExpertLinear). Affine-quantized when the map holds ".scales": the
// packed ".weight" with the scales and ".biases" as stored, bits = packed
// columns × 32 / inFeatures and group size = inFeatures / scale columns (the
// last axes; 0 when a divisor is 0). Dense otherwise: ".weight" transposed
// by `axes` to put its input axis before its output axis, made contiguous and
// float16, evaluated. Errors: the source's missing error; throws as the
// array operations do.
template <class Layer>
base::Result<void> takeWeight(const WeightSource& src, std::string_view prefix, std::uint32_t inFeatures,
                              const std::vector<int>& axes, Layer& layer) {
    const std::string p(prefix);
    auto weight = ownWeight(src, p + ".weight");
    if (!weight) return std::unexpected(weight.error());
    const mx::array* scales = src.map.find(p + ".scales");
    if (!scales) {
        layer.weight = mx::astype(mx::contiguous(mx::transpose(*weight, axes)), mx::float16);
        layer.weight.eval();
        return {};
    }
    auto biases = ownWeight(src, p + ".biases");
    if (!biases) return std::unexpected(biases.error());
    const auto columns = static_cast<std::uint32_t>(weight->shape(-1));
    const auto groups = static_cast<std::uint32_t>(scales->shape(-1));
    layer.bits = inFeatures == 0 ? 0 : columns * 32 / inFeatures;
    layer.groupSize = groups == 0 ? 0 : inFeatures / groups;
    layer.weight = std::move(*weight);
    layer.scales = *scales;
    layer.biases = std::move(*biases);
    layer.quantized = true;
    return {};
}

// Shape checks over one weight map that stop at the first mismatch
// (weight_map::checkShape and checkLinear: WeightShapeMismatch naming the
// tensor and both shapes). An absent tensor passes: the loaders report it.
class ShapeChecks {
public:
    explicit ShapeChecks(const weight_map::WeightMap& map) : map_(map) {}

    void tensor(const std::string& name, const mx::Shape& shape);
    void linear(const std::string& prefix, std::uint32_t in, std::uint32_t out);
    // A k × k convolution [out, k, k, in] and its bias.
    void conv(const std::string& prefix, std::uint32_t out, std::uint32_t in, int k);
    // prefix + ".weight" and prefix + ".bias", both [width].
    void norm(const std::string& prefix, std::uint32_t width);
    // The rows of prefix + ".weight" (a layer's output width, dense or
    // packed), `fallback` when the map lacks it.
    std::uint32_t rows(const std::string& prefix, std::uint32_t fallback) const;
    const base::Result<void>& status() const { return status_; }

private:
    const weight_map::WeightMap& map_;
    base::Result<void> status_;
};

// fc2(GELU(fc1(x))) with the exact GELU.
struct Mlp {
    MixedLinear fc1, fc2;

    // prefix + ".fc1" with inFeatures fc1In, prefix + ".fc2" with fc2In.
    static base::Result<Mlp> load(const WeightSource& src, std::string_view prefix, std::uint32_t fc1In,
                                  std::uint32_t fc2In);
    // Throws as the array operations do.
    mx::array forward(const mx::array& x) const;
};

// [B, L, heads · headDim] → [B, heads, L, headDim], and back. Throw as the
// array operations do.
mx::array splitHeads(const mx::array& x, int heads, int headDim);
mx::array mergeHeads(const mx::array& x);

// Layer norm over the last axis with eps 1e-6, the norm of every Hunyuan3D network.
mx::array layerNorm(const mx::array& x, const mx::array& weight, const mx::array& bias);

// prefix + decimal index + suffix: layerKey("blocks.", 3, ".attn1") is "blocks.3.attn1".
std::string layerKey(std::string_view prefix, std::uint32_t index, std::string_view suffix);

// Runs a loader body that returns a Result, turning an exception of the array
// runtime into MlxError.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::exception& e) {
        return base::fail("MlxError", e.what());
    }
}

}  // namespace hunyuan3d
