#include "transformer/transformer.h"

namespace transformer {

bool layerIsGlobal(const model::ModelConfig& config, std::uint32_t layer) {
    if (!config.sliding_window_enabled) return true;
    if (config.has_layer_types && layer < model::kMaxLayers) return config.layer_is_full_attention[layer];
    const std::uint32_t pattern = config.sliding_window_pattern;
    return pattern != 0 && layer % pattern == pattern - 1;
}

Transformer::~Transformer() { deinit(); }

}  // namespace transformer
