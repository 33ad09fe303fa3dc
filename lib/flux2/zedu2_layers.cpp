/*
 * Makes the standard layers and applies a named child by testing its runtime type, so that callers
 * need not know which kind of layer currently sits under a name.
 */
#include "flux2/zedu2_layers.h"

#include <stdexcept>

namespace zedu2_layers {

std::shared_ptr<mx::nn::Linear> linear(int in, int out) { return std::make_shared<mx::nn::Linear>(in, out, false); }

std::shared_ptr<mx::nn::LayerNorm> plainLayerNorm(int dim) {
    return std::make_shared<mx::nn::LayerNorm>(dim, 1e-6f, /*affine=*/false);
}

mx::array call(const mx::nn::Module& owner, const std::string& key, const mx::array& x) {
    const std::shared_ptr<mx::nn::Module> child = owner.child(key);
    // The cast also accepts classes derived from Linear. A WrappedLinear is not one, hence its own
    // test; a null child fails all four casts and ends in the throw.
    if (const auto* layer = dynamic_cast<const mx::nn::Linear*>(child.get())) return layer->forward(x);
    if (const auto* wrapped = dynamic_cast<const WrappedLinear*>(child.get())) return (*wrapped)(x);
    if (const auto* norm = dynamic_cast<const mx::nn::RMSNorm*>(child.get())) return (*norm)(x);
    if (const auto* norm = dynamic_cast<const mx::nn::LayerNorm*>(child.get())) return (*norm)(x);
    throw std::invalid_argument("zedu2: child '" + key + "' is not a layer");
}

}  // namespace zedu2_layers
