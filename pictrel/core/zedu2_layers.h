#pragma once
// The small pieces every FLUX.2 transformer module is built from: bias-free
// linear layers, parameter-free layer norms, and calling a child layer
// whatever form it has taken (plain, quantized, or wrapped in a LoRA
// adapter for training).
#include <memory>
#include <string>

#include "mx/nn.h"

namespace zedu2_layers {

// A bias-free linear layer in → out.
std::shared_ptr<mx::nn::Linear> linear(int in, int out);
// A layer norm over `dim` with eps 1e-6 and no parameters.
std::shared_ptr<mx::nn::LayerNorm> plainLayerNorm(int dim);

// The child `key` of `owner` applied to x: a linear layer (plain or
// quantized), a LoRA adapter over one, a layer norm or an RMS norm.
mx::array call(const mx::nn::Module& owner, const std::string& key, const mx::array& x);

}  // namespace zedu2_layers
