// Pictrel's LoRA training data: what the dataset and the latent cache cost
// around their real work, on seeded pictures written to a temporary folder.
//
// Figure 1: setting up a bucketed dataset of 48 PNG pictures of 1024 × 768
// (parsing captions and reading every picture's size for its bucket)
// against decoding those pictures once, measured in the same run. The sizes
// come from the file headers, so the setup must stay far below a decode.
// Target: ≤ 0.05.
//
// Figure 2: pre-encoding 16 pictures of 256 × 256 into the latent cache
// (decoding, cover-and-crop, batches of four through the autoencoder,
// normalising and one safetensors file each) against the autoencoder alone
// encoding the same 16 pictures one at a time, measured in the same run,
// with a small autoencoder (levels of 32, 32, 64 and 64 channels, 32 latent
// channels) of seeded weights. Target: ≤ 1.2.
//
//   bench_training_data [rounds]   (default 3; the best round counts)
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "../mx/timing.h"
#include "core/latent_cache.h"
#include "core/training_dataset.h"
#include "fixtures/flux2_checkpoint.h"
#include "fixtures/image_files.h"
#include "fixtures/temp_dir.h"
#include "flux2/weight_loader.h"
#include "flux2/zedu2_debug.h"
#include "image/image_decoding.h"
#include "mx/memory.h"
#include "mx/ops.h"

namespace {

using lora_training_config::LoRATrainingConfig;

// A smooth seeded RGB picture, so that PNG compression does not flatter it.
std::vector<std::uint8_t> picture(int width, int height, int seed) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                rgb[(static_cast<std::size_t>(y) * width + x) * 3 + c] =
                    static_cast<std::uint8_t>((x * (c + 1) + y * (seed + 2) + (x * y) / 97 + seed * 31) % 256);
    return rgb;
}

// A folder of pictures with one caption file each.
void writeFolder(const std::filesystem::path& folder, int count, int width, int height) {
    for (int i = 0; i < count; ++i) {
        const std::string stem = "p" + std::to_string(i);
        fixtures::writeFile(folder / (stem + ".png"), fixtures::pngFile(width, height, 3, picture(width, height, i)));
        fixtures::writeFile(folder / (stem + ".txt"), "a picture number " + std::to_string(i));
    }
}

LoRATrainingConfig configFor(const std::filesystem::path& folder, std::int64_t imageSize) {
    auto config = LoRATrainingConfig::minimal8GB(folder, folder / "out", std::nullopt);
    config.imageSize = imageSize;
    config.shuffleDataset = false;
    return config;
}

void setupFigure(int rounds) {
    fixtures::TempDir dir;
    constexpr int kCount = 48;
    writeFolder(dir.path(), kCount, 1024, 768);
    auto config = configFor(dir.path(), 512);
    config.enableBucketing = true;
    const double setup = bench::best_seconds(rounds, [&] {
        auto dataset = training_dataset::TrainingDataset::create(config);
        if (!dataset || dataset->buckets().empty()) std::abort();
    });
    const double decode = bench::best_seconds(rounds, [&] {
        for (int i = 0; i < kCount; ++i)
            if (!image_decoding::decodeImageFile(dir / ("p" + std::to_string(i) + ".png"))) std::abort();
    });
    std::printf("bucketed setup of %d pictures of 1024x768: %.2f ms; decoding them: %.1f ms; ratio %.4f (target <= 0.05)\n",
                kCount, setup * 1e3, decode * 1e3, setup / decode);
}

std::unique_ptr<autoencoder_kl_zedu2::AutoencoderKLZedu2> smallVae(const fixtures::TempDir& dir) {
    fixtures::Flux2VaeGeometry g;
    g.latentChannels = 32;
    g.blockOutChannels = {32, 32, 64, 64};
    g.normGroups = 8;
    fixtures::writeFlux2VaeCheckpoint(dir / "vae", fixtures::flux2VaeWeights(g));
    auto config = vae_config::VAEConfig::zedu2Dev();
    config.latentChannels = g.latentChannels;
    config.blockOutChannels.assign(g.blockOutChannels.begin(), g.blockOutChannels.end());
    config.layersPerBlock = g.layersPerBlock;
    config.normNumGroups = g.normGroups;
    auto vae = std::make_unique<autoencoder_kl_zedu2::AutoencoderKLZedu2>(config);
    auto table = weight_loader::Zedu2WeightLoader::loadWeights(dir / "vae");
    if (!table || !weight_loader::Zedu2WeightLoader::applyVAEWeights(*table, *vae)) std::abort();
    return vae;
}

void encodeFigure(int rounds) {
    fixtures::TempDir dir;
    constexpr int kCount = 16;
    writeFolder(dir / "data", kCount, 256, 256);
    const auto vae = smallVae(dir);
    auto dataset = training_dataset::TrainingDataset::create(configFor(dir / "data", 256));
    if (!dataset) std::abort();
    std::vector<mx::array> pictures;
    for (std::int64_t i = 0; i < kCount; ++i) {
        mx::array x = mx::transpose(mx::expand_dims(mx::subtract(mx::multiply(dataset->getSample(i)->image, mx::array(2.0f)),
                                                                 mx::array(1.0f)),
                                                    0),
                                    {0, 3, 1, 2});
        x.eval();
        pictures.push_back(x);
    }
    const double cached = bench::best_seconds(rounds, [&] {
        latent_cache::LatentCache cache(dataset->config(), dir / "cache", true);
        if (!cache.clearCache()) std::abort();
        auto encoded = cache.preEncodeDataset(*dataset, latent_cache::posteriorDraw(*vae), nullptr);
        if (!encoded || *encoded != kCount) std::abort();
    });
    const double alone = bench::best_seconds(rounds, [&] {
        for (const mx::array& x : pictures) {
            mx::array z = vae->encode(x, true);
            z.eval();
            mx::clear_cache();
        }
    });
    std::printf("pre-encoding %d pictures of 256x256: %.1f ms; encoding them one by one: %.1f ms; ratio %.3f "
                "(target <= 1.2)\n",
                kCount, cached * 1e3, alone * 1e3, cached / alone);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    zedu2_debug::Zedu2Debug::setEnabled(false);
    setupFigure(rounds);
    encodeFigure(rounds);
}
