#pragma once
// The small pieces every FLUX.2 transformer module is built from: bias-free
// linear layers, parameter-free layer norms, and calling a child layer
// whatever form it has taken (plain, quantized, any other mx::nn::Linear a
// program puts in its place, or a module that wraps one).
#include <memory>
#include <string>

#include "mx/nn.h"

namespace zedu2_layers {

// A module that stands where a linear layer was and wraps it (Pictrel's
// run-time LoRA adapter): call() applies it as it would the layer.
class WrappedLinear : public mx::nn::Module {
public:
    virtual mx::array operator()(const mx::array& x) const = 0;
};

// A bias-free linear layer in → out.
std::shared_ptr<mx::nn::Linear> linear(int in, int out);
// A layer norm over `dim` with eps 1e-6 and no parameters.
std::shared_ptr<mx::nn::LayerNorm> plainLayerNorm(int dim);

// The child `key` of `owner` applied to x: a linear layer (any
// mx::nn::Linear, through its forward), a wrapped one, a layer norm or an
// RMS norm.
mx::array call(const mx::nn::Module& owner, const std::string& key, const mx::array& x);

}  // namespace zedu2_layers
