/*
 * Turns the tensors of a pack into quantized layers and runs those that carry adapters. The pack
 * does not state bit width and group size to this code, so they are inferred from the shapes of
 * the weight and its scales. WeightTaker wraps the lookups for loaders with many tensors: its
 * first error sticks and later takes do nothing. PackLinear keeps adapter parts apart from the
 * weights, so detaching them restores the plain layer.
 */
#include "diffusion/flux_linear.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/logger.h"
#include "mx/ops.h"

namespace flux {
namespace {

// Bit widths a group of `group` weights may have, as bits per group.
bool widthFits(std::uint64_t bitsPerGroup, std::uint32_t group, std::uint32_t& bits) {
    static constexpr std::array<std::uint32_t, 6> kWidths = {2, 3, 4, 5, 6, 8};
    for (std::uint32_t b : kWidths) {
        if (bitsPerGroup == static_cast<std::uint64_t>(b) * group) {
            // Written on a match only; the caller's value is otherwise left alone.
            bits = b;
            return true;
        }
    }
    return false;
}

std::string joined(std::string_view prefix, std::string_view suffix) {
    std::string name(prefix);
    name.append(suffix);
    return name;
}

}  // namespace

// The layer must already have scales, since they are dereferenced here; loadQLinear sets them
// whenever it succeeds.
PackLinear::PackLinear(const QLinear& layer)
    : mx::nn::QuantizedLinear(layer.weight, *layer.scales, layer.biases, layer.bias, layer.groupSize, layer.bits,
                              "affine") {}

mx::array PackLinear::forward(const mx::array& input) const {
    const mx::Dtype rows = parameter("scales").dtype();
    const mx::array x = input.dtype() == rows ? input : mx::astype(input, rows);
    mx::array y = mx::nn::QuantizedLinear::forward(x);
    // The adapters see the same converted input as the base layer, and their sum is added to its
    // output.
    if (loraCount_ > 0) y = mx::add(y, lora::deltaSum(x, std::span(loraParts_.data(), loraCount_)));
    return y;
}

void PackLinear::attach(std::span<const lora::ActivePart> parts) {
    // Clearing first matters when the new list is shorter: going from 3 parts to 1 would otherwise
    // leave old parts in slots 1 and 2. Parts beyond the array's capacity are not attached.
    detach();
    loraCount_ = std::min(parts.size(), loraParts_.size());
    std::copy_n(parts.begin(), loraCount_, loraParts_.begin());
}

void PackLinear::detach() {
    for (std::size_t i = 0; i < loraCount_; ++i) loraParts_[i] = {};
    loraCount_ = 0;
}

QuantGeometry inferQuantGeometryOf(const mx::array& weight, const mx::array& scales) {
    if (weight.ndim() == 0 || scales.ndim() == 0 || scales.shape(-1) == 0) return {};
    const std::uint64_t packedBits = static_cast<std::uint64_t>(weight.shape(-1)) * 32;
    const std::uint64_t groups = static_cast<std::uint64_t>(scales.shape(-1));
    if (packedBits % groups != 0) return {};
    const std::uint64_t bitsPerGroup = packedBits / groups;
    // The order settles ties. A 3072-wide row at 4 bits takes 384 words, or 12288 bits; over 48
    // groups that is 256 bits per group. This equals 64 · 4 but also 32 · 8 and 128 · 2, and 64 is
    // tried first, so the result is 4 bits in groups of 64.
    for (std::uint32_t group : {64u, 32u, 128u}) {
        std::uint32_t bits = 0;
        if (widthFits(bitsPerGroup, group, bits)) return {bits, group};
    }
    return {};
}

base::Result<mx::array> ownWeight(const weight_map::WeightMap& map, std::string_view name) {
    if (const mx::array* found = map.find(name)) return *found;
    base::logging::err("[flux] MISSING WEIGHT: {}", name);
    return base::fail("MissingFluxWeight", std::string(name));
}

base::Result<QLinear> loadQLinear(const weight_map::WeightMap& map, std::string_view prefix) {
    QLinear layer;
    auto weight = ownWeight(map, joined(prefix, ".weight"));
    if (!weight) return std::unexpected(weight.error());
    auto scales = ownWeight(map, joined(prefix, ".scales"));
    if (!scales) return std::unexpected(scales.error());
    auto biases = ownWeight(map, joined(prefix, ".biases"));
    if (!biases) return std::unexpected(biases.error());
    // The bias is optional, unlike the scales and biases of the quantization, without which
    // loading fails.
    if (const mx::array* bias = map.find(joined(prefix, ".bias"))) layer.bias = *bias;
    // Must run before the moves below, which empty the arrays it reads.
    const QuantGeometry geometry = inferQuantGeometryOf(*weight, *scales);
    layer.weight = std::move(*weight);
    layer.scales = std::move(*scales);
    layer.biases = std::move(*biases);
    layer.bits = static_cast<int>(geometry.bits);
    layer.groupSize = static_cast<int>(geometry.groupSize);
    return layer;
}

std::uint32_t logicalInDim(const weight_map::WeightMap& map, std::string_view prefix) {
    const mx::array* weight = map.find(joined(prefix, ".weight"));
    const mx::array* scales = map.find(joined(prefix, ".scales"));
    if (!weight || !scales || weight->ndim() == 0) return 0;
    const QuantGeometry geometry = inferQuantGeometryOf(*weight, *scales);
    // Undoes the packing: 960 words of 32 bits at 4 bits per weight are 7680 inputs.
    return static_cast<std::uint32_t>(weight->shape(-1)) * 32u / geometry.bits;
}

void WeightTaker::array(const std::string& name, mx::array& into) {
    if (error_) return;
    auto taken = ownWeight(map_, name);
    if (!taken) error_ = taken.error();
    else into = std::move(*taken);
}

void WeightTaker::linear(const std::string& prefix, QLinear& into) {
    if (error_) return;
    auto taken = loadQLinear(map_, prefix);
    if (!taken) error_ = taken.error();
    else into = std::move(*taken);
}

void WeightTaker::linear(const std::string& prefix, std::shared_ptr<PackLinear>& into) {
    QLinear layer;
    linear(prefix, layer);
    // Built only after a successful take, because the constructor needs the layer's scales.
    if (!error_) into = std::make_shared<PackLinear>(layer);
}

std::optional<mx::array> WeightTaker::optional(const std::string& name) const {
    // Absence is not an error here, and an earlier failure does not block the lookup.
    if (const mx::array* found = map_.find(name)) return *found;
    return std::nullopt;
}

}  // namespace flux
