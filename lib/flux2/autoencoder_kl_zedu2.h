#pragma once
// The FLUX.2 autoencoder: RGB images in [−1, 1] (channels-first
// [B, 3, H, W]) to latents with latentChannels channels at an eighth of the
// size and back, and the latent batch-norm statistics the pipeline
// normalises patchified latents with. Encoding and decoding only build lazy
// graphs; tiled decoding evaluates tile by tile.
#include <filesystem>
#include <optional>
#include <utility>

#include "base/error.h"
#include "flux2/vae_blocks.h"
#include "flux2/vae_config.h"
#include "flux2/vae_tiling.h"
#include "mx/nn.h"

namespace autoencoder_kl_zedu2 {

class AutoencoderKLZedu2 : public mx::nn::Module {
public:
    explicit AutoencoderKLZedu2(const vae_config::VAEConfig& config);

    const vae_config::VAEConfig& config() const { return config_; }
    float scalingFactor() const { return config_.scalingFactor; }
    vae_blocks::BatchNorm2d& latentBatchNorm() const { return child_as<vae_blocks::BatchNorm2d>("latentBatchNorm"); }
    // Stores the arrays, without copying, as the latent batch norm's
    // running mean and variance.
    void loadBatchNormStats(const mx::array& runningMean, const mx::array& runningVar);
    const mx::array& batchNormRunningMean() const { return latentBatchNorm().parameter("runningMean"); }
    const mx::array& batchNormRunningVar() const { return latentBatchNorm().parameter("runningVar"); }

    // Images → the posterior mean [B, C, ⌈H/8⌉, ⌈W/8⌉], or with sampling
    // mean + exp(logvar / 2)·ε drawn from the process-wide generator. No
    // scaling or statistics are applied.
    mx::array encode(const mx::array& images, bool samplePosterior) const;
    // Latents [B, C, h, w] → images [B, outChannels, 8h, 8w], unclipped.
    mx::array decode(const mx::array& latents) const;
    // encode with sampling, then decode.
    mx::array operator()(const mx::array& images) const;
    // decode for latents no side of which exceeds the threshold, else tile
    // by tile (each evaluated and the array cache cleared before the next),
    // cut at the middle of the shared bands. A tile size not above the
    // overlap is invalidConfiguration.
    base::Result<mx::array> decodeWithTiling(const mx::array& latents,
                                             std::optional<vae_tiling::VAETilingConfig> tiling = std::nullopt) const;

    // [B, C, H, W] → [B, (H/ph)·(W/pw), C·ph·pw].
    mx::array packLatents(const mx::array& latents, std::pair<int, int> patchSize) const;
    // [B, L, C·ph·pw] with pixel height and width → [B, C, height/8, width/8].
    mx::array unpackLatents(const mx::array& latents, int height, int width, std::pair<int, int> patchSize) const;

    // Weights come through the weight loader: this always fails.
    base::Result<void> loadWeights(const std::filesystem::path& file);

private:
    mx::array decodeTiled(const mx::array& latents, int tileSize, int overlap) const;

    vae_config::VAEConfig config_;
};

}  // namespace autoencoder_kl_zedu2
