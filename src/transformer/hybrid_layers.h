#pragma once
// Construction of the layer stack of the hybrid state-space families:
// "lfm2" (gated short convolutions and attention, each layer followed by a
// gated feed-forward) and "nemotron_h" (Mamba-2 mixers, attention and
// squared-ReLU MLP layers, each a single pre-norm block).
//
//   auto stack = transformer::initHybridLayers(config, weights);
//   model.hybrid_layers = std::move(stack->layers);
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "models/model.h"
#include "transformer/transformer.h"
#include "models/weight_map.h"

namespace transformer {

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
