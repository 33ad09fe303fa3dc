/*
 * Registers the layers of the double-stream block and provides the two layer factories that
 * zedu2_transformer.cpp uses too. The constructors only create and name children; no forward pass
 * is defined here.
 */
#include "core/zedu2_transformer_block.h"

namespace zedu2_transformer_block {

std::shared_ptr<mx::nn::Linear> linear(int in, int out) { return std::make_shared<mx::nn::Linear>(in, out, false); }

// With affine off the norm has no weights, so no checkpoint entry is needed for it.
std::shared_ptr<mx::nn::LayerNorm> plainLayerNorm(int dim) {
    return std::make_shared<mx::nn::LayerNorm>(dim, 1e-6f, /*affine=*/false);
}

Zedu2Attention::Zedu2Attention(int dim, int numHeads, int headDim) {
    // `inner` may differ from dim, which is why toOut and toAddOut project back. 4 heads of 32
    // give 128, while the RMS norms cover 32.
    const int inner = numHeads * headDim;
    for (const char* key : {"toQ", "toK", "toV", "addQProj", "addKProj", "addVProj"})
        register_child(key, linear(dim, inner));
    for (const char* key : {"normQ", "normK", "normAddedQ", "normAddedK"})
        register_child(key, std::make_shared<mx::nn::RMSNorm>(headDim, 1e-6f));
    register_child("toOut", linear(inner, dim));
    register_child("toAddOut", linear(inner, dim));
}

// The output is twice innerDim, yet linearOut takes innerDim: gating one half with the other
// halves the width. With dim 8 the block uses innerDim 24, so "proj" yields 48.
SwiGLU::SwiGLU(int dim, int innerDim) { register_child("proj", linear(dim, 2 * innerDim)); }

Zedu2FeedForward::Zedu2FeedForward(int dim, int innerDim) {
    register_child("activation", std::make_shared<SwiGLU>(dim, innerDim));
    register_child("linearOut", linear(innerDim, dim));
}

Zedu2TransformerBlock::Zedu2TransformerBlock(int dim, int numHeads, int headDim) {
    for (const char* key : {"norm1", "norm2", "norm1Context", "norm2Context"}) register_child(key, plainLayerNorm(dim));
    register_child("attn", std::make_shared<Zedu2Attention>(dim, numHeads, headDim));
    register_child("ff", std::make_shared<Zedu2FeedForward>(dim, 3 * dim));
    register_child("ffContext", std::make_shared<Zedu2FeedForward>(dim, 3 * dim));
}

}  // namespace zedu2_transformer_block
