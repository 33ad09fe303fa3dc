#pragma once
// The gated feed-forward layers of the FLUX.2 double-stream blocks: a SwiGLU
// perceptron with the gate and up projections fused into one linear layer
// (gate rows first), and the same with three separate layers.
#include "mx/nn.h"

namespace zedu2_feed_forward {

// "proj": dim → 2·innerDim; silu(first half) · second half, through one
// compiled gate function shared by every instance.
class SwiGLU : public mx::nn::Module {
public:
    SwiGLU(int dim, int innerDim);
    mx::array operator()(const mx::array& x) const;
};

// "activation" (SwiGLU) then "linearOut": innerDim → dim.
class Zedu2FeedForward : public mx::nn::Module {
public:
    Zedu2FeedForward(int dim, int innerDim);
    mx::array operator()(const mx::array& x) const;
};

// "linearGate", "linearUp": dim → innerDim and "linearDown": innerDim → dim;
// linearDown(silu(linearGate(x)) · linearUp(x)), not compiled.
class Zedu2FeedForwardSplit : public mx::nn::Module {
public:
    Zedu2FeedForwardSplit(int dim, int innerDim);
    mx::array operator()(const mx::array& x) const;
};

}  // namespace zedu2_feed_forward
