#pragma once
// The single-stream block of the FLUX.2 transformer: one parameter-free
// layer norm and the parallel attention-and-MLP layer over the joined text
// and image sequence.
#include "mx/nn.h"

namespace zedu2_single_transformer_block {

// "toQkvMlp": dim → 3·inner + 2·mlp (queries, keys, values, MLP gate, MLP
// up), the query and key RMS norms "normQ" and "normK" (width headDim), and
// "toOut": inner + mlp → dim, with inner = heads·headDim and mlp = 3·dim.
class Zedu2ParallelSelfAttention : public mx::nn::Module {
public:
    Zedu2ParallelSelfAttention(int dim, int numHeads, int headDim);
};

// "norm" and "attn".
class Zedu2SingleTransformerBlock : public mx::nn::Module {
public:
    Zedu2SingleTransformerBlock(int dim, int numHeads, int headDim);
};

}  // namespace zedu2_single_transformer_block
