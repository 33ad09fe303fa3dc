#pragma once
// A BERT-style bidirectional encoder for embeddings: learned absolute
// positions, token types, post-norm LayerNorm layers and a GELU feed-forward.
// Every projection of the checkpoint is quantized (weight, scales, biases)
// with a float linear bias. The forward returns the final hidden states of
// every position; pooling belongs to the caller. Implemented in
// transformer/families/bert.cpp.
//
//   auto encoder = transformer::initBertEncoder(config, weights);
//   auto hidden = transformer::forwardBertWith(**encoder, mask, true, tokens);  // [B, T] → [B, T, hidden]
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "models/model.h"
#include "mx/array.h"
#include "transformer/quant_params.h"
#include "transformer/transformer.h"
#include "models/weight_map.h"

namespace transformer {

struct LayerNormWeights {
    mx::array weight, bias;
};

struct BertLayer {
    Projection query, key, value, attention_output;
    LayerNormWeights attention_norm;
    Projection intermediate, output;
    LayerNormWeights output_norm;
};

struct BertEmbeddings {
    Projection word, position, token_type;  // quantized tables (no linear bias)
    LayerNormWeights norm;
};

struct BertEncoder {
    model::ModelConfig config;
    BertEmbeddings embeddings;
    std::vector<BertLayer> layers;
    QuantParamsCache quant_params;
};

// Binds and evaluates the encoder's weights. Errors: MissingWeight (logged as
// "MISSING WEIGHT: <name>"), MlxError.
base::Result<std::shared_ptr<BertEncoder>> initBertEncoder(const model::ModelConfig& config,
                                                           const weight_map::WeightMap& weights);

// A model record for a BERT checkpoint: the configuration and the encoder,
// no decoder parts. Errors: those of initBertEncoder.
base::Result<Transformer> initBertTransformer(const model::ModelConfig& config, const weight_map::WeightMap& weights);

// Hidden states [B, T, hidden] of tokens [B, T] (int32). `encoderMask` is an
// additive mask broadcastable to [B, heads, T, T], applied when
// `useEncoderMask` is set. Positions start at 0 and every token has type 0.
// Errors: MlxError.
base::Result<mx::array> forwardBertWith(BertEncoder& encoder, const mx::array& encoderMask, bool useEncoderMask,
                                        const mx::array& tokens);

}  // namespace transformer
