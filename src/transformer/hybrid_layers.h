#pragma once
// Construction of the layer stack of the hybrid state-space families
// ("lfm2", "nemotron_h"): the stack, its states and the binder each
// family's layer builder (family_layers.h, transformer/families/) binds a
// layer with.
//
//   auto stack = transformer::initHybridLayers(config, weights);
//   model.hybrid_layers = std::move(stack->layers);
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "models/model.h"
#include "transformer/transformer.h"
#include "models/weight_map.h"

namespace transformer {

// How a projection's ".biases" companion is looked up.
enum class BiasRule : std::uint8_t {
    optional,      // bound when present
    quantization,  // empty unquantized, optional in microscaling modes, required in affine
};

// Binds the weights of one layer by checkpoint name (prefix ".layers.<i>.")
// for a family's hybrid layer builder (transformer/families/).
struct HybridBinder {
    const model::ModelConfig& config;
    const weight_map::WeightMap& map;
    const std::string& prefix;
    std::uint32_t layer;
    std::vector<mx::array>& owned;  // transposed copies of dense projections

    base::Result<mx::array> required(const std::string& suffix) const;
    mx::array optional(const std::string& suffix) const;
    // base + ".weight" (required), ".scales" (optional), ".biases" by the rule;
    // a dense weight is transposed and the copy recorded as owned.
    base::Result<Projection> projection(const std::string& base, BiasRule rule) const;
};

// The kind of layer i from the configuration's kind table: code 0 attention,
// 1 convolution, 2 Mamba-2, 3 or more MLP (the low three bits count).
HybridKind hybridKindOf(const model::ModelConfig& config, std::uint32_t layer);

struct HybridStack {
    std::vector<HybridLayer> layers;
    std::vector<kv::HybridState> states;       // one empty entry per layer
    std::vector<mx::array> owned;          // transposed copies of dense projections
};

// Binds every layer's weights by checkpoint name (prefix ".layers.<i>.").
// Dense projections are transposed once ([in, out]); quantized ones are kept
// as stored. Errors: MissingWeight (logged "MISSING WEIGHT: <name>"; the first
// missing name stops construction), "TooManyLayers" (the kind table holds
// 128 layers), MlxError.
base::Result<HybridStack> initHybridLayers(const model::ModelConfig& config, const weight_map::WeightMap& weights);

// Every present array of a layer (for the load-time batch evaluation).
void appendHybridArrays(const HybridLayer& layer, std::vector<mx::array>& out);

}  // namespace transformer
