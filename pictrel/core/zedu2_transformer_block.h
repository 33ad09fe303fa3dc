#pragma once
// The double-stream block of the FLUX.2 transformer: image and text streams
// with their own parameter-free layer norms, joint attention projections and
// gated feed-forward layers. Every linear layer is bias-free.
#include <memory>

#include "mx/nn.h"

namespace zedu2_transformer_block {

// A bias-free linear layer in → out.
std::shared_ptr<mx::nn::Linear> linear(int in, int out);
// A layer norm over `dim` with eps 1e-6 and no parameters.
std::shared_ptr<mx::nn::LayerNorm> plainLayerNorm(int dim);

// Image projections toQ/toK/toV/toOut, text projections
// addQProj/addKProj/addVProj/toAddOut (all dim → heads·headDim and back),
// and the RMS norms of image and text queries and keys (width headDim).
class Zedu2Attention : public mx::nn::Module {
public:
    Zedu2Attention(int dim, int numHeads, int headDim);
};

// The fused gate and up projection "proj": dim → 2·innerDim.
class SwiGLU : public mx::nn::Module {
public:
    SwiGLU(int dim, int innerDim);
};

// "activation" (SwiGLU) then "linearOut": innerDim → dim.
class Zedu2FeedForward : public mx::nn::Module {
public:
    Zedu2FeedForward(int dim, int innerDim);
};

// norm1, norm2, norm1Context, norm2Context, attn, ff and ffContext; the
// feed-forward width is 3·dim.
class Zedu2TransformerBlock : public mx::nn::Module {
public:
    Zedu2TransformerBlock(int dim, int numHeads, int headDim);
};

}  // namespace zedu2_transformer_block
