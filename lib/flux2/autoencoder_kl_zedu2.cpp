/*
 * Runs images through an encoder to latents and latents through a decoder back to images, each
 * with a 1×1 convolution on the latent side. The submodules are registered by name in the
 * constructor and fetched by the same names later, so the two must agree. Large latents can be
 * decoded in overlapping tiles, each going through the ordinary decode before its kept part is
 * joined to the others. The packing methods only rearrange elements and touch no submodule.
 */
#include "flux2/autoencoder_kl_zedu2.h"

#include <string>
#include <vector>

#include "flux2/zedu2_debug.h"
#include "flux2/zedu2_error.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace autoencoder_kl_zedu2 {
namespace {

using zedu2_debug::Zedu2Debug;

// A 1×1 convolution applied to a channels-first array.
mx::array convChannelsFirst(const mx::nn::Conv2d& conv, const mx::array& x) {
    // The convolution wants channels last, so the array goes to [B, H, W, C] and its result back
    // to [B, C, H, W].
    return mx::transpose(conv(mx::transpose(x, {0, 2, 3, 1})), {0, 3, 1, 2});
}

int axis(const mx::array& a, int i) { return static_cast<int>(a.shape()[i]); }

std::string shapeText(const mx::array& a) {
    std::string text = "[";
    for (std::size_t i = 0; i < a.shape().size(); ++i) text += (i ? ", " : "") + std::to_string(a.shape()[i]);
    return text + "]";
}

}  // namespace

AutoencoderKLZedu2::AutoencoderKLZedu2(const vae_config::VAEConfig& config) : config_(config) {
    const int latent = static_cast<int>(config.latentChannels);
    register_child("encoder", std::make_shared<vae_blocks::VAEEncoder>(config));
    register_child("decoder", std::make_shared<vae_blocks::VAEDecoder>(config));
    // Twice the latent channels, because the encoder yields a mean and a log variance for each
    // one; the decoder side takes only the latents themselves.
    register_child("quantConv", std::make_shared<mx::nn::Conv2d>(2 * latent, 2 * latent, 1));
    register_child("postQuantConv", std::make_shared<mx::nn::Conv2d>(latent, latent, 1));
    register_child("latentBatchNorm", std::make_shared<vae_blocks::BatchNorm2d>(latent, 1e-5f, 0.1f, true));
}

void AutoencoderKLZedu2::loadBatchNormStats(const mx::array& runningMean, const mx::array& runningVar) {
    latentBatchNorm().setRunningStats(runningMean, runningVar);
}

mx::array AutoencoderKLZedu2::encode(const mx::array& images, bool samplePosterior) const {
    const int c = static_cast<int>(config_.latentChannels);
    const auto moments =
        convChannelsFirst(child_as<mx::nn::Conv2d>("quantConv"), child_as<vae_blocks::VAEEncoder>("encoder")(images));
    const int b = axis(moments, 0), h = axis(moments, 2), w = axis(moments, 3);
    // The first C channels are the mean, the next C the log variance.
    const auto mean = mx::slice(moments, {0, 0, 0, 0}, {b, c, h, w});
    if (!samplePosterior) return mean;
    const auto logvar = mx::slice(moments, {0, c, 0, 0}, {b, 2 * c, h, w});
    const auto noise = mx::random::normal(mean.shape(), mx::float32);
    // Half the log variance, exponentiated, is the standard deviation: a logvar of 0 gives 1. The
    // float32 noise also promotes a lower-precision mean, so the sampled result can differ in type
    // from the plain mean.
    return mean + mx::exp(mx::array(0.5f) * logvar) * noise;
}

mx::array AutoencoderKLZedu2::decode(const mx::array& latents) const {
    const auto z = convChannelsFirst(child_as<mx::nn::Conv2d>("postQuantConv"), latents);
    return child_as<vae_blocks::VAEDecoder>("decoder")(z);
}

mx::array AutoencoderKLZedu2::operator()(const mx::array& images) const { return decode(encode(images, true)); }

base::Result<mx::array> AutoencoderKLZedu2::decodeWithTiling(const mx::array& latents,
                                                             std::optional<vae_tiling::VAETilingConfig> tiling) const {
    const auto config = tiling.value_or(vae_tiling::VAETilingConfig::defaultConfig());
    // Checked before the size test, so a bad configuration is refused even for latents that would
    // not be tiled.
    if (config.tileSize <= config.tileOverlap || config.tileOverlap < 0)
        return std::unexpected(zedu2_error::invalidConfiguration(
            "tile size " + std::to_string(config.tileSize) + " must exceed the overlap " +
            std::to_string(config.tileOverlap) + " (at least 0)"));
    const int h = axis(latents, 2), w = axis(latents, 3);
    // The threshold is in latent units and both sides must fit: with 64, latents of 64×64 (512×512
    // pixels) decode whole, while 64×65 go to tiles.
    if (config.minTileThreshold >= h && config.minTileThreshold >= w) {
        Zedu2Debug::verbose("VAE: Image small enough, decoding without tiling");
        return decode(latents);
    }
    Zedu2Debug::info("VAE: Using tiled decoding for " + std::to_string(8 * h) + "x" + std::to_string(8 * w) + " image");
    return decodeTiled(latents, config.tileSize, config.tileOverlap);
}

