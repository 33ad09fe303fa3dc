#pragma once
// The gated feed-forward layers of the FLUX.2 double-stream blocks: a SwiGLU
// perceptron with the gate and up projections fused into one linear layer
// (gate rows first), the same with three separate layers, the GEGLU gate,
// and a context feed-forward that wraps the fused perceptron. Every linear
// layer of a module has a bias when it is built with one; without an inner
// width the perceptrons are 4 · dim wide.
#include <optional>

#include "mx/nn.h"

namespace zedu2_feed_forward {

// "proj": dim → 2·innerDim; silu(first half) · second half, through one
// compiled gate function shared by every instance.
class SwiGLU : public mx::nn::Module {
public:
    SwiGLU(int dim, int innerDim, bool bias = false);
    mx::array operator()(const mx::array& x) const;
};

// "proj": dim → 2·innerDim; gelu(first half) · second half (exact gelu),
// through its own compiled gate function.
class GEGLU : public mx::nn::Module {
public:
    GEGLU(int dim, int innerDim, bool bias = false);
    mx::array operator()(const mx::array& x) const;
};

// "activation" (SwiGLU) then "linearOut": innerDim → dim.
class Zedu2FeedForward : public mx::nn::Module {
public:
    Zedu2FeedForward(int dim, std::optional<int> innerDim = std::nullopt, bool bias = false);
    mx::array operator()(const mx::array& x) const;
};

// "linearGate", "linearUp": dim → innerDim and "linearDown": innerDim → dim;
// linearDown(silu(linearGate(x)) · linearUp(x)), not compiled.
class Zedu2FeedForwardSplit : public mx::nn::Module {
public:
    Zedu2FeedForwardSplit(int dim, std::optional<int> innerDim = std::nullopt, bool bias = false);
    mx::array operator()(const mx::array& x) const;
};

// "feedForward": a Zedu2FeedForward of the same arguments.
class Zedu2ContextFeedForward : public mx::nn::Module {
public:
    Zedu2ContextFeedForward(int dim, std::optional<int> innerDim = std::nullopt, bool bias = false);
    mx::array operator()(const mx::array& x) const;
};

}  // namespace zedu2_feed_forward
