#pragma once
// FLUX.2-klein's autoencoder. The decoder turns the sampler's image tokens
// into RGB; the encoder turns an RGB image into the normalised, 2x2-patched
// latent the sampler uses for variation and reference images. Activations
// are channels-last bfloat16 with normalisation statistics in float32;
// channel counts follow from the stored tensors (convolution weights are
// used as stored, [out, kernel height, kernel width, in]).
#include <array>
#include <optional>
#include <string>

#include "base/error.h"
#include "diffusion/flux_linear.h"
#include "models/weight_map.h"
#include "mx/array.h"

namespace flux {

// The fixed constants of the autoencoder.
struct VaeGeometry {
    int latentChannels = 32;  // at 1/8 of the image size; 4 · 32 patched channels at 1/16
    int normGroups = 32;
    float normEps = 1e-6f;
    float statsEps = 1e-4f;
};

// A 2-D convolution (stride 1, one group) plus its bias; padding 1 for 3x3
// kernels, 0 for 1x1.
mx::array conv2d(const mx::array& x, const mx::array& weight, const mx::array& bias, int padding);
// 32-group normalisation of [1, H, W, C] in float32, result bfloat16.
mx::array groupNorm(const mx::array& x, const mx::array& weight, const mx::array& bias, const VaeGeometry& g);

struct Resnet {
    mx::array norm1Weight, norm1Bias, conv1Weight, conv1Bias;
    mx::array norm2Weight, norm2Bias, conv2Weight, conv2Bias;
    std::optional<mx::array> shortcutWeight, shortcutBias;  // where the block changes its channel count

    mx::array forward(const mx::array& x, const VaeGeometry& g) const;
};

// A single-head self-attention over all positions.
struct VaeAttn {
    mx::array normWeight, normBias;
    QLinear toQ, toK, toV, toOut;

    mx::array forward(const mx::array& x, const VaeGeometry& g) const;
};

// The residual block under `prefix` (norm1, conv1, norm2, conv2, then the
// optional shortcut). A shortcut weight without its bias fails with
// MissingFluxWeight naming the bias.
void takeResnet(WeightTaker& take, const std::string& prefix, Resnet& into);

struct Vae {
    VaeGeometry geometry;
    mx::array latentMean, latentVariance;  // [128]
    mx::array postQuantWeight, postQuantBias, convInWeight, convInBias;
    Resnet mid0;
    VaeAttn midAttn;
    Resnet mid1;
    std::array<std::array<Resnet, 3>, 4> upBlocks;
    std::array<mx::array, 3> upsamplerWeights, upsamplerBiases;
    mx::array normOutWeight, normOutBias, convOutWeight, convOutBias;

    // Image tokens [1, h·w, 128] (row-major over the h × w grid) → float32
    // [1, 3, 16h, 16w] in [0, 1]. Error: MlxError.
    base::Result<mx::array> decode(const mx::array& tokens, int h, int w) const;
};

struct VaeEncoder {
    VaeGeometry geometry;
    mx::array latentMean, latentVariance;
    mx::array convInWeight, convInBias;
    std::array<std::array<Resnet, 2>, 4> downBlocks;
    std::array<mx::array, 3> downsamplerWeights, downsamplerBiases;
    Resnet mid0;
    VaeAttn midAttn;
    Resnet mid1;
    mx::array normOutWeight, normOutBias, convOutWeight, convOutBias, quantWeight, quantBias;

    // An image [1, 3, H, W] of floats in [0, 1] (sides multiples of 16) →
    // the normalised latent [1, 128, H/16, W/16] in float32. Error: MlxError.
    base::Result<mx::array> encode(const mx::array& image) const;
};

// The decoder's and the encoder's tensors from a map of the pack's vae
// folder, in the order that decides which missing tensor is reported.
// Error: MissingFluxWeight.
base::Result<Vae> loadVae(const weight_map::WeightMap& map, const VaeGeometry& geometry = {});
base::Result<VaeEncoder> loadVaeEncoder(const weight_map::WeightMap& map, const VaeGeometry& geometry = {});

}  // namespace flux
