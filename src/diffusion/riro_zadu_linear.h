#pragma once
// The Riro-Zadu linear layer and weight lookup, shared with the MiniMax-H3
// video model and the Hunyuan3D mesh generator.
//
// An MfLinear is the diffusion models' linear core (diffusion::Linear) loaded
// from a weight map under a name prefix: dense when the pack has no
// "<prefix>.scales" (the weight cast to the compute type once and held as
// [in, out], a transposed view of its rows), otherwise affine-quantized with the packed words as stored and the
// bits and group size read from the shapes and the logical input width. Its
// input is cast to the compute type, and a quantized layer follows the
// dq-gemm rule: with the setting enabled, an input of at least `floor` rows
// is multiplied with the weight dequantized for that call in place of the
// quantized product.
//
//   auto q = riro_zadu::loadMfLinear(map, "model.visual.blocks.0.attn.qkv", 1024, mx::bfloat16);
//   q->bias = ...;            // an additive bias, when the layer has one
//   mx::array y = (*q)(x);    // x · Wᵀ (+ bias) in the compute type
//
// The dq-gemm setting comes from VANTOR_MF_DQ_GEMM through the switch
// record (read once per process); a DqGemmOverride in scope replaces it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "diffusion/linear.h"
#include "models/weight_map.h"
#include "mx/array.h"

namespace riro_zadu {

using MfLinear = diffusion::Linear;

// A new reference to the named tensor. Error: MissingRiroZaduWeight, after
// the line "[rirozadu] MISSING VAE WEIGHT: <name>" at the error level.
base::Result<mx::array> ownWeight(const weight_map::WeightMap& map, std::string_view name);

// <prefix>.weight as float32 (norm weights).
base::Result<mx::array> loadVec(const weight_map::WeightMap& map, std::string_view prefix);
// <prefix>.bias as float32 (norm biases).
base::Result<mx::array> loadVecBias(const weight_map::WeightMap& map, std::string_view prefix);
// <prefix>.bias in `dtype` (biases of linear layers).
base::Result<mx::array> loadVecDt(const weight_map::WeightMap& map, std::string_view prefix, mx::Dtype dtype);

// The layer under `prefix` (<prefix>.weight, and .scales and .biases when
// quantized). inWidth is the layer's logical input width: a quantized layer
// has bits = words per row × 32 / inWidth and group size = inWidth / groups
// per row (0 when inWidth or the group count is 0; such a layer fails at its
// first product). Errors: MissingRiroZaduWeight, MlxError.
base::Result<MfLinear> loadMfLinear(const weight_map::WeightMap& map, std::string_view prefix,
                                    std::uint32_t inWidth, mx::Dtype dtype);

// What a taker writes and fails with for a missing tensor ("<missing><name>"
// at the error level, then the error `missingError` with the name as its
// detail) and for one of another shape ("<tag> WEIGHT SHAPE MISMATCH: ..."):
// by default ownWeight's line and error under the "[rirozadu]" tag.
struct WeightLines {
    std::string_view missing = "[rirozadu] MISSING VAE WEIGHT: ";
    std::string_view missingError = "MissingRiroZaduWeight";
    std::string_view tag = "[rirozadu]";
};

// Takes a network's tensors in its construction order, each checked against
// the shape the network's geometry gives (weight_map's checks), and keeps
// the first failure: a missing tensor (the lines' missing line and error) or
// one of another shape (the line "<tag> WEIGHT SHAPE MISMATCH: tensor <name>
// has shape [..]; the layer takes [..]" at the error level, and
// WeightShapeMismatch naming the tensor and both shapes). Once a take has
// failed, later ones do nothing and log nothing.
class WeightTaker {
public:
    WeightTaker(const weight_map::WeightMap& map, mx::Dtype dtype, WeightLines lines = {})
        : map_(map), dtype_(dtype), lines_(lines) {}

    // <prefix>.weight as float32 [width] (a norm weight).
    void norm(std::string_view prefix, int width, mx::array& into);
    // <prefix>.bias as float32 [width] (a norm bias).
    void normBias(std::string_view prefix, int width, mx::array& into);
    // The named tensor in the compute type; a -1 in `shape` takes any size.
    void tensor(const std::string& name, const mx::Shape& shape, mx::array& into);
    // The layer in → out under `prefix`, with <prefix>.bias [out] in the
    // compute type as its additive bias when withBias.
    void linear(std::string_view prefix, int in, int out, bool withBias, MfLinear& into);

    bool failed() const { return error_.has_value(); }
    const base::Error& error() const { return *error_; }

private:
    // Whether the tensor is in the map; an absent one is the failure.
    bool present(const std::string& name);
    // Whether a present tensor has the shape; a mismatch is the failure.
    bool shapeIs(const std::string& name, const mx::Shape& expected);
    // The present tensor in `dtype`.
    void keepCast(const std::string& name, mx::Dtype dtype, mx::array& into);
    // Whether a weight map check passed; its mismatch is logged and kept.
    bool check(base::Result<void> fits);

    const weight_map::WeightMap& map_;
    mx::Dtype dtype_;
    WeightLines lines_;
    std::optional<base::Error> error_;
};

struct DqGemmSetting {
    bool enabled = false;
    std::uint64_t floor = 0;  // rows from which the dequantized product is taken
    bool operator==(const DqGemmSetting&) const = default;
};

// The setting a value of VANTOR_MF_DQ_GEMM stands for: unset, empty or "0":
// off; "1": on from 2,048 rows; another base-10 whole number: on from that
// many rows ("00": every input); anything else: off.
DqGemmSetting parseDqGemm(const std::optional<std::string>& value);

// The override in place, or the environment's setting.
DqGemmSetting activeDqGemm();

// Whether an input of this shape takes the dequantized product of a layer
// of `bits` under the setting: enabled, bits 2, 3, 4, 5, 6 or 8, a last
// dimension K above 0 and rows = elements / K of at least the floor.
bool engagesDqGemm(const DqGemmSetting& setting, int bits, const mx::Shape& input);

// Installs a setting that replaces the environment's for its lifetime and
// puts back what was in place before (another override, or none). For the
// inference thread only, like every use of the layers.
class DqGemmOverride {
public:
    explicit DqGemmOverride(DqGemmSetting setting);
    ~DqGemmOverride();
    DqGemmOverride(const DqGemmOverride&) = delete;
    DqGemmOverride& operator=(const DqGemmOverride&) = delete;

private:
    std::optional<DqGemmSetting> saved_;
};

}  // namespace riro_zadu
