#pragma once
// The FLUX.2 denoising transformer's module tree: input embedders, the
// timestep (and guidance) embedding, the stream modulations, the lists of
// double- and single-stream blocks and the adaptively normalised output
// projection. Flattened parameter paths are the names weight loading and
// LoRA fusing use ("transformerBlocks.0.attn.toQ.weight").
#include "core/zedu2_config.h"
#include "mx/nn.h"

namespace zedu2_transformer {

// linear1: inChannels → timeEmbedDim, linear2: timeEmbedDim → timeEmbedDim.
class TimestepEmbedding : public mx::nn::Module {
public:
    TimestepEmbedding(int inChannels, int timeEmbedDim);
};

// "timestepEmbedder" and, with guidance embeds, "guidanceEmbedder".
class Zedu2TimestepGuidanceEmbeddings : public mx::nn::Module {
public:
    Zedu2TimestepGuidanceEmbeddings(int embeddingDim, int timeEmbedDim, bool useGuidanceEmbeds);
};

// "linear": dim → 3·dim·numSets (shift, scale and gate per set).
class Zedu2Modulation : public mx::nn::Module {
public:
    Zedu2Modulation(int dim, int numSets);
};

// A parameter-free layer norm "norm" and "linear": dim → 2·dim (scale rows
// first, then shift rows).
class AdaLayerNormContinuous : public mx::nn::Module {
public:
    explicit AdaLayerNormContinuous(int dim);
};

class Zedu2Transformer2DModel : public mx::nn::Module {
public:
    explicit Zedu2Transformer2DModel(const zedu2_config::Zedu2TransformerConfig& config);
    const zedu2_config::Zedu2TransformerConfig& config() const { return config_; }

private:
    zedu2_config::Zedu2TransformerConfig config_;
};

}  // namespace zedu2_transformer
