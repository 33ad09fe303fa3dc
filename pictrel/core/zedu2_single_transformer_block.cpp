#include "core/zedu2_single_transformer_block.h"

#include "core/zedu2_transformer_block.h"

namespace zedu2_single_transformer_block {

using zedu2_transformer_block::linear;

Zedu2ParallelSelfAttention::Zedu2ParallelSelfAttention(int dim, int numHeads, int headDim) {
    const int inner = numHeads * headDim, mlp = 3 * dim;
    register_child("toQkvMlp", linear(dim, 3 * inner + 2 * mlp));
    register_child("normQ", std::make_shared<mx::nn::RMSNorm>(headDim, 1e-6f));
    register_child("normK", std::make_shared<mx::nn::RMSNorm>(headDim, 1e-6f));
    register_child("toOut", linear(inner + mlp, dim));
}

Zedu2SingleTransformerBlock::Zedu2SingleTransformerBlock(int dim, int numHeads, int headDim) {
    register_child("norm", zedu2_transformer_block::plainLayerNorm(dim));
    register_child("attn", std::make_shared<Zedu2ParallelSelfAttention>(dim, numHeads, headDim));
}

}  // namespace zedu2_single_transformer_block
