#pragma once
// The FLUX.2 autoencoder's module tree: encoder, decoder, the 1×1 quant and
// post-quant convolutions and the latent batch norm, whose running
// statistics the pipeline reads.
#include "core/vae_blocks.h"
#include "core/vae_config.h"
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

private:
    vae_config::VAEConfig config_;
};

}  // namespace autoencoder_kl_zedu2
