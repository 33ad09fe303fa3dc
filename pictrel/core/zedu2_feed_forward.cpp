/*
 * Implements two gated perceptrons that compute the same formula with differently stored weights,
 * one fused and one split. Linear children are run through zedu2_layers::call, looked up by name
 * at each use, so a layer can be swapped for a quantized or adapted one without changes here.
 */
#include "core/zedu2_feed_forward.h"

#include "core/zedu2_layers.h"
#include "mx/compile.h"
#include "mx/ops.h"

namespace zedu2_feed_forward {
namespace {

using zedu2_layers::call;

// silu(a) · b, compiled once for the process.
mx::array gate(const mx::array& a, const mx::array& b) {
    // The static is initialised once, even with several threads. The lambda captures nothing, so
    // one compiled function serves every instance.
    static const mx::Closure compiled = mx::compile([](const std::vector<mx::array>& in) {
        return std::vector<mx::array>{mx::multiply(mx::nn::silu(in[0]), in[1])};
    });
    return compiled({a, b})[0];
}

}  // namespace

SwiGLU::SwiGLU(int dim, int innerDim) { register_child("proj", zedu2_layers::linear(dim, 2 * innerDim)); }

mx::array SwiGLU::operator()(const mx::array& x) const {
    // Splits the last axis into two equal parts; with innerDim 8, the 16 outputs become 8 gate and
    // 8 value channels. Swapping them would apply silu to the wrong half.
    const std::vector<mx::array> halves = mx::split(call(*this, "proj", x), 2, -1);
    return gate(halves[0], halves[1]);
}

Zedu2FeedForward::Zedu2FeedForward(int dim, int innerDim) {
    register_child("activation", std::make_shared<SwiGLU>(dim, innerDim));
    register_child("linearOut", zedu2_layers::linear(innerDim, dim));
}

mx::array Zedu2FeedForward::operator()(const mx::array& x) const {
    // The activation is a SwiGLU, not one of the layer kinds that `call` accepts, so it is fetched
    // by type.
    return call(*this, "linearOut", child_as<SwiGLU>("activation")(x));
}

Zedu2FeedForwardSplit::Zedu2FeedForwardSplit(int dim, int innerDim) {
    register_child("linearGate", zedu2_layers::linear(dim, innerDim));
    register_child("linearUp", zedu2_layers::linear(dim, innerDim));
    register_child("linearDown", zedu2_layers::linear(innerDim, dim));
}

mx::array Zedu2FeedForwardSplit::operator()(const mx::array& x) const {
    const mx::array h = mx::multiply(mx::nn::silu(call(*this, "linearGate", x)), call(*this, "linearUp", x));
    return call(*this, "linearDown", h);
}

}  // namespace zedu2_feed_forward
