/*
 * Classifies layers and models from configuration and loaded stacks alone, evaluating no arrays.
 */
#include "transformer/transformer.h"

namespace transformer {

bool layerIsGlobal(const model::ModelConfig& config, std::uint32_t layer) {
    if (!config.sliding_window_enabled) return true;
    if (config.has_layer_types && layer < model::kMaxLayers) return config.layer_is_full_attention[layer];
    const std::uint32_t pattern = config.sliding_window_pattern;
    // With pattern 6, layers 5, 11 and 17 are global; testing for 0 first keeps the modulo from
    // dividing by zero.
    return pattern != 0 && layer % pattern == pattern - 1;
}

bool runsStandardForward(const Transformer& model) {
    const model::ModelConfig& c = model.config;
    return !model.bert && !model.moe && model.hybrid_layers.empty() && !model.layers.empty() &&
           !c.bidirectional_attention && !c.is_hybrid && c.num_experts == 0 && c.full_attention_interval == 0;
}

// Safe after an explicit deinit(), which leaves members empty.
Transformer::~Transformer() { deinit(); }

}  // namespace transformer