// Walks the grid row by row, joining each row into a strip and then the strips into the image.
// Spans carry two kinds of coordinates: start and end index the latents, keepFrom and keepTo the
// decoded pixels within that tile.
mx::array AutoencoderKLZedu2::decodeTiled(const mx::array& latents, int tileSize, int overlap) const {
    const auto rows = vae_tiling::tileSpans(axis(latents, 2), tileSize, overlap);
    const auto cols = vae_tiling::tileSpans(axis(latents, 3), tileSize, overlap);
    Zedu2Debug::verbose("VAE tiling: " + std::to_string(rows.size()) + "x" + std::to_string(cols.size()) +
                        " tiles, size=" + std::to_string(tileSize) + ", overlap=" + std::to_string(overlap));
    const int b = axis(latents, 0), c = axis(latents, 1);
    std::vector<mx::array> strips;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::vector<mx::array> tiles;
        for (std::size_t k = 0; k < cols.size(); ++k) {
            const auto& y = rows[r];
            const auto& x = cols[k];
            auto tile = decode(mx::slice(latents, {0, 0, y.start, x.start}, {b, c, y.end, x.end}));
            // Forces this tile's decoder graph to run now; only then can its intermediate buffers
            // fall into the cache that the next line empties. Left lazy, the tiles would all be
            // computed together and the memory saving lost.
            tile.eval();
            mx::clear_cache();
            Zedu2Debug::verbose("VAE tile [" + std::to_string(r) + "," + std::to_string(k) + "] decoded");
            const int channels = axis(tile, 1);
            // Kept parts must meet edge to edge, since they are concatenated without averaging.
            tiles.push_back(mx::slice(tile, {0, 0, y.keepFrom, x.keepFrom}, {b, channels, y.keepTo, x.keepTo}));
        }
        strips.push_back(mx::concatenate(tiles, 3));
    }
    Zedu2Debug::info("VAE: Blending " + std::to_string(rows.size() * cols.size()) + " tiles");
    auto image = mx::concatenate(strips, 2);
    Zedu2Debug::info("VAE: Tiled decoding completed, output shape: " + shapeText(image));
    return image;
}

mx::array AutoencoderKLZedu2::packLatents(const mx::array& latents, std::pair<int, int> patchSize) const {
    const auto [ph, pw] = patchSize;
    const int b = axis(latents, 0), c = axis(latents, 1), h = axis(latents, 2) / ph, w = axis(latents, 3) / pw;
    auto x = mx::reshape(latents, {b, c, h, ph, w, pw});
    // Brings the block row and column to the front and keeps channel, row and column within the
    // block last. With 2×2 patches on latents 4 wide, the element at row 3, column 0 lands in
    // token 1·2 + 0 = 2 at offset 1·2 + 0 = 2 of its channel.
    x = mx::transpose(x, {0, 2, 4, 1, 3, 5});
    return mx::reshape(x, {b, h * w, c * ph * pw});
}

mx::array AutoencoderKLZedu2::unpackLatents(const mx::array& latents, int height, int width,
                                            std::pair<int, int> patchSize) const {
    const auto [ph, pw] = patchSize;
    const int b = axis(latents, 0), c = static_cast<int>(config_.latentChannels);
    // Sizes are pixels, so 64 with a patch side of 2 gives 4 blocks. The token count must equal
    // the product of the two block counts, or the reshape fails.
    auto x = mx::reshape(latents, {b, height / 8 / ph, width / 8 / pw, c, ph, pw});
    // The inverse of the permutation in packLatents: each in-block axis returns beside its block
    // axis, so the final reshape can merge them.
    x = mx::transpose(x, {0, 3, 1, 4, 2, 5});
    return mx::reshape(x, {b, c, height / 8, width / 8});
}

base::Result<void> AutoencoderKLZedu2::loadWeights(const std::filesystem::path&) {
    return std::unexpected(zedu2_error::weightLoadingFailed("Weight loading not yet implemented"));
}

}  // namespace autoencoder_kl_zedu2
