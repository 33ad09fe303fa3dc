#pragma once
// FLUX.2-klein's linear layers and weight lookup. Every learned projection of
// the backend is an affine-quantized layer whose packed words are used as the
// pack stores them; its bits and group size are read from the tensor shapes
// alone (no configuration file). The text encoder holds them as QLinear, the
// transformer and autoencoder of lib/flux2 as PackLinear, the module form
// over the same tensors. Every other tensor is taken from a weight map with
// ownWeight, which logs a missing name.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "diffusion/linear.h"
#include "models/lora.h"
#include "models/weight_map.h"
#include "mx/array.h"
#include "mx/nn.h"

namespace flux {

// Always quantized: weight holds packed words, scales and biases are present.
using QLinear = diffusion::Linear;

struct QuantGeometry {
    std::uint32_t bits = 4;
    std::uint32_t groupSize = 64;
    bool operator==(const QuantGeometry&) const = default;
};

// A pack's layer as a module of lib/flux2's model trees: the layer's packed
// words, scales, biases and bias with its bits and group size, and the LoRA
// parts attached at run time, whose deltas are added after the bias on
// every call; the weight is never changed. Rows are cast to the scales'
// type (bfloat16 in a pack) first, the type the quantized product is made
// for: the lib/flux2 model keeps its streams in float32.
class PackLinear : public mx::nn::QuantizedLinear {
public:
    explicit PackLinear(const QLinear& layer);

    mx::array forward(const mx::array& x) const override;
    // Replaces the attached parts (at most lora::kMaxAdapters are kept).
    void attach(std::span<const lora::ActivePart> parts);
    // Drops every attached part.
    void detach();
    std::size_t loraCount() const { return loraCount_; }

private:
    std::array<lora::ActivePart, lora::kMaxAdapters> loraParts_{};
    std::size_t loraCount_ = 0;
};

// Bits and group size from the packed width and the group count of a row:
// bits per group d = last dim of weight × 32 / last dim of scales, tried
// against group sizes 64, then 32, then 128 (2, 3, 4, 5, 6 or 8 bits); any
// other shape gives 4 bits, group 64.
QuantGeometry inferQuantGeometryOf(const mx::array& weight, const mx::array& scales);

// A new reference to the named tensor. Error: MissingFluxWeight (after the
// line "[flux] MISSING WEIGHT: <name>" at the error level).
base::Result<mx::array> ownWeight(const weight_map::WeightMap& map, std::string_view name);

// The layer under `prefix`: <prefix>.weight, .scales and .biases (required,
// in that order) and the optional .bias. Error: MissingFluxWeight.
base::Result<QLinear> loadQLinear(const weight_map::WeightMap& map, std::string_view prefix);

// The unpacked input width of the quantized layer under `prefix`, or 0 when
// its weight or scales are absent.
std::uint32_t logicalInDim(const weight_map::WeightMap& map, std::string_view prefix);

// Takes a loader's tensors in order and keeps the first failure: once one
// lookup has failed, later ones do nothing (and log nothing), so the error
// names the first missing tensor of the loader's order.
class WeightTaker {
public:
    explicit WeightTaker(const weight_map::WeightMap& map) : map_(map) {}

    void array(const std::string& name, mx::array& into);
    void linear(const std::string& prefix, QLinear& into);
    void linear(const std::string& prefix, std::shared_ptr<PackLinear>& into);
    // The tensor when the map has it; absence is not an error and is not logged.
    std::optional<mx::array> optional(const std::string& name) const;

    bool failed() const { return error_.has_value(); }
    const base::Error& error() const { return *error_; }
    const weight_map::WeightMap& map() const { return map_; }

private:
    const weight_map::WeightMap& map_;
    std::optional<base::Error> error_;
};

}  // namespace flux
