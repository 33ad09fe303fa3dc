/*
 * Computes gated perceptrons: one projection of x passes through an activation and scales a second
 * projection elementwise, and a last linear layer brings the product back to dim. The fused
 * classes get both projections from a single "proj" layer and share the gating helpers; the split
 * class does the same arithmetic with separate layers. Constructors register children by name and
 * the call operators find them by the same names, so the two must change together.
 */
#include "flux2/zedu2_feed_forward.h"

#include "flux2/zedu2_layers.h"
#include "mx/compile.h"
#include "mx/ops.h"

namespace zedu2_feed_forward {
namespace {

using zedu2_layers::call;

using Activation = mx::array (*)(const mx::array&);

// activation(a) · b, compiled once for the process per activation.
template <Activation activation>
mx::array gate(const mx::array& a, const mx::array& b) {
    // Each activation instantiates its own function and so its own static closure. The lambda
    // captures nothing and takes both operands as inputs, which is what lets layers of different
    // weights share it.
    static const mx::Closure compiled = mx::compile([](const std::vector<mx::array>& in) {
        return std::vector<mx::array>{mx::multiply(activation(in[0]), in[1])};
    });
    return compiled({a, b})[0];
}

// The fused projection's two halves, gate rows first, through the gate.
template <Activation activation>
mx::array gated(const mx::nn::Module& owner, const mx::array& x) {
    // The split is on the last axis: with innerDim 8, proj yields 16 columns, 0 to 7 going to the
    // activation and 8 to 15 staying linear. Swapping the halves would gate with the wrong
    // weights.
    const std::vector<mx::array> halves = mx::split(call(owner, "proj", x), 2, -1);
    return gate<activation>(halves[0], halves[1]);
}

std::shared_ptr<mx::nn::Linear> linear(int in, int out, bool bias) {
    return std::make_shared<mx::nn::Linear>(in, out, bias);
}

// A given width is used unchanged, even 0; only an absent one gives 4 · dim, so dim 128 becomes
// 512.
int widthOr4x(int dim, std::optional<int> innerDim) { return innerDim.value_or(4 * dim); }

}  // namespace

SwiGLU::SwiGLU(int dim, int innerDim, bool bias) { register_child("proj", linear(dim, 2 * innerDim, bias)); }

mx::array SwiGLU::operator()(const mx::array& x) const { return gated<mx::nn::silu>(*this, x); }

GEGLU::GEGLU(int dim, int innerDim, bool bias) { register_child("proj", linear(dim, 2 * innerDim, bias)); }

mx::array GEGLU::operator()(const mx::array& x) const { return gated<mx::nn::gelu>(*this, x); }

Zedu2FeedForward::Zedu2FeedForward(int dim, std::optional<int> innerDim, bool bias) {
    const int inner = widthOr4x(dim, innerDim);
    register_child("activation", std::make_shared<SwiGLU>(dim, inner, bias));
    register_child("linearOut", linear(inner, dim, bias));
}

mx::array Zedu2FeedForward::operator()(const mx::array& x) const {
    // The last layer goes through call, so a wrapped or substituted linear layer works there,
    // while "activation" is fetched as a SwiGLU.
    return call(*this, "linearOut", child_as<SwiGLU>("activation")(x));
}

Zedu2FeedForwardSplit::Zedu2FeedForwardSplit(int dim, std::optional<int> innerDim, bool bias) {
    const int inner = widthOr4x(dim, innerDim);
    register_child("linearGate", linear(dim, inner, bias));
    register_child("linearUp", linear(dim, inner, bias));
    register_child("linearDown", linear(inner, dim, bias));
}

mx::array Zedu2FeedForwardSplit::operator()(const mx::array& x) const {
    const mx::array h = mx::multiply(mx::nn::silu(call(*this, "linearGate", x)), call(*this, "linearUp", x));
    return call(*this, "linearDown", h);
}

Zedu2ContextFeedForward::Zedu2ContextFeedForward(int dim, std::optional<int> innerDim, bool bias) {
    register_child("feedForward", std::make_shared<Zedu2FeedForward>(dim, innerDim, bias));
}

mx::array Zedu2ContextFeedForward::operator()(const mx::array& x) const {
    return child_as<Zedu2FeedForward>("feedForward")(x);
}

}  // namespace zedu2_feed_forward
