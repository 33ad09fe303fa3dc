#include "core/autoencoder_kl_zedu2.h"

namespace autoencoder_kl_zedu2 {

AutoencoderKLZedu2::AutoencoderKLZedu2(const vae_config::VAEConfig& config) : config_(config) {
    const int latent = static_cast<int>(config.latentChannels);
    register_child("encoder", std::make_shared<vae_blocks::VAEEncoder>(config));
    register_child("decoder", std::make_shared<vae_blocks::VAEDecoder>(config));
    register_child("quantConv", std::make_shared<mx::nn::Conv2d>(2 * latent, 2 * latent, 1));
    register_child("postQuantConv", std::make_shared<mx::nn::Conv2d>(latent, latent, 1));
    register_child("latentBatchNorm", std::make_shared<vae_blocks::BatchNorm2d>(latent, 1e-5f, 0.1f, true));
}

void AutoencoderKLZedu2::loadBatchNormStats(const mx::array& runningMean, const mx::array& runningVar) {
    latentBatchNorm().setRunningStats(runningMean, runningVar);
}

}  // namespace autoencoder_kl_zedu2
