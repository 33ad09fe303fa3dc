#pragma once
// The module trees of the FLUX.2 autoencoder's encoder and decoder and their
// building blocks. Convolution kernels are held channels-last
// [out, height, width, in]. A level of the encoder or decoder is a list
// pair: element 0 the list of residual blocks, element 1 the resampler when
// the level has one; a middle block is the triple (residual block,
// attention block, residual block). So paths read
// "downBlocks.1.0.2.conv1.weight" and "midBlock.1.toQ.weight".
#include <memory>

#include "flux2/vae_config.h"
#include "mx/nn.h"

namespace vae_blocks {

// Every forward below takes and returns channels-last [B, H, W, C] arrays.
// Statistics are computed in float32 and the normalised values cast back to
// the input's type before the affine step.

// "weight" (ones) and "bias" (zeros) over numChannels channels.
class GroupNorm : public mx::nn::Module {
public:
    GroupNorm(int numGroups, int numChannels, float eps);
    // Groups of C / numGroups consecutive channels with all positions of one
    // image share a mean and a biased variance.
    mx::array operator()(const mx::array& x) const;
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
    // Training normalises with the batch statistics over (B, H, W) and, when
    // tracking, moves the running ones by momentum towards them; inference
    // normalises with the running statistics.
    mx::array operator()(const mx::array& x, bool training);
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
    // conv2(silu(norm2(conv1(silu(norm1(x)))))) + shortcut(x).
    mx::array operator()(const mx::array& x) const;

private:
    bool hasShortcut_;
};

// "conv": 3×3, stride 2; padding 0 pads one row and column on the right
// and the bottom first, any other padding is the convolution's own.
class Downsample2D : public mx::nn::Module {
public:
    Downsample2D(int channels, int padding);
    mx::array operator()(const mx::array& x) const;

private:
    bool padsRightAndBottom_;
};

// "conv": 3×3, stride 1, padding 1.
class Upsample2D : public mx::nn::Module {
public:
    explicit Upsample2D(int channels);
    // Nearest-neighbour doubling (each pixel a 2×2 block), then conv.
    mx::array operator()(const mx::array& x) const;
};

// groupNorm and the linear layers toQ, toK, toV, toOut (with biases).
class AttentionBlock : public mx::nn::Module {
public:
    AttentionBlock(int channels, int numGroups);
    // One head over all channels, scores scaled by 1/√C, plus the input.
    mx::array operator()(const mx::array& x) const;
};

// convIn, downBlocks, midBlock, convNormOut, convOut (→ 2·latentChannels).
class VAEEncoder : public mx::nn::Module {
public:
    explicit VAEEncoder(const vae_config::VAEConfig& config);
    // Channels-first [B, inChannels, H, W] → moments [B, 2C, ⌈H/8⌉, ⌈W/8⌉].
    mx::array operator()(const mx::array& x) const;
};

// convIn, midBlock, upBlocks, convNormOut, convOut (→ outChannels).
class VAEDecoder : public mx::nn::Module {
public:
    explicit VAEDecoder(const vae_config::VAEConfig& config);
    // Channels-first [B, C, h, w] → [B, outChannels, 8h, 8w], unclipped.
    mx::array operator()(const mx::array& z) const;
};

}  // namespace vae_blocks
