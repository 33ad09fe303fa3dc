// One decode of Pictrel's FLUX.2 autoencoder against python3-torch running
// the same weights in float32 on every core (the tests' torch reference of
// the autoencoder, tests/flux2/vae_reference.py).
//
// Shape: the published widths (levels of 128, 256, 512 and 512 channels,
// two residual blocks a level in the encoder and three in the decoder,
// groups of 32, 32 latent channels), 64 × 64 latents decoded into a
// 512 × 512 picture (128 × 128 into 1024 × 1024 with a latent side of 128).
// Random float32 weights in the diffusers layout, one safetensors file that
// torch reads and ours loads through the pipeline's weight loader.
//
// Figure: torch seconds over ours, per round, alternated. Target: ≥ 2.
//
//   bench_vae_decode_torch [rounds] [latent side]   (defaults 5, 64)
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "../torch_rounds.h"
#include "fixtures/flux2_checkpoint.h"
#include "fixtures/temp_dir.h"
#include "flux2/autoencoder_kl_zedu2.h"
#include "flux2/vae_config.h"
#include "flux2/weight_loader.h"
#include "mx/io.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "random_weights.h"

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int side = argc > 2 ? std::atoi(argv[2]) : 64;
    const auto& config = vae_config::VAEConfig::zedu2Dev();
    fixtures::Flux2VaeGeometry geometry;
    geometry.inChannels = static_cast<int>(config.inChannels);
    geometry.outChannels = static_cast<int>(config.outChannels);
    geometry.latentChannels = static_cast<int>(config.latentChannels);
    geometry.blockOutChannels.assign(config.blockOutChannels.begin(), config.blockOutChannels.end());
    geometry.layersPerBlock = static_cast<int>(config.layersPerBlock);
    geometry.normGroups = static_cast<int>(config.normNumGroups);
    std::printf("published autoencoder widths, %d x %d latents -> %d x %d picture, float32 weights\n", side, side,
                8 * side, 8 * side);

    // The fixture's names and shapes; its whole-number codes scaled by one
    // over the square root of each kernel's input size, so that activations
    // stay near unit size.
    auto weights = fixtures::flux2VaeWeights(geometry);
    for (auto& t : weights) {
        if (t.stored.shape.size() < 2) continue;
        double fan = 1;
        for (std::size_t i = 1; i < t.stored.shape.size(); ++i) fan *= static_cast<double>(t.stored.shape[i]);
        const float scale = static_cast<float>(1.0 / std::sqrt(fan));
        for (float& v : t.stored.values) v *= scale;
    }
    fixtures::TempDir dir;
    fixtures::writeFlux2VaeCheckpoint(dir.path(), weights);
    weights.clear();

    autoencoder_kl_zedu2::AutoencoderKLZedu2 vae(config);
    {
        auto table = weight_loader::Zedu2WeightLoader::loadWeights(dir.path());
        if (!table || !weight_loader::Zedu2WeightLoader::applyVAEWeights(*table, vae)) {
            std::fprintf(stderr, "cannot load the autoencoder\n");
            return 1;
        }
    }
    const mx::array z = bench::seededNormal({1, static_cast<int>(config.latentChannels), side, side}, 7);
    const std::string inputs = (dir / "inputs.safetensors").string();
    if (!mx::save_safetensors(inputs, {{"z", z}})) {
        std::fprintf(stderr, "cannot write the latents\n");
        return 1;
    }
    const std::string groups = std::to_string(config.blockOutChannels.size()) + ":" +
                               std::to_string(config.layersPerBlock) + ":" + std::to_string(config.normNumGroups);
    benchsupport::TorchRounds torch("vae-decode", {dir.path().string(), inputs, groups});
    const auto figure =
        benchsupport::alternateWithTorch("autoencoder decode", rounds, [&] { mx::eval(vae.decode(z)); }, torch);
    std::printf("target torch / ours >= 2: %s; our peak memory %.1f GB\n", figure.ratio >= 2 ? "met" : "not met",
                mx::get_peak_memory() / 1e9);
}
