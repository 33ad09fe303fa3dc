#pragma once
// The module trees of the FLUX.2 autoencoder's encoder and decoder and their
// building blocks. Convolution kernels are held channels-last
// [out, height, width, in]. A level of the encoder or decoder is a list
// pair: element 0 the list of residual blocks, element 1 the resampler when
// the level has one; a middle block is the triple (residual block,
// attention block, residual block). So paths read
// "downBlocks.1.0.2.conv1.weight" and "midBlock.1.toQ.weight".
#include <memory>

#include "core/vae_config.h"
#include "mx/nn.h"

namespace vae_blocks {

// "weight" (ones) and "bias" (zeros) over numChannels channels.
class GroupNorm : public mx::nn::Module {
public:
    GroupNorm(int numGroups, int numChannels, float eps);
    int numGroups() const { return numGroups_; }
    float eps() const { return eps_; }

private:
    int numGroups_;
    float eps_;
};

// "weight" (ones), "bias" (zeros) and the running statistics "runningMean"
// (zeros) and "runningVar" (ones), which are frozen.
class BatchNorm2d : public mx::nn::Module {
public:
    BatchNorm2d(int numFeatures, float eps, float momentum, bool trackRunningStats);
    // Stores the two arrays as they are (no copy, no shape check).
    void setRunningStats(const mx::array& runningMean, const mx::array& runningVar);
    float eps() const { return eps_; }
    float momentum() const { return momentum_; }
    bool trackRunningStats() const { return trackRunningStats_; }

private:
    float eps_, momentum_;
    bool trackRunningStats_;
};

// norm1, conv1 (3×3), norm2, conv2 (3×3) and, when the channel counts
// differ, convShortcut (1×1).
class ResnetBlock2D : public mx::nn::Module {
public:
    ResnetBlock2D(int inChannels, int outChannels, int numGroups);
};

// "conv": 3×3, stride 2.
class Downsample2D : public mx::nn::Module {
public:
    Downsample2D(int channels, int padding);
};

// "conv": 3×3, stride 1, padding 1.
class Upsample2D : public mx::nn::Module {
public:
    explicit Upsample2D(int channels);
};

// groupNorm and the linear layers toQ, toK, toV, toOut (with biases).
class AttentionBlock : public mx::nn::Module {
public:
    AttentionBlock(int channels, int numGroups);
};

// convIn, downBlocks, midBlock, convNormOut, convOut (→ 2·latentChannels).
class VAEEncoder : public mx::nn::Module {
public:
    explicit VAEEncoder(const vae_config::VAEConfig& config);
};

// convIn, midBlock, upBlocks, convNormOut, convOut (→ outChannels).
class VAEDecoder : public mx::nn::Module {
public:
    explicit VAEDecoder(const vae_config::VAEConfig& config);
};

}  // namespace vae_blocks
