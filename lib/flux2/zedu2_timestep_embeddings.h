#pragma once
// The conditioning of one denoising step: the sinusoidal timestep
// projection, the two-layer perceptron over it, and their sum for the
// timestep and (with a guidance embedder) the guidance value; and the
// projection of a pooled text vector.
#include <optional>
#include <string>

#include "mx/nn.h"

namespace zedu2_timestep_embeddings {

// Parameter-free: t [N] → [N, 2·⌊numChannels/2⌋] float32, sin then cos of
// t · f_k · scale with f_k = exp(−ln(10000)·k / (half − downscaleFreqShift)),
// cos first when flipSinToCos.
class Timesteps {
public:
    Timesteps(int numChannels, bool flipSinToCos, float downscaleFreqShift, float scale);
    mx::array operator()(const mx::array& t) const;

private:
    int numChannels_;
    bool flipSinToCos_;
    float downscaleFreqShift_, scale_;
};

// linear1: inChannels → timeEmbedDim, the activation, linear2: timeEmbedDim
// → timeEmbedDim; no biases. Activations by name: "silu" / "swish", "gelu"
// (exact), "relu"; any other name is silu.
class TimestepEmbedding : public mx::nn::Module {
public:
    TimestepEmbedding(int inChannels, int timeEmbedDim, const std::string& activationFn = "silu");
    mx::array operator()(const mx::array& x) const;

private:
    std::string activation_;
};

// "timestepEmbedder" and, with guidance embeds, "guidanceEmbedder", both over
// one Timesteps(embeddingDim, cosine first, shift 0, scale 1).
class Zedu2TimestepGuidanceEmbeddings : public mx::nn::Module {
public:
    Zedu2TimestepGuidanceEmbeddings(int embeddingDim, int timeEmbedDim, bool useGuidanceEmbeds);
    // [N, timeEmbedDim]; the guidance term only with an embedder and a value.
    mx::array operator()(const mx::array& timestep, const std::optional<mx::array>& guidance) const;

private:
    Timesteps timeProj_;
    bool useGuidanceEmbeds_;
};

// "linear": inputDim → outputDim with a bias, over a pooled text vector.
class PooledTextProjection : public mx::nn::Module {
public:
    PooledTextProjection(int inputDim, int outputDim);
    mx::array operator()(const mx::array& x) const;
};

}  // namespace zedu2_timestep_embeddings
